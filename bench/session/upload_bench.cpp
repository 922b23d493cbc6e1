// Map upload benchmark: one stored tile package of at least 256 MiB uploaded end to end by the
// product (the operator's session, a drovane-relay over TLS on 127.0.0.1, the client's session
// and a simulated base), against a raw baseline measured in the same run: the same bytes as
// CHUNK-byte binary frames, stop-and-wait, through the same relay. Every peer runs in a process
// of its own (this program started again with a role), so that each one's peak memory and CPU
// time are its own. Prints MB/s, per-chunk times and peak RSS, and upload/baseline ratios.
//
//   session_upload_bench [--mib N]      package of N MiB of tiles (default 256)

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.hpp"
#include "common/json.hpp"
#include "common/startup.hpp"
#include "demo/relay_process.hpp"
#include "maps/maps.hpp"
#include "relay/operator_keys.hpp"
#include "roles.hpp"
#include "shared/tile_archive.hpp"
#include "support/relay_fixture.hpp"
#include "support/test_certificates.hpp"
#include "support/zip_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace drovane::bench;
using drovane::Json;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kDefaultMib = 256;
constexpr std::int64_t kMaxMib = 4096;
constexpr double kGoalRatio = 0.6;
// Uploads in a run, each between two raw runs.
constexpr int kUploadRuns = 2;
constexpr double kGoalRssMib = 64;
// Time for a child to say its session code, and to exit after its result.
constexpr auto kCodeDeadline = std::chrono::seconds(90);
constexpr auto kExitDeadline = std::chrono::seconds(30);

struct Setup {
  fs::path program;
  fs::path folder;
  fs::path package;
  std::string base_url;
  // What a child may take for its whole role; the parent allows a little more.
  double deadline_s = 0;
};

struct PairResult {
  Json client;
  Json operator_side;
};

void on_signal(int) {
  interrupted = 1;
}

Json parse_result(const ChildProcess& child, const std::string& line) {
  const auto parsed = drovane::parse_json(line);
  if (!parsed || !parsed->is_object())
    throw std::runtime_error(child.name() + " printed an unreadable result: " + line);
  return *parsed;
}

// One run of a pair: the client first; the operator with the code the client printed.
PairResult run_pair(const Setup& setup, const std::string& kind, const std::string& client_role,
                    const std::string& operator_role) {
  const std::vector<std::string> common = {
      "--parent",  std::to_string(::getpid()), "--relay",    setup.base_url,
      "--package", setup.package.string(),     "--deadline", std::to_string(setup.deadline_s)};
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(setup.deadline_s + 30));
  std::vector<std::string> client_args = {"--child", client_role};
  client_args.insert(client_args.end(), common.begin(), common.end());
  ChildProcess client(kind + " client", setup.program, client_args,
                      setup.folder / (client_role + ".err"));
  const std::string code =
      client.wait_for_line("code ", {&client}, std::min(until, Clock::now() + kCodeDeadline));
  std::vector<std::string> operator_args = {"--child", operator_role, "--code", code};
  operator_args.insert(operator_args.end(), common.begin(), common.end());
  ChildProcess operator_child(kind + " operator", setup.program, operator_args,
                              setup.folder / (operator_role + ".err"));
  const std::vector<ChildProcess*> both = {&client, &operator_child};
  PairResult result;
  result.operator_side =
      parse_result(operator_child, operator_child.wait_for_line("result ", both, until));
  result.client = parse_result(client, client.wait_for_line("result ", both, until));
  operator_child.wait_for_exit(Clock::now() + kExitDeadline);
  client.wait_for_exit(Clock::now() + kExitDeadline);
  return result;
}

double number(const Json& figures, const char* key) {
  const auto it = figures.find(key);
  if (it == figures.end() || !it->is_number())
    throw std::runtime_error(std::string("a child's result lacks ") + key);
  return it->get<double>();
}

// Per-chunk figures over the phase between the first and the last confirmation.
struct ChunkFigures {
  double mb_s = 0;
  double wall_ms = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  double operator_cpu_ms = 0;
  double client_cpu_ms = 0;
};

ChunkFigures chunk_figures(const PairResult& run, std::int64_t size) {
  const Json& op = run.operator_side;
  const double cycles = number(op, "marks") - 1;
  const double client_cycles = number(run.client, "marks") - 1;
  if (cycles < 1 || client_cycles < 1)
    throw std::runtime_error("too few chunks to measure");
  const double wall = number(op, "phase_wall_s");
  ChunkFigures f;
  // The phase starts with the first chunk confirmed: its bytes are not part of it.
  f.mb_s = static_cast<double>(size - std::min<std::int64_t>(size, drovane::CHUNK)) / wall / 1e6;
  f.wall_ms = wall / cycles * 1e3;
  f.p50_ms = number(op, "p50_ms");
  f.p99_ms = number(op, "p99_ms");
  f.operator_cpu_ms = number(op, "phase_cpu_s") / cycles * 1e3;
  f.client_cpu_ms = number(run.client, "phase_cpu_s") / client_cycles * 1e3;
  return f;
}

