// The operator's session against scripted relays that also play the client: the code check,
// requests and replies, manage commands, the action failure rule and the procedures' plug points.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/errors.hpp"
#include "common/ids.hpp"
#include "peer_scripts.hpp"
#include "session/controller.hpp"
#include "session/procedures.hpp"
#include "support/zip_fixture.hpp"

namespace drovane::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kBadCode[] = "Wpisz 10 znaków kodu i wczytaj klucz serwisowy.";

Events ready_then(const Events& more) {
  return with(with(OperatorSetup::ready_events(), more), {{"ended", kEnded}});
}

// The client's side: after "ready", answers each request with `answer(request)` merged under its
// id (nothing when it gives null) and notes the raw request, until the connection ends.
using Answer = std::function<Json(const Json& request)>;

ScriptedRelay::Script answering(PeerLog& log, Answer answer) {
  return [&log, answer](PeerSocket& peer) -> Task<void> {
    co_await peer.send_text(kConsentRequired);  // never meant for the operator: ignored
    co_await peer.send_text(kReady);
    for (;;) {
      const PeerFrame frame = co_await peer.receive();
      log.note(describe(frame));
      if (frame.kind == PeerFrame::Kind::closed)
        break;
      const auto request = parse_json(frame.data);
      if (!request)
        continue;
      Json reply = answer(*request);
      if (reply.is_null())
        continue;
      Json framed = Json::object();
      framed["id"] = (*request)["id"];
      framed.update(reply);
      co_await peer.send_binary(dump_utf8(framed));
    }
    log.finish();
  };
}

Answer result(Json value) {
  return [value](const Json&) { return Json{{"result", value}}; };
}

Answer error(std::string text) {
  return [text](const Json&) { return Json{{"error", text}}; };
}

// The request's id, checked to be a fresh identifier, and the rest of its text after the id.
std::pair<std::string, std::string> split_request(const std::string& note) {
  const std::string prefix = "binary:{\"id\":\"";
  if (note.rfind(prefix, 0) != 0)
    return {"", note};
  const std::string id = note.substr(prefix.size(), 32);
  EXPECT_TRUE(is_id(id)) << note;
  return {id, note.substr(prefix.size() + 32 + 2)};
}

TEST(SessionOperator, TypedCodeFormsReachTheRelayAsTenUpperCaseCharacters) {
  for (const char* typed : {"abcde-12345", "a b c d e 1 2 3 4 5", "ABCDE12345"}) {
    SCOPED_TRACE(typed);
    OperatorSetup s;
    s.start([&s](PeerSocket& peer) -> Task<void> {
      co_await peer.send_text(kConsentRequired);
      co_await peer.send_text(kReady);
      co_await peer.close();
      s.peer.finish();
    });
    s.run(typed, kServiceKey);
    EXPECT_EQ(s.log.events(), ready_then({}));
    const auto openings = s.relay.openings();
    ASSERT_EQ(openings.size(), 1u);
    EXPECT_EQ(openings[0].target, "/remote/ws/ABCDE12345/operator");
    EXPECT_EQ(openings[0].authorization, std::string("Bearer ") + kServiceKey);
  }
}

TEST(SessionOperator, RefusesAMalformedCodeOrKeyBeforeAnyNetworkUse) {
  const std::string key39(39, 'k');
  const std::string key_with_break = std::string(kServiceKey) + "\r\nX-Other: 1";
  const std::pair<std::string, std::string> cases[] = {
      {"ABCDE1234", kServiceKey},
      {"ABCDE123456", kServiceKey},
      {"ABCDG12345", kServiceKey},
      {"", kServiceKey},
      {kCode, key39},
      {kCode, key_with_break},
  };
  for (const auto& [code, key] : cases) {
    SCOPED_TRACE(code + " / " + key);
    OperatorSetup s;
    s.start(nullptr);
    s.run(code, key);
    EXPECT_EQ(s.log.events(), (Events{{"error", kBadCode}, {"ended", kEnded}}));
    EXPECT_EQ(s.relay.connections(), 0);
  }
}

TEST(SessionOperator, PingAndDeviceInfoEmitTheWholeReplyInsideBusyEvents) {
  OperatorSetup s;
  s.start(answering(s.peer, [](const Json& request) {
    if (request["op"] == "ping")
      return Json{{"result", {{"connection", "ok"}}}};
    return Json{{"result", ScriptedDevice::info_record()}};
  }));
  int results = 0;
  s.log.react = [&](const std::string& kind, const Json&) {
    if (kind == "ready")
      s.connection->submit("ping");
    if (kind == "result" && ++results == 1)
      s.connection->submit("device_info");
    if (kind == "result" && results == 2)
      s.connection->submit("stop");
  };
  s.run();
  ASSERT_TRUE(s.peer.wait_finished());
  const auto lines = s.peer.lines();
  ASSERT_EQ(lines.size(), 3u);
  const auto [ping_id, ping_rest] = split_request(lines[0]);
  const auto [info_id, info_rest] = split_request(lines[1]);
  EXPECT_EQ(ping_rest, R"("op":"ping"})");
  EXPECT_EQ(info_rest, R"("op":"device_info"})");
  EXPECT_NE(ping_id, info_id);
  EXPECT_EQ(s.log.events(),
            ready_then({{"busy", true},
                        {"status", kAwaitingDevice},
                        {"result", {{"id", ping_id}, {"result", {{"connection", "ok"}}}}},
                        {"busy", false},
                        {"busy", true},
                        {"status", kAwaitingDevice},
                        {"result", {{"id", info_id}, {"result", ScriptedDevice::info_record()}}},
                        {"busy", false}}));
}

