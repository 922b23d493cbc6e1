// serve_connection on a loop of its own thread, the peer on a raw loopback socket: whatever a
// WebSocket peer sends before it ends its stream, the relay closes the connection and
// serve_connection returns.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "common/json.hpp"
#include "common/sha256.hpp"
#include "raw_connection.hpp"
#include "relay/connection.hpp"
#include "relay/core.hpp"
#include "relay/operator_keys.hpp"

namespace drovane::testing {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

constexpr std::string_view kKey = "connection-end-test-operator-key-0123456789";
constexpr std::string_view kConsentRequired = R"({"type": "consent_required"})";
constexpr std::string_view kReady = R"({"type": "ready"})";
constexpr std::string_view kError = R"({"type": "error"})";

// The operator's side of a session, held without a connection.
class NotedPeer final : public Peer {
 public:
  void send(std::string bytes, bool) override {
    if (bytes == kError)
      told_error = true;
  }
  Task<void> forward(std::string) override { co_return; }
  void close(CloseKind) override { closed = true; }
  void abort() override { closed = true; }

  std::atomic<bool> told_error = false;
  std::atomic<bool> closed = false;
};

struct Ticket {
  std::string code;
  std::string token;
  std::shared_ptr<RelaySession> session;
};

// The relay's core and connection code, serving every connection accepted on 127.0.0.1.
class ServedRelay {
 public:
  explicit ServedRelay(std::function<void(RelayOptions&)> adjust = nullptr)
      : core_(loop_.get_executor(), options(adjust),
              OperatorKeys::parse(sha256_hex(kKey) + " test-operator")),
        acceptor_(loop_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        port_(acceptor_.local_endpoint().port()) {
    asio::co_spawn(loop_, accept(), asio::detached);
    thread_ = std::thread([this] {
      loop_.run();
      ran_out_.set_value();
    });
  }

  ~ServedRelay() { thread_.join(); }

  std::uint16_t port() const { return port_; }

  // Runs `f` on the relay's loop and gives back its result.
  template <class F>
  auto on_loop(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(loop_, [&task] { task(); });
    return result.get();
  }

  // A new session, its operator already there when `op` is given.
  Ticket session(std::shared_ptr<NotedPeer> op) {
    return on_loop([this, op] {
      const Json answer = *parse_json(core_.create_session("127.0.0.1").body);
      Ticket ticket{answer["code"].get<std::string>(), answer["client_token"].get<std::string>(),
                    nullptr};
      if (op) {
        const Admission admission =
            core_.admit("127.0.0.1", ticket.code, "operator", "Bearer " + std::string(kKey));
        core_.attach(admission, op);
        ticket.session = admission.session;
      }
      return ticket;
    });
  }

  // The operator sends `frames` frames of 1 MiB to the client, each as soon as the forwarding
  // window lets it; returns at once.
  void flood_client(const Ticket& ticket, int frames) {
    asio::post(loop_, [this, session = ticket.session, frames] {
      asio::co_spawn(
          loop_,
          [](RelayCore& core, std::shared_ptr<RelaySession> s, int n) -> Task<void> {
            for (int i = 0; i < n && s->stage == RelaySession::Stage::ready; ++i)
              co_await core.on_binary(*s, Role::op, std::string(std::size_t{1} << 20, 'x'));
          }(core_, session, frames),
          asio::detached);
    });
  }

  // Waits up to `limit` for `count` connections to have been served to their end.
  bool served(int count, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (returned_ < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    return returned_ >= count;
  }

  // Stops the relay; false when its loop did not run out of work within a while, which leaves
  // it running (and this object unusable: the caller must not destroy it).
  bool stop() {
    asio::post(loop_, [this] {
      acceptor_.close();
      core_.stop();
      connections_.cut(true);
    });
    if (ran_out_.get_future().wait_for(5s) == std::future_status::ready)
      return true;
    loop_.stop();
    return false;
  }

 private:
  static RelayOptions options(const std::function<void(RelayOptions&)>& adjust) {
    RelayOptions o;
    o.audit = [](std::string_view) {};
    if (adjust)
      adjust(o);
    return o;
  }

  Task<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec)
        co_return;
      asio::co_spawn(loop_, serve_connection(core_, connections_, std::move(socket), nullptr),
                     [this](std::exception_ptr) { ++returned_; });
    }
  }

  asio::io_context loop_{1};
  RelayCore core_;
  Connections connections_;
  tcp::acceptor acceptor_;
  std::uint16_t port_;
  std::atomic<int> returned_ = 0;
  std::promise<void> ran_out_;
  std::thread thread_;
};

