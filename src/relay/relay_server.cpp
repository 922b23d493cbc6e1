/*
 * Turns a set of options into a listening server: the constructor checks them and loads the
 * operator keys and the TLS material, and starting it binds the socket and spawns a coroutine that
 * accepts peers. Each accepted socket gets a coroutine of its own, and these share one RelayCore
 * and one set of connections. A server is started once, on the caller's loop or on a thread of its
 * own. Stopping is posted to that loop, where the acceptor closes, the core stops and the
 * connections are cut, with a second cut after the grace period if some remain.
 */
#include "relay/relay_server.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <thread>

#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>

#include "relay/connection.hpp"
#include "relay/core.hpp"
#include "relay/operator_keys.hpp"
#include "relay/secrets.hpp"

namespace drovane {

namespace {

using tcp = asio::ip::tcp;
namespace ssl = asio::ssl;

// "remote" becomes "/remote/", and an empty prefix becomes a single "/".
std::string normalised_prefix(std::string prefix) {
  if (prefix.empty() || prefix.front() != '/')
    prefix.insert(prefix.begin(), '/');
  if (prefix.back() != '/')
    prefix += '/';
  return prefix;
}

std::optional<ssl::context> make_tls(const RelayOptions& options) {
  if (options.tls_cert.empty() && options.tls_key.empty())
    return std::nullopt;
  if (options.tls_cert.empty() || options.tls_key.empty()) {
    throw std::runtime_error("Certyfikat TLS i jego klucz podaje się razem.");
  }
  std::optional<ssl::context> tls(std::in_place, ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
  tls->set_options(ssl::context::default_workarounds | ssl::context::single_dh_use);
  boost::system::error_code ec;
  tls->use_certificate_chain_file(options.tls_cert.string(), ec);
  if (ec) {
    throw std::runtime_error("Nie można wczytać certyfikatu TLS " + options.tls_cert.string() +
                             ": " + ec.message());
  }
  tls->use_private_key_file(options.tls_key.string(), ssl::context::pem, ec);
  if (ec) {
    throw std::runtime_error("Nie można wczytać klucza TLS " + options.tls_key.string() + ": " +
                             ec.message());
  }
  if (SSL_CTX_check_private_key(tls->native_handle()) != 1) {
    throw std::runtime_error("Klucz TLS nie pasuje do certyfikatu.");
  }
  return tls;
}

tcp::endpoint listen_endpoint(asio::io_context& ioc, const RelayOptions& options) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(options.host, ec);
  if (!ec)
    return tcp::endpoint(address, options.port);
  tcp::resolver resolver(ioc);
  const auto results =
      resolver.resolve(options.host, std::to_string(options.port), tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    throw std::runtime_error("Nieznany adres nasłuchu: " + options.host);
  }
  return results.begin()->endpoint();
}

// Room for every connection but a few descriptors that the relay needs for itself (listening
// socket, log, keys file, certificates).
int connections_by_descriptor_limit() {
  constexpr rlim_t kReserved = 32;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return 0;
  // A limit of 1024 gives 992. The lower clamp of 64 leaves at least 32 connections and keeps the
  // unsigned subtraction from wrapping; the upper one keeps the result within an int.
  return static_cast<int>(std::clamp<rlim_t>(limit.rlim_cur, 2 * kReserved, 1 << 30) - kReserved);
}

}  // namespace

// The order of the members matters: `keys` and `tls` are initialised from `options`, and
// `own_loop` stands before the acceptor, core and timer so that it is destroyed after them.
struct RelayServer::Impl {
  RelayOptions options;
  OperatorKeys keys;
  std::optional<ssl::context> tls;
  std::unique_ptr<asio::io_context> own_loop;
  std::thread thread;
  asio::io_context* loop = nullptr;
  std::optional<tcp::acceptor> acceptor;
  std::optional<RelayCore> core;
  Connections connections;
  std::optional<asio::steady_timer> grace;
  std::uint16_t port = 0;
  bool stopped = false;

  Impl(RelayOptions o)
      : options(std::move(o)),
        keys(OperatorKeys::load(options.operator_keys)),
        tls(make_tls(options)) {
    if (options.audit_key.empty())
      options.audit_key = random_client_token();
  }

