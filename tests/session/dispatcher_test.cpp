#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "common/base64.hpp"
#include "common/errors.hpp"
#include "common/sha256.hpp"
#include "session/client_side.hpp"
#include "session/controller.hpp"
#include "session/dispatcher.hpp"
#include "session/relay_link.hpp"
#include "session_harness.hpp"
#include "support/scripted_device.hpp"

namespace drovane::testing {
namespace {

using namespace std::chrono_literals;

// Keeps what the dispatcher sends; never receives anything.
class RecordingSocket : public RelaySocket {
 public:
  std::vector<std::string> binary;

  Task<RelayFrame> receive() override { co_return RelayFrame{}; }
  Task<void> send_text(std::string) override { throw std::logic_error("no text from a request"); }
  Task<void> send_binary(std::string data) override {
    binary.push_back(std::move(data));
    co_return;
  }
  Task<void> close() override { co_return; }
};

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i)
    out += piece;
  return out;
}

// A client controller in the ready state, as the reader hands requests to it.
class Client {
 public:
  explicit Client(SessionSettings settings = quick_settings())
      : controller_("client", log.emitter(), device, "http://127.0.0.1:9/remote/", settings,
                    operator_procedures(), ready_) {
    run_blocking(device->detect());
    controller_.approved = true;
    ready_ = true;
    controller_.client = std::make_unique<ClientSide>(device, controller_.emit, settings);
    controller_.catalogue = controller_.client->catalogue();
  }

  void respond(Json request) { run_blocking(controller_.respond(ws, std::move(request))); }
  void set_state(bool approved, bool ready) {
    controller_.approved = approved;
    ready_ = ready;
  }
  void add_operation(ClientOperation operation) {
    controller_.catalogue.insert(controller_.catalogue.begin(), std::move(operation));
  }

  std::shared_ptr<ScriptedDevice> device = std::make_shared<ScriptedDevice>();
  EventLog log;
  RecordingSocket ws;

 private:
  std::atomic<bool> ready_{false};
  SessionController controller_;
};