TEST(SessionOperator, AnErrorReplyToDeviceInfoEndsTheSessionWithItsText) {
  OperatorSetup s;
  s.start(answering(s.peer, error("Podłącz jedną bazę eRUVO kablem USB.")));
  s.log.react = [&](const std::string& kind, const Json&) {
    if (kind == "ready")
      s.connection->submit("device_info");
  };
  s.run();
  EXPECT_EQ(s.log.events(), ready_then({{"busy", true},
                                        {"status", kAwaitingDevice},
                                        {"busy", false},
                                        {"error", "Podłącz jedną bazę eRUVO kablem USB."}}));
}

TEST(SessionOperator, ManageCommandsReportTheirResultOrAnActionError) {
  struct Case {
    const char* name;
    Json cmd;
    Answer answer;
    std::vector<std::string> requests;  // each request's text after its id
    Events events;
  };
  const Json packages = {{"packages", Json::array()}};
  auto manage = [](Json op, Json fields = nullptr) {
    Json cmd = {{"action", "manage"}, {"op", std::move(op)}};
    if (!fields.is_null())
      cmd["fields"] = std::move(fields);
    return cmd;
  };
  const Case cases[] = {
      {"error reply",
       manage("map_list"),
       error("Brak karty SD."),
       {R"("op":"map_list"})"},
       {{"action_error", "Brak karty SD."}}},
      {"fields merged flat and escaped",
       manage("map_list", {{"storage", "sd"}, {"name", "Mapa Łódź"}, {"id", "x"}, {"op", "y"}}),
       result(packages),
       {R"("op":"map_list","storage":"sd","name":"Mapa \u0141\u00f3d\u017a"})"},
       {{"action_result", {{"op", "map_list"}, {"result", packages}}}}},
      {"application operation takes no fields",
       manage("app_maps_status", {{"x", 1}}),
       result({{"installed", true}}),
       {R"("op":"app_maps_status"})"},
       {{"action_result", {{"op", "app_maps_status"}, {"result", {{"installed", true}}}}}}},
      {"refused by the client",
       manage("app_fix_maps_icon"),
       error(kUnsupported),
       {R"("op":"app_fix_maps_icon"})"},
       {{"action_error", kUnsupported}}},
      {"personal status",
       manage("personal_status", nullptr),
       result({{"final_restart", true}}),
       {R"("op":"personal_status"})"},
       {{"action_result", {{"op", "personal_status"}, {"result", {{"final_restart", true}}}}}}},
      {"unknown operation",
       manage("map_format"),
       error("-"),
       {},
       {{"action_error", "Nieobsługiwana operacja map."}}},
      {"operation not a text",
       manage(5),
       error("-"),
       {},
       {{"action_error", "Nieobsługiwana operacja map."}}},
      {"fields not a record",
       manage("map_list", "sd"),
       error("-"),
       {},
       {{"action_error", "Nieprawidłowe pola polecenia."}}},
      {"map download without a destination",
       manage("map_download", {{"entry_id", "x"}}),
       error("-"),
       {},
       {{"action_error", "Nie wskazano pliku docelowego."}}},
      {"personalization without files",
       {{"action", "personalize"}},
       error("-"),
       {},
       {{"action_error", "Wybierz od jednego do trzech elementów personalizacji."}}},
      {"no such action", {{"action", "format"}}, error("-"), {}, {}},
      {"a client's command", "accept", error("-"), {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OperatorSetup s;
    s.start(answering(s.peer, c.answer));
    s.log.react = [&](const std::string& kind, const Json& data) {
      if (kind == "ready")
        s.connection->submit(c.cmd);
      if (kind == "busy" && data == false)
        s.connection->submit("stop");
    };
    s.run();
    Events events = {{"busy", true}};
    events.insert(events.end(), c.events.begin(), c.events.end());
    events.emplace_back("busy", false);
    EXPECT_EQ(s.log.events(), ready_then(events));
    ASSERT_TRUE(s.peer.wait_finished());
    auto lines = s.peer.lines();
    lines.pop_back();  // closed
    std::vector<std::string> requests;
    for (const auto& line : lines)
      requests.push_back(split_request(line).second);
    EXPECT_EQ(requests, c.requests);
  }
}

TEST(SessionOperator, ANetworkDropWhileWritingEndsTheSessionAsOneWhileReadingDoes) {
  // 64 MiB cannot be written to a peer that has stopped reading: that request is still being
  // written when the connection goes; the small one has been written and waits for its reply.
  const std::string ballast(64 << 20, 'x');
  for (const bool writing : {false, true}) {
    SCOPED_TRACE(writing ? "writing" : "reading");
    OperatorSetup s;
    Beacon busy;
    s.start([&](PeerSocket& peer) -> Task<void> {
      co_await peer.send_text(kReady);
      if (writing)
        peer.stop_reading();
      else
        co_await peer.receive();
      co_await busy.wait();
      co_await sleep_for(200ms);
      peer.drop();
      s.peer.finish();
    });
    s.log.react = [&](const std::string& kind, const Json& data) {
      if (kind == "ready") {
        Json cmd = {{"action", "manage"}, {"op", "map_list"}};
        if (writing)
          cmd["fields"] = {{"ballast", ballast}};
        s.connection->submit(cmd);
      }
      if (kind == "busy" && data == true)
        busy.set();
    };
    s.run();
    EXPECT_EQ(s.log.events(), ready_then({{"busy", true}, {"busy", false}}));
  }
}

TEST(SessionOperator, AManageCommandWithoutAnOperationEndsTheSession) {
  OperatorSetup s;
  s.start(answering(s.peer, error("-")));
  s.log.react = [&](const std::string& kind, const Json&) {
    if (kind == "ready")
      s.connection->submit(Json{{"action", "manage"}});
  };
  s.run();
  EXPECT_EQ(s.log.events(), ready_then({{"busy", true},
                                        {"busy", false},
                                        {"error", "Polecenie zarządzania nie podaje operacji."}}));
}

TEST(SessionOperator, AReplyWhoseIdIsNotPendingEndsTheSession) {
  const std::string unknown(32, '0');
  for (const Json& id : {Json(unknown), Json(7), Json()}) {
    SCOPED_TRACE(id.dump());
    OperatorSetup s;
    s.start([&s, id](PeerSocket& peer) -> Task<void> {
      co_await peer.send_text(kReady);
      Json reply = {{"id", id}, {"result", Json::object()}};
      if (id.is_null())
        reply.erase("id");
      co_await peer.send_binary(dump_utf8(reply));
      co_await note_until_closed(peer, s.peer);
    });
    s.run();
    EXPECT_EQ(s.log.events(), ready_then({{"error", "Odpowiedź nie pasuje do żądania."}}));
  }
}

TEST(SessionOperator, ASecondReplyToAnAnsweredRequestIsIgnored) {
  OperatorSetup s;
  s.start([&s](PeerSocket& peer) -> Task<void> {
    co_await peer.send_text(kReady);
    const Json first = co_await peer.receive_request();
    const Json reply = {{"id", first["id"]}, {"result", {{"connection", "ok"}}}};
    co_await peer.send_binary(dump_utf8(reply));
    co_await peer.send_binary(dump_utf8(reply));
    const Json second = co_await peer.receive_request();
    // The first request's reply once more, now that another request waits.
    co_await peer.send_binary(dump_utf8(reply));
    const Json answer = {{"id", second["id"]}, {"result", {{"connection", "ok"}}}};
    co_await peer.send_binary(dump_utf8(answer));
    co_await note_until_closed(peer, s.peer);
  });
  std::vector<Json> results;
  s.log.react = [&](const std::string& kind, const Json& data) {
    if (kind == "ready")
      s.connection->submit("ping");
    if (kind != "result")
      return;
    results.push_back(data);
    s.connection->submit(results.size() == 1 ? "ping" : "stop");
  };
  s.run();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_NE(results[0]["id"], results[1]["id"]);
  EXPECT_EQ(s.log.events(), ready_then({{"busy", true},
                                        {"status", kAwaitingDevice},
                                        {"result", results[0]},
                                        {"busy", false},
                                        {"busy", true},
                                        {"status", kAwaitingDevice},
                                        {"result", results[1]},
                                        {"busy", false}}));
}

TEST(SessionOperator, AReplyAfterItsRequestGaveUpWaitingEndsTheSession) {
  // A procedure that lets a clean-up request's deadline pass and goes on, as the download and
  // the personalization run do.
  Beacon gave_up;
  OperatorProcedures procedures = operator_procedures();
  procedures.send_personal = [&gave_up](SessionController& session, RelaySocket& ws,
                                        const Json&) -> Task<void> {
    try {
      co_await session.rpc(ws, "personal_abort", 50ms);
    } catch (const TimeoutExpired&) {
      gave_up.set();
    }
    co_await sleep_for(std::chrono::hours(1));
  };
  OperatorSetup s;
  s.start(
      [&s, &gave_up](PeerSocket& peer) -> Task<void> {
        co_await peer.send_text(kReady);
        const Json request = co_await peer.receive_request();
        co_await gave_up.wait();
        const Json reply = {{"id", request["id"]}, {"result", {{"released", true}}}};
        co_await peer.send_binary(dump_utf8(reply));
        co_await note_until_closed(peer, s.peer);
      },
      quick_settings(), procedures);
  s.log.react = [&](const std::string& kind, const Json&) {
    if (kind == "ready")
      s.connection->submit(Json{{"action", "personalize"}});
  };
  s.run();
  EXPECT_EQ(
      s.log.events(),
      ready_then({{"busy", true}, {"error", "Odpowiedź nie pasuje do żądania."}, {"busy", false}}));
}

TEST(SessionOperator, ProgressEventsBecomeStatusLinesAndNeverSettleARequest) {
  OperatorSetup s;
  const std::string long_text(600, 'x');
  s.start([&s, long_text](PeerSocket& peer) -> Task<void> {
    co_await peer.send_text(kReady);
    const Json request = co_await peer.receive_request();
    co_await peer.send_binary(R"({"event": "progress", "text": "Kopiowanie \u0142\u00f3d\u017a"})");
    const Json long_progress = {{"event", "progress"}, {"text", long_text}};
    co_await peer.send_binary(dump_utf8(long_progress));
    co_await peer.send_binary(R"({"event": "progress"})");
    co_await peer.send_binary(R"({"event": "progress", "text": 5, "id": ")" +
                              request["id"].get<std::string>() + "\"}");
    const Json reply = {{"id", request["id"]}, {"result", {{"a", 1}}}};
    co_await peer.send_binary(dump_utf8(reply));
    co_await note_until_closed(peer, s.peer);
  });
  std::string id;
  s.log.react = [&](const std::string& kind, const Json& data) {
    if (kind == "ready")
      s.connection->submit("ping");
    if (kind == "result") {
      id = data["id"];
      s.connection->submit("stop");
    }
  };
  s.run();
  EXPECT_EQ(s.log.events(), ready_then({{"busy", true},
                                        {"status", kAwaitingDevice},
                                        {"status", "Kopiowanie łódź"},
                                        {"status", std::string(500, 'x')},
                                        {"status", ""},
                                        {"status", "5"},
                                        {"result", {{"id", id}, {"result", {{"a", 1}}}}},
                                        {"busy", false}}));
}

TEST(SessionOperator, ARequestPastItsDeadlineEndsTheSession) {
  SessionSettings settings = quick_settings();
  settings.rpc_deadline = 200ms;
  OperatorSetup s;
  s.start(answering(s.peer, [](const Json&) { return Json(); }), settings);
  s.log.react = [&](const std::string& kind, const Json&) {
    if (kind == "ready")
      s.connection->submit("ping");
  };
  s.run();
  EXPECT_EQ(
      s.log.events(),
      ready_then(
          {{"busy", true}, {"status", kAwaitingDevice}, {"busy", false}, {"error", kLinkBroken}}));
}

TEST(SessionOperator, AFailingReaderCancelsTheRunningCommandAfterTheErrorEvent) {
  OperatorSetup s;
  s.start([&s](PeerSocket& peer) -> Task<void> {
    co_await peer.send_text(kReady);
    co_await peer.receive_request();
    co_await peer.send_binary("[1]");
    co_await note_until_closed(peer, s.peer);
  });
  s.log.react = [&](const std::string& kind, const Json&) {
    if (kind == "ready")
      s.connection->submit("ping");
  };
  s.run();
  EXPECT_EQ(s.log.events(), ready_then({{"busy", true},
                                        {"status", kAwaitingDevice},
                                        {"error", "Nieprawidłowe dane."},
                                        {"busy", false}}));
}

TEST(SessionOperator, AStopDuringACommandEndsWithoutAnError) {
  OperatorSetup s;
  s.start(answering(s.peer, [](const Json&) { return Json(); }));
  s.log.react = [&](const std::string& kind, const Json&) {
    if (kind == "ready")
      s.connection->submit("ping");
    if (kind == "status" && s.connection->ready())
      s.connection->submit("stop");
  };
  s.run();
  EXPECT_EQ(s.log.events(),
            ready_then({{"busy", true}, {"status", kAwaitingDevice}, {"busy", false}}));
}

TEST(SessionOperator, DropsCommandsSubmittedBeforeReady) {
  OperatorSetup s;
  s.start([&s](PeerSocket& peer) -> Task<void> {
    const auto frame = co_await peer.receive_within(300ms);
    s.peer.note(frame ? describe(*frame) : "nothing");
    co_await peer.close();
    s.peer.finish();
  });
  s.log.react = [&](const std::string& kind, const Json&) {
    if (kind != "status")
      return;
    s.connection->submit("ping");
    s.connection->submit("device_info");
    s.connection->submit(Json{{"action", "manage"}, {"op", "map_list"}});
  };
  s.run();
  EXPECT_EQ(s.log.events(), (Events{{"status", kWaiting}, {"ended", kEnded}}));
  ASSERT_TRUE(s.peer.wait_finished());
  EXPECT_EQ(s.peer.lines(), (std::vector<std::string>{"nothing"}));
}

TEST(SessionOperator, TheHeartbeatNoticesASilentRelay) {
  SessionSettings settings = quick_settings();
  settings.heartbeat = 100ms;
  settings.heartbeat_answer = 200ms;
  OperatorSetup s;
  s.start(
      [&s](PeerSocket& peer) -> Task<void> {
        co_await peer.send_text(kReady);
        peer.stop_reading();
        s.peer.finish();
        co_await sleep_for(std::chrono::hours(1));
      },
      settings);
  s.run();
  EXPECT_EQ(s.log.events(), ready_then({{"error", "Błąd połączenia."}}));
}

TEST(SessionOperator, TheHeartbeatNoticesASilentRelayWhileALongRequestIsBeingWritten) {
  SessionSettings settings = quick_settings();
  settings.heartbeat = 100ms;
  settings.heartbeat_answer = 200ms;
  OperatorProcedures procedures = operator_procedures();
  procedures.send_maps = [](SessionController& session, RelaySocket& ws,
                            const Json&) -> Task<void> {
    // Far more than the socket buffers of both ends take: the write stops moving.
    Json fields = {{"data", std::string(std::size_t{16} << 20, 'x')}};
    co_await session.rpc(ws, "map_chunk", std::chrono::seconds(60), std::move(fields));
  };
  OperatorSetup s;
  s.start(
      [&s](PeerSocket& peer) -> Task<void> {
        co_await peer.send_text(kReady);
        peer.stop_reading();
        s.peer.finish();
        co_await sleep_for(std::chrono::hours(1));
      },
      settings, procedures);
  s.log.react = [&](const std::string& kind, const Json&) {
    if (kind == "ready")
      s.connection->submit(Json{{"action", "upload"}});
  };
  s.run();
  EXPECT_EQ(s.log.events(),
            ready_then({{"busy", true}, {"busy", false}, {"error", "Błąd połączenia."}}));
}

TEST(SessionOperator, ARequestStillWaitingWhenTheSessionEndsIsCancelledBeforeEnded) {
  std::shared_ptr<OneShot<Json>> slot;
  SessionController* controller = nullptr;
  OperatorProcedures procedures = operator_procedures();
  procedures.send_personal = [&](SessionController& session, RelaySocket& ws,
                                 const Json&) -> Task<void> {
    // A request whose wait outlives the command that sent it.
    asio::co_spawn(co_await asio::this_coro::executor, session.rpc(ws, "personal_status"),
                   asio::detached);
    while (session.pending.empty())
      co_await sleep_for(1ms);
    slot = session.pending.begin()->second;
    controller = &session;
  };
  OperatorSetup s;
  s.start(answering(s.peer, [](const Json&) { return Json(); }), quick_settings(), procedures);
  bool waiting_at_end = true;
  bool pending_at_end = true;
  s.log.react = [&](const std::string& kind, const Json& data) {
    if (kind == "ready")
      s.connection->submit(Json{{"action", "personalize"}});
    if (kind == "busy" && data == false)
      s.connection->submit("stop");
    if (kind == "ended" && slot) {
      waiting_at_end = slot->waiting();
      pending_at_end = !controller->pending.empty();
      // Its timer belongs to the session's loop: it must go with it.
      slot.reset();
    }
  };
  s.run();
  ASSERT_NE(controller, nullptr);
  EXPECT_FALSE(waiting_at_end);
  EXPECT_FALSE(pending_at_end);
  EXPECT_EQ(s.log.events(), ready_then({{"busy", true}, {"busy", false}}));
}

// ---- the procedures' plug points ---------------------------------------------------------------

OperatorProcedures failing(std::function<void()> fail) {
  OperatorProcedures procedures = operator_procedures();
  auto step = [fail](SessionController&, RelaySocket&, const Json&) -> Task<void> {
    fail();
    co_return;
  };
  procedures.send_maps = step;
  procedures.send_personal = step;
  return procedures;
}

TEST(SessionOperator, FailuresOfAPersonalizationRunFollowTheActionFailureRule) {
  struct Case {
    std::function<void()> fail;
    Events events;  // between the busy events, and after them
    Events after;
  };
  const Case cases[] = {
      {[] { throw ValidationError("Zły plik tapety."); },
       {{"action_error", "Zły plik tapety."}},
       {}},
      {[] { throw OperationError("Restart nie potwierdzony."); },
       {{"action_error", "Restart nie potwierdzony."}},
       {}},
      {[] { throw LocalIoError("Brak miejsca."); }, {{"action_error", "Brak miejsca."}}, {}},
      {[] { throw TimeoutExpired(); }, {}, {{"error", kLinkBroken}}},
      {[] { throw ConnectionLost("reset"); }, {}, {{"error", kLinkBroken}}},
      {[] { throw BadArchive("Uszkodzone archiwum."); }, {}, {{"error", "Uszkodzone archiwum."}}},
      {[] { throw std::runtime_error("boom"); }, {}, {{"error", "boom"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.events.empty() ? c.after.front().second.dump() : c.events.front().second.dump());
    OperatorSetup s;
    s.start(answering(s.peer, error("-")), quick_settings(), failing(c.fail));
    const bool goes_on = c.after.empty();
    s.log.react = [&](const std::string& kind, const Json& data) {
      if (kind == "ready")
        s.connection->submit(Json{{"action", "personalize"}});
      if (kind == "busy" && data == false && goes_on)
        s.connection->submit("stop");
    };
    s.run();
    Events events = {{"busy", true}};
    events.insert(events.end(), c.events.begin(), c.events.end());
    events.emplace_back("busy", false);
    events.insert(events.end(), c.after.begin(), c.after.end());
    EXPECT_EQ(s.log.events(), ready_then(events));
  }
}

TEST(SessionOperator, AnyFailureOfAMapUploadEndsTheSession) {
  OperatorSetup s;
  s.start(answering(s.peer, error("-")), quick_settings(),
          failing([] { throw ValidationError("Wybierz pliki ZIP."); }));
  s.log.react = [&](const std::string& kind, const Json&) {
    if (kind == "ready")
      s.connection->submit(Json{{"action", "upload"}});
  };
  s.run();
  EXPECT_EQ(s.log.events(),
            ready_then({{"busy", true}, {"busy", false}, {"error", "Wybierz pliki ZIP."}}));
}

TEST(SessionOperator, AnUploadThatCannotBeNamedEndsTheSessionBeforeAnyRequest) {
  TempDir folder;
  const std::string zip = (folder / "part1.zip").string();
  write_zip(zip, {{"12/2290_1380.png", tile_data(1000)}});
  const Json files = Json::array({zip});
  constexpr char kNoName[] = "Podaj nazwę mapy.";
  constexpr char kNothing[] = "Nie wybrano paczek mapy.";
  constexpr char kBadPath[] = "Nieprawidłowa ścieżka paczki mapy.";
  auto upload = [](std::initializer_list<std::pair<const char*, Json>> fields) {
    Json cmd = {{"action", "upload"}, {"storage", "internal"}};
    for (const auto& [key, value] : fields)
      cmd[key] = value;
    return cmd;
  };
  const std::pair<Json, std::string> cases[] = {
      {upload({}), kNoName},
      {upload({{"name", "Mazury"}, {"files", Json::array()}}), kNothing},
      {upload({{"name", nullptr}, {"files", files}}), kNoName},
      {upload({{"name", 5}, {"files", files}}), kNoName},
      {upload({{"name", Json::array({"Mazury"})}, {"files", files}}), kNoName},
      {upload({{"name", "Mazury"}, {"files", Json::array({zip, 5})}}), kBadPath},
      {upload({{"name", "Mazury"}, {"files", Json::array({Json::array({zip})})}}), kBadPath},
      // Present, `items` is the selection: `files` is not read in its place.
      {upload({{"name", "Mazury"}, {"items", "part1.zip"}, {"files", files}}), kNothing},
      {upload({{"name", "Mazury"}, {"items", {{"local_path", zip}}}, {"files", files}}), kNothing},
      {upload({{"name", "Mazury"}, {"items", Json::array({zip})}}), kBadPath},
      {upload({{"name", "Mazury"}, {"items", Json::array({{{"local_path", 5}}})}}), kBadPath},
      {upload({{"name", "Mazury"}, {"items", Json::array({{{"file_name", "a.zip"}}})}}), kBadPath},
      // The name is refused first, whatever the selection holds.
      {upload({{"name", " . "}, {"items", Json::array({zip})}}), kNoName},
  };
  for (const auto& [upload_command, message] : cases) {
    const Json command = upload_command;
    SCOPED_TRACE(command.dump());
    OperatorSetup s;
    s.start(answering(s.peer, error("-")));
    s.log.react = [&](const std::string& kind, const Json&) {
      if (kind == "ready")
        s.connection->submit(command);
    };
    s.run();
    EXPECT_EQ(s.log.events(), ready_then({{"busy", true}, {"busy", false}, {"error", message}}));
    ASSERT_TRUE(s.peer.wait_finished());
    EXPECT_EQ(s.peer.lines(), std::vector<std::string>{"closed"});
  }
}

TEST(SessionOperator, AChunkConfirmedWithAnotherOffsetEndsTheSession) {
  TempDir folder;
  write_zip(folder / "part1.zip", {{"12/2290_1380.png", tile_data(1000)}});
  const auto size = static_cast<std::int64_t>(std::filesystem::file_size(folder / "part1.zip"));
  const Json upload{{"action", "upload"},
                    {"name", "Mazury"},
                    {"storage", "internal"},
                    {"files", Json::array({(folder / "part1.zip").string()})}};
  auto offset = [](Json value) { return Json{{"result", {{"offset", std::move(value)}}}}; };
  const Json replies[] = {
      Json::object(),
      Json{{"result", 5}},
      offset(0),
      offset(size - 1),
      offset(size + 1),
      offset(static_cast<double>(size)),
      offset(std::to_string(size)),
  };
  for (const Json& reply : replies) {
    SCOPED_TRACE(reply.dump());
    OperatorSetup s;
    s.start(answering(s.peer, [reply](const Json&) { return reply; }));
    s.log.react = [&](const std::string& kind, const Json&) {
      if (kind == "ready")
        s.connection->submit(upload);
    };
    s.run();
    EXPECT_EQ(s.log.events(), ready_then({{"busy", true},
                                          {"status", "Sprawdzanie wybranej mapy: Mazury_zip1.zip"},
                                          {"busy", false},
                                          {"error", "Błąd potwierdzenia fragmentu mapy."}}));
  }
}

// Holds every thread of the process-wide pool with a job of its own, so that a job the session
// hands to the pool waits in its queue until the test lets it run. The holders give up after
// `limit`, so that a fault shows as a failure rather than a hang.
class PoolGate {
 public:
  explicit PoolGate(std::chrono::milliseconds limit = 20s) : limit_(limit) {
    // As many as the pool has threads.
    const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < threads; ++i)
      asio::post(pool(), [this] { hold(); });
    std::unique_lock lock(mutex_);
    const bool all = changed_.wait_for(lock, 10s, [&] { return holding_ == threads; });
    EXPECT_TRUE(all) << "the pool has fewer threads than " << threads;
    total_ = holding_;
  }
  ~PoolGate() {
    open();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return finished_ == total_; });
  }
  PoolGate(const PoolGate&) = delete;
  PoolGate& operator=(const PoolGate&) = delete;

  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

  // Lets one holder finish: its thread runs the pool's next queued job, then `after`, queued now.
  void pass_one_then(std::function<void()> after) {
    asio::post(pool(), std::move(after));
    std::lock_guard lock(mutex_);
    ++passes_;
    changed_.notify_all();
  }

  // Whether the holders gave up waiting before the test let them go.
  bool gave_up() const {
    std::lock_guard lock(mutex_);
    return gave_up_;
  }

 private:
  void hold() {
    std::unique_lock lock(mutex_);
    ++holding_;
    changed_.notify_all();
    if (!changed_.wait_for(lock, limit_, [&] { return open_ || passes_ > 0; }))
      gave_up_ = true;
    if (!open_ && passes_ > 0)
      --passes_;
    ++finished_;
    changed_.notify_all();
  }

  const std::chrono::milliseconds limit_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  unsigned holding_ = 0;
  unsigned total_ = 0;
  unsigned finished_ = 0;
  unsigned passes_ = 0;
  bool open_ = false;
  bool gave_up_ = false;
};

