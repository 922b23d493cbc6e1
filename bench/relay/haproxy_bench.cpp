// HAProxy benchmark: the relay benchmark's load (N paired sessions, fixed-size binary frames
// stop-and-wait, client -> relay -> operator and echoed back) through the shipped deployment,
// HAProxy terminating TLS in front of several drovane-relay instances in plain HTTP, and against
// one relay alone serving TLS itself, in the same run. Prints the sessions held, throughput,
// forward latency, the relays' RSS per idle session (HAProxy's apart), and the ratios.
//
//   haproxy_bench [--sessions N] [--active K] [--seconds S] [--frame BYTES]
//                 [--instances N] [--haproxy-threads N] [--client-threads N]

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <iostream>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "bench_peers.hpp"
#include "relay_run.hpp"
#include "shared/measures.hpp"
#include "support/haproxy_deployment.hpp"
#include "support/relay_fixture.hpp"
#include "support/test_certificates.hpp"
#include "support/zip_fixture.hpp"

namespace {

using namespace drovane::bench;
using drovane::testing::HaproxyDeployment;

struct PathResult {
  int held = 0;
  long relays_base_kib = 0;
  long relays_idle_kib = 0;
  long proxy_base_kib = 0;
  long proxy_idle_kib = 0;
  LoadResult moderate;
  LoadResult full;
};

long rss_kib(const std::vector<pid_t>& pids) {
  return std::accumulate(pids.begin(), pids.end(), 0L,
                         [](long sum, pid_t pid) { return sum + status_kib(pid, "VmRSS:"); });
}

// Runs `work(k)` for every k below `n` at once, each on a thread of its own.
template <class Work>
void in_parallel(std::size_t n, Work work) {
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < n; ++k)
    threads.emplace_back([&work, k] { work(k); });
  for (auto& t : threads)
    t.join();
}

// The load's clients, split over several RelayRuns (each with a client and an operator loop
// thread of its own), so that the clients are not what limits the relays behind HAProxy.
class Clients {
 public:
  Clients(const Config& c, int threads, ssl::context& tls, std::uint16_t port,
          const std::string& key) {
    const int n = std::max(1, std::min(threads, c.sessions));
    configs_.assign(static_cast<std::size_t>(n), c);
    for (int k = 0; k < n; ++k)
      configs_[static_cast<std::size_t>(k)].sessions = c.sessions / n + (k < c.sessions % n);
    for (auto& config : configs_)
      runs_.push_back(std::make_unique<RelayRun<true>>(config, tls, port, key));
  }

  // Sessions up on every run; how many reached ready.
  int setup() {
    held_.assign(runs_.size(), 0);
    in_parallel(runs_.size(), [this](std::size_t k) { held_[k] = runs_[k]->setup(); });
    return std::accumulate(held_.begin(), held_.end(), 0);
  }

  // `active` sessions of the first run.
  LoadResult moderate(int active, const Config& c) {
    RelayRun<true>& run = *runs_.front();
    return run_load(run.clients.loop(), run.client_sockets, std::min(active, held_.front()), c,
                    run.forward);
  }

  // Every session held, all runs at once.
  LoadResult full(const Config& c) {
    std::vector<LoadResult> parts(runs_.size());
    in_parallel(runs_.size(), [&](std::size_t k) {
      RelayRun<true>& run = *runs_[k];
      parts[k] = run_load(run.clients.loop(), run.client_sockets, held_[k], c, run.forward);
    });
    LoadResult all;
    for (auto& part : parts) {
      all.round_trips += part.round_trips;
      all.seconds = std::max(all.seconds, part.seconds);
      all.forward_us.insert(all.forward_us.end(), part.forward_us.begin(), part.forward_us.end());
    }
    return all;
  }

  // Clients that read answer the relay's closing handshake at once; `stop` ends the relays.
  template <class Stop>
  void finish(Stop stop) {
    for (auto& run : runs_) {
      asio::post(run->clients.loop(), [r = run.get()] {
        for (auto& ws : r->client_sockets)
          asio::co_spawn(r->clients.loop(), drain(*ws), asio::detached);
      });
    }
    stop();
    for (auto& run : runs_) {
      run->clients.join();
      run->operators.join();
    }
  }

 private:
  std::vector<Config> configs_;
  std::vector<std::unique_ptr<RelayRun<true>>> runs_;
  std::vector<int> held_;
};

// Sessions up, RSS with all idle, then the moderate and the full load; `stop` ends the relays.
template <class Stop>
PathResult measure(Clients& clients, const Config& c, const std::vector<pid_t>& relays,
                   const std::vector<pid_t>& proxy, Stop stop) {
  PathResult r;
  r.relays_base_kib = rss_kib(relays);
  r.proxy_base_kib = rss_kib(proxy);
  r.held = clients.setup();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  r.relays_idle_kib = rss_kib(relays);
  r.proxy_idle_kib = rss_kib(proxy);
  r.moderate = clients.moderate(c.active, c);
  r.full = clients.full(c);
  clients.finish(stop);
  return r;
}

PathResult one_relay(const Config& c, int client_threads, const std::filesystem::path& folder,
                     const drovane::testing::TestCertificates& certs) {
  ssl::context client_tls(ssl::context::tls_client);
  client_tls.load_verify_file(certs.ca_file.string());
  drovane::demo::RelayProcess relay(relay_options(folder, c, certs), std::chrono::seconds(15));
  Clients clients(c, client_threads, client_tls, relay.port(), std::string(kKey));
  return measure(clients, c, {relay.pid()}, {}, [&] { relay.stop(); });
}

