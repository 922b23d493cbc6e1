#include "scripted_relay.hpp"

#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace drovane::testing {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr char kPrefix[] = "/remote/";

class Peer final : public PeerSocket, public std::enable_shared_from_this<Peer> {
 public:
  explicit Peer(beast::tcp_stream&& next)
      : ws_(std::move(next)), ended_signal_(ws_.get_executor(), Clock::time_point::max()) {
    ws_.read_message_max(64 << 20);
    ws_.auto_fragment(false);
  }

  websocket::stream<beast::tcp_stream>& ws() { return ws_; }

  void start() {
    auto self = shared_from_this();
    asio::co_spawn(ws_.get_executor(), pump(self),
                   asio::bind_cancellation_slot(stop_.slot(), asio::detached));
  }

  Task<void> send_text(std::string text) override { return write(std::move(text), true); }
  Task<void> send_binary(std::string data) override { return write(std::move(data), false); }

  Task<PeerFrame> receive() override {
    auto frame = co_await receive_within(std::chrono::hours(1));
    co_return frame ? std::move(*frame) : PeerFrame{};
  }

  Task<std::optional<PeerFrame>> receive_within(Clock::duration wait) override {
    auto keep = shared_from_this();
    const auto until = Clock::now() + wait;
    while (inbox_.empty() && !ended_ && Clock::now() < until) {
      co_await sleep_for(std::chrono::milliseconds(2));
    }
    if (!inbox_.empty()) {
      PeerFrame frame = std::move(inbox_.front());
      inbox_.pop_front();
      co_return frame;
    }
    if (ended_)
      co_return PeerFrame{};
    co_return std::nullopt;
  }

  Task<void> close() override {
    auto keep = shared_from_this();
    auto [ec] = co_await ws_.async_close(websocket::close_code::normal, kAsTuple);
    if (!ec) {
      while (!ended_)
        co_await ended_signal_.async_wait(kAsTuple);
    }
  }

  void drop() override { beast::get_lowest_layer(ws_).close(); }

  int close_code() const override { return close_code_; }

  void stop_reading() override {
    stopped_ = true;
    stop_.emit(asio::cancellation_type::terminal);
  }

 private:
  Task<void> write(std::string data, bool text) {
    auto keep = shared_from_this();
    ws_.text(text);
    co_await ws_.async_write(asio::buffer(data), kAsTuple);
  }

  static Task<void> pump(std::shared_ptr<Peer> self) {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, size] = co_await self->ws_.async_read(buffer, kAsTuple);
      if (self->stopped_)
        co_return;
      if (ec) {
        if (ec == websocket::error::closed)
          self->close_code_ = self->ws_.reason().code;
        self->ended_ = true;
        self->ended_signal_.cancel();
        co_return;
      }
      const auto kind = self->ws_.got_text() ? PeerFrame::Kind::text : PeerFrame::Kind::binary;
      self->inbox_.push_back(PeerFrame{kind, beast::buffers_to_string(buffer.data())});
      buffer.consume(buffer.size());
    }
  }

  websocket::stream<beast::tcp_stream> ws_;
  asio::cancellation_signal stop_;
  std::deque<PeerFrame> inbox_;
  asio::steady_timer ended_signal_;
  bool ended_ = false;
  bool stopped_ = false;
  int close_code_ = -1;
};

}  // namespace

Task<std::string> PeerSocket::receive_text() {
  PeerFrame frame = co_await receive();
  if (frame.kind != PeerFrame::Kind::text)
    throw std::runtime_error("expected a text frame");
  co_return frame.data;
}

Task<Json> PeerSocket::receive_request() {
  PeerFrame frame = co_await receive();
  if (frame.kind != PeerFrame::Kind::binary)
    throw std::runtime_error("expected a binary frame");
  auto value = parse_json(frame.data);
  if (!value || !value->is_object())
    throw std::runtime_error("expected a JSON object");
  co_return *value;
}

void PeerLog::note(std::string line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
}

void PeerLog::finish() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  finished_.notify_all();
}

bool PeerLog::wait_finished(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return finished_.wait_for(lock, limit, [&] { return done_; });
}

std::vector<std::string> PeerLog::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

Task<void> Beacon::wait() const {
  while (!is_set())
    co_await sleep_for(std::chrono::milliseconds(2));
}

struct ScriptedRelay::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mutex;
  int connections = 0;
  std::vector<Opening> openings;
  std::vector<std::shared_ptr<PeerSocket>> peers;  // kept until the relay stops
};

namespace {

template <class Stream>
Task<void> answer(Stream& stream, int status, const std::string& type, const std::string& body) {
  http::response<http::string_body> response{static_cast<http::status>(status), 11};
  if (!type.empty())
    response.set(http::field::content_type, type);
  response.body() = body;
  response.prepare_payload();
  response.keep_alive(false);
  co_await http::async_write(stream, response, kAsTuple);
}

}  // namespace

ScriptedRelay::ScriptedRelay() = default;

ScriptedRelay::~ScriptedRelay() {
  if (!impl_)
    return;
  impl_->io.stop();
  if (impl_->thread.joinable())
    impl_->thread.join();
}

void ScriptedRelay::start() {
  impl_ = std::make_unique<Impl>();
  tcp::endpoint where(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(where.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(where);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, accept_loop(this), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

Task<void> ScriptedRelay::accept_loop(ScriptedRelay* relay) {
  for (;;) {
    auto [ec, socket] = co_await relay->impl_->acceptor.async_accept(kAsTuple);
    if (ec)
      co_return;
    {
      std::lock_guard lock(relay->impl_->mutex);
      ++relay->impl_->connections;
    }
    asio::co_spawn(relay->impl_->io, connection(relay, std::move(socket)), asio::detached);
  }
}

Task<void> ScriptedRelay::connection(ScriptedRelay* relay, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  auto [ec, size] = co_await http::async_read(stream, buffer, parser, kAsTuple);
  if (ec)
    co_return;
  auto request = parser.release();
  const std::string target(request.target());
  const SessionsReply& reply = relay->session_reply_;
  if (request.method() == http::verb::post && target == std::string(kPrefix) + "sessions") {
    if (reply.hang)
      co_await sleep_for(std::chrono::hours(1));
    co_await answer(stream, reply.status, reply.content_type, reply.body);
    co_return;
  }
  if (!websocket::is_upgrade(request)) {
    co_await answer(stream, 404, "application/json", "{}");
    co_return;
  }
  {
    std::lock_guard lock(relay->impl_->mutex);
    relay->impl_->openings.push_back(
        Opening{target, std::string(request[http::field::authorization])});
  }
  if (relay->ignore_openings_)
    co_await sleep_for(std::chrono::hours(1));
  if (relay->refusal_) {
    co_await answer(stream, *relay->refusal_, "application/json", R"({"error": "refused"})");
    co_return;
  }
  auto peer = std::make_shared<Peer>(std::move(stream));
  peer->ws().set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  auto [accept_error] = co_await peer->ws().async_accept(request, kAsTuple);
  if (accept_error)
    co_return;
  {
    std::lock_guard lock(relay->impl_->mutex);
    relay->impl_->peers.push_back(peer);
  }
  peer->start();
  if (relay->script_)
    co_await relay->script_(*peer);
}

std::string ScriptedRelay::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port()) + kPrefix;
}

int ScriptedRelay::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

std::vector<Opening> ScriptedRelay::openings() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->openings;
}

}  // namespace drovane::testing
