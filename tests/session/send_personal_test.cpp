// The operator's personalization run against a scripted relay that plays the client: its
// refusals before anything is sent, the client's restart capability, acknowledgements, the
// release of each upload and both ways a restart is confirmed.

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "common/base64.hpp"
#include "common/sha256.hpp"
#include "peer_scripts.hpp"
#include "personalization/asset_fixtures.hpp"
#include "support/zip_fixture.hpp"

namespace drovane::testing {
namespace {

constexpr char kPick[] = "Wybierz od jednego do trzech elementów personalizacji.";
constexpr char kUpdate[] =
    "Zaktualizuj Pomoc zdalną na komputerze klienta do 0.5.5 lub nowszej albo Pomoc eRUVO do "
    "0.1.2 lub nowszej. Nie rozpoczęto zapisu zmian.";

// What the scripted client answers.
struct ClientPlay {
  Json status = {{"personalization", "Dostęp root potwierdzony; gotowy do personalizacji."},
                 {"final_restart", true}};
  std::int64_t offset_error = 0;  // added to each acknowledged offset
  std::string commit_error;       // for the commit of this kind, when set
  std::string commit_error_kind;  // the kind whose commit is refused
  bool abort_fails = false;
  Json finish = {{"restarted", true}};
};

// The client's side: answers each request after "ready" as `play` says, notes every frame.
ScriptedRelay::Script playing(PeerLog& log, ClientPlay play) {
  return [&log, play](PeerSocket& peer) -> Task<void> {
    co_await peer.send_text(kReady);
    std::map<std::string, std::string> kinds;
    int uploads = 0;
    for (;;) {
      const PeerFrame frame = co_await peer.receive();
      log.note(describe(frame));
      if (frame.kind == PeerFrame::Kind::closed)
        break;
      const auto request = parse_json(frame.data);
      if (!request)
        continue;
      const std::string op = request->value("op", "");
      Json reply = Json::object();
      reply["id"] = (*request)["id"];
      if (op == "personal_status") {
        reply["result"] = play.status;
      } else if (op == "personal_begin") {
        const std::string id = "u" + std::to_string(++uploads);
        kinds[id] = request->value("kind", "");
        reply["result"] = {{"upload_id", id}, {"offset", 0}};
      } else if (op == "personal_chunk") {
        const auto length =
            static_cast<std::int64_t>(base64_decode(request->value("data", "")).size());
        reply["result"] = {
            {"offset", request->value("offset", std::int64_t{0}) + length + play.offset_error}};
      } else if (op == "personal_commit") {
        const std::string kind = kinds[request->value("upload_id", "")];
        if (!play.commit_error.empty() && kind == play.commit_error_kind) {
          reply["error"] = play.commit_error;
        } else {
          reply["result"] = {{"personalized", kind == "wallpaper" ? "Tapeta" : "Animacja startowa"},
                             {"sha256", "x"},
                             {"backup", "b"},
                             {"next_step", "n"}};
        }
      } else if (op == "personal_abort") {
        if (play.abort_fails) {
          reply["error"] = "Nieznany transfer.";
        } else {
          reply["result"] = {{"released", true}};
        }
      } else if (op == "personal_finish") {
        reply["result"] = play.finish;
      }
      co_await peer.send_binary(dump_utf8(reply));
    }
    log.finish();
  };
}

class SendPersonal : public ::testing::Test {
 protected:
  SendPersonal() {
    write_file(folder / "tapeta.png", png(64, 64));
    write_file(folder / "druga.png", png(48, 48));
    write_file(folder / "ikona.png", png(72, 72));
    write_file(folder / "bootanimation.zip",
               raw_zip({RawEntry{"desc.txt", "320 240 30\np 1 0 part0\n"}, RawEntry{"part0/", ""},
                        RawEntry{"part0/00001.png", png(320, 240)}}));
    // A chunk's CRC broken: damaged image data.
    write_file(folder / "uszkodzona.png", flip(png(64, 64), 29));
  }

  Json asset(const std::string& kind, const std::string& file) const {
    return Json{{"kind", kind}, {"path", (folder / file).string()}};
  }

