// The client's session against scripted relays: consent, the relay's frames, requests.

#include <gtest/gtest.h>

#include <atomic>

#include "maps/maps.hpp"
#include "peer_scripts.hpp"

namespace drovane::testing {
namespace {

using namespace std::chrono_literals;
using Kind = PeerFrame::Kind;

TEST(SessionClient, AStopBeforeTheRunEndsItWithoutTouchingBaseOrRelay) {
  for (const char* role : {"client", "operator"}) {
    SCOPED_TRACE(role);
    EventLog log;
    auto device = std::make_shared<ScriptedDevice>();
    ScriptedRelay relay;
    relay.start();
    Connection connection(role, log.emitter(), role == std::string("client") ? device : nullptr,
                          relay.base_url(), quick_settings());
    connection.submit("stop");
    run_session(connection, kCode, kServiceKey);
    EXPECT_EQ(log.events(), (Events{{"ended", kEnded}}));
    EXPECT_EQ(relay.connections(), 0);
    EXPECT_TRUE(device->calls().empty());
  }
}

TEST(SessionClient, ConsentMakesItReadyAndAStopEndsItWithANormalClosure) {
  ClientSetup s;
  std::atomic<int> close_code{0};
  s.start([&s, &close_code](PeerSocket& peer) -> Task<void> {
    if (!co_await consent(peer, s.peer))
      co_return;
    PeerFrame frame;
    do {
      frame = co_await peer.receive();
      s.peer.note(describe(frame));
    } while (frame.kind != Kind::closed);
    close_code = peer.close_code();
    s.peer.finish();
  });
  s.log.react = [&s](const std::string& kind, const Json&) {
    if (kind == "consent")
      s.connection->submit("accept");
    if (kind == "ready")
      s.connection->submit("stop");
  };
  s.run();
  EXPECT_EQ(s.log.events(), with(ClientSetup::ready_events(), {{"ended", kEnded}}));
  ASSERT_TRUE(s.peer.wait_finished());
  EXPECT_EQ(s.peer.lines(), (std::vector<std::string>{"text:accept", "closed"}));
  EXPECT_EQ(close_code, 1000);
  const auto openings = s.relay.openings();
  ASSERT_EQ(openings.size(), 1u);
  EXPECT_EQ(openings[0].target, "/remote/ws/ABCDE12345/client");
  EXPECT_EQ(openings[0].authorization, "Bearer client-token-1");
  EXPECT_FALSE(s.connection->ready());

  // After `ended` the session takes no more commands.
  const auto ended = s.log.events().size();
  for (const char* cmd : {"accept", "ping", "stop", "deny"})
    s.connection->submit(cmd);
  EXPECT_EQ(s.log.events().size(), ended);
}

TEST(SessionClient, TheCustomersRefusalSendsDenyAndEndsWithoutError) {
  ClientSetup s;
  s.start([&s](PeerSocket& peer) -> Task<void> {
    co_await consent(peer, s.peer);
    co_await note_until_closed(peer, s.peer);
  });
  s.log.react = [&s](const std::string& kind, const Json&) {
    if (kind == "consent")
      s.connection->submit("deny");
  };
  s.run();
  EXPECT_EQ(s.log.events(), with(client_opening(kCode), {{"ended", kEnded}}));
  ASSERT_TRUE(s.peer.wait_finished());
  EXPECT_EQ(s.peer.lines(), (std::vector<std::string>{"text:deny", "closed"}));
}

TEST(SessionClient, TheRelayClosingOrTheNetworkDroppingEndsItWithoutError) {
  struct Case {
    bool after_ready;
    bool drop;
  };
  for (const Case c :
       {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
    SCOPED_TRACE(std::to_string(c.after_ready) + std::to_string(c.drop));
    ClientSetup s;
    s.start([&s, c](PeerSocket& peer) -> Task<void> {
      if (c.after_ready)
        co_await consent(peer, s.peer);
      if (c.drop) {
        peer.drop();
      } else {
        co_await peer.close();
      }
      s.peer.finish();
    });
    s.run();
    Events expected = c.after_ready ? ClientSetup::ready_events() : client_opening(kCode);
    if (!c.after_ready)
      expected.pop_back();  // no consent request came
    expected.emplace_back("ended", kEnded);
    EXPECT_EQ(s.log.events(), expected);
  }
}

TEST(SessionClient, EndsWithTheMessageOfEveryFrameItDoesNotAccept) {
  struct Case {
    const char* name;
    bool after_ready;
    Kind kind;
    std::string frame;
    std::string error;
  };
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const Case cases[] = {
      {"relay error", true, Kind::text, R"({"type": "error"})", "Serwer odrzucił operację sesji."},
      {"relay error early", false, Kind::text, R"({"type": "error"})",
       "Serwer odrzucił operację sesji."},
      {"text not json", true, Kind::text, "hello",
       "Serwer przesłał nieprawidłowy komunikat sesji."},
      {"text array", true, Kind::text, R"([{"type": "ready"}])",
       "Serwer przesłał nieprawidłowy komunikat sesji."},
      {"ready unasked", false, Kind::text, kReady, "Brak lokalnej zgody na dostęp."},
      {"data before ready", false, Kind::binary, R"({"id": "x", "op": "ping"})",
       "Dane otrzymano przed zatwierdzeniem sesji."},
      {"json array", true, Kind::binary, R"([{"id": "x", "op": "ping"}])", "Nieprawidłowe dane."},
      {"json string", true, Kind::binary, R"("ping")", "Nieprawidłowe dane."},
      {"not json", true, Kind::binary, "ping", "Nieprawidłowe dane."},
      {"bad utf-8", true, Kind::binary, "{\"id\": \"\xff\", \"op\": \"ping\"}",
       "Nieprawidłowe dane."},
      {"deep nesting", true, Kind::binary, deep, "Nieprawidłowe dane."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientSetup s;
    s.start([&s, &c](PeerSocket& peer) -> Task<void> {
      if (c.after_ready && !co_await consent(peer, s.peer))
        co_return;
      if (c.kind == Kind::text) {
        co_await peer.send_text(c.frame);
      } else {
        co_await peer.send_binary(c.frame);
      }
      co_await note_until_closed(peer, s.peer);
    });
    s.run();
    Events expected = c.after_ready ? ClientSetup::ready_events() : client_opening(kCode);
    if (!c.after_ready)
      expected.pop_back();
    expected.emplace_back("error", c.error);
    expected.emplace_back("ended", kEnded);
    EXPECT_EQ(s.log.events(), expected);
    ASSERT_TRUE(s.peer.wait_finished());
    EXPECT_EQ(s.peer.lines().back(), "closed");
  }
}

TEST(SessionClient, ReadyBeforeTheCustomerAnswersEndsIt) {
  ClientSetup s;
  s.start([&s](PeerSocket& peer) -> Task<void> {
    co_await peer.send_text(kConsentRequired);
    co_await peer.send_text(kReady);
    co_await note_until_closed(peer, s.peer);
  });
  s.log.react = nullptr;  // the customer has not clicked yet
  s.run();
  EXPECT_EQ(s.log.events(), with(client_opening(kCode),
                                 {{"error", "Brak lokalnej zgody na dostęp."}, {"ended", kEnded}}));
}

TEST(SessionClient, IgnoresRelayEventsOfOtherTypesAndAnswersRequests) {
  ClientSetup s;
  s.start([&s](PeerSocket& peer) -> Task<void> {
    for (const char* event : {R"({"type": "hello"})", R"({"type": 5})", R"({"kind": "x"})"}) {
      co_await peer.send_text(event);
    }
    if (!co_await consent(peer, s.peer))
      co_return;
    co_await peer.send_text(R"({"type": "something_new"})");
    const std::string id64(64, 'f');
    co_await peer.send_binary(R"({"id": ")" + id64 + R"(", "op": "ping"})");
    s.peer.note(describe(co_await peer.receive()));
    co_await peer.send_binary(R"({"id": "", "op": "device_info"})");
    s.peer.note(describe(co_await peer.receive()));
    co_await peer.send_binary(R"({"id": "z", "op": "app_fix_maps_icon"})");
    s.peer.note(describe(co_await peer.receive()));
    co_await peer.close();
    s.peer.finish();
  });
  s.run();
  EXPECT_EQ(s.log.events(),
            with(ClientSetup::ready_events(),
                 {{"status", kReadingBase}, {"error", kUnsupported}, {"ended", kEnded}}));
  ASSERT_TRUE(s.peer.wait_finished());
  const std::vector<std::string> expected = {
      "text:accept",
      "binary:" + dump_utf8({{"id", std::string(64, 'f')}, {"result", {{"connection", "ok"}}}}),
      "binary:" + dump_utf8({{"id", ""}, {"result", ScriptedDevice::info_record()}}),
      "binary:" + dump_utf8({{"id", "z"}, {"error", kUnsupported}}),
  };
  EXPECT_EQ(s.peer.lines(), expected);
}

TEST(SessionClient, AStagedUploadHoldsBackTheOperationsGatedOnIt) {
  ClientSetup s;
  const std::string cache(CACHE);
  const std::string on = "-s SER123 shell ";
  s.device->answer(on + "mkdir -p " + cache, "");
  s.device->answer(on + "if [ -e " + cache + "/Mazury_zip1.zip ]; then echo exists; fi", "");
  s.device->answer(on + "df -k " + cache,
                   "Filesystem 1K-blocks Used Available Use% Mounted on\n"
                   "/dev/fuse 30000000 1000000 29000000 4% /storage/emulated");
  s.start([&s](PeerSocket& peer) -> Task<void> {
    if (!co_await consent(peer, s.peer))
      co_return;
    const Json begin = {{"id", "b"},
                        {"op", "map_begin"},
                        {"name", "Mazury_zip1.zip"},
                        {"size", 10},
                        {"sha256", std::string(64, 'a')},
                        {"storage", "internal"}};
    co_await peer.send_binary(dump_ascii(begin));
    const Json begun = co_await peer.receive_request();
    s.peer.note(begun.contains("result") ? "begun" : dump_utf8(begun));
    for (const char* op :
         {"map_list", "map_fetch_begin", "personal_status", "personal_abort", "ping"}) {
      const Json request = {{"id", op}, {"op", op}};
      co_await peer.send_binary(dump_ascii(request));
      s.peer.note(describe(co_await peer.receive()));
    }
    co_await peer.close();
    s.peer.finish();
  });
  s.run();
  ASSERT_TRUE(s.peer.wait_finished());
  const std::string upload = "Najpierw zakończ wgrywanie paczki.";
  const std::string transfer = "Najpierw zakończ przesyłanie mapy.";
  const std::vector<std::string> expected = {
      "text:accept",
      "begun",
      "binary:" + dump_utf8({{"id", "map_list"}, {"error", upload}}),
      "binary:" + dump_utf8({{"id", "map_fetch_begin"}, {"error", upload}}),
      "binary:" + dump_utf8({{"id", "personal_status"}, {"error", transfer}}),
      "binary:" + dump_utf8({{"id", "personal_abort"}, {"error", transfer}}),
      "binary:" + dump_utf8({{"id", "ping"}, {"result", {{"connection", "ok"}}}}),
  };
  EXPECT_EQ(s.peer.lines(), expected);
  EXPECT_EQ(s.log.events(),
            with(ClientSetup::ready_events(), {{"status", "Odbieranie mapy: Mazury_zip1.zip"},
                                               {"error", upload},
                                               {"error", upload},
                                               {"error", transfer},
                                               {"error", transfer},
                                               {"ended", kEnded}}));
}

TEST(SessionClient, ASecondRequestWhileOneRunsCancelsItAndEndsTheSession) {
  ClientSetup s;
  Beacon hanging;
  s.device->on_hang = [&hanging] { hanging.set(); };
  s.start([&s, &hanging](PeerSocket& peer) -> Task<void> {
    if (!co_await consent(peer, s.peer))
      co_return;
    co_await peer.send_binary(R"({"id": "a", "op": "device_info"})");
    co_await hanging.wait();
    co_await peer.send_binary(R"({"id": "b", "op": "ping"})");
    co_await note_until_closed(peer, s.peer);
  });
  s.log.react = [&s](const std::string& kind, const Json&) {
    // Detection has read the base; from now on it stops answering.
    if (kind == "device") {
      s.device->hang(std::string("-s ") + ScriptedDevice::kSerial +
                     " shell getprop ro.product.model");
    }
    if (kind == "consent")
      s.connection->submit("accept");
  };
  s.run();
  EXPECT_EQ(s.log.events(),
            with(ClientSetup::ready_events(), {{"status", kReadingBase},
                                               {"error", "Zbyt wiele jednoczesnych poleceń."},
                                               {"ended", kEnded}}));
  EXPECT_TRUE(s.device->hang_cancelled());
  ASSERT_TRUE(s.peer.wait_finished());
  EXPECT_EQ(s.peer.lines(), (std::vector<std::string>{"text:accept", "closed"}));
}

TEST(SessionClient, ABadRequestIdIsReportedWhenTheNextRequestArrives) {
  for (const char* id :
       {R"("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")", "7", "null"}) {
    SCOPED_TRACE(id);
    ClientSetup s;
    s.start([&s, id](PeerSocket& peer) -> Task<void> {
      if (!co_await consent(peer, s.peer))
        co_return;
      co_await peer.send_binary(std::string(R"({"id": )") + id + R"(, "op": "ping"})");
      const auto early = co_await peer.receive_within(200ms);
      s.peer.note(early ? describe(*early) : "nothing");
      co_await peer.send_binary(R"({"id": "y", "op": "ping"})");
      co_await note_until_closed(peer, s.peer);
    });
    s.run();
    EXPECT_EQ(s.log.events(), with(ClientSetup::ready_events(),
                                   {{"error", "Nieprawidłowy identyfikator."}, {"ended", kEnded}}));
    ASSERT_TRUE(s.peer.wait_finished());
    EXPECT_EQ(s.peer.lines(), (std::vector<std::string>{"text:accept", "nothing", "closed"}));
  }
}

TEST(SessionClient, TakesAMessageOfOneMebibyteAndEndsOnOneByteMore) {
  ClientSetup s;
  s.start([&s](PeerSocket& peer) -> Task<void> {
    if (!co_await consent(peer, s.peer))
      co_return;
    const std::string head = R"({"id": "x", "op": "ping", "pad": ")";
    const std::string tail = R"("})";
    const std::size_t limit = 1 << 20;
    co_await peer.send_binary(head + std::string(limit - head.size() - tail.size(), 'p') + tail);
    s.peer.note(describe(co_await peer.receive()));
    co_await peer.send_binary(head + std::string(limit + 1 - head.size() - tail.size(), 'p') +
                              tail);
    co_await note_until_closed(peer, s.peer);
  });
  s.run();
  EXPECT_EQ(s.log.events(),
            with(ClientSetup::ready_events(), {{"error", "Błąd połączenia."}, {"ended", kEnded}}));
  ASSERT_TRUE(s.peer.wait_finished());
  const auto lines = s.peer.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], R"(binary:{"id":"x","result":{"connection":"ok"}})");
  EXPECT_EQ(lines[2], "closed");
}