PathResult behind_haproxy(const Config& c, int client_threads, int instances, int threads) {
  HaproxyDeployment::Options options;
  options.program = drovane::demo::relay_program();
  options.scripts = DROVANE_HAPROXY_DIR;
  options.instances = instances;
  options.relay_options = unlimited_relay_options(c);
  // Every session of the load comes from 127.0.0.1.
  options.connections_per_address = 1000000;
  options.connection_rate = 1000000;
  options.check_interval = std::chrono::seconds(2);
  options.threads = threads;
  HaproxyDeployment d(std::move(options));
  ssl::context client_tls(ssl::context::tls_client);
  client_tls.load_verify_file(d.ca_file().string());
  std::vector<pid_t> relays;
  for (const char prefix : d.prefixes())
    relays.push_back(d.relay_pid(prefix));
  Clients clients(c, client_threads, client_tls, d.port(),
                  std::string(drovane::testing::kTestOperatorKey));
  return measure(clients, c, relays, {d.haproxy_pid()}, [&] { d.stop(SIGTERM); });
}

double round_trips_per_second(const LoadResult& r) {
  return static_cast<double>(r.round_trips) / std::max(r.seconds, 1e-9);
}

void print_row(const std::string& load, const char* path, const LoadResult& r, std::size_t frame) {
  const double mb = static_cast<double>(r.round_trips) * 2.0 * static_cast<double>(frame) / 1e6;
  std::printf("%-15s %-16s %12llu %10.1f %10.3f %10.3f\n", load.c_str(), path,
              static_cast<unsigned long long>(r.round_trips), mb / r.seconds,
              percentile(r.forward_us, 0.50) / 1000.0, percentile(r.forward_us, 0.99) / 1000.0);
}

double per_session(long from, long to, int held) {
  return held ? static_cast<double>(to - from) / held : 0.0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // The options of its own first, the load's after them.
    int instances = 4;
    int threads = 4;
    int client_threads = 4;
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
      const std::string_view flag = argv[i];
      if (flag == "--instances" && i + 1 < argc) {
        instances = std::stoi(argv[++i]);
      } else if (flag == "--haproxy-threads" && i + 1 < argc) {
        threads = std::stoi(argv[++i]);
      } else if (flag == "--client-threads" && i + 1 < argc) {
        client_threads = std::stoi(argv[++i]);
      } else {
        rest.push_back(argv[i]);
      }
    }
    if (instances < 1 || instances > 16 || threads < 1 || client_threads < 1)
      throw std::runtime_error("--instances 1..16, --haproxy-threads and --client-threads > 0");
    Config config = parse_config(static_cast<int>(rest.size()), rest.data());
    config.tls = true;
    if (!drovane::testing::haproxy_program())
      throw std::runtime_error("haproxy is not installed (scripts/setup installs it)");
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
    const auto certs = drovane::testing::make_test_certificates(work.path());
    std::printf(
        "HAProxy benchmark: %d sessions, %zu-byte frames stop-and-wait, %.1f s per run, moderate "
        "load = %d sessions; one relay with TLS vs HAProxy (TLS, %d threads) + %d relays (plain); "
        "clients on %d x 2 threads\n",
        config.sessions, config.frame, config.seconds, config.active, threads, instances,
        client_threads);
    const PathResult one = one_relay(config, client_threads, work.path(), certs);
    const PathResult many = behind_haproxy(config, client_threads, instances, threads);

    const std::string many_name = "haproxy+" + std::to_string(instances);
    std::printf("\nsessions held: one relay %d, %s %d of %d\n", one.held, many_name.c_str(),
                many.held, config.sessions);
    std::printf(
        "RSS per idle session: one relay %.1f KiB; %d relays together %.1f KiB, HAProxy %.1f KiB "
        "more\n",
        per_session(one.relays_base_kib, one.relays_idle_kib, one.held), instances,
        per_session(many.relays_base_kib, many.relays_idle_kib, many.held),
        per_session(many.proxy_base_kib, many.proxy_idle_kib, many.held));
    std::printf("%-15s %-16s %12s %10s %10s %10s\n", "load", "path", "round trips", "MB/s",
                "fwd p50 ms", "fwd p99 ms");
    const std::string moderate =
        "moderate (" + std::to_string(std::min(config.active, one.held)) + ")";
    print_row(moderate, "one relay", one.moderate, config.frame);
    print_row(moderate, many_name.c_str(), many.moderate, config.frame);
    print_row("full (" + std::to_string(one.held) + ")", "one relay", one.full, config.frame);
    print_row("full (" + std::to_string(many.held) + ")", many_name.c_str(), many.full,
              config.frame);
    const double full_ratio =
        round_trips_per_second(many.full) / std::max(round_trips_per_second(one.full), 1e-9);
    const double p99_ratio = percentile(many.moderate.forward_us, 0.99) /
                             std::max(percentile(one.moderate.forward_us, 0.99), 1e-9);
    std::printf(
        "%s/one relay: full-load throughput %.2f (goal >= 3.00), moderate-load p99 forward %.2f "
        "(goal <= 2.00)\n",
        many_name.c_str(), full_ratio, p99_ratio);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "haproxy_bench: " << e.what() << '\n';
    return 1;
  }
}
