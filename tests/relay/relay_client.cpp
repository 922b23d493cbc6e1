#include "relay_client.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "common/async.hpp"

namespace drovane::testing {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

struct RelayClient::Impl {
  asio::io_context loop{1};
  std::optional<ssl::context> tls;
  std::uint16_t port;
  std::string source;
  std::string prefix;

  std::string host() const { return "127.0.0.1:" + std::to_string(port); }

  // Runs `task` on the shared loop; on the deadline `cut` ends its connection and the call fails.
  template <class T>
  T run(Task<T> task, std::chrono::milliseconds limit, const std::function<void()>& cut) {
    bool done = false;
    std::exception_ptr error;
    std::optional<detail::Stored<T>> value;
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(loop, std::move(task), [&](std::exception_ptr e) {
        error = e;
        done = true;
      });
    } else {
      asio::co_spawn(loop, std::move(task), [&](std::exception_ptr e, T v) {
        error = e;
        if (!e)
          value.emplace(std::move(v));
        done = true;
      });
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The task refers to this frame, so it cannot be left behind: a task that the cut does not
    // end either is a fault of its own, and stops the tests rather than hanging them.
    const auto last_chance = deadline + limit;
    bool timed_out = false;
    loop.restart();
    while (!done) {
      if (loop.run_one_until(timed_out ? last_chance : deadline) == 0 && !done) {
        if (loop.stopped())
          loop.restart();
        const auto now = std::chrono::steady_clock::now();
        if (!timed_out && now >= deadline) {
          timed_out = true;
          cut();
        } else if (timed_out && now >= last_chance) {
          std::fputs("relay test client: a task outlived the cut of its connection\n", stderr);
          std::abort();
        }
      }
    }
    if (timed_out)
      throw std::runtime_error("relay test client: no answer within the deadline");
    if (error)
      std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>)
      return std::move(*value);
  }

  template <class Stream>
  Task<void> connect(Stream& stream) {
    auto& socket = beast::get_lowest_layer(stream).socket();
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(asio::ip::make_address(source), 0));
    const tcp::endpoint relay(asio::ip::make_address("127.0.0.1"), port);
    co_await beast::get_lowest_layer(stream).async_connect(relay, asio::use_awaitable);
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
      stream.set_verify_mode(ssl::verify_peer);
      stream.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
      co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
    }
  }

  template <class Stream>
  Task<HttpReply> exchange(Stream& stream, http::request<http::string_body> request) {
    co_await connect(stream);
    co_await http::async_write(stream, request, asio::use_awaitable);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    co_await http::async_read(stream, buffer, response, asio::use_awaitable);
    HttpReply reply;
    reply.status = response.result_int();
    for (const auto& field : response) {
      reply.headers[lower(field.name_string())] = std::string(field.value());
    }
    reply.body = response.body();
    co_return reply;
  }
};

struct TestSocket::Impl {
  std::variant<PlainWs, TlsWs> ws;

  template <class Ws>
  static Task<int> open(Ws& ws, RelayClient::Impl& client, TestSocket& owner, std::string target,
                        std::optional<std::string> authorization) {
    co_await client.connect(ws.next_layer());
    ws.set_option(websocket::stream_base::decorator([authorization](websocket::request_type& r) {
      if (authorization)
        r.set(http::field::authorization, *authorization);
    }));
    ws.control_callback([&owner](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping && owner.on_ping_)
        owner.on_ping_();
      if (kind == websocket::frame_type::pong && owner.on_pong_)
        owner.on_pong_();
    });
    websocket::response_type response;
    auto [ec] = co_await ws.async_handshake(response, client.host(), target, kTuple);
    if (ec == websocket::error::upgrade_declined)
      co_return response.result_int();
    if (ec)
      throw boost::system::system_error(ec);
    co_return 101;
  }

  template <class Ws>
  static Task<void> write(Ws& ws, std::string bytes, bool binary) {
    ws.binary(binary);
    co_await ws.async_write(asio::buffer(bytes), asio::use_awaitable);
  }

  template <class Ws>
  static Task<Frame> read(Ws& ws) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, kTuple);
    if (ec) {
      // The close reason is known whenever the relay's closing frame arrived, even when the
      // answer to it could no longer be sent.
      const auto& reason = ws.reason();
      co_return Frame{Frame::Kind::closed, std::string(reason.reason.data(), reason.reason.size()),
                      reason.code};
    }
    co_return Frame{ws.got_text() ? Frame::Kind::text : Frame::Kind::binary,
                    beast::buffers_to_string(buffer.data()), 0};
  }

  template <class Ws>
  static Task<void> drain(Ws& ws) {
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws.async_read(buffer, kTuple);
      if (ec)
        co_return;
    }
  }

  template <class Ws>
  static Task<void> close(Ws& ws) {
    co_await ws.async_close(websocket::close_code::normal, kTuple);
  }

  template <class Ws>
  static Task<void> ping(Ws& ws) {
    co_await ws.async_ping({}, asio::use_awaitable);
  }

  void cut() {
    std::visit([](auto& w) { beast::get_lowest_layer(w).close(); }, ws);
  }
};