TEST(SessionRespond, AnswersEachRequestWithItsIdAndResultOrError) {
  const std::string id64(64, 'a');
  const std::string polish64 = repeat("ż", 64);
  struct Case {
    Json request;
    std::string reply;
    Events events;
  };
  const std::string unsupported = std::string(R"(,"error":")") + kUnsupported + "\"}";
  const Case cases[] = {
      {{{"id", "x"}, {"op", "ping"}}, R"({"id":"x","result":{"connection":"ok"}})", {}},
      {{{"id", ""}, {"op", "ping"}}, R"({"id":"","result":{"connection":"ok"}})", {}},
      {{{"id", id64}, {"op", "ping"}},
       R"({"id":")" + id64 + R"(","result":{"connection":"ok"}})",
       {}},
      {{{"id", polish64}, {"op", "ping"}},
       R"({"id":")" + polish64 + R"(","result":{"connection":"ok"}})",
       {}},
      {{{"id", "x"}}, R"({"id":"x")" + unsupported, {{"error", kUnsupported}}},
      {{{"id", "x"}, {"op", "app_fix_maps_icon"}},
       R"({"id":"x")" + unsupported,
       {{"error", kUnsupported}}},
      {{{"id", "x"}, {"op", 7}}, R"({"id":"x")" + unsupported, {{"error", kUnsupported}}},
      {{{"id", "x"}, {"op", "device_info"}},
       R"({"id":"x","result":)" + dump_utf8(ScriptedDevice::info_record()) + "}",
       {{"status", kReadingBase}}},
      // Nothing staged: released, whatever upload it names.
      {{{"id", "x"}, {"op", "personal_abort"}}, R"({"id":"x","result":{"released":true}})", {}},
      {{{"id", "x"}, {"op", "personal_abort"}, {"upload_id", std::string(32, 'a')}},
       R"({"id":"x","result":{"released":true}})",
       {}},
      {{{"id", "x"}, {"op", "personal_abort"}, {"upload_id", 5}},
       R"({"id":"x","result":{"released":true}})",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    Client client;
    client.respond(c.request);
    ASSERT_EQ(client.ws.binary.size(), 1u);
    EXPECT_EQ(client.ws.binary[0], c.reply);
    EXPECT_EQ(client.log.events(), c.events);
  }
}

TEST(SessionRespond, WritesPolishTextOfAResultAsUtf8) {
  Client client;
  client.respond({{"id", "x"}, {"op", "device_info"}});
  ASSERT_EQ(client.ws.binary.size(), 1u);
  EXPECT_NE(client.ws.binary[0].find("Baza łączności Ż-7"), std::string::npos);
}

TEST(SessionRespond, RefusesABadIdWithoutAnyReplyOrEvent) {
  const Json ids[] = {std::string(65, 'a'), repeat("ż", 65), 7, nullptr, Json::object()};
  for (const auto& id : ids) {
    SCOPED_TRACE(id.dump());
    Client client;
    Json request = {{"id", id}, {"op", "ping"}};
    try {
      client.respond(request);
      ADD_FAILURE() << "accepted";
    } catch (const ValidationError& e) {
      EXPECT_STREQ(e.what(), "Nieprawidłowy identyfikator.");
    }
    EXPECT_TRUE(client.ws.binary.empty());
    EXPECT_TRUE(client.log.events().empty());
  }
  // A progress event reaching a client has no id at all.
  Client client;
  EXPECT_THROW(client.respond({{"event", "progress"}, {"text", "x"}}), ValidationError);
  EXPECT_TRUE(client.ws.binary.empty());
}

TEST(SessionRespond, DeviceInfoPastItsDeadlineAnswersAnEmptyError) {
  SessionSettings settings = quick_settings();
  settings.device_info_deadline = 50ms;
  Client client(settings);
  client.device->hang(std::string("-s ") + ScriptedDevice::kSerial +
                      " shell getprop ro.product.model");
  client.respond({{"id", "x"}, {"op", "device_info"}});
  ASSERT_EQ(client.ws.binary.size(), 1u);
  EXPECT_EQ(client.ws.binary[0], R"({"id":"x","error":""})");
  const Events expected = {{"status", kReadingBase}, {"error", ""}};
  EXPECT_EQ(client.log.events(), expected);
  EXPECT_TRUE(client.device->hang_cancelled());
}

TEST(SessionRespond, SendsNoReplyUnlessApprovedAndReady) {
  for (const auto& [approved, ready] : {std::pair{false, true}, {true, false}, {false, false}}) {
    Client client;
    client.set_state(approved, ready);
    client.respond({{"id", "x"}, {"op", "ping"}});
    EXPECT_TRUE(client.ws.binary.empty()) << approved << ready;
  }
}

TEST(SessionRespond, TurnsEveryHandlerFailureIntoAnErrorReplyAndEvent) {
  const std::string long_text = repeat("ą", 600);
  struct Case {
    std::function<void()> fail;
    std::string text;
  };
  const Case cases[] = {
      {[] { throw ValidationError("Zła nazwa paczki."); }, "Zła nazwa paczki."},
      {[&] { throw OperationError(long_text); }, repeat("ą", 500)},
      {[] { throw LocalIoError("Brak miejsca na dysku."); }, "Brak miejsca na dysku."},
      {[] { throw BadArchive("Uszkodzone archiwum."); }, "Uszkodzone archiwum."},
      {[] { throw TimeoutExpired(); }, ""},
      {[] { throw std::runtime_error("boom"); }, "boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    Client client;
    auto fail = c.fail;
    client.add_operation({"probe", OperationGate::none,
                          [fail](const Json&, const ProgressReporter&) -> Task<Json> {
                            fail();
                            co_return Json();
                          },
                          "etykieta"});
    client.respond({{"id", "x"}, {"op", "probe"}});
    ASSERT_EQ(client.ws.binary.size(), 1u);
    const Json expected = {{"id", "x"}, {"error", c.text}};
    EXPECT_EQ(client.ws.binary[0], dump_utf8(expected));
    const Events events = {{"error", c.text}};
    EXPECT_EQ(client.log.events(), events);
  }
}

TEST(SessionRespond, SendsProgressEscapedBeforeTheReplyInUtf8) {
  Client client;
  client.add_operation({"probe", OperationGate::none,
                        [](const Json&, const ProgressReporter& report) -> Task<Json> {
                          co_await report("Zapis pliku łódź…");
                          co_return Json{{"name", "Mapa Łódź"}};
                        },
                        ""});
  client.respond({{"id", "x"}, {"op", "probe"}});
  ASSERT_EQ(client.ws.binary.size(), 2u);
  EXPECT_EQ(client.ws.binary[0],
            R"({"event":"progress","text":"Zapis pliku \u0142\u00f3d\u017a\u2026"})");
  EXPECT_EQ(client.ws.binary[1], R"({"id":"x","result":{"name":"Mapa Łódź"}})");
  const Events events = {{"status", "Zapis pliku łódź…"}};
  EXPECT_EQ(client.log.events(), events);
}

TEST(SessionDispatch, TestsTheGateBeforeTheHandlerAndReportsTheLabelAfterSuccess) {
  struct Case {
    OperationGate gate;
    TransferStaging staging;
    bool handler_fails;
    std::string error;  // empty: handled
  };
  const Case cases[] = {
      {OperationGate::none, {true, true}, false, ""},
      {OperationGate::no_map_transfer, {false, false}, false, ""},
      {OperationGate::no_map_transfer, {true, false}, false, "Najpierw zakończ przesyłanie mapy."},
      {OperationGate::no_map_transfer, {false, true}, false, "Najpierw zakończ przesyłanie mapy."},
      {OperationGate::no_map_upload, {false, true}, false, ""},
      {OperationGate::no_map_upload, {true, false}, false, "Najpierw zakończ wgrywanie paczki."},
      {OperationGate::none, {}, true, "Nie udało się."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.gate));
    int calls = 0;
    Events events;
    const Emit emit = [&](const std::string& kind, const Json& data) {
      events.emplace_back(kind, data);
    };
    const bool fails = c.handler_fails;
    const Catalogue catalogue = {
        {"other", OperationGate::none,
         [](const Json&, const ProgressReporter&) -> Task<Json> { co_return Json::object(); },
         "inna"},
        {"map_list", c.gate,
         [&calls, fails](const Json&, const ProgressReporter&) -> Task<Json> {
           ++calls;
           if (fails)
             throw OperationError("Nie udało się.");
           co_return Json{{"packages", Json::array()}};
         },
         "odczyt listy map"},
    };
    const ProgressReporter report = [](std::string) -> Task<void> { co_return; };
    const Json request = {{"id", "x"}, {"op", "map_list"}};
    std::string error;
    try {
      const Json result = run_blocking(dispatch(catalogue, c.staging, request, report, emit));
      EXPECT_EQ(result, (Json{{"packages", Json::array()}}));
    } catch (const Error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    const bool refused_by_gate = !c.error.empty() && !c.handler_fails;
    EXPECT_EQ(calls, refused_by_gate ? 0 : 1);
    const Events label = {{"status", "Zakończono operację: odczyt listy map"}};
    EXPECT_EQ(events, c.error.empty() ? label : Events{});
  }
}

// ---- personalization ----

// The local file a personalization upload is staged in: "{upload id}.asset" in one receiver's
// temporary folder.
std::filesystem::path staged_asset(const std::string& id) {
  std::vector<std::filesystem::path> found;
  for (const auto& dir :
       std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
    const auto file = dir.path() / (id + ".asset");
    if (dir.path().filename().string().starts_with("drovane-remote-") &&
        std::filesystem::exists(file))
      found.push_back(file);
  }
  EXPECT_EQ(found.size(), 1u) << id;
  return found.empty() ? std::filesystem::path() : found.front();
}

// A client whose base is rooted, with a small first wallpaper staged and sent whole.
class PersonalClient : public Client {
 public:
  static constexpr char kOn[] = "-s SER123 shell ";

  PersonalClient() {
    device->answer(std::string(kOn) + "id -u", "0");
    // A 1x1 PNG.
    png = base64_decode(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5"
        "ErkJggg==");
  }

  std::string reply(std::size_t i) const { return i < ws.binary.size() ? ws.binary[i] : ""; }

  // Begins and sends the wallpaper; its upload id.
  std::string stage() {
    const std::size_t before = ws.binary.size();
    respond({{"id", "b"},
             {"op", "personal_begin"},
             {"kind", "wallpaper"},
             {"size", png.size()},
             {"sha256", sha256_hex(png)}});
    const auto begun = parse_json(reply(before));
    const std::string id =
        begun ? begun->value("result", Json::object()).value("upload_id", "") : "";
    respond({{"id", "c"},
             {"op", "personal_chunk"},
             {"upload_id", id},
             {"offset", 0},
             {"data", base64_encode(png)}});
    return id;
  }

  // The base's answers for a first wallpaper committed from `id`.
  void answer_first_wallpaper(const std::string& id) {
    const std::string on = kOn;
    const std::string target = "/data/system/users/0/wallpaper";
    const std::string staged = "/data/system/users/0/.drovane-personal-" + id + ".part";
    device->answer(on + "if [ -L " + target + " ]; then echo link; fi", "");
    device->answer(on + "if [ -f " + target + " ]; then echo exists; fi", "");
    device->answer(on + "df -k /data/system/users/0",
                   "Filesystem 1K-blocks Used Available Use% Mounted on\n"
                   "/dev/block/dm-5 24000000 4000000 20000000 17% /data");
    device->answer("-s SER123 push " + staged_asset(id).string() + " " + staged, "");
    device->answer(on + "stat -c %s " + staged, std::to_string(png.size()));
    device->answer(on + "sha256sum " + staged, sha256_hex(png) + "  " + staged);
    device->answer(on + "chown system:system " + staged, "");
    device->answer(on + "chmod 600 " + staged, "");
    device->answer(on + "ln -T " + staged + " " + target, "");
    device->answer(on + "restorecon -F " + target, "");
    device->answer(on + "rm -f " + staged, "");
    device->answer(on + "sha256sum " + target, sha256_hex(png) + "  " + target);
    device->answer(on + "sync", "");
  }

  std::string png;
};

TEST(SessionPersonal, StatusNeedsRootOnTheBase) {
  PersonalClient client;
  client.respond({{"id", "s"}, {"op", "personal_status"}});
  client.device->answer("-s SER123 shell id -u", "2000");
  client.respond({{"id", "t"}, {"op", "personal_status"}});
  const std::string no_root = "Personalizacja wymaga dostępu root w bazie. Nie zmieniono plików.";
  EXPECT_EQ(
      client.ws.binary,
      (std::vector<std::string>{
          dump_utf8({{"id", "s"},
                     {"result",
                      {{"personalization", "Dostęp root potwierdzony; gotowy do personalizacji."},
                       {"final_restart", true}}}}),
          dump_utf8({{"id", "t"}, {"error", no_root}}),
      }));
}

TEST(SessionPersonal, OnlyASuccessfulCommitCanBeFinished) {
  PersonalClient client;
  const std::string failed = client.stage();
  // The push is not answered: the commit fails.
  client.respond({{"id", "m1"}, {"op", "personal_commit"}, {"upload_id", failed}});
  const std::string committed = client.stage();
  client.answer_first_wallpaper(committed);
  client.respond({{"id", "m2"}, {"op", "personal_commit"}, {"upload_id", committed}});
  ASSERT_TRUE(parse_json(client.ws.binary.back())->contains("result")) << client.ws.binary.back();

  // The restart cannot be confirmed here; the refusal of the set comes before it.
  client.device->fail("-s SER123 shell sync", "sync: I/O error");
  const std::size_t before = client.ws.binary.size();
  client.respond({{"id", "f1"}, {"op", "personal_finish"}, {"upload_ids", Json::array({failed})}});
  client.respond(
      {{"id", "f2"}, {"op", "personal_finish"}, {"upload_ids", Json::array({committed})}});
  client.respond(
      {{"id", "f3"}, {"op", "personal_finish"}, {"upload_ids", Json::array({committed})}});
  const std::vector<std::string> finishes(client.ws.binary.begin() + before,
                                          client.ws.binary.end());
  const std::string no_set = "Brak kompletu potwierdzonych zmian do restartu.";
  EXPECT_EQ(finishes,
            (std::vector<std::string>{
                dump_utf8({{"id", "f1"}, {"error", no_set}}),
                dump_ascii({{"event", "progress"},
                            {"text",
                             "Wszystkie wybrane zmiany zapisane. Automatyczny restart końcowy "
                             "bazy…"}}),
                dump_utf8({{"id", "f2"},
                           {"error",
                            "Zmiany zapisano, ale nie potwierdzono restartu końcowego: sync: I/O "
                            "error"}}),
                dump_utf8({{"id", "f3"}, {"error", no_set}}),
            }));
}

TEST(SessionPersonal, AbortReleasesOnlyTheStagedUploadItNames) {
  PersonalClient client;
  const std::string id = client.stage();
  const auto local = staged_asset(id);
  client.respond({{"id", "a1"}, {"op", "personal_abort"}, {"upload_id", std::string(32, '0')}});
  EXPECT_TRUE(std::filesystem::exists(local));
  client.respond({{"id", "a2"}, {"op", "personal_abort"}, {"upload_id", id}});
  EXPECT_FALSE(std::filesystem::exists(local));
  client.respond({{"id", "a3"}, {"op", "personal_abort"}, {"upload_id", id}});
  client.respond(
      {{"id", "c2"}, {"op", "personal_chunk"}, {"upload_id", id}, {"offset", 0}, {"data", "AAAA"}});
  const std::vector<std::string> last(client.ws.binary.end() - 4, client.ws.binary.end());
  EXPECT_EQ(last, (std::vector<std::string>{
                      dump_utf8({{"id", "a1"}, {"error", "Nieznany transfer."}}),
                      dump_utf8({{"id", "a2"}, {"result", {{"released", true}}}}),
                      dump_utf8({{"id", "a3"}, {"result", {{"released", true}}}}),
                      dump_utf8({{"id", "c2"}, {"error", "Nieznany transfer."}}),
                  }));
}

}  // namespace
}  // namespace drovane::testing
