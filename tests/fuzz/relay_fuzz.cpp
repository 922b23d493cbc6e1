// The relay's connection handling in-process: the input is what one peer writes on its
// connection (HTTP requests, then WebSocket frames after an upgrade), served by the relay's own
// connection code over a loopback socket pair on one loop, while a scripted peer holds the other
// role of a prepared session. "@CODE@" and "@TOKEN@" in the input stand for that session's code
// and client token; the operator key is kOperatorKey.
//
// The first input byte picks the roles: bit 0 set, the input speaks as the operator and the
// scripted client accepts the consent request; clear, the input speaks as the client. Bit 1 set
// leaves the scripted peer out, so that the input meets a session nobody has joined yet.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/json.hpp"
#include "common/sha256.hpp"
#include "relay/connection.hpp"
#include "relay/core.hpp"
#include "relay/operator_keys.hpp"

namespace drovane {
namespace {

using tcp = asio::ip::tcp;

constexpr char kOperatorKey[] = "fuzz-operator-key-0123456789abcdef0123456789";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "relay: %s\n", what.c_str());
  std::abort();
}

void replace_all(std::string& text, std::string_view from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The other role, played without a connection. As the client it accepts the consent request.
class ScriptedPeer final : public Peer {
 public:
  ScriptedPeer(RelayCore& core, std::shared_ptr<RelaySession> session, Role role)
      : core_(core), session_(std::move(session)), role_(role) {}

  void send(std::string bytes, bool binary) override {
    if (!closed_ && !binary && role_ == Role::client && bytes == R"({"type": "consent_required"})")
      accept_ = true;
  }
  Task<void> forward(std::string bytes) override {
    send(std::move(bytes), true);
    co_return;
  }
  void close(CloseKind) override { closed_ = true; }
  void abort() override { closed_ = true; }

  // Answers a pending consent request; called between the loop's handlers, never from inside the
  // core.
  void answer() {
    if (accept_ && !closed_) {
      accept_ = false;
      core_.on_text(*session_, role_, "accept");
    }
  }

 private:
  RelayCore& core_;
  std::shared_ptr<RelaySession> session_;
  Role role_;
  bool accept_ = false;
  bool closed_ = false;
};

struct Loopback {
  asio::io_context loop;
  tcp::acceptor acceptor{loop, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

Loopback& loopback() {
  static Loopback instance;
  return instance;
}

// Writes all of `bytes` unless the connection fails; libFuzzer's timer signal interrupts too.
void send_all(tcp::socket& socket, std::string_view bytes, boost::system::error_code& ec) {
  while (!bytes.empty()) {
    const std::size_t n = socket.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec && ec != asio::error::interrupted)
      return;
    bytes.remove_prefix(n);
  }
  ec.clear();
}

// Reads what the relay sends until it closes the connection.
Task<void> drain(tcp::socket& socket, bool& done) {
  char buffer[16384];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
    if (ec)
      break;
  }
  done = true;
}

void run_one(std::string_view input) {
  if (input.empty())
    return;
  const bool as_operator = (input[0] & 1) != 0;
  const bool alone = (input[0] & 2) != 0;
  std::string bytes(input.substr(1));

  Loopback& net = loopback();
  net.loop.restart();
  RelayOptions options;
  options.audit = [](std::string_view) {};
  RelayCore core(net.loop.get_executor(), options,
                 OperatorKeys::parse(sha256_hex(kOperatorKey) + " fuzz"));
  Connections connections;

  const Json ticket = Json::parse(core.create_session("192.0.2.1").body);
  const std::string code = ticket["code"].get<std::string>();
  const std::string token = ticket["client_token"].get<std::string>();
  replace_all(bytes, "@CODE@", code);
  replace_all(bytes, "@TOKEN@", token);

  std::shared_ptr<ScriptedPeer> scripted;
  if (!alone) {
    const Role role = as_operator ? Role::client : Role::op;
    const std::string authorization =
        std::string("Bearer ") + (as_operator ? token : std::string(kOperatorKey));
    const Admission admission =
        core.admit("192.0.2.2", code, as_operator ? "client" : "operator", authorization);
    if (!admission.admitted())
      fail("the scripted peer was refused");
    scripted = std::make_shared<ScriptedPeer>(core, admission.session, role);
    core.attach(admission, scripted);
  }

  // libFuzzer's timer signal may interrupt either call. The peer's send buffer holds a whole
  // input: it is written while the relay does not read.
  tcp::socket peer(net.loop);
  boost::system::error_code ec;
  do {
    peer.close();
    peer.open(tcp::v4());
    peer.set_option(asio::socket_base::send_buffer_size(1 << 20));
    peer.connect(net.acceptor.local_endpoint(), ec);
  } while (ec == asio::error::interrupted);
  if (ec)
    fail("loopback connect: " + ec.message());
  // An interrupted connect still completes in the background: only the peer's own connection is
  // served.
  tcp::socket served(net.loop);
  for (;;) {
    net.acceptor.accept(served, ec);
    if (ec == asio::error::interrupted)
      continue;
    if (ec)
      fail("loopback accept: " + ec.message());
    if (served.remote_endpoint(ec) == peer.local_endpoint())
      break;
    served.close();
  }
  bool served_done = false;
  asio::co_spawn(net.loop, serve_connection(core, connections, std::move(served), nullptr),
                 [&](std::exception_ptr e) {
                   if (e)
                     std::rethrow_exception(e);
                   served_done = true;
                 });
  // The first request goes out alone and the relay handles it as far as it can, as a WebSocket
  // client waits for the answer to its upgrade before it sends frames; then the rest.
  const auto head_end = bytes.find("\r\n\r\n");
  const std::size_t first = head_end == std::string::npos ? bytes.size() : head_end + 4;
  send_all(peer, std::string_view(bytes).substr(0, first), ec);
  const auto settle = [&] {
    while (net.loop.poll() > 0) {
      if (scripted)
        scripted->answer();
    }
  };
  settle();
  if (!ec && first < bytes.size())
    send_all(peer, std::string_view(bytes).substr(first), ec);
  peer.shutdown(tcp::socket::shutdown_send, ec);
  bool drained = false;
  asio::co_spawn(net.loop, drain(peer, drained), asio::detached);
  while (!(served_done && drained)) {
    if (net.loop.run_one() == 0)
      fail("the loop ran out of work before the connection ended");
    settle();
  }
  core.stop();
  net.loop.run();
  if (connections.size() != 0)
    fail("a connection still registered after its end");
}

}  // namespace
}  // namespace drovane

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  drovane::run_one(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