RelayClient::RelayClient(std::uint16_t port, std::optional<std::filesystem::path> ca_file,
                         std::string source, std::string prefix)
    : impl_(std::make_unique<Impl>()) {
  impl_->port = port;
  impl_->source = std::move(source);
  impl_->prefix = std::move(prefix);
  if (ca_file) {
    impl_->tls.emplace(ssl::context::tls_client);
    if (ca_file->empty()) {
      impl_->tls->set_default_verify_paths();
    } else {
      impl_->tls->load_verify_file(ca_file->string());
    }
  }
}

RelayClient::~RelayClient() = default;

HttpReply RelayClient::request(std::string_view method, std::string_view target, std::string body,
                               std::map<std::string, std::string> headers) {
  http::request<http::string_body> request{http::string_to_verb(method),
                                           impl_->prefix + std::string(target), 11};
  request.set(http::field::host, impl_->host());
  for (const auto& [name, value] : headers)
    request.set(name, value);
  request.body() = std::move(body);
  request.prepare_payload();
  const auto limit = std::chrono::seconds(5);
  if (impl_->tls) {
    beast::ssl_stream<beast::tcp_stream> stream(impl_->loop, *impl_->tls);
    return impl_->run(impl_->exchange(stream, std::move(request)), limit,
                      [&] { beast::get_lowest_layer(stream).close(); });
  }
  beast::tcp_stream stream(impl_->loop);
  return impl_->run(impl_->exchange(stream, std::move(request)), limit, [&] { stream.close(); });
}

RelayClient::NewSession RelayClient::create_session() {
  const HttpReply reply = request("POST", "sessions");
  if (reply.status != 201) {
    throw std::runtime_error("POST sessions answered " + std::to_string(reply.status));
  }
  auto answer = parse_json(reply.body);
  if (!answer || !(*answer)["code"].is_string() || !(*answer)["client_token"].is_string()) {
    throw std::runtime_error("POST sessions answered " + reply.body);
  }
  return NewSession{(*answer)["code"].get<std::string>(),
                    (*answer)["client_token"].get<std::string>(), *answer};
}

std::unique_ptr<TestSocket> RelayClient::open(std::string_view code, std::string_view role,
                                              std::string_view credentials) {
  std::optional<std::string> authorization;
  if (!credentials.empty())
    authorization = "Bearer " + std::string(credentials);
  const std::string target = impl_->prefix + "ws/" + std::string(code) + "/" + std::string(role);
  std::unique_ptr<TestSocket> socket(new TestSocket(*this));
  TestSocket& s = *socket;
  s.status_ = impl_->run(
      std::visit(
          [&](auto& ws) { return TestSocket::Impl::open(ws, *impl_, s, target, authorization); },
          s.impl_->ws),
      std::chrono::seconds(5), [&] { s.impl_->cut(); });
  return socket;
}

TestSocket::TestSocket(RelayClient& client) : client_(client) {
  if (client.impl_->tls) {
    impl_.reset(new Impl{std::variant<PlainWs, TlsWs>(std::in_place_type<TlsWs>, client.impl_->loop,
                                                      *client.impl_->tls)});
  } else {
    impl_.reset(
        new Impl{std::variant<PlainWs, TlsWs>(std::in_place_type<PlainWs>, client.impl_->loop)});
  }
}

TestSocket::~TestSocket() {
  // Let every operation still in flight on this socket finish before it goes away.
  impl_->cut();
  client_.impl_->loop.restart();
  client_.impl_->loop.poll();
}

void TestSocket::send_text(std::string_view text) {
  client_.impl_->run(
      std::visit([&](auto& ws) { return Impl::write(ws, std::string(text), false); }, impl_->ws),
      std::chrono::seconds(5), [&] { impl_->cut(); });
}

void TestSocket::send_binary(std::string_view bytes) {
  client_.impl_->run(
      std::visit([&](auto& ws) { return Impl::write(ws, std::string(bytes), true); }, impl_->ws),
      std::chrono::seconds(5), [&] { impl_->cut(); });
}

void TestSocket::post_binary(std::string bytes) {
  asio::co_spawn(
      client_.impl_->loop,
      std::visit([&](auto& ws) { return Impl::write(ws, std::move(bytes), true); }, impl_->ws),
      asio::detached);
}

Frame TestSocket::read(std::chrono::milliseconds limit) {
  return client_.impl_->run(std::visit([](auto& ws) { return Impl::read(ws); }, impl_->ws), limit,
                            [&] { impl_->cut(); });
}

void TestSocket::close() {
  client_.impl_->run(std::visit([](auto& ws) { return Impl::close(ws); }, impl_->ws),
                     std::chrono::seconds(5), [&] { impl_->cut(); });
}

void TestSocket::drop() {
  impl_->cut();
}

void TestSocket::answer_pings() {
  asio::co_spawn(client_.impl_->loop,
                 std::visit([](auto& ws) { return Impl::drain(ws); }, impl_->ws), asio::detached);
}

void TestSocket::ping() {
  client_.impl_->run(std::visit([](auto& ws) { return Impl::ping(ws); }, impl_->ws),
                     std::chrono::seconds(5), [&] { impl_->cut(); });
}

}  // namespace drovane::testing