void print_row(const char* label, const ChunkFigures& f) {
  std::printf("%-24s %8.1f %10.3f %8.3f %8.3f %9.3f %9.3f\n", label, f.mb_s, f.wall_ms, f.p50_ms,
              f.p99_ms, f.operator_cpu_ms, f.client_cpu_ms);
}

double mib(const Json& figures) {
  return number(figures, "peak_rss_kib") / 1024.0;
}

const char* goal(bool met) {
  return met ? "goal met" : "goal missed";
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// `raws` and `uploads` alternate in the run (raw first and last); the best of each kind counts,
// so that a moment of load on this shared machine does not decide the ratio.
void report(const drovane::bench::TileArchive& archive, const std::vector<PairResult>& raws,
            const std::vector<PairResult>& uploads) {
  const auto size = static_cast<std::int64_t>(archive.bytes);
  const auto chunks = (size + drovane::CHUNK - 1) / drovane::CHUNK;
  std::printf(
      "\npackage %.1f MiB (%lld bytes, %zu stored tiles) in %lld chunks of %lld bytes; per chunk "
      "= one cycle from a confirmation to the next, over the %lld cycles from the first "
      "confirmation to the last; CPU = user+system time of the process over those cycles\n\n",
      static_cast<double>(size) / 1048576.0, static_cast<long long>(size), archive.entries,
      static_cast<long long>(chunks), static_cast<long long>(drovane::CHUNK),
      static_cast<long long>(chunks - 1));
  std::printf("%-24s %8s %10s %8s %8s %19s\n", "", "MB/s", "ms/chunk", "p50 ms", "p99 ms",
              "CPU ms/chunk");
  std::printf("%-62s %9s %9s\n", "", "operator", "client");

  double baseline = 0;
  double best_send = 0;
  const PairResult* best = nullptr;  // the upload with the shortest whole command
  for (std::size_t i = 0; i < raws.size(); ++i) {
    const ChunkFigures raw = chunk_figures(raws[i], size);
    baseline = std::max(baseline, raw.mb_s);
    print_row(("raw frames, run " + std::to_string(i + 1)).c_str(), raw);
    if (i >= uploads.size())
      break;
    const ChunkFigures send = chunk_figures(uploads[i], size);
    best_send = std::max(best_send, send.mb_s);
    print_row(("upload " + std::to_string(i + 1) + ", send phase").c_str(), send);
    const double command_s = number(uploads[i].operator_side, "command_s");
    std::printf("%-24s %8.1f   (busy true to upload_complete: %.2f s)\n",
                ("upload " + std::to_string(i + 1) + ", whole").c_str(),
                static_cast<double>(size) / command_s / 1e6, command_s);
    if (!best || command_s < number(best->operator_side, "command_s"))
      best = &uploads[i];
  }

  const Json& op = best->operator_side;
  const double command_s = number(op, "command_s");
  const double commit_s = number(op, "commit_s");
  const double archive_check_s = number(op, "client_archive_check_s");
  const double push_s = number(op, "client_push_s");
  const double base_check_s = number(op, "client_base_check_s");
  const double whole_mb_s = static_cast<double>(size) / command_s / 1e6;
  std::printf(
      "\nfastest whole command %.2f s = up to the first confirmed chunk %.2f s (local archive "
      "check, digest pass, map_begin, first chunk) + send %.2f s + commit %.2f s (client: archive "
      "check %.2f s, USB push %.2f s, size, SHA-256 and move on the base %.2f s, the rest %.2f "
      "s)\n",
      command_s, number(op, "before_send_s"), number(op, "phase_wall_s"), commit_s, archive_check_s,
      push_s, base_check_s, commit_s - archive_check_s - push_s - base_check_s);
  const double send_ratio = best_send / baseline;
  const double whole_ratio = whole_mb_s / baseline;
  std::printf(
      "baseline = the fastest raw run, %.1f MB/s; upload/baseline (goal >= %.1f): send phase "
      "%.2f (%s), whole command %.2f (%s; it also holds both archive checks, the digest pass and "
      "the commit on the base, which the raw frames do not)\n",
      baseline, kGoalRatio, send_ratio, goal(send_ratio >= kGoalRatio), whole_ratio,
      goal(whole_ratio >= kGoalRatio));
  double client_mib = 0;
  double operator_mib = 0;
  for (const auto& upload : uploads) {
    client_mib = std::max(client_mib, mib(upload.client));
    operator_mib = std::max(operator_mib, mib(upload.operator_side));
  }
  std::printf(
      "peak RSS (VmHWM): upload client %.1f MiB, upload operator %.1f MiB (goal <= %.0f MiB "
      "each: %s); raw client %.1f MiB, raw operator %.1f MiB\n",
      client_mib, operator_mib, kGoalRssMib,
      goal(client_mib <= kGoalRssMib && operator_mib <= kGoalRssMib), mib(raws.front().client),
      mib(raws.front().operator_side));
}

void sync_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const bool synced = fd >= 0 && ::fsync(fd) == 0;
  if (fd >= 0)
    ::close(fd);
  if (!synced)
    throw std::runtime_error("cannot sync " + path.string());
}