TEST(SessionClient, TheHeartbeatNoticesASilentRelayAndSparesAQuietLiveOne) {
  SessionSettings settings = quick_settings();
  settings.heartbeat = 100ms;
  settings.heartbeat_answer = 1s;
  for (const bool silent : {true, false}) {
    SCOPED_TRACE(silent);
    ClientSetup s;
    s.start(
        [&s, silent](PeerSocket& peer) -> Task<void> {
          if (!co_await consent(peer, s.peer))
            co_return;
          if (silent) {
            peer.stop_reading();
            s.peer.finish();
            co_await sleep_for(std::chrono::hours(1));
            co_return;
          }
          // Quiet for longer than a ping and its answer wait: only the answered pings keep the
          // connection.
          co_await sleep_for(1500ms);
          co_await peer.send_binary(R"({"id": "x", "op": "ping"})");
          s.peer.note(describe(co_await peer.receive()));
          co_await peer.close();
          s.peer.finish();
        },
        settings);
    s.run();
    const Events end = silent ? Events{{"error", "Błąd połączenia."}, {"ended", kEnded}}
                              : Events{{"ended", kEnded}};
    EXPECT_EQ(s.log.events(), with(ClientSetup::ready_events(), end));
    ASSERT_TRUE(s.peer.wait_finished());
    if (!silent) {
      EXPECT_EQ(s.peer.lines().back(), R"(binary:{"id":"x","result":{"connection":"ok"}})");
    }
  }
}