  // Works once, since the keys are moved into the core. `loop` is set only when the socket is
  // listening, so after a failed bind stop() still finds it null and does nothing.
  void bind(asio::io_context& ioc) {
    if (loop)
      throw std::logic_error("RelayServer started twice");
    const tcp::endpoint endpoint = listen_endpoint(ioc, options);
    acceptor.emplace(ioc);
    boost::system::error_code ec;
    acceptor->open(endpoint.protocol(), ec);
    if (!ec)
      acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
      acceptor->bind(endpoint, ec);
    if (!ec)
      acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      throw std::runtime_error("Nie można nasłuchiwać na " + options.host + ":" +
                               std::to_string(options.port) + ": " + ec.message());
    }
    port = acceptor->local_endpoint().port();
    loop = &ioc;
    core.emplace(ioc.get_executor(), options, std::move(keys));
    grace.emplace(ioc);
    // Connections may also run out in normal service, hence the test. While stopping, the
    // cancelled timer lets the loop end without waiting out the grace period.
    connections.on_empty([this] {
      if (stopped)
        grace->cancel();
    });
    asio::co_spawn(ioc, accept_loop(), asio::detached);
  }

  Task<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      // Tested before `ec`: closing the acceptor ends the pending accept with an error, which
      // would otherwise be taken for a passing one and retried.
      if (stopped || !acceptor->is_open())
        co_return;
      if (ec) {
        // Out of descriptors or a connection reset before it was taken: wait a moment rather
        // than spin.
        co_await grace_pause();
        continue;
      }
      asio::co_spawn(*loop,
                     serve_connection(*core, connections, std::move(socket), tls ? &*tls : nullptr),
                     asio::detached);
    }
  }

  Task<void> grace_pause() {
    asio::steady_timer pause(*loop, std::chrono::milliseconds(50));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  // On the loop thread.
  void shut_down() {
    if (stopped)
      return;
    stopped = true;
    boost::system::error_code ec;
    acceptor->close(ec);
    core->stop();
    connections.cut(false);
    // With nobody left to wait for, arming the timer would only keep the loop running for the
    // whole grace period.
    if (connections.size() == 0)
      return;
    grace->expires_after(options.shutdown_grace);
    grace->async_wait([this](boost::system::error_code wait_error) {
      if (!wait_error)
        connections.cut(true);
    });
  }
};

RelayServer::RelayServer(RelayOptions options) {
  options.prefix = normalised_prefix(std::move(options.prefix));
  // An empty prefix passes, as all_of is true for no characters; lower-case digits are refused.
  const bool hex = std::all_of(options.code_prefix.begin(), options.code_prefix.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
  });
  if (options.code_prefix.size() > 1 || !hex) {
    throw std::runtime_error("Prefiks kodów to najwyżej 1 znak 0-9A-F.");
  }
  if (options.max_connections <= 0)
    options.max_connections = connections_by_descriptor_limit();
  impl_ = std::make_unique<Impl>(std::move(options));
}

// Covers only a server with its own thread. After start() the caller must let the loop finish
// before destroying the server, as its coroutines and handlers use `impl_`.
RelayServer::~RelayServer() {
  if (impl_->thread.joinable()) {
    stop();
    impl_->thread.join();
  }
}

void RelayServer::start(asio::io_context& ioc) {
  impl_->bind(ioc);
}

void RelayServer::start_thread() {
  impl_->own_loop = std::make_unique<asio::io_context>(1);
  // Bound before the thread exists, so a failure is thrown to the caller and port() is valid on
  // return.
  impl_->bind(*impl_->own_loop);
  impl_->thread = std::thread([loop = impl_->own_loop.get()] { loop->run(); });
}

void RelayServer::stop() {
  if (!impl_->loop)
    return;
  asio::post(*impl_->loop, [impl = impl_.get()] { impl->shut_down(); });
}

std::uint16_t RelayServer::port() const {
  return impl_->port;
}

bool RelayServer::tls() const {
  return impl_->tls.has_value();
}

const RelayOptions& RelayServer::options() const {
  return impl_->options;
}

}  // namespace drovane
