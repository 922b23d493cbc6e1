#include "relay/connection.hpp"

#include <deque>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "common/text.hpp"
#include "relay/tls_stream.hpp"

namespace drovane {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Request = http::request<http::string_body>;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxMessage = std::size_t{1} << 20;
constexpr std::size_t kWaitingRead = 64;
constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kBodyLimit = 4 * 1024;
constexpr auto kTlsShutdownLimit = std::chrono::seconds(2);

template <class Stream>
constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

std::string address_text(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

// The last entry of the last X-Forwarded-For header: the address the proxy itself appended.
// Nothing when it is missing or no address: the proxy is not doing its part.
std::optional<std::string> forwarded_address(const Request& request) {
  std::optional<std::string_view> header;
  const auto [first, last_field] = request.equal_range("X-Forwarded-For");
  for (auto it = first; it != last_field; ++it)
    header = it->value();
  if (!header)
    return std::nullopt;
  std::string_view last = *header;
  if (const auto comma = last.rfind(','); comma != std::string_view::npos) {
    last = last.substr(comma + 1);
  }
  error_code ec;
  const auto address = asio::ip::make_address(strip(last), ec);
  if (ec)
    return std::nullopt;
  return address_text(address);
}

bool is_parse_error(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

HttpAnswer plain_answer(int status, std::string_view reason) {
  return HttpAnswer{status, error_body(reason), std::nullopt, false};
}

websocket::close_code close_code_of(CloseKind kind) {
  switch (kind) {
    case CloseKind::going_away:
      return websocket::close_code::going_away;
    case CloseKind::policy:
      return websocket::close_code::policy_error;
    case CloseKind::too_big:
      return websocket::close_code::too_big;
    case CloseKind::normal:
      break;
  }
  return websocket::close_code::normal;
}

template <class Stream>
class WsPeer final : public Peer, public std::enable_shared_from_this<WsPeer<Stream>> {
 public:
  WsPeer(Stream stream, const RelayOptions& options)
      : ws_(std::move(stream)),
        window_(options.forward_window),
        write_limit_(options.write_timeout),
        writer_wake_(ws_.get_executor(), Clock::time_point::max()),
        room_(ws_.get_executor(), Clock::time_point::max()),
        write_deadline_(ws_.get_executor()) {
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = options.handshake_timeout;
    timeout.idle_timeout = 2 * options.ping_interval;
    timeout.keep_alive_pings = true;
    ws_.set_option(timeout);
    // The size limit is kept by read_loop: Beast's own check would end the connection itself,
    // and over TLS its error code then gets lost.
    ws_.read_message_max(0);
    ws_.auto_fragment(false);
    beast::get_lowest_layer(ws_).expires_never();
  }

  void send(std::string bytes, bool binary) override {
    if (close_ || gone_)
      return;
    queued_ += bytes.size();
    queue_.push_back(Outgoing{std::move(bytes), binary});
    writer_wake_.cancel();
  }

  Task<void> forward(std::string bytes) override {
    send(std::move(bytes), true);
    while (!gone_ && queued_ > window_)
      co_await room_.async_wait(kTuple);
  }

  void close(CloseKind kind) override {
    if (close_ || gone_)
      return;
    close_ = kind;
    writer_wake_.cancel();
  }

  void abort() override { beast::get_lowest_layer(ws_).close(); }

  // Completes the opening handshake, then reads and writes until the connection is over.
  static Task<void> run(std::shared_ptr<WsPeer> self, RelayCore& core, Admission admission,
                        Request request) {
    auto [ec] = co_await self->ws_.async_accept(request, kTuple);
    // Held for the whole session otherwise.
    request = {};
    if (ec) {
      core.release(admission);
      co_return;
    }
    core.attach(admission, self);
    auto ex = co_await asio::this_coro::executor;
    co_await asio::experimental::make_parallel_group(
        asio::co_spawn(ex, self->read_loop(core, std::move(admission)), asio::deferred),
        asio::co_spawn(ex, self->write_loop(), asio::deferred))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  }

 private:
  struct Outgoing {
    std::string bytes;
    bool binary = false;
  };

  enum class Read { message, over, closing };

  // One whole message into `message`, or one byte more than allowed. A fresh buffer per message:
  // an idle connection keeps no frame-sized memory. Once a close is under way no read starts
  // any more: the closing handshake reads for itself, and a read of ours beside it can leave the
  // two waiting on each other for ever (a read that fails the connection on a frame already
  // buffered waits for the write side, which the closing handshake holds while it waits for the
  // read side).
  Task<Read> read_message(std::string& message) {
    beast::flat_buffer buffer;
    do {
      if (close_)
        co_return Read::closing;
      // The read that waits for the next message takes a few bytes: an idle connection keeps
      // no buffer of a frame's size while it waits.
      const std::size_t room = buffer.size() == 0 ? kWaitingRead : kMaxMessage + 1 - buffer.size();
      auto [ec, n] = co_await ws_.async_read_some(buffer, room, kTuple);
      if (ec)
        co_return Read::over;
    } while (!ws_.is_message_done() && buffer.size() <= kMaxMessage);
    message.assign(static_cast<const char*>(buffer.data().data()), buffer.size());
    co_return Read::message;
  }

  Task<void> read_loop(RelayCore& core, Admission admission) {
    RelaySession& session = *admission.session;
    for (;;) {
      // The message moves on to the other side's queue.
      std::string message;
      const Read read = co_await read_message(message);
      if (read == Read::closing)
        break;
      if (read == Read::over) {
        // A write may be waiting on a peer that no longer reads: it would never end.
        gone_ = true;
        abort();
        writer_wake_.cancel();
        room_.cancel();
        break;
      }
      if (message.size() > kMaxMessage) {
        // The closing handshake skips the rest of the message.
        core.left(session, admission.role, true);
        close(CloseKind::too_big);
        break;
      }
      if (ws_.got_text()) {
        core.on_text(session, admission.role, message);
      } else {
        co_await core.on_binary(session, admission.role, std::move(message));
      }
    }
    core.left(session, admission.role, false);
  }

  Task<void> write_loop() {
    for (;;) {
      while (queue_.empty() && !close_ && !gone_)
        co_await writer_wake_.async_wait(kTuple);
      if (gone_)
        break;
      if (queue_.empty()) {
        co_await ws_.async_close(close_code_of(*close_), kTuple);
        break;
      }
      // The frame stays in the queue until its write has completed: the write reads from it.
      Outgoing& next = queue_.front();
      ws_.binary(next.binary);
      // A peer that stops taking frames while it goes on sending is not seen by the idle
      // timeout: its frame's write has a deadline of its own.
      write_deadline_.expires_after(write_limit_);
      write_deadline_.async_wait([weak = this->weak_from_this()](error_code timer_error) {
        if (auto self = weak.lock(); self && !timer_error)
          self->abort();
      });
      auto [ec, n] = co_await ws_.async_write(asio::buffer(next.bytes), kTuple);
      write_deadline_.cancel();
      queued_ -= next.bytes.size();
      queue_.pop_front();
      room_.cancel();
      if (ec) {
        gone_ = true;
        abort();
        break;
      }
    }
    queue_.clear();
    queued_ = 0;
    room_.cancel();
  }

  websocket::stream<Stream> ws_;
  std::size_t window_;
  Clock::duration write_limit_;
  asio::steady_timer writer_wake_;
  asio::steady_timer room_;
  asio::steady_timer write_deadline_;
  std::deque<Outgoing> queue_;
  std::size_t queued_ = 0;
  std::optional<CloseKind> close_;
  bool gone_ = false;
};

template <class Stream>
Task<bool> write_answer(Stream& stream, const RelayOptions& options, unsigned version,
                        const HttpAnswer& answer, bool keep_alive, bool allow_post) {
  http::response<http::string_body> response{static_cast<http::status>(answer.status), version};
  response.set(http::field::content_type, "application/json");
  response.set(http::field::cache_control, "no-store");
  if (answer.retry_after)
    response.set(http::field::retry_after, std::to_string(*answer.retry_after));
  if (answer.www_authenticate)
    response.set(http::field::www_authenticate, "Bearer");
  if (allow_post)
    response.set(http::field::allow, "POST");
  if (answer.status == 426)
    response.set(http::field::upgrade, "websocket");
  response.keep_alive(keep_alive);
  response.body() = answer.body;
  response.prepare_payload();
  beast::get_lowest_layer(stream).expires_after(options.handshake_timeout);
  auto [ec, n] = co_await http::async_write(stream, response, kTuple);
  co_return !ec;
}

// Answers HTTP requests until the connection ends or turns into an admitted WebSocket. The stream
// stays the caller's until the switch, when it moves into the peer and `id` is pointed at it.
template <class Stream>
Task<void> serve_http(RelayCore& core, Connections& connections, Connections::Id id, Stream& stream,
                      const std::string& socket_address) {
  const RelayOptions& options = core.options();
  const std::string sessions_target = options.prefix + "sessions";
  const std::string ws_target = options.prefix + "ws/";
  beast::flat_buffer buffer;
  for (int served = 0;; ++served) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    beast::get_lowest_layer(stream).expires_after(served == 0 ? options.handshake_timeout
                                                              : options.idle_http_timeout);
    connections.idle(id, true);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    connections.idle(id, false);
    if (ec) {
      if (is_parse_error(ec)) {
        const int status = ec == http::error::body_limit     ? 413
                           : ec == http::error::header_limit ? 431
                                                             : 400;
        // Behind the proxy the sender is unknown here, and the proxy must not be locked out.
        core.refuse(socket_address, status, "bad_request", !options.trust_forwarded_for);
        co_await write_answer(stream, options, 11, plain_answer(status, "bad_request"), false,
                              false);
      }
      break;
    }
    Request request = parser.release();
    std::string address = socket_address;
    bool keep_alive =
        request.keep_alive() && !core.stopping() &&
        (options.requests_per_connection <= 0 || served + 1 < options.requests_per_connection);
    if (options.trust_forwarded_for) {
      auto forwarded = forwarded_address(request);
      if (!forwarded) {
        // Charged to nobody: counting it against the proxy would lock out everyone behind it.
        core.refuse(socket_address, 400, "bad_forwarded_for", false);
        co_await write_answer(stream, options, request.version(),
                              plain_answer(400, "bad_forwarded_for"), false, false);
        break;
      }
      address = std::move(*forwarded);
    }
    std::string_view target = request.target();
    target = target.substr(0, target.find('?'));
    bool allow_post = false;
    HttpAnswer answer;
    if (target == sessions_target) {
      if (request.method() == http::verb::post) {
        answer = core.create_session(address);
      } else {
        core.refuse(address, 405, "method_not_allowed");
        answer = plain_answer(405, "method_not_allowed");
        allow_post = true;
      }
    } else if (target.starts_with(ws_target)) {
      const std::string_view rest = target.substr(ws_target.size());
      const auto slash = rest.find('/');
      const std::string_view code = rest.substr(0, slash);
      const std::string_view role =
          slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      if (!websocket::is_upgrade(request)) {
        core.refuse(address, 426, "not_an_upgrade");
        answer = plain_answer(426, "upgrade_required");
      } else {
        Admission admission = core.admit(address, code, role, request[http::field::authorization]);
        if (admission.admitted()) {
          auto peer = std::make_shared<WsPeer<Stream>>(std::move(stream), options);
          connections.update(
              id,
              [weak = std::weak_ptr<WsPeer<Stream>>(peer)] {
                if (auto p = weak.lock())
                  p->abort();
              },
              true);
          // A WebSocket client sends nothing before the answer to its opening: the buffer holds
          // nothing more that is needed, and the session would hold it all its life.
          buffer.clear();
          buffer.shrink_to_fit();
          co_await WsPeer<Stream>::run(peer, core, std::move(admission), std::move(request));
          co_return;
        }
        answer = std::move(admission.answer);
      }
    } else {
      core.refuse(address, 404, "not_found");
      answer = plain_answer(404, "not_found");
    }
    // After a refusal the connection ends: a client that goes on is not one of ours, and a new
    // connection costs it more than the next request would.
    if (answer.status >= 400)
      keep_alive = false;
    const bool written =
        co_await write_answer(stream, options, request.version(), answer, keep_alive, allow_post);
    if (!written || !keep_alive)
      break;
  }
  if constexpr (kTls<Stream>) {
    beast::get_lowest_layer(stream).expires_after(kTlsShutdownLimit);
    co_await stream.async_shutdown(kTuple);
  }
}

class Registration {
 public:
  Registration(Connections& connections, std::function<void()> cut, std::string group)
      : connections_(connections), id_(connections.add(std::move(cut), std::move(group))) {}
  ~Registration() { connections_.remove(id_); }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  Connections::Id id() const { return id_; }

 private:
  Connections& connections_;
  Connections::Id id_;
};

}  // namespace

Connections::Id Connections::add(std::function<void()> cut, std::string group) {
  const Id id = ++next_;
  ++per_group_[group];
  entries_.emplace(id, Entry{std::move(cut), std::move(group), false});
  return id;
}

void Connections::update(Id id, std::function<void()> cut, bool websocket) {
  const auto it = entries_.find(id);
  if (it == entries_.end())
    return;
  it->second.cut = std::move(cut);
  it->second.websocket = websocket;
  idle_.erase(id);
}

void Connections::remove(Id id) {
  const auto it = entries_.find(id);
  if (it == entries_.end())
    return;
  if (const auto group = per_group_.find(it->second.group); group != per_group_.end()) {
    if (--group->second == 0)
      per_group_.erase(group);
  }
  idle_.erase(id);
  entries_.erase(it);
  if (entries_.empty() && on_empty_)
    on_empty_();
}

void Connections::idle(Id id, bool idle) {
  if (idle && entries_.contains(id)) {
    idle_.insert(id);
  } else {
    idle_.erase(id);
  }
}

bool Connections::cut_oldest_idle() {
  if (idle_.empty())
    return false;
  const Id oldest = *idle_.begin();
  idle_.erase(idle_.begin());
  // The cut may end the connection at once, which then removes itself: call a copy.
  const std::function<void()> cut = entries_.at(oldest).cut;
  cut();
  return true;
}

std::size_t Connections::count_of(const std::string& group) const {
  const auto it = per_group_.find(group);
  return it == per_group_.end() ? 0 : it->second;
}

void Connections::cut(bool websockets_too) {
  // A cut may end a connection, which then removes itself: work on a copy.
  std::vector<std::function<void()>> cuts;
  for (const auto& [id, entry] : entries_) {
    if (websockets_too || !entry.websocket)
      cuts.push_back(entry.cut);
  }
  for (const auto& cut : cuts)
    cut();
}

Task<void> serve_connection(RelayCore& core, Connections& connections, tcp::socket socket,
                            ssl::context* tls) {
  // Accepted just before a stop: too late to be cut with the others.
  if (core.stopping())
    co_return;
  error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  if (ec)
    co_return;
  const std::string address = address_text(remote.address());
  std::string group = address_group(address);
  const RelayOptions& options = core.options();
  // Behind a proxy every connection comes from the proxy: the proxy limits them.
  if (!options.trust_forwarded_for && options.connections_per_address > 0 &&
      connections.count_of(group) >= static_cast<std::size_t>(options.connections_per_address)) {
    core.refuse(address, 0, "connections_per_address", false);
    co_return;
  }
  if (options.max_connections > 0 &&
      connections.size() >= static_cast<std::size_t>(options.max_connections)) {
    connections.cut_oldest_idle();
  }
  socket.set_option(tcp::no_delay(true), ec);
  beast::tcp_stream tcp_stream(std::move(socket));
  if (!tls) {
    Registration registration(
        connections, [&tcp_stream] { tcp_stream.close(); }, std::move(group));
    co_await serve_http(core, connections, registration.id(), tcp_stream, address);
    co_return;
  }
  TlsStream stream(std::move(tcp_stream), *tls);
  Registration registration(
      connections, [&stream] { beast::get_lowest_layer(stream).close(); }, std::move(group));
  beast::get_lowest_layer(stream).expires_after(core.options().handshake_timeout);
  auto [handshake_error] = co_await stream.async_handshake(kTuple);
  if (handshake_error)
    co_return;
  co_await serve_http(core, connections, registration.id(), stream, address);
}

}  // namespace drovane
