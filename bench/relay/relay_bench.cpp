// Relay benchmark: N paired sessions through a real drovane-relay process on loopback, each
// exchanging fixed-size binary frames stop-and-wait (client -> relay -> operator, echoed back), and
// the same clients against a direct WebSocket echo server in the same run. Prints the sessions
// held, the relay's RSS per idle session, forward latency and throughput, and relay/direct ratios.
//
//   relay_bench [--sessions N] [--active K] [--seconds S] [--frame BYTES] [--plain-only]

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <list>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/beast/http.hpp>

#include "bench_peers.hpp"
#include "common/async.hpp"
#include "common/json.hpp"
#include "demo/relay_process.hpp"
#include "relay/operator_keys.hpp"
#include "shared/measures.hpp"
#include "support/test_certificates.hpp"
#include "support/zip_fixture.hpp"

namespace {

using namespace drovane::bench;
namespace http = beast::http;
using drovane::Task;

const std::string kKey = "bench-operator-key-0123456789abcdefghijklmnopqrstuvwxyz";
constexpr int kSetupWorkers = 64;

// --- the relay as a child process -------------------------------------------------------------

// The relay's options for the load: no rate limits, room for every session.
drovane::demo::RelayProcess::Options relay_options(
    const std::filesystem::path& folder, const Config& config,
    const drovane::testing::TestCertificates& certs) {
  const auto keys = folder / "keys.txt";
  std::ofstream(keys) << drovane::keys_file_line(kKey, "bench") << '\n';
  drovane::demo::RelayProcess::Options options;
  options.program = drovane::demo::relay_program();
  if (config.tls) {
    options.tls_cert = certs.cert_file;
    options.tls_key = certs.key_file;
  }
  options.operator_keys = keys;
  // Every peer of the load comes from 127.0.0.1.
  options.more = {"--session-rate",
                  "0",
                  "--max-failures",
                  "0",
                  "--pending-per-address",
                  "0",
                  "--connections-per-address",
                  "0",
                  "--max-pending",
                  std::to_string(config.sessions + 10),
                  "--max-sessions",
                  std::to_string(config.sessions + 10),
                  "--audit-log",
                  "/dev/null"};
  options.log = folder / "relay.err";
  return options;
}

// --- the relay path ---------------------------------------------------------------------------

template <bool Tls>
struct RelayRun {
  using T = Transport<Tls>;
  using Ws = typename T::Ws;

  RelayRun(const Config& c, ssl::context& tls, std::uint16_t relay_port)
      : config(c), client_tls(tls), port(relay_port) {}

  const Config& config;
  ssl::context& client_tls;
  std::uint16_t port;
  LoopThread clients;
  LoopThread operators;
  std::vector<std::unique_ptr<Ws>> client_sockets;
  std::list<std::unique_ptr<Ws>> operator_sockets;  // touched only on the operators' loop
  Samples forward;
  std::atomic<int> ready{0};

  Task<std::pair<std::string, std::string>> create_session() {
    typename T::Stream stream = [&] {
      if constexpr (Tls) {
        return typename T::Stream(clients.loop(), client_tls);
      } else {
        return typename T::Stream(clients.loop());
      }
    }();
    co_await T::connect(stream, port);
    http::request<http::empty_body> request{http::verb::post, "/remote/sessions", 11};
    request.set(http::field::host, "127.0.0.1");
    request.keep_alive(false);
    co_await http::async_write(stream, request, asio::use_awaitable);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    co_await http::async_read(stream, buffer, response, asio::use_awaitable);
    const auto answer = drovane::parse_json(response.body());
    if (response.result_int() != 201 || !answer)
      throw std::runtime_error("POST sessions failed");
    co_return std::pair((*answer)["code"].template get<std::string>(),
                        (*answer)["client_token"].template get<std::string>());
  }

  static Task<void> open(Ws& ws, std::uint16_t port, std::string target, std::string token) {
    co_await T::connect(ws.next_layer(), port);
    ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& r) {
      r.set(http::field::authorization, "Bearer " + token);
    }));
    co_await ws.async_handshake("127.0.0.1", target, asio::use_awaitable);
  }

  Task<void> operator_side(std::string code) {
    auto& ws = *operator_sockets.emplace_back(T::make(operators.loop(), client_tls));
    co_await open(ws, port, "/remote/ws/" + code + "/operator", kKey);
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, asio::use_awaitable);  // {"type": "ready"}
    ++ready;
    co_await echo(ws, forward);
  }

  Task<void> client_side(Ws& ws) {
    auto [code, token] = co_await create_session();
    co_await open(ws, port, "/remote/ws/" + code + "/client", token);
    asio::co_spawn(operators.loop(), operator_side(code), asio::detached);
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, asio::use_awaitable);  // {"type": "consent_required"}
    ws.text(true);
    co_await ws.async_write(asio::buffer(std::string_view("accept")), asio::use_awaitable);
    buffer.clear();
    co_await ws.async_read(buffer, asio::use_awaitable);  // {"type": "ready"}
    ++ready;
  }

  Task<void> setup_worker(std::atomic<int>& next) {
    for (int i = next++; i < config.sessions; i = next++) {
      try {
        co_await client_side(*client_sockets[i]);
      } catch (const std::exception& e) {
        std::cerr << "session " << i << ": " << e.what() << '\n';
      }
    }
  }

  // Returns the number of sessions that reached ready on both sides.
  int setup() {
    for (int i = 0; i < config.sessions; ++i) {
      client_sockets.push_back(T::make(clients.loop(), client_tls));
    }
    std::atomic<int> next{0};
    Countdown done;
    done.add(kSetupWorkers);
    for (int w = 0; w < kSetupWorkers; ++w) {
      asio::co_spawn(clients.loop(), setup_worker(next), [&](std::exception_ptr) { done.done(); });
    }
    done.wait();
    // The operators count their "ready" on their own loop; give the last ones a moment.
    for (int i = 0; i < 200 && ready.load() < 2 * config.sessions; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ready.load() / 2;
  }
};

