#include "session/relay_link.hpp"

#include <deque>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "common/buffers.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"
#include "session/io_wait.hpp"
#include "session/tls_roots.hpp"
#include "session/transport.hpp"

namespace drovane {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::size_t kMaxMessage = 1 << 20;
constexpr std::size_t kMaxSessionAnswer = 64 * 1024;
constexpr char kUserAgent[] = "drovane-remote";
constexpr char kBadAnswer[] = "Serwer zwrócił nieprawidłową odpowiedź sesji.";

// A failure of the link as one of the product's categories.
[[noreturn]] void fail(const error_code& ec) {
  if (ec == asio::error::operation_aborted)
    throw Cancelled();
  if (ec == beast::error::timeout)
    throw TimeoutExpired();
  throw ConnectionLost(ec.message());
}

Clock::duration left(Clock::time_point deadline) {
  const auto rest = deadline - Clock::now();
  return rest > Clock::duration::zero() ? rest : Clock::duration::zero();
}

// Text that can go into a header line as it is.
bool header_safe(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f)
      return false;
  }
  return true;
}

// The name lookup runs apart, so that its deadline and a stop end the wait even where the
// platform's resolver cannot be interrupted; a late answer is dropped.
Task<tcp::resolver::results_type> resolve(const RelayEndpoint& ep, Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  using Answer = std::pair<error_code, tcp::resolver::results_type>;
  struct Lookup {
    explicit Lookup(asio::any_io_executor e) : resolver(e), answer(e) {}
    tcp::resolver resolver;
    OneShot<Answer> answer;
  };
  auto lookup = std::make_shared<Lookup>(ex);
  lookup->resolver.async_resolve(ep.host, ep.port,
                                 [lookup](error_code ec, tcp::resolver::results_type results) {
                                   lookup->answer.settle(Answer(ec, std::move(results)));
                                 });
  Answer answer = co_await with_timeout(lookup->answer.wait(), left(deadline));
  if (answer.first)
    fail(answer.first);
  co_return std::move(answer.second);
}

// TCP connection, then the TLS handshake with SNI and host-name verification when secure; all
// under `deadline`, which stays set on the TCP layer for what follows.
Task<void> connect(Transport& transport, const RelayEndpoint& ep, Clock::time_point deadline) {
  auto results = co_await resolve(ep, deadline);
  auto& tcp = transport.tcp();
  tcp.expires_at(deadline);
  auto abort = [&tcp] { tcp.close(); };
  const IoResult connected =
      co_await io_wait([&](IoDone done) { tcp.async_connect(results, std::move(done)); }, abort);
  if (connected.ec)
    fail(connected.ec);
  // Requests and replies are small frames answered one by one: Nagle's wait would hold each.
  boost::system::error_code ignored;
  tcp.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  Transport::Tls* tls = transport.tls();
  if (tls == nullptr)
    co_return;
  if (!is_ip_literal(ep.host) &&
      SSL_set_tlsext_host_name(tls->native_handle(), ep.host.c_str()) != 1) {
    throw ConnectionLost("SNI");
  }
  tls->set_verify_callback(ssl::host_name_verification(ep.host));
  const IoResult shaken = co_await io_wait(
      [&](IoDone done) { tls->async_handshake(ssl::stream_base::client, std::move(done)); }, abort);
  if (shaken.ec)
    fail(shaken.ec);
}

// The media type of the answer is JSON, parameters aside.
bool declared_json(const http::response<http::string_body>& response) {
  std::string type(response[http::field::content_type]);
  type = type.substr(0, type.find(';'));
  std::string media;
  for (unsigned char c : type) {
    if (c != ' ' && c != '\t')
      media += static_cast<char>(std::tolower(c));
  }
  return media == "application/json";
}

SessionTicket ticket_from(const http::response<http::string_body>& response) {
  const int status = response.result_int();
  if (status >= 400 || !declared_json(response))
    throw HttpStatusError(status);
  const auto body = parse_json(response.body());
  if (!body || !body->is_object())
    throw OperationError(kBadAnswer);
  const auto code = body->find("code");
  const auto token = body->find("client_token");
  if (code == body->end() || !code->is_string() || token == body->end() || !token->is_string()) {
    throw OperationError(kBadAnswer);
  }
  SessionTicket ticket{code->get<std::string>(), token->get<std::string>()};
  if (!header_safe(ticket.token))
    throw OperationError(kBadAnswer);
  return ticket;
}

