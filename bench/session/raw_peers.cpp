// The raw baseline: the package's bytes through the same relay as plain binary frames, and nothing
// else done with them. TLS is verified as the product verifies the relay, and the sockets and the
// WebSocket are set up as the product's relay link sets them up: no Nagle delay, 64 KiB masking
// buffer, no compression, 1 MiB message limit.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "common/async.hpp"
#include "common/json.hpp"
#include "figures.hpp"
#include "maps/maps.hpp"
#include "roles.hpp"
#include "session/relay_url.hpp"
#include "session/tls_roots.hpp"
#include "support/relay_fixture.hpp"

namespace drovane::bench {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Stream = beast::ssl_stream<beast::tcp_stream>;
using Ws = websocket::stream<Stream>;

// Connect, TLS and HTTP exchanges, WebSocket handshakes and closes.
constexpr auto kExchange = std::chrono::seconds(20);
// The longest wait for any frame once a WebSocket is open.
constexpr auto kIdle = std::chrono::seconds(60);

// The relay's address as the product reads it; only TLS is measured.
RelayEndpoint relay_endpoint(const std::string& url) {
  const auto endpoint = parse_endpoint(url);
  if (!endpoint || !endpoint->secure)
    throw std::runtime_error("not an https relay URL: " + url);
  return *endpoint;
}

// As the product verifies the relay: the platform's roots, the peer's certificate and its name.
std::unique_ptr<ssl::context> client_tls() {
  auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
  tls->set_verify_mode(ssl::verify_peer);
  trust_platform_roots(*tls);
  return tls;
}

Task<void> connect(Stream& stream, const RelayEndpoint& relay) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  const auto found = co_await resolver.async_resolve(relay.host, relay.port, asio::use_awaitable);
  auto& socket = beast::get_lowest_layer(stream);
  socket.expires_after(kExchange);
  co_await socket.async_connect(found, asio::use_awaitable);
  socket.socket().set_option(tcp::no_delay(true));
  stream.set_verify_callback(ssl::host_name_verification(relay.host));
  co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
}

// The session code and the client's token.
Task<std::pair<std::string, std::string>> request_session(ssl::context& tls,
                                                          const RelayEndpoint& relay) {
  Stream stream(co_await asio::this_coro::executor, tls);
  co_await connect(stream, relay);
  http::request<http::empty_body> request{http::verb::post, relay.path + "sessions", 11};
  request.set(http::field::host, relay.host_header);
  request.content_length(0);
  request.keep_alive(false);
  co_await http::async_write(stream, request, asio::use_awaitable);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  co_await http::async_read(stream, buffer, response, asio::use_awaitable);
  beast::get_lowest_layer(stream).close();
  const auto answer = parse_json(response.body());
  if (response.result_int() >= 400 || !answer || !answer->is_object() ||
      !answer->value("code", Json()).is_string() ||
      !answer->value("client_token", Json()).is_string()) {
    throw std::runtime_error("POST sessions: HTTP " + std::to_string(response.result_int()) + " " +
                             response.body());
  }
  co_return std::pair((*answer)["code"].get<std::string>(),
                      (*answer)["client_token"].get<std::string>());
}

Task<void> open(Ws& ws, const RelayEndpoint& relay, const std::string& target,
                const std::string& token) {
  co_await connect(ws.next_layer(), relay);
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(websocket::stream_base::timeout{kExchange, kIdle, false});
  ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& r) {
    r.set(http::field::authorization, "Bearer " + token);
  }));
  websocket::permessage_deflate no_compression;
  no_compression.client_enable = false;
  ws.set_option(no_compression);
  ws.read_message_max(std::size_t{1} << 20);
  ws.auto_fragment(false);
  ws.write_buffer_bytes(std::size_t{1} << 16);
  co_await ws.async_handshake(relay.host_header, target, asio::use_awaitable);
}

// The `type` of a relay event; a relay "error" ends the peer.
std::string relay_event(const beast::flat_buffer& buffer) {
  const auto event = parse_json(beast::buffers_to_string(buffer.data()));
  const std::string type =
      event && event->is_object() ? json_text(event->value("type", Json(""))) : "";
  if (type == "error")
    throw std::runtime_error("the relay refused the session");
  return type;
}