TEST(SessionOperator, AStopDuringTheArchiveCheckEndsTheSessionWithoutWaitingForIt) {
  TempDir folder;
  write_zip(folder / "part1.zip", {{"12/2290_1380.png", tile_data(1000)}});
  const Json upload{{"action", "upload"},
                    {"name", "Mazury"},
                    {"storage", "internal"},
                    {"files", Json::array({(folder / "part1.zip").string()})}};
  PoolGate gate;
  OperatorSetup s;
  s.start(answering(s.peer, error("-")));
  bool held_at_end = false;
  s.log.react = [&](const std::string& kind, const Json& data) {
    if (kind == "ready")
      s.connection->submit(upload);
    // The check is handed to the pool right after this line and waits there.
    if (kind == "status" && json_text(data).starts_with("Sprawdzanie wybranej mapy: "))
      s.connection->submit("stop");
    if (kind == "ended") {
      held_at_end = !gate.gave_up();
      gate.open();
    }
  };
  s.run();
  EXPECT_TRUE(held_at_end) << "the session waited for the check";
  EXPECT_EQ(s.log.events(), ready_then({{"busy", true},
                                        {"status", "Sprawdzanie wybranej mapy: Mazury_zip1.zip"},
                                        {"busy", false}}));
  ASSERT_TRUE(s.peer.wait_finished());
  EXPECT_EQ(s.peer.lines(), std::vector<std::string>{"closed"});
}