// A client's frame, masked as clients must; a zero mask leaves the payload as it is.
std::string client_frame(unsigned char opcode, std::string_view payload) {
  std::string frame(1, static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    frame += static_cast<char>(0x80 | payload.size());
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8)
      frame += static_cast<char>((payload.size() >> shift) & 0xFF);
  }
  frame.append(4, '\0');
  frame += payload;
  return frame;
}

std::string opening(const Ticket& ticket) {
  return "GET /remote/ws/" + ticket.code +
         "/client HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
         "Authorization: Bearer " +
         ticket.token + "\r\n\r\n";
}

TEST(RelayConnectionEndTest, PeerEndingItsStreamAfterItsSessionEndedIsServedToTheEnd) {
  const std::string early = client_frame(0x2, "early");
  const std::string small = client_frame(0x1, "x");
  // A client frame without its mask bit and one that is no UTF-8: the WebSocket layer fails
  // the connection on either while the relay's own closing handshake is under way.
  const std::string unmasked = std::string("\x81\x05", 2) + "hello";
  const std::string not_utf8 = client_frame(0x1, "\xC3\x28");
  const std::string too_big = client_frame(0x2, std::string((std::size_t{1} << 20) + 1, 'x'));
  struct Case {
    const char* name;
    bool with_operator;
    bool ready;
    std::string sent;  // then the end of the stream
  };
  const Case cases[] = {
      {"early frame", true, false, early},
      {"early frame, a frame, an unmasked frame", true, false, early + small + unmasked},
      {"early frame, a frame, a frame of no UTF-8", true, false, early + small + not_utf8},
      {"early frame, a frame, part of a frame", true, false, early + small + small.substr(0, 4)},
      {"client alone: early frame, a frame, an unmasked frame", false, false,
       early + small + unmasked},
      {"frame too big, a frame, an unmasked frame", true, true, too_big + small + unmasked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto relay = std::make_unique<ServedRelay>();
    auto op = c.with_operator ? std::make_shared<NotedPeer>() : nullptr;
    const Ticket ticket = relay->session(op);
    RawConnection raw(relay->port());
    raw.send(opening(ticket));
    ASSERT_TRUE(raw.read_until("\r\n\r\n"));
    if (c.with_operator)
      ASSERT_TRUE(raw.read_until(std::string(kConsentRequired)));
    if (c.ready) {
      raw.send(client_frame(0x1, "accept"));
      ASSERT_TRUE(raw.read_until(std::string(kReady)));
    }
    raw.send(c.sent);
    raw.end_sending();
    EXPECT_TRUE(raw.read_to_end());
    EXPECT_TRUE(relay->served(1, 5s));
    if (op) {
      EXPECT_TRUE(op->told_error);
      EXPECT_TRUE(op->closed);
    }
    // A connection that never ended cannot be torn down; the test has failed already then.
    if (!relay->stop())
      static_cast<void>(relay.release());
  }
}

// The client stops reading while the operator's frames pile up, then sends on or ends its stream:
// either way the relay's write to it never completes, and the connection must still end (and
// with it its memory).
TEST(RelayConnectionEndTest, PeerThatStopsReadingIsServedToTheEnd) {
  struct Case {
    const char* name;
    bool end_stream;  // otherwise it keeps sending small frames, never reading
  };
  for (const Case& c : {Case{"then ends its stream", true}, Case{"and keeps sending", false}}) {
    SCOPED_TRACE(c.name);
    auto relay = std::make_unique<ServedRelay>([](RelayOptions& o) { o.write_timeout = 500ms; });
    const Ticket ticket = relay->session(std::make_shared<NotedPeer>());
    RawConnection raw(relay->port());
    raw.shrink_receive_buffer(4096);
    raw.send(opening(ticket));
    ASSERT_TRUE(raw.read_until(std::string(kConsentRequired)));
    raw.send(client_frame(0x1, "accept"));
    ASSERT_TRUE(raw.read_until(std::string(kReady)));
    relay->flood_client(ticket, 24);
    if (c.end_stream) {
      raw.end_sending();
    } else {
      // Text other than a consent answer is ignored, and it keeps the idle timeout away.
      for (int i = 0; i < 40 && !relay->served(1, 50ms); ++i)
        raw.send(client_frame(0x1, "still here"));
    }
    EXPECT_TRUE(relay->served(1, 5s));
    if (!relay->stop())
      static_cast<void>(relay.release());
  }
}

}  // namespace
}  // namespace drovane::testing
