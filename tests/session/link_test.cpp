// The HTTP side of a session: the session request, the WebSocket opening and their failures.

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "peer_scripts.hpp"

namespace drovane::testing {
namespace {

using namespace std::chrono_literals;

Events detected() {
  return {{"status", kDetecting}, {"device", ScriptedDevice::info_record()}};
}

Events detected_then(const Events& more) {
  Events events = detected();
  events.insert(events.end(), more.begin(), more.end());
  return events;
}

TEST(SessionRequest, RefusesEveryAnswerThatIsNotASessionOfJson) {
  const std::string rejected = "Serwer odrzucił połączenie (HTTP ";
  const std::string bad = "Serwer zwrócił nieprawidłową odpowiedź sesji.";
  struct Case {
    SessionsReply reply;
    std::string error;
  };
  const Case cases[] = {
      {{500, "application/json", R"({"error": "x"})"}, rejected + "500). Sprawdź kod i klucz."},
      {{429, "application/json", "{}"}, rejected + "429). Sprawdź kod i klucz."},
      {{200, "text/html", R"({"code": "ABCDE12345", "client_token": "t"})"},
       rejected + "200). Sprawdź kod i klucz."},
      {{200, "", R"({"code": "ABCDE12345", "client_token": "t"})"},
       rejected + "200). Sprawdź kod i klucz."},
      {{201, "application/json", "not json"}, bad},
      {{200, "application/json", "[1]"}, bad},
      {{200, "application/json", R"({"code": "ABCDE12345"})"}, bad},
      {{200, "application/json", R"({"client_token": "t"})"}, bad},
      {{200, "application/json", R"({"code": 12345, "client_token": "t"})"}, bad},
      {{200, "application/json", R"({"code": "ABCDE12345", "client_token": "t\r\nX: y"})"}, bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    ClientSetup s;
    s.relay.on_session(c.reply);
    s.start(nullptr);
    s.run();
    EXPECT_EQ(s.log.events(), detected_then({{"error", c.error}, {"ended", kEnded}}));
    EXPECT_TRUE(s.relay.openings().empty());
  }
}

TEST(SessionRequest, TakesJsonWithParametersAndPutsTheCodeIntoThePathSafely) {
  struct Case {
    std::string content_type;
    std::string code;
    std::string target;
  };
  const Case cases[] = {
      {"application/json; charset=utf-8", kCode, "/remote/ws/ABCDE12345/client"},
      {"Application/JSON", "../../admin?x", "/remote/ws/%2E%2E%2F%2E%2E%2Fadmin%3Fx/client"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    ClientSetup s;
    s.relay.on_session(
        {201, c.content_type, dump_utf8({{"code", c.code}, {"client_token", "tok"}})});
    s.start([&s](PeerSocket& peer) -> Task<void> {
      co_await peer.close();
      s.peer.finish();
    });
    s.run();
    EXPECT_EQ(s.log.events(),
              detected_then({{"code", c.code}, {"status", kWaiting}, {"ended", kEnded}}));
    const auto openings = s.relay.openings();
    ASSERT_EQ(openings.size(), 1u);
    EXPECT_EQ(openings[0].target, c.target);
    EXPECT_EQ(openings[0].authorization, "Bearer tok");
  }
}

TEST(SessionOpening, ARefusalGivesTheStatusOfTheAnswer) {
  for (const int status : {403, 404, 409}) {
    const std::string text =
        "Serwer odrzucił połączenie (HTTP " + std::to_string(status) + "). Sprawdź kod i klucz.";
    {
      ClientSetup s;
      s.relay.refuse_websocket(status);
      s.start(nullptr);
      s.run();
      EXPECT_EQ(s.log.events(), detected_then({{"error", text}, {"ended", kEnded}}));
    }
    {
      OperatorSetup s;
      s.relay.refuse_websocket(status);
      s.start(nullptr);
      s.run();
      EXPECT_EQ(s.log.events(), (Events{{"error", text}, {"ended", kEnded}}));
    }
  }
}

TEST(SessionRequest, ARelayThatDoesNotAnswerRunsIntoTheDeadline) {
  SessionSettings settings = quick_settings();
  settings.http_deadline = 200ms;
  ClientSetup s;
  s.relay.on_session(SessionsReply{.hang = true});
  s.start(nullptr, settings);
  s.run();
  EXPECT_EQ(s.log.events(), detected_then({{"error", kLinkBroken}, {"ended", kEnded}}));
}

TEST(SessionOpening, ARelayThatDoesNotAnswerTheOpeningRunsIntoTheDeadline) {
  SessionSettings settings = quick_settings();
  settings.http_deadline = 200ms;
  OperatorSetup s;
  s.relay.ignore_websocket();
  s.start(nullptr, settings);
  s.run();
  EXPECT_EQ(s.log.events(), (Events{{"error", kLinkBroken}, {"ended", kEnded}}));
  EXPECT_EQ(s.relay.openings().size(), 1u);
}

TEST(SessionOpening, AStopWhileTheOpeningWaitsEndsWithoutAnError) {
  // A deadline beyond the harness's limit: only the stop can end the opening in time.
  SessionSettings settings = quick_settings();
  settings.http_deadline = std::chrono::seconds(60);
  for (const std::string role : {"client", "operator"}) {
    SCOPED_TRACE(role);
    EventLog log;
    ScriptedRelay relay;
    relay.ignore_websocket();
    relay.start();
    auto device = role == "client" ? std::make_shared<ScriptedDevice>() : nullptr;
    Connection connection(role, log.emitter(), device, relay.base_url(), settings);
    std::thread stopper([&] {
      for (int i = 0; i < 5000 && relay.openings().empty(); ++i)
        std::this_thread::sleep_for(2ms);
      connection.submit("stop");
    });
    run_session(connection, kCode, kServiceKey);
    stopper.join();
    EXPECT_EQ(relay.openings().size(), 1u);
    const Events expected =
        role == "client" ? detected_then({{"ended", kEnded}}) : Events{{"ended", kEnded}};
    EXPECT_EQ(log.events(), expected);
  }
}

TEST(SessionRequest, AStopWhileTheRequestWaitsEndsWithoutAnError) {
  ClientSetup s;
  s.relay.on_session(SessionsReply{.hang = true});
  s.start(nullptr);
  s.log.react = [&s](const std::string& kind, const Json&) {
    if (kind == "device")
      s.connection->submit("stop");
  };
  s.run();
  EXPECT_EQ(s.log.events(), detected_then({{"ended", kEnded}}));
}

TEST(SessionRequest, NoRelayListeningIsALostConnection) {
  // A port that was free a moment ago.
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();
  EventLog log;
  auto device = std::make_shared<ScriptedDevice>();
  Connection connection("client", log.emitter(), device,
                        "http://127.0.0.1:" + std::to_string(port) + "/remote/", quick_settings());
  run_session(connection);
  EXPECT_EQ(log.events(), detected_then({{"error", kLinkBroken}, {"ended", kEnded}}));
}

TEST(SessionRequest, AnUnusableBaseUrlIsReported) {
  for (const char* url : {"ftp://relay.example/remote/", "relay.example/remote/", ""}) {
    SCOPED_TRACE(url);
    EventLog log;
    Connection connection("operator", log.emitter(), nullptr, url, quick_settings());
    run_session(connection, kCode, kServiceKey);
    EXPECT_EQ(log.events(), (Events{{"error", "Nieprawidłowy adres serwera."}, {"ended", kEnded}}));
  }
}

TEST(SessionRequest, DetectionFailuresEndTheRunWithTheirText) {
  EventLog log;
  auto device = std::make_shared<ScriptedDevice>();
  device->answer("-d get-serialno", "unknown");
  ScriptedRelay relay;
  relay.start();
  Connection connection("client", log.emitter(), device, relay.base_url(), quick_settings());
  run_session(connection);
  EXPECT_EQ(log.events(),
            (Events{{"status", kDetecting},
                    {"error", "Podłącz jedną bazę eRUVO kablem USB i zatwierdź debugowanie USB."},
                    {"ended", kEnded}}));
  EXPECT_EQ(relay.connections(), 0);
}

TEST(SessionRequest, AStopDuringDetectionKillsTheDeviceCommandAndEndsQuietly) {
  EventLog log;
  auto device = std::make_shared<ScriptedDevice>();
  device->hang("-d get-serialno");
  ScriptedRelay relay;
  relay.start();
  Connection connection("client", log.emitter(), device, relay.base_url(), quick_settings());
  device->on_hang = [&connection] { connection.submit("stop"); };
  run_session(connection);
  EXPECT_EQ(log.events(), (Events{{"status", kDetecting}, {"ended", kEnded}}));
  EXPECT_TRUE(device->hang_cancelled());
  EXPECT_EQ(relay.connections(), 0);
}

TEST(SessionConnection, RefusesAnUnknownRoleAndAClientWithoutABase) {
  EXPECT_THROW(Connection("admin", nullptr, nullptr, "http://127.0.0.1:9/remote/"),
               std::invalid_argument);
  EXPECT_THROW(Connection("client", nullptr, nullptr, "http://127.0.0.1:9/remote/"),
               std::invalid_argument);
}

TEST(SessionRelayUrl, TheDeploymentDefaultGivesWayToTheEnvironment) {
  unsetenv("DROVANE_RELAY_URL");
  const std::string built_in = Connection::default_relay_url();
  EXPECT_TRUE(built_in.starts_with("https://")) << built_in;
  EXPECT_TRUE(built_in.ends_with("remote/")) << built_in;
  setenv("DROVANE_RELAY_URL", "https://127.0.0.1:9443/remote", 1);
  EXPECT_EQ(Connection::default_relay_url(), "https://127.0.0.1:9443/remote/");
  setenv("DROVANE_RELAY_URL", "", 1);
  EXPECT_EQ(Connection::default_relay_url(), built_in);
  unsetenv("DROVANE_RELAY_URL");
}

}  // namespace
}  // namespace drovane::testing