TEST(SessionClient, TheHeartbeatNoticesASilentRelayWhileALongReplyIsBeingWritten) {
  SessionSettings settings = quick_settings();
  settings.heartbeat = 100ms;
  settings.heartbeat_answer = 200ms;
  ClientSetup s;
  s.start(
      [&s](PeerSocket& peer) -> Task<void> {
        if (!co_await consent(peer, s.peer))
          co_return;
        co_await peer.send_binary(R"({"id": "x", "op": "device_info"})");
        peer.stop_reading();
        s.peer.finish();
        co_await sleep_for(std::chrono::hours(1));
      },
      settings);
  s.log.react = [&s](const std::string& kind, const Json&) {
    // Detection has read the base; from now on its model name is far longer than the socket
    // buffers of both ends take, so that writing the reply stops moving.
    if (kind == "device") {
      s.device->answer(
          std::string("-s ") + ScriptedDevice::kSerial + " shell getprop ro.product.model",
          std::string(std::size_t{16} << 20, 'x'));
    }
    if (kind == "consent")
      s.connection->submit("accept");
  };
  s.run();
  EXPECT_EQ(s.log.events(),
            with(ClientSetup::ready_events(),
                 {{"status", kReadingBase}, {"error", "Błąd połączenia."}, {"ended", kEnded}}));
}

}  // namespace
}  // namespace drovane::testing
