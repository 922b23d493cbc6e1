#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace drovane {

// Everything the relay can be told at start. The defaults are the production values; tests
// shorten the durations and limits.
struct RelayOptions {
  using Duration = std::chrono::milliseconds;

  std::string host = "127.0.0.1";
  std::uint16_t port = 8443;  // 0: any free port, read back through RelayServer::port()
  std::string prefix = "/remote/";

  // Both set: HTTPS and WSS. Both empty: plain HTTP, for use behind a TLS-terminating proxy.
  std::filesystem::path tls_cert;  // PEM chain, server certificate first
  std::filesystem::path tls_key;   // PEM private key

  // Lines of "<sha256 hex of the key> [label]"; see OperatorKeys.
  std::filesystem::path operator_keys;

  // The peer address is the last X-Forwarded-For entry. Only for a relay that nothing but the
  // proxy can reach: anyone else could pick the address the limits count against.
  bool trust_forwarded_for = false;

  // The first character (0-9A-F) of every code this relay issues, so that a proxy in front of
  // several relays can route ws/{code}/... to the one that knows the code. Only one: every
  // character given away is four bits less for a guesser to find.
  std::string code_prefix;

  Duration code_ttl = std::chrono::seconds(300);
  // A code whose client has not connected within this time ends early: the client opens its
  // WebSocket right after it has been given the code.
  Duration claim_ttl = std::chrono::seconds(60);
  // Both roles connected, but no answer to the consent request: the session ends.
  Duration consent_timeout = std::chrono::seconds(180);
  // How long a dead code is still told apart from an unknown one (410 instead of 404).
  Duration dead_code_memory = std::chrono::hours(1);

  // Limits per peer address (IPv6: per /64) within `limit_window`; 0 switches a limit off.
  int sessions_per_window = 20;
  int failures_per_window = 6;  // refused requests before the address is locked out
  Duration limit_window = std::chrono::seconds(60);
  Duration lockout = std::chrono::seconds(300);
  // Codes of one address not yet paired.
  int pending_per_address = 3;
  // Open connections of one address; not applied with trust_forwarded_for, where every
  // connection comes from the proxy.
  int connections_per_address = 32;
  // Requests on one kept-alive HTTP connection.
  int requests_per_connection = 100;
  // Address groups whose counts are kept; beyond it new ones are not counted until there is
  // room again.
  int max_tracked_addresses = 100000;
  // Refusals of one address the audit log shows one by one per `limit_window`; the rest are
  // summed up in one line. 0: every refusal shows.
  int detailed_refusals = 20;
  // The same for all addresses together; beyond it refusals are only summed up, the 100
  // addresses with the most one by one and the rest in one line.
  int detailed_refusals_total = 1000;

  // Global caps: codes not yet paired, and all live codes, paired or not; 0 switches one off.
  int max_pending = 1000;
  int max_sessions = 5000;
  // Openings answered "unknown code" per `limit_window` from all addresses together; beyond it
  // they are answered 429, however many addresses a guesser holds.
  int unknown_code_budget = 1000;
  // Open connections; at this many the oldest idle HTTP connection makes room for a new one.
  // 0: from the descriptor limit.
  int max_connections = 0;

  // A ping goes out every `ping_interval`; a peer silent for two intervals is dropped.
  Duration ping_interval = std::chrono::seconds(20);
  // TLS handshake, reading one HTTP request, the WebSocket opening and closing handshakes.
  Duration handshake_timeout = std::chrono::seconds(10);
  // An HTTP connection kept alive without a request.
  Duration idle_http_timeout = std::chrono::seconds(30);
  // A WebSocket frame the peer has not taken within this time ends its connection.
  Duration write_timeout = std::chrono::seconds(60);
  // After stop(), connections still open this long are cut.
  Duration shutdown_grace = std::chrono::seconds(3);

  // Bytes queued towards one peer after which its sender waits before reading its next frame.
  std::size_t forward_window = std::size_t{1} << 20;

  // Receives every audit line (no line end); empty: standard error.
  std::function<void(std::string_view line)> audit;
  // The chain value of the last line already in the log `audit` appends to; empty: the lines
  // begin a log of their own.
  std::string audit_chain;
  // The key of the audit log's chain (see AuditLog); empty: a random one for this run, for a log
  // that nobody verifies later.
  std::string audit_key;
};

// The relay both roles meet at: `POST {prefix}sessions` hands out a code and a client token;
// `GET {prefix}ws/{code}/{client|operator}` pairs the two roles, asks the client for consent and
// then forwards binary frames between them.
class RelayServer {
 public:
  // Loads the operator keys and the TLS certificate; throws std::runtime_error with a message
  // for the administrator when either is unusable.
  explicit RelayServer(RelayOptions options);
  // Stops and joins the own thread (start_thread). In start(io_context&) mode the caller's loop
  // must have finished running first, and must outlive the server.
  ~RelayServer();

  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // Binds the listening socket and begins accepting on `ioc`, which the caller runs (one thread).
  void start(boost::asio::io_context& ioc);
  // Binds the listening socket and serves on a thread of its own.
  void start_thread();

  // Thread-safe and returns at once: stops accepting, closes every connection (cut after
  // `shutdown_grace`); the loop then runs out of work.
  void stop();

  // The bound port; valid after start.
  std::uint16_t port() const;
  bool tls() const;
  const RelayOptions& options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace drovane