std::int64_t parse_mib(int argc, char** argv) {
  std::int64_t value = kDefaultMib;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--mib" && i + 1 < argc) {
      const std::string text = argv[++i];
      std::size_t used = 0;
      value = std::stoll(text, &used);
      if (used != text.size())
        throw std::runtime_error("--mib wants a whole number");
    } else {
      throw std::runtime_error("usage: session_upload_bench [--mib N]");
    }
  }
  if (value < 1 || value > kMaxMib)
    throw std::runtime_error("--mib must be from 1 to " + std::to_string(kMaxMib));
  return value;
}

int run_parent(int argc, char** argv) {
  const std::int64_t package_mib = parse_mib(argc, argv);
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP})
    sigaction(s, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const drovane::testing::TempDir folder("drovane-bench-");
  Setup setup;
  setup.program = fs::read_symlink("/proc/self/exe");
  setup.folder = folder.path();
  const auto certs = drovane::testing::make_test_certificates(folder.path());
  const fs::path keys = folder.path() / "operator-keys.txt";
  std::ofstream(keys) << drovane::keys_file_line(drovane::testing::kTestOperatorKey, "bench")
                      << '\n';
  // Everything the children leave in their temporary folder goes when this folder goes, even
  // from a child that had to be killed.
  const fs::path temp = folder.path() / "tmp";
  fs::create_directory(temp);
  fs::create_directory(folder.path() / "package");
  setup.package = folder.path() / "package" / "tiles.zip";

  std::printf("session upload benchmark: generating a stored tile package of %lld MiB…\n",
              static_cast<long long>(package_mib));
  std::fflush(stdout);
  const auto archive =
      write_tile_archive(setup.package, static_cast<std::uint64_t>(package_mib) << 20);
  // On the disk before anything is measured: its write-back would otherwise compete with the
  // first run. It stays in the page cache, where every run reads it from.
  sync_file(setup.package);
  // Time enough for 1 MB/s, far below anything healthy, so that a hang ends but no slow run.
  setup.deadline_s = 120 + static_cast<double>(archive.bytes) / 1e6;

  ::setenv("SSL_CERT_FILE", certs.ca_file.c_str(), 1);
  ::setenv("TMPDIR", temp.c_str(), 1);
  drovane::demo::RelayProcess::Options relay_options;
  relay_options.program = drovane::demo::relay_program();
  relay_options.tls_cert = certs.cert_file;
  relay_options.tls_key = certs.key_file;
  relay_options.operator_keys = keys;
  relay_options.more = {"--audit-log", (folder.path() / "audit.log").string()};
  relay_options.log = folder.path() / "relay.log";
  drovane::demo::RelayProcess relay(std::move(relay_options), std::chrono::seconds(15));
  setup.base_url = relay.base_url();
  std::printf("drovane-relay with TLS at %s; load average %s\n", setup.base_url.c_str(),
              load_average().c_str());
  std::fflush(stdout);

  std::vector<PairResult> raws;
  std::vector<PairResult> uploads;
  for (int round = 0; round < kUploadRuns; ++round) {
    raws.push_back(run_pair(setup, "raw", "raw-client", "raw-operator"));
    uploads.push_back(run_pair(setup, "upload", "upload-client", "upload-operator"));
  }
  raws.push_back(run_pair(setup, "raw", "raw-client", "raw-operator"));
  relay.stop();
  report(archive, raws, uploads);
  std::printf("load average at the end %s\n", load_average().c_str());
  return 0;
}

int run_child(int argc, char** argv) {
  const std::string role = argv[2];
  RoleArgs args;
  pid_t parent = 0;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--parent")
      parent = static_cast<pid_t>(std::stol(value));
    else if (flag == "--relay")
      args.base_url = value;
    else if (flag == "--package")
      args.package = value;
    else if (flag == "--code")
      args.code = value;
    else if (flag == "--deadline")
      args.deadline_s = std::stod(value);
  }
  // Never outlive the benchmark.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent)
    return 1;
  signal(SIGPIPE, SIG_IGN);
  if (role == "raw-client")
    return run_raw_client(args);
  if (role == "raw-operator")
    return run_raw_operator(args);
  if (role == "upload-client")
    return run_upload_client(args);
  if (role == "upload-operator")
    return run_upload_operator(args);
  throw std::runtime_error("unknown role " + role);
}

}  // namespace

int main(int argc, char** argv) {
  // As the product's entry points do.
  drovane::pin_time_zone();
  const bool child = argc > 2 && std::string_view(argv[1]) == "--child";
  try {
    return child ? run_child(argc, argv) : run_parent(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "session_upload_bench%s%s: %s\n", child ? " " : "", child ? argv[2] : "",
                 e.what());
    return 1;
  }
}