class WebSocket final : public RelaySocket, public std::enable_shared_from_this<WebSocket> {
 public:
  WebSocket(Transport transport, const SessionSettings& settings)
      : ws_(std::move(transport)),
        settings_(settings),
        writing_(ws_.get_executor()),
        inbox_signal_(ws_.get_executor(), Clock::time_point::max()),
        ended_signal_(ws_.get_executor(), Clock::time_point::max()),
        heartbeat_timer_(ws_.get_executor()) {}

  Task<void> handshake(const RelayEndpoint& ep, const std::string& target, const std::string& token,
                       Clock::time_point deadline) {
    ws_.set_option(websocket::stream_base::decorator([token](websocket::request_type& request) {
      request.set(http::field::authorization, "Bearer " + token);
      request.set(http::field::user_agent, kUserAgent);
    }));
    websocket::permessage_deflate no_compression;
    no_compression.client_enable = false;
    no_compression.server_enable = false;
    ws_.set_option(no_compression);
    ws_.read_message_max(kMaxMessage);
    // A long message goes out in frames of the write buffer's size, and Beast lets a heartbeat
    // ping out between two of them: on a slow link that still moves, the ping and its answer do
    // not wait for the whole message. The buffer is also where a client masks what it sends; the
    // default 4 KiB cut a map chunk into some ninety TLS records.
    ws_.auto_fragment(true);
    ws_.write_buffer_bytes(std::size_t{1} << 16);
    ws_.set_option(limits(left(deadline)));
    websocket::response_type response;
    const IoResult r = co_await io_wait(
        [&](IoDone done) {
          ws_.async_handshake(response, ep.host_header, target, std::move(done));
        },
        [this] { tcp().close(); });
    if (r.ec == websocket::condition::handshake_failed) {
      throw HttpStatusError(response.result_int());
    }
    if (r.ec)
      fail(r.ec);
    // From here on the heartbeat watches the link; the closing handshake keeps a limit.
    tcp().expires_never();
    ws_.set_option(limits(settings_.close_wait));
    ws_.control_callback([this](websocket::frame_type, beast::string_view) { heard(); });
  }

  void start() {
    heard();
    auto ex = ws_.get_executor();
    asio::co_spawn(ex, pump(shared_from_this()), asio::detached);
    asio::co_spawn(ex, heartbeat(shared_from_this()), asio::detached);
  }

  Task<RelayFrame> receive() override {
    auto keep = shared_from_this();
    while (inbox_.empty() && !ended_) {
      co_await inbox_signal_.async_wait(asio::as_tuple(asio::use_awaitable));
      co_await throw_if_cancelled();
    }
    if (inbox_.empty())
      co_return RelayFrame{end_, {}};
    RelayFrame frame = std::move(inbox_.front());
    inbox_.pop_front();
    co_return frame;
  }

  Task<void> send_text(std::string text) override { return send(std::move(text), true); }
  Task<void> send_binary(std::string data) override { return send(std::move(data), false); }

  Task<void> close() override {
    auto keep = shared_from_this();
    if (!closing_) {
      closing_ = true;
      heartbeat_timer_.cancel();
      if (!ended_) {
        try {
          co_await with_timeout(closing_handshake(keep), settings_.close_wait);
        } catch (...) {
          // No answer in time, or the link broke meanwhile: the connection is dropped below.
        }
      }
    }
    tcp().close();
    co_await shielded_cleanup(wait_ended(keep));
  }

 private:
  static websocket::stream_base::timeout limits(Clock::duration handshake) {
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = handshake;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    return limits;
  }

  beast::tcp_stream& tcp() { return ws_.next_layer().tcp(); }
  void heard() { last_heard_ = Clock::now(); }
  bool stopping() const { return closing_ || ended_; }