TEST(SessionOperator, AStopDuringTheDigestPassSendsNothingMore) {
  TempDir folder;
  // Three pieces: the pass gives the loop a turn after each.
  write_zip(folder / "part1.zip", {{"12/2290_1380.png", tile_data(600000)}});
  const Json upload{{"action", "upload"},
                    {"name", "Mazury"},
                    {"storage", "internal"},
                    {"files", Json::array({(folder / "part1.zip").string()})}};
  PoolGate gate;
  Beacon checking;
  OperatorSetup s;
  s.start([&s, &checking](PeerSocket& peer) -> Task<void> {
    co_await peer.send_text(kReady);
    co_await checking.wait();
    co_await peer.send_binary(R"({"event": "progress", "text": "hold"})");
    co_await note_until_closed(peer, s.peer);
  });
  s.log.react = [&](const std::string& kind, const Json& data) {
    if (kind == "ready")
      s.connection->submit(upload);
    if (kind == "status" && json_text(data).starts_with("Sprawdzanie wybranej mapy: "))
      checking.set();
    if (kind != "status" || data != "hold")
      return;
    // The check waits in the pool's queue while this holds the session's loop: let it run, and
    // once it has finished, stop. The loop then takes the check's completion first, the stop
    // next, and the digest pass begins with the stop already asked for.
    struct Checked {
      std::mutex mutex;
      std::condition_variable changed;
      bool done = false;
    };
    auto checked = std::make_shared<Checked>();
    gate.pass_one_then([checked] {
      std::lock_guard lock(checked->mutex);
      checked->done = true;
      checked->changed.notify_all();
    });
    {
      std::unique_lock lock(checked->mutex);
      EXPECT_TRUE(checked->changed.wait_for(lock, 10s, [&] { return checked->done; }));
    }
    s.connection->submit("stop");
    gate.open();
  };
  s.run();
  EXPECT_EQ(s.log.events(), ready_then({{"busy", true},
                                        {"status", "Sprawdzanie wybranej mapy: Mazury_zip1.zip"},
                                        {"status", "hold"},
                                        {"busy", false}}));
  ASSERT_TRUE(s.peer.wait_finished());
  EXPECT_EQ(s.peer.lines(), std::vector<std::string>{"closed"});
}