// --- the direct path --------------------------------------------------------------------------

template <bool Tls>
struct DirectRun {
  using T = Transport<Tls>;
  using Ws = typename T::Ws;

  DirectRun(const Config& c, ssl::context& client, ssl::context& server_side)
      : config(c), client_tls(client), server_tls(server_side) {}

  const Config& config;
  ssl::context& client_tls;
  ssl::context& server_tls;
  LoopThread clients;
  LoopThread server;
  tcp::acceptor acceptor{server.loop(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::vector<std::unique_ptr<Ws>> client_sockets;
  std::list<std::unique_ptr<Ws>> server_sockets;
  Samples forward;

  Task<void> serve(tcp::socket socket) {
    socket.set_option(tcp::no_delay(true));
    std::unique_ptr<Ws> ws;
    if constexpr (Tls) {
      ws = std::make_unique<Ws>(std::move(socket), server_tls);
      co_await ws->next_layer().async_handshake(ssl::stream_base::server, asio::use_awaitable);
    } else {
      ws = std::make_unique<Ws>(std::move(socket));
    }
    T::tune(*ws);
    co_await ws->async_accept(asio::use_awaitable);
    auto& mine = *server_sockets.emplace_back(std::move(ws));
    co_await echo(mine, forward);
  }

  Task<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec)
        co_return;
      asio::co_spawn(server.loop(), serve(std::move(socket)), asio::detached);
    }
  }

  Task<void> connect_worker(std::atomic<int>& next, std::atomic<int>& open) {
    const auto port = acceptor.local_endpoint().port();
    for (int i = next++; i < config.sessions; i = next++) {
      Ws& ws = *client_sockets[i];
      co_await T::connect(ws.next_layer(), port);
      co_await ws.async_handshake("127.0.0.1", "/", asio::use_awaitable);
      ++open;
    }
  }

  int setup() {
    asio::co_spawn(server.loop(), accept_loop(), asio::detached);
    for (int i = 0; i < config.sessions; ++i) {
      client_sockets.push_back(T::make(clients.loop(), client_tls));
    }
    std::atomic<int> next{0};
    std::atomic<int> open{0};
    Countdown done;
    done.add(kSetupWorkers);
    for (int w = 0; w < kSetupWorkers; ++w) {
      asio::co_spawn(clients.loop(), connect_worker(next, open),
                     [&](std::exception_ptr) { done.done(); });
    }
    done.wait();
    return open.load();
  }

  void close() {
    asio::post(server.loop(), [this] {
      acceptor.close();
      for (auto& ws : server_sockets)
        beast::get_lowest_layer(*ws).close();
    });
  }
};

// --- report -----------------------------------------------------------------------------------

void print_row(const std::string& load, const char* path, const char* transport,
               const LoadResult& r, std::size_t frame) {
  const double mb = static_cast<double>(r.round_trips) * 2.0 * static_cast<double>(frame) / 1e6;
  std::printf("%-15s %-7s %-6s %12llu %10.1f %10.3f %10.3f\n", load.c_str(), path, transport,
              static_cast<unsigned long long>(r.round_trips), mb / r.seconds,
              percentile(r.forward_us, 0.50) / 1000.0, percentile(r.forward_us, 0.99) / 1000.0);
}

double throughput(const LoadResult& r) {
  return static_cast<double>(r.round_trips) / std::max(r.seconds, 1e-9);
}