  // Once begun, a write runs to its end: cutting it would leave the stream unusable.
  Task<void> send(std::string data, bool text) {
    auto keep = shared_from_this();
    auto turn = co_await writing_.lock();
    co_await throw_if_cancelled();
    if (stopping())
      lost("Połączenie z serwerem jest zamknięte.");
    ws_.text(text);
    const IoResult r = co_await io_wait(
        [&](IoDone done) { ws_.async_write(asio::buffer(data), std::move(done)); });
    reuse(std::move(data));
    if (r.ec) {
      // The stream is of no more use. The reader learns first how the link ended, so that a
      // broken heartbeat is reported as such rather than as this write's failure.
      tcp().close();
      co_await wait_ended(keep);
      lost(r.ec.message());
    }
    co_await throw_if_cancelled();
  }

  // A link that ended as a close or a drop ends a session alike, whether a read or a write
  // notices it first; one we are closing ourselves, or a broken heartbeat, is lost.
  [[noreturn]] void lost(const std::string& why) const {
    if (ended_ && !closing_ && end_ == RelayFrame::Kind::closed)
      throw LinkClosed(why);
    throw ConnectionLost(why);
  }

  static Task<void> closing_handshake(std::shared_ptr<WebSocket> self) {
    auto turn = co_await self->writing_.lock();
    auto& ws = self->ws_;
    const IoResult r = co_await io_wait(
        [&](IoDone done) { ws.async_close(websocket::close_code::normal, std::move(done)); },
        [&] { self->tcp().close(); });
    // The relay's closing answer reaches the pending read, which then ends.
    if (!r.ec)
      co_await wait_ended(self);
  }

  static Task<void> wait_ended(std::shared_ptr<WebSocket> self) {
    while (!self->ended_) {
      co_await self->ended_signal_.async_wait(asio::as_tuple(asio::use_awaitable));
      co_await throw_if_cancelled();
    }
  }

  static Task<void> pump(std::shared_ptr<WebSocket> self) {
    beast::flat_buffer buffer;
    auto& ws = self->ws_;
    for (;;) {
      const IoResult r =
          co_await io_wait([&](IoDone done) { ws.async_read(buffer, std::move(done)); });
      self->heard();
      if (r.ec) {
        self->end(self->classify(r.ec));
        co_return;
      }
      const auto kind = ws.got_text() ? RelayFrame::Kind::text : RelayFrame::Kind::binary;
      std::string data = reusable_buffer(buffer.size());
      data.resize(buffer.size());
      asio::buffer_copy(asio::buffer(data), buffer.data());
      self->inbox_.push_back(RelayFrame{kind, std::move(data)});
      buffer.consume(buffer.size());
      self->inbox_signal_.cancel();
    }
  }

  // Ping after `heartbeat` of silence; broken when nothing at all arrives `heartbeat_answer`
  // after the ping. Every frame counts, pongs included. The answer is awaited from the moment the
  // ping is due, not from when it has gone out: behind a write that no longer moves it never goes
  // out at all.
  static Task<void> heartbeat(std::shared_ptr<WebSocket> self) {
    auto& timer = self->heartbeat_timer_;
    auto wait_timer = [&](IoDone done) { timer.async_wait(std::move(done)); };
    while (!self->stopping()) {
      const auto quiet_until = self->last_heard_ + self->settings_.heartbeat;
      if (Clock::now() < quiet_until) {
        timer.expires_at(quiet_until);
        co_await io_wait(wait_timer);
        continue;
      }
      const auto pinged = Clock::now();
      self->ping();
      timer.expires_at(pinged + self->settings_.heartbeat_answer);
      co_await io_wait(wait_timer);
      if (self->stopping())
        co_return;
      if (self->last_heard_ > pinged)
        continue;
      self->broken_ = true;
      self->tcp().close();
      co_return;
    }
  }

  // One ping at a time: one still queued behind a write is not repeated. Its failure is the
  // reader's to see.
  void ping() {
    if (pinging_)
      return;
    pinging_ = true;
    ws_.async_ping({}, [self = shared_from_this()](error_code) { self->pinging_ = false; });
  }