TEST(SessionOperator, ProceduresTalkThroughRpcAndReportTheirResults) {
  OperatorProcedures procedures = operator_procedures();
  procedures.send_maps = [](SessionController& session, RelaySocket& ws,
                            const Json& cmd) -> Task<void> {
    Json fields = {{"name", cmd["name"]}};
    const Json reply = co_await session.rpc(ws, "map_begin", std::chrono::seconds(5), fields);
    session.emit("upload_complete", reply["result"]["count"]);
  };
  procedures.download_map = [](SessionController& session, RelaySocket& ws,
                               const Json&) -> Task<Json> {
    const Json reply = co_await session.rpc(ws, "map_fetch_begin");
    co_return Json{{"saved", reply["result"]["fetch_id"]}};
  };
  OperatorSetup s;
  s.start(answering(s.peer,
                    [](const Json& request) {
                      if (request["op"] == "map_begin")
                        return Json{{"result", {{"count", 2}}}};
                      return Json{{"result", {{"fetch_id", "f1"}}}};
                    }),
          quick_settings(), procedures);
  int idle = 0;
  s.log.react = [&](const std::string& kind, const Json& data) {
    if (kind == "ready")
      s.connection->submit(Json{{"action", "upload"}, {"name", "Mazury"}});
    if (kind == "busy" && data == false && ++idle == 1) {
      s.connection->submit(Json{{"action", "manage"}, {"op", "map_download"}});
    } else if (kind == "busy" && data == false) {
      s.connection->submit("stop");
    }
  };
  s.run();
  EXPECT_EQ(s.log.events(),
            ready_then({{"busy", true},
                        {"upload_complete", 2},
                        {"busy", false},
                        {"busy", true},
                        {"action_result", {{"op", "map_download"}, {"result", {{"saved", "f1"}}}}},
                        {"busy", false}}));
  ASSERT_TRUE(s.peer.wait_finished());
  const auto lines = s.peer.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(split_request(lines[0]).second, R"("op":"map_begin","name":"Mazury"})");
  EXPECT_EQ(split_request(lines[1]).second, R"("op":"map_fetch_begin"})");
}

