// Whole sessions of both roles through the real relay, over TLS on 127.0.0.1.

#include <gtest/gtest.h>

#include <cstdlib>

#include "meeting.hpp"
#include "session/connection.hpp"
#include "session_harness.hpp"
#include "support/relay_fixture.hpp"
#include "support/scripted_device.hpp"
#include "support/test_certificates.hpp"

namespace drovane::testing {
namespace {

Events client_ready(const std::string& code) {
  return with(client_opening(code), {{"ready", "Połączono z serwisem."}});
}

TEST(SessionRelay, ConsentReadyPingDeviceInfoAndStopOnBothSides) {
  RelayFixture relay;
  Meeting m(relay, std::make_shared<ScriptedDevice>());
  Json replies = Json::array();
  m.operator_log.react = [&](const std::string& kind, const Json& data) {
    if (kind == "ready")
      m.op->submit("ping");
    if (kind != "result")
      return;
    replies.push_back(data);
    m.op->submit(replies.size() == 1 ? "device_info" : "stop");
  };
  m.run();

  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0]["result"], (Json{{"connection", "ok"}}));
  EXPECT_EQ(replies[1]["result"], ScriptedDevice::info_record());
  EXPECT_EQ(m.code().size(), 10u);
  EXPECT_EQ(m.client_log.events(),
            with(client_ready(m.code()), {{"status", kReadingBase}, {"ended", kEnded}}));
  EXPECT_EQ(m.operator_log.events(), with(operator_ready(), {{"busy", true},
                                                             {"status", kAwaitingDevice},
                                                             {"result", replies[0]},
                                                             {"busy", false},
                                                             {"busy", true},
                                                             {"status", kAwaitingDevice},
                                                             {"result", replies[1]},
                                                             {"busy", false},
                                                             {"ended", kEnded}}));
}

TEST(SessionRelay, TheCustomersRefusalEndsBothSessions) {
  RelayFixture relay;
  Meeting m(relay, std::make_shared<ScriptedDevice>());
  m.customer_answer = "deny";
  m.run();
  EXPECT_EQ(m.client_log.events(), with(client_opening(m.code()), {{"ended", kEnded}}));
  EXPECT_EQ(m.operator_log.events(), (Events{{"status", kWaiting},
                                             {"error", "Serwer odrzucił operację sesji."},
                                             {"ended", kEnded}}));
}

TEST(SessionRelay, ManageCommandsTheClientRefusesGiveActionErrorsOnly) {
  // A listing without a storage to list.
  const std::string kNoStorage = "Nieprawidłowa pamięć docelowa.";
  RelayFixture relay;
  Meeting m(relay, std::make_shared<ScriptedDevice>());
  int idle = 0;
  m.operator_log.react = [&](const std::string& kind, const Json& data) {
    if (kind == "ready")
      m.op->submit(Json{{"action", "manage"}, {"op", "map_list"}});
    if (kind != "busy" || data != false)
      return;
    ++idle;
    if (idle == 1)
      m.op->submit(Json{{"action", "manage"}, {"op", "app_fix_maps_icon"}});
    if (idle == 2)
      m.op->submit("ping");
    if (idle == 3)
      m.op->submit("stop");
  };
  m.run();
  const auto events = m.operator_log.events();
  ASSERT_EQ(events.size(), 13u);
  const Event& pong = events[10];
  EXPECT_EQ(pong.second["result"], (Json{{"connection", "ok"}}));
  EXPECT_EQ(events, with(operator_ready(), {{"busy", true},
                                            {"action_error", kNoStorage},
                                            {"busy", false},
                                            {"busy", true},
                                            {"action_error", kUnsupported},
                                            {"busy", false},
                                            {"busy", true},
                                            {"status", kAwaitingDevice},
                                            {"result", pong.second},
                                            {"busy", false},
                                            {"ended", kEnded}}));
  EXPECT_EQ(m.client_log.events(),
            with(client_ready(m.code()),
                 {{"error", kNoStorage}, {"error", kUnsupported}, {"ended", kEnded}}));
}

TEST(SessionRelay, AnErrorReplyToDeviceInfoEndsTheOperatorsSessionOnly) {
  RelayFixture relay;
  auto device = std::make_shared<ScriptedDevice>();
  Meeting m(relay, device);
  const std::string failure = "Urządzenie nie odpowiada: błąd USB.";
  m.client_react = [&](const std::string& kind, const Json&) {
    if (kind == "device") {
      device->fail(std::string("-s ") + ScriptedDevice::kSerial + " shell getprop ro.product.model",
                   failure);
    }
  };
  m.operator_log.react = [&](const std::string& kind, const Json&) {
    if (kind == "ready")
      m.op->submit("device_info");
  };
  m.run();
  EXPECT_EQ(m.operator_log.events(), with(operator_ready(), {{"busy", true},
                                                             {"status", kAwaitingDevice},
                                                             {"busy", false},
                                                             {"error", failure},
                                                             {"ended", kEnded}}));
  // The client reports its failed request and ends, without an error, when the operator leaves.
  EXPECT_EQ(m.client_log.events(),
            with(client_ready(m.code()),
                 {{"status", kReadingBase}, {"error", failure}, {"ended", kEnded}}));
}

TEST(SessionRelay, ACertificateTheClientDoesNotTrustIsALostConnection) {
  RelayFixture relay;
  // Another throw-away CA than the one that signed the relay's certificate.
  const auto folder = relay.folder() / "other-ca";
  std::filesystem::create_directories(folder);
  const TestCertificates other = make_test_certificates(folder);
  setenv("SSL_CERT_FILE", other.ca_file.c_str(), 1);
  EventLog log;
  auto device = std::make_shared<ScriptedDevice>();
  Connection client("client", log.emitter(), device, relay.base_url(), quick_settings());
  run_session(client);
  setenv("SSL_CERT_FILE", relay.certificates().ca_file.c_str(), 1);
  EXPECT_EQ(log.events(), (Events{{"status", kDetecting},
                                  {"device", ScriptedDevice::info_record()},
                                  {"error", kLinkBroken},
                                  {"ended", kEnded}}));
}

TEST(SessionRelay, ACertificateForAnotherNameIsALostConnection) {
  RelayFixture relay;
  // The resolver reads 127.1 as 127.0.0.1, the relay's own address; to TLS it is a host name,
  // one the relay's certificate from the trusted authority does not hold.
  const std::string url = "https://127.1:" + std::to_string(relay.port()) + "/remote/";
  EventLog log;
  auto device = std::make_shared<ScriptedDevice>();
  Connection client("client", log.emitter(), device, url, quick_settings());
  run_session(client);
  EXPECT_EQ(log.events(), (Events{{"status", kDetecting},
                                  {"device", ScriptedDevice::info_record()},
                                  {"error", kLinkBroken},
                                  {"ended", kEnded}}));
}

TEST(SessionRelay, AWrongServiceKeyIsRefusedAtTheOpening) {
  RelayFixture relay;
  EventLog log;
  Connection op("operator", log.emitter(), nullptr, relay.base_url(), quick_settings());
  run_session(op, "ABCDE12345", std::string(40, 'k'));
  ASSERT_EQ(log.events().size(), 2u);
  const std::string error = log.events()[0].second;
  EXPECT_TRUE(error.starts_with("Serwer odrzucił połączenie (HTTP 4")) << error;
  EXPECT_TRUE(error.ends_with("). Sprawdź kod i klucz.")) << error;
}

}  // namespace
}  // namespace drovane::testing