class File {
 public:
  explicit File(const std::filesystem::path& path) : file_(std::fopen(path.c_str(), "rb")) {
    if (!file_)
      throw std::runtime_error(path.string() + ": " + std::strerror(errno));
  }
  ~File() { std::fclose(file_); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  std::FILE* get() const { return file_; }

 private:
  std::FILE* file_;
};

// The client's side of consent, up to "ready".
Task<void> consent_and_ready(Ws& ws) {
  beast::flat_buffer buffer;
  for (bool ready = false; !ready;) {
    buffer.clear();
    co_await ws.async_read(buffer, asio::use_awaitable);
    if (!ws.got_text())
      throw std::runtime_error("a binary frame before ready");
    const std::string type = relay_event(buffer);
    if (type == "consent_required") {
      ws.text(true);
      co_await ws.async_write(asio::buffer(std::string_view("accept")), asio::use_awaitable);
    }
    ready = type == "ready";
  }
}

Task<void> ready(Ws& ws) {
  beast::flat_buffer buffer;
  for (bool ready = false; !ready;) {
    buffer.clear();
    co_await ws.async_read(buffer, asio::use_awaitable);
    if (!ws.got_text())
      throw std::runtime_error("a binary frame before ready");
    ready = relay_event(buffer) == "ready";
  }
}

// The package in CHUNK-byte binary frames, each waiting for its acknowledgement; the bytes sent.
Task<std::int64_t> send_frames(Ws& ws, const std::filesystem::path& package, ChunkMeter& meter) {
  File file(package);
  std::string piece(static_cast<std::size_t>(CHUNK), '\0');
  beast::flat_buffer buffer;
  std::int64_t offset = 0;
  for (;;) {
    const std::size_t n = std::fread(piece.data(), 1, piece.size(), file.get());
    if (std::ferror(file.get()))
      throw std::runtime_error(package.string() + ": read error");
    if (n == 0)
      break;
    ws.binary(true);
    co_await ws.async_write(asio::buffer(piece.data(), n), asio::use_awaitable);
    offset += static_cast<std::int64_t>(n);
    do {
      buffer.clear();
      co_await ws.async_read(buffer, asio::use_awaitable);
      if (ws.got_text())
        relay_event(buffer);
    } while (ws.got_text());
    if (beast::buffers_to_string(buffer.data()) != std::to_string(offset))
      throw std::runtime_error("a wrong acknowledgement at offset " + std::to_string(offset));
    meter.mark();
  }
  co_return offset;
}

// A small acknowledgement for every binary frame until `total` bytes have arrived.
Task<std::int64_t> receive_frames(Ws& ws, std::int64_t total, ChunkMeter& meter) {
  beast::flat_buffer buffer;
  std::int64_t received = 0;
  while (received < total) {
    buffer.clear();
    co_await ws.async_read(buffer, asio::use_awaitable);
    if (ws.got_text()) {
      relay_event(buffer);
      continue;
    }
    received += static_cast<std::int64_t>(buffer.size());
    if (received > total)
      throw std::runtime_error("more bytes than the package holds");
    const std::string ack = std::to_string(received);
    ws.binary(true);
    co_await ws.async_write(asio::buffer(ack), asio::use_awaitable);
    meter.mark();
  }
  co_return received;
}

// The sender closes first; the relay then closes the other side.
Task<void> until_closed(Ws& ws) {
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    const auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec)
      break;
  }
}

// One raw peer: `sends` the package, or receives and acknowledges it.
Task<Json> transfer(Ws& ws, const std::filesystem::path& package, bool sends) {
  ChunkMeter meter;
  const auto started = Clock::now();
  std::int64_t bytes = 0;
  if (sends) {
    bytes = co_await send_frames(ws, package, meter);
  } else {
    bytes = co_await receive_frames(
        ws, static_cast<std::int64_t>(std::filesystem::file_size(package)), meter);
  }
  const double transfer_s = std::chrono::duration<double>(Clock::now() - started).count();
  if (sends) {
    co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
  } else {
    co_await until_closed(ws);
  }
  Json figures = meter.figures();
  figures["bytes"] = bytes;
  figures["transfer_s"] = transfer_s;
  figures["peak_rss_kib"] = peak_rss_kib();
  co_return figures;
}

Task<Json> raw_client(ssl::context& tls, RelayEndpoint relay, std::filesystem::path package,
                      bool sends) {
  const auto [code, token] = co_await request_session(tls, relay);
  Ws ws(co_await asio::this_coro::executor, tls);
  co_await open(ws, relay, relay.path + "ws/" + code + "/client", token);
  print_code(code);
  co_await consent_and_ready(ws);
  co_return co_await transfer(ws, package, sends);
}

Task<Json> raw_operator(ssl::context& tls, RelayEndpoint relay, std::string code,
                        std::filesystem::path package, bool sends) {
  Ws ws(co_await asio::this_coro::executor, tls);
  co_await open(ws, relay, relay.path + "ws/" + code + "/operator",
                std::string(testing::kTestOperatorKey));
  co_await ready(ws);
  co_return co_await transfer(ws, package, sends);
}

// Runs one peer on a loop of its own, for at most `deadline_s`, and prints its figures.
int run_peer(Task<Json> peer, double deadline_s) {
  asio::io_context loop(1);
  asio::steady_timer watchdog(
      loop, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(deadline_s)));
  bool timed_out = false;
  watchdog.async_wait([&](boost::system::error_code ec) {
    if (!ec) {
      timed_out = true;
      loop.stop();
    }
  });
  std::exception_ptr failure;
  Json figures;
  asio::co_spawn(loop, std::move(peer), [&](std::exception_ptr e, Json result) {
    failure = e;
    figures = std::move(result);
    watchdog.cancel();
  });
  loop.run();
  if (timed_out)
    throw std::runtime_error("no end within " + std::to_string(deadline_s) + " s");
  if (failure)
    std::rethrow_exception(failure);
  print_result(figures);
  return 0;
}

}  // namespace

int run_raw_client(const RoleArgs& args, bool sends) {
  const auto tls = client_tls();
  return run_peer(raw_client(*tls, relay_endpoint(args.base_url), args.package, sends),
                  args.deadline_s);
}

int run_raw_operator(const RoleArgs& args, bool sends) {
  const auto tls = client_tls();
  return run_peer(raw_operator(*tls, relay_endpoint(args.base_url), args.code, args.package, sends),
                  args.deadline_s);
}

}  // namespace drovane::bench