  RelayFrame::Kind classify(const error_code& ec) const {
    static const auto& websocket_errors =
        websocket::make_error_code(websocket::error::closed).category();
    if (broken_)
      return RelayFrame::Kind::failed;
    if (closing_ || ec == websocket::error::closed)
      return RelayFrame::Kind::closed;
    if (ec.category() == websocket_errors)
      return RelayFrame::Kind::failed;
    if (ec == ssl::error::stream_truncated)
      return RelayFrame::Kind::closed;
    if (ec.category() == asio::error::get_ssl_category())
      return RelayFrame::Kind::failed;
    // End of stream, reset, abort: the network closed the connection.
    return RelayFrame::Kind::closed;
  }

  void end(RelayFrame::Kind kind) {
    ended_ = true;
    end_ = kind;
    inbox_signal_.cancel();
    ended_signal_.cancel();
    heartbeat_timer_.cancel();
  }

  websocket::stream<Transport> ws_;
  SessionSettings settings_;
  AsyncMutex writing_;
  std::deque<RelayFrame> inbox_;
  asio::steady_timer inbox_signal_;
  asio::steady_timer ended_signal_;
  asio::steady_timer heartbeat_timer_;
  Clock::time_point last_heard_{};
  bool ended_ = false;
  RelayFrame::Kind end_ = RelayFrame::Kind::closed;
  bool closing_ = false;
  bool broken_ = false;
  bool pinging_ = false;
};

}  // namespace

struct RelayClient::Impl {
  SessionSettings settings;
  RelayEndpoint http;
  RelayEndpoint ws;
  ssl::context tls{ssl::context::tls_client};

  Transport transport(asio::any_io_executor ex, const RelayEndpoint& ep) {
    return ep.secure ? Transport(std::move(ex), tls) : Transport(std::move(ex));
  }
};

RelayClient::RelayClient(const std::string& base_url, const SessionSettings& settings)
    : impl_(std::make_unique<Impl>()) {
  auto http = parse_endpoint(base_url);
  auto ws = parse_endpoint(websocket_base(base_url));
  if (!http || !ws || http->websocket)
    throw ValidationError("Nieprawidłowy adres serwera.");
  impl_->settings = settings;
  impl_->http = std::move(*http);
  impl_->ws = std::move(*ws);
  impl_->tls.set_verify_mode(ssl::verify_peer);
  trust_platform_roots(impl_->tls);
}

RelayClient::~RelayClient() = default;

Task<SessionTicket> RelayClient::request_session() {
  const RelayEndpoint& ep = impl_->http;
  const auto deadline = Clock::now() + impl_->settings.http_deadline;
  http::request<http::empty_body> request{http::verb::post, ep.path + "sessions", 11};
  request.set(http::field::host, ep.host_header);
  request.set(http::field::user_agent, kUserAgent);
  request.content_length(0);
  Transport transport = impl_->transport(co_await asio::this_coro::executor, ep);
  co_await connect(transport, ep, deadline);
  auto abort = [&transport] { transport.tcp().close(); };
  const IoResult written = co_await io_wait(
      [&](IoDone done) { http::async_write(transport, request, std::move(done)); }, abort);
  if (written.ec)
    fail(written.ec);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxSessionAnswer);
  const IoResult read = co_await io_wait(
      [&](IoDone done) { http::async_read(transport, buffer, parser, std::move(done)); }, abort);
  if (read.ec)
    fail(read.ec);
  co_return ticket_from(parser.get());
}

Task<std::shared_ptr<RelaySocket>> RelayClient::open(const std::string& code,
                                                     const std::string& role,
                                                     const std::string& token) {
  const RelayEndpoint& ep = impl_->ws;
  const auto deadline = Clock::now() + impl_->settings.http_deadline;
  const std::string target = ep.path + "ws/" + path_segment(code) + "/" + role;
  Transport transport = impl_->transport(co_await asio::this_coro::executor, ep);
  co_await connect(transport, ep, deadline);
  auto socket = std::make_shared<WebSocket>(std::move(transport), impl_->settings);
  co_await socket->handshake(ep, target, token, deadline);
  socket->start();
  co_return socket;
}

}  // namespace drovane