template <bool Tls>
void run_transport(const Config& config, const std::filesystem::path& folder,
                   const drovane::testing::TestCertificates& certs) {
  const char* name = Tls ? "tls" : "plain";
  Config c = config;
  c.tls = Tls;
  ssl::context client_tls(ssl::context::tls_client);
  client_tls.load_verify_file(certs.ca_file.string());
  ssl::context server_tls(ssl::context::tls_server);
  server_tls.use_certificate_chain_file(certs.cert_file.string());
  server_tls.use_private_key_file(certs.key_file.string(), ssl::context::pem);

  LoadResult relay_moderate, relay_full, direct_moderate, direct_full;
  int held = 0;
  long idle_kib = 0, base_kib = 0, peak_kib = 0;
  {
    drovane::demo::RelayProcess relay(relay_options(folder, c, certs), std::chrono::seconds(15));
    base_kib = status_kib(relay.pid(), "VmRSS:");
    RelayRun<Tls> run(c, client_tls, relay.port());
    held = run.setup();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    idle_kib = status_kib(relay.pid(), "VmRSS:");
    const int moderate = std::min(c.active, held);
    relay_moderate = run_load(run.clients.loop(), run.client_sockets, moderate, c, run.forward);
    relay_full = run_load(run.clients.loop(), run.client_sockets, held, c, run.forward);
    peak_kib = status_kib(relay.pid(), "VmHWM:");
    // Clients that read answer the relay's closing handshake at once.
    asio::post(run.clients.loop(), [&run] {
      for (auto& ws : run.client_sockets) {
        asio::co_spawn(run.clients.loop(), drain(*ws), asio::detached);
      }
    });
    relay.stop();
    run.clients.join();
    run.operators.join();
  }
  {
    DirectRun<Tls> run(c, client_tls, server_tls);
    const int open = run.setup();
    const int moderate = std::min(c.active, open);
    direct_moderate = run_load(run.clients.loop(), run.client_sockets, moderate, c, run.forward);
    direct_full =
        run_load(run.clients.loop(), run.client_sockets, std::min(open, held), c, run.forward);
    run.close();
    asio::post(run.clients.loop(), [&run] {
      for (auto& ws : run.client_sockets)
        beast::get_lowest_layer(*ws).close();
    });
    run.clients.join();
    run.server.join();
  }

  std::printf(
      "\n[%s] sessions held: %d of %d; relay RSS %ld KiB at start, %ld KiB with all idle "
      "(%.1f KiB per idle session), peak %ld KiB under load\n",
      name, held, c.sessions, base_kib, idle_kib,
      held ? static_cast<double>(idle_kib - base_kib) / held : 0.0, peak_kib);
  std::printf("%-15s %-7s %-6s %12s %10s %10s %10s\n", "load", "path", "", "round trips", "MB/s",
              "fwd p50 ms", "fwd p99 ms");
  const std::string moderate_name = "moderate (" + std::to_string(std::min(c.active, held)) + ")";
  const std::string full_name = "full (" + std::to_string(held) + ")";
  print_row(moderate_name, "relay", name, relay_moderate, c.frame);
  print_row(moderate_name, "direct", name, direct_moderate, c.frame);
  print_row(full_name, "relay", name, relay_full, c.frame);
  print_row(full_name, "direct", name, direct_full, c.frame);
  std::printf(
      "relay/direct throughput: moderate %.2f, full %.2f; p99 forward relay/direct: "
      "moderate %.2f, full %.2f\n",
      throughput(relay_moderate) / std::max(throughput(direct_moderate), 1e-9),
      throughput(relay_full) / std::max(throughput(direct_full), 1e-9),
      percentile(relay_moderate.forward_us, 0.99) /
          std::max(percentile(direct_moderate.forward_us, 0.99), 1e-9),
      percentile(relay_full.forward_us, 0.99) /
          std::max(percentile(direct_full.forward_us, 0.99), 1e-9));
}

Config parse(int argc, char** argv) {
  Config c;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc)
        throw std::runtime_error("missing value for " + std::string(flag));
      return argv[++i];
    };
    if (flag == "--sessions") {
      c.sessions = std::stoi(value());
    } else if (flag == "--active") {
      c.active = std::stoi(value());
    } else if (flag == "--seconds") {
      c.seconds = std::stod(value());
    } else if (flag == "--frame") {
      c.frame = std::stoul(value());
    } else if (flag == "--plain-only") {
      c.tls = false;
    } else {
      throw std::runtime_error("unknown option " + std::string(flag));
    }
  }
  if (c.sessions < 1 || c.active < 1 || c.seconds <= 0 || c.seconds > 60 ||
      c.frame < sizeof(std::int64_t) || c.frame > (std::size_t{1} << 20)) {
    throw std::runtime_error("values out of range");
  }
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Config config = parse(argc, argv);
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
      limit.rlim_cur = limit.rlim_max;
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    signal(SIGPIPE, SIG_IGN);
    // As in the relay: frame-sized blocks stay in the heap rather than being faulted in anew.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    const drovane::testing::TempDir work("drovane-bench-");
    const std::filesystem::path& folder = work.path();
    const auto certs = drovane::testing::make_test_certificates(folder);
    std::printf(
        "relay benchmark: %d sessions, %zu-byte frames stop-and-wait, %.1f s per run, "
        "moderate load = %d sessions; forward latency = client write to operator read\n",
        config.sessions, config.frame, config.seconds, config.active);
    run_transport<false>(config, folder, certs);
    if (config.tls)
      run_transport<true>(config, folder, certs);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "relay_bench: " << e.what() << '\n';
    return 1;
  }
}
