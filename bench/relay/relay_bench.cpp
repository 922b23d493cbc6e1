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

#include "bench_peers.hpp"
#include "common/async.hpp"
#include "demo/relay_process.hpp"
#include "relay_run.hpp"
#include "shared/measures.hpp"
#include "support/test_certificates.hpp"
#include "support/zip_fixture.hpp"

namespace {

using namespace drovane::bench;
using drovane::Task;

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

}  // namespace

int main(int argc, char** argv) {
  try {
    const Config config = parse_config(argc, argv);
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