TEST(SessionOperator, AProcedureCleaningUpAfterAStopSeesTheSessionNoLongerReady) {
  std::atomic<int> seen{-1};
  OperatorProcedures procedures = operator_procedures();
  procedures.send_personal = [&seen](SessionController& session, RelaySocket& ws,
                                     const Json&) -> Task<void> {
    try {
      co_await session.rpc(ws, "personal_begin");
    } catch (...) {
      seen = session.ready ? 1 : 0;
      throw;
    }
  };
  OperatorSetup s;
  s.start(answering(s.peer, [](const Json&) { return Json(); }), quick_settings(), procedures);
  s.log.react = [&](const std::string& kind, const Json&) {
    if (kind == "ready")
      s.connection->submit(Json{{"action", "personalize"}});
    if (kind == "busy")
      s.connection->submit("stop");
  };
  s.run();
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(s.log.events(), ready_then({{"busy", true}, {"busy", false}}));
}

TEST(SessionOperator, RepeatedStopsDoNotCutTheEndSequenceShort) {
  OperatorProcedures procedures = operator_procedures();
  procedures.send_personal = [](SessionController& session, RelaySocket& ws,
                                const Json&) -> Task<void> {
    std::exception_ptr failure;
    try {
      co_await session.rpc(ws, "personal_begin");
    } catch (...) {
      failure = std::current_exception();
    }
    // Clean-up that takes a while, as a device command would.
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await shielded_cleanup(sleep_for(300ms));
    session.emit("status", "Sprzątanie zakończone.");
    std::rethrow_exception(failure);
  };
  OperatorSetup s;
  s.start(answering(s.peer, [](const Json&) { return Json(); }), quick_settings(), procedures);
  std::atomic<bool> stopping{false};
  s.log.react = [&](const std::string& kind, const Json& data) {
    if (kind == "ready")
      s.connection->submit(Json{{"action", "personalize"}});
    if (kind == "busy" && data == true)
      stopping = true;
  };
  std::atomic<bool> done{false};
  std::thread window([&] {
    // The window repeats "stop" every few milliseconds while it waits to close.
    while (!done) {
      if (stopping)
        s.connection->submit("stop");
      std::this_thread::sleep_for(5ms);
    }
  });
  s.run();
  done = true;
  window.join();
  EXPECT_EQ(s.log.events(),
            ready_then({{"busy", true}, {"status", "Sprzątanie zakończone."}, {"busy", false}}));
}

}  // namespace
}  // namespace drovane::testing