  Json personalize(Json assets) const {
    return Json{{"action", "personalize"}, {"assets", std::move(assets)}};
  }

  // Runs `cmd` once against a client playing `play`; the operator stops when it is done, unless
  // the run is to end the session by itself.
  void run(const Json& cmd, ClientPlay play = {}, bool stop_when_done = true) {
    OperatorSetup s;
    s.start(playing(s.peer, play));
    s.log.react = [&](const std::string& kind, const Json& data) {
      if (kind == "ready")
        s.connection->submit(cmd);
      if (kind == "busy" && data == false && stop_when_done)
        s.connection->submit("stop");
    };
    s.run();
    events = s.log.events();
    ASSERT_TRUE(s.peer.wait_finished());
    for (const auto& line : s.peer.lines()) {
      if (line.starts_with("binary:"))
        requests.push_back(*parse_json(line.substr(7)));
    }
  }

  std::vector<std::string> ops() const {
    std::vector<std::string> out;
    for (const auto& r : requests)
      out.push_back(r.value("op", ""));
    return out;
  }

  // The events from "busy" true to "busy" false, both excluded.
  Events busy_events() const {
    Events out;
    bool busy = false;
    for (const auto& e : events) {
      if (e.first == "busy") {
        busy = e.second == true;
        continue;
      }
      if (busy)
        out.push_back(e);
    }
    return out;
  }

  TempDir folder;
  Events events;
  std::vector<Json> requests;
};

TEST_F(SendPersonal, RefusalsBeforeAnythingIsSent) {
  const struct {
    const char* label;
    Json cmd;
    std::string expected;
  } cases[] = {
      {"no assets", Json{{"action", "personalize"}}, kPick},
      {"empty list", personalize(Json::array()), kPick},
      {"not a list", personalize(asset("wallpaper", "tapeta.png")), kPick},
      {"four assets",
       personalize(
           Json::array({asset("wallpaper", "tapeta.png"), asset("animation", "bootanimation.zip"),
                        asset("icon", "ikona.png"), asset("welmira_0120", "x.apk")})),
       kPick},
      {"the same kind twice",
       personalize(
           Json::array({asset("wallpaper", "tapeta.png"), asset("wallpaper", "druga.png")})),
       "Powtórzony element personalizacji."},
      {"an unknown kind", personalize(Json::array({asset("ringtone", "tapeta.png")})),
       "Nieobsługiwany rodzaj personalizacji."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    requests.clear();
    run(c.cmd);
    EXPECT_EQ(busy_events(), (Events{{"action_error", c.expected}}));
    EXPECT_TRUE(requests.empty());
  }
}

TEST_F(SendPersonal, DuplicatesAreFoundOnlyAfterTheEarlierFilesPassedTheirCheck) {
  run(personalize(Json::array({asset("wallpaper", "brak.png"), asset("wallpaper", "tapeta.png")})));
  const Events got = busy_events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "action_error");
  EXPECT_NE(json_text(got[0].second), "Powtórzony element personalizacji.");
  EXPECT_TRUE(requests.empty());
}

TEST_F(SendPersonal, DamagedImageDataEndsTheSession) {
  run(personalize(Json::array({asset("wallpaper", "uszkodzona.png")})), {}, false);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2].first, "error") << ::testing::PrintToString(events);
  EXPECT_TRUE(requests.empty());
}

TEST_F(SendPersonal, AClientThatCannotFinishWithARestartGetsNothing) {
  for (const Json& status : {Json{{"final_restart", false}}, Json::object(),
                             Json{{"final_restart", 1}}, Json{{"restart_mode", "later"}}}) {
    SCOPED_TRACE(status.dump());
    requests.clear();
    ClientPlay play;
    play.status = status;
    run(personalize(Json::array({asset("wallpaper", "tapeta.png")})), play);
    EXPECT_EQ(busy_events(), (Events{{"action_error", kUpdate}}));
    EXPECT_EQ(ops(), std::vector<std::string>{"personal_status"});
  }
}

TEST_F(SendPersonal, AWrongAcknowledgementIsStillFollowedByTheRelease) {
  ClientPlay play;
  play.offset_error = 1;
  run(personalize(
          Json::array({asset("wallpaper", "tapeta.png"), asset("animation", "bootanimation.zip")})),
      play);
  EXPECT_EQ(busy_events(), (Events{{"action_error", "Nieprawidłowe potwierdzenie fragmentu."}}));
  EXPECT_EQ(ops(), (std::vector<std::string>{"personal_status", "personal_begin", "personal_chunk",
                                             "personal_abort"}));
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[3]["upload_id"], "u1");
  EXPECT_EQ(requests[1]["kind"], "wallpaper");
  EXPECT_EQ(requests[1]["size"], png(64, 64).size());
  EXPECT_EQ(requests[1]["sha256"], sha256_hex(png(64, 64)));
  EXPECT_EQ(requests[2]["offset"], 0);
  EXPECT_EQ(requests[2]["data"], base64_encode(png(64, 64)));
}

TEST_F(SendPersonal, ARefusedCommitEndsTheRunWithoutAFinish) {
  ClientPlay play;
  play.commit_error = "Brak poprzedniego pliku animacji. Zapis zatrzymany.";
  play.commit_error_kind = "animation";
  run(personalize(
          Json::array({asset("wallpaper", "tapeta.png"), asset("animation", "bootanimation.zip"),
                       asset("icon", "ikona.png")})),
      play);
  EXPECT_EQ(ops(),
            (std::vector<std::string>{"personal_status", "personal_begin", "personal_chunk",
                                      "personal_commit", "personal_abort", "personal_begin",
                                      "personal_chunk", "personal_commit", "personal_abort"}));
  const Events got = busy_events();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), (Event{"action_error", play.commit_error}));
}

TEST_F(SendPersonal, AFailedReleaseIsIgnoredAndTheFinishNamesTheCommittedIds) {
  ClientPlay play;
  play.abort_fails = true;
  run(personalize(
          Json::array({asset("wallpaper", "tapeta.png"), asset("animation", "bootanimation.zip")})),
      play);
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back()["op"], "personal_finish");
  EXPECT_EQ(requests.back()["upload_ids"], Json::array({"u1", "u2"}));
  const Events got = busy_events();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), (Event{"action_result",
                               {{"op", "personalize"},
                                {"result",
                                 {{"completed", Json::array({"Tapeta", "Animacja startowa"})},
                                  {"restarted", true}}}}}));
}

TEST_F(SendPersonal, HowTheFinishIsConfirmed) {
  const std::string disconnected =
      "Zmiany zapisane. eRUVO uruchamia się ponownie; ta sesja zostanie zakończona. Po starcie "
      "sprawdź efekt na urządzeniu.";
  const Json completed = Json::array({"Tapeta"});
  const struct {
    const char* label;
    Json status;
    Json finish;
    Events expected;
  } cases[] = {
      {"restarted",
       {{"final_restart", true}},
       {{"restarted", true}},
       {{"action_result",
         {{"op", "personalize"}, {"result", {{"completed", completed}, {"restarted", true}}}}}}},
      {"not restarted",
       {{"final_restart", true}},
       {{"restarted", "true"}},
       {{"action_error", "Zmiany zapisano, ale nie potwierdzono restartu końcowego."}}},
      {"restart scheduled by the base",
       {{"restart_mode", "device_disconnect"}},
       {{"restart_scheduled", true}},
       {{"action_result",
         {{"op", "personalize"},
          {"result",
           {{"completed", completed}, {"restarted", false}, {"restart_scheduled", true}}}}},
        {"status", disconnected}}},
      {"restart not scheduled",
       {{"restart_mode", "device_disconnect"}, {"final_restart", true}},
       {{"restarted", true}},
       {{"action_error", "Zmiany zapisano, ale nie potwierdzono zlecenia restartu eRUVO."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    requests.clear();
    ClientPlay play;
    play.status = c.status;
    play.finish = c.finish;
    run(personalize(Json::array({asset("wallpaper", "tapeta.png")})), play);
    Events got = busy_events();
    // The commit's reply comes first.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front().first, "progress");
    got.erase(got.begin(), got.begin() + 2);
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
}  // namespace drovane::testing
