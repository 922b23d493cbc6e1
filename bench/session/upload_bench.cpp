// Map upload benchmark: one stored tile package of at least 256 MiB uploaded end to end by the
// product (the operator's session, a drovane-relay over TLS on 127.0.0.1, the client's session
// and a simulated base), against a raw baseline measured in the same run: the same bytes as
// CHUNK-byte binary frames, stop-and-wait, through the same relay. Every peer runs in a process
// of its own (this program started again with a role), so that each one's peak memory and CPU
// time are its own. Prints MB/s, per-chunk times and peak RSS, and upload/baseline ratios.
// With --download, the same package is downloaded instead (listed on a simulated base that holds
// it, fetched into a new file by the operator) against raw frames from the client to the
// operator. Raw and product runs alternate as pairs; the ratio that counts is the median of the
// pairs' own ratios, shown with its spread, so that a moment of load on this shared machine does
// not decide it.
//
//   session_upload_bench [--mib N] [--pairs N] [--download]
//       package of N MiB of tiles (default 256), N raw/product pairs (default 5)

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
#include "common/sha256.hpp"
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

// Runs as either the parent or one child, chosen in main by `--child`. The parent prepares
// certificates, keys, the package and the relay, then hands one Setup to run_pair for a raw run
// and a product run per pair. run_pair starts the client, passes its session code to the operator,
// and gets one JSON result from both, kept as a PairResult. After the relay has stopped, report or
// report_download turns these results into per-chunk figures, ratios and goals. The vectors of
// results share the pair number as index, so they must be filled in step.
constexpr std::int64_t kDefaultMib = 256;
constexpr std::int64_t kMaxMib = 4096;
// Goals affect the printed verdicts alone: a run that misses them still exits with status 0.
constexpr double kGoalRatio = 0.67;
// The upload report holds the medians of the runs against this, the download report the highest
// run.
constexpr double kGoalCpuMs = 0.5;
constexpr int kDefaultPairs = 5;
constexpr int kMaxPairs = 50;
// Compared with the highest peak among the product runs; the raw runs' peaks are printed without a
// verdict.
constexpr double kGoalRssMib = 64;
// Time for a child to say its session code, and to exit after its result.
constexpr auto kCodeDeadline = std::chrono::seconds(90);
// Counted afresh for each child in run_pair, so the two exits together may take up to twice this.
constexpr auto kExitDeadline = std::chrono::seconds(30);

// What the runs have in common. run_parent fills it step by step, base_url last because the relay
// must be up to give it, and run_pair then only reads it.
struct Setup {
  fs::path program;
  fs::path folder;
  fs::path package;
  std::string base_url;
  // What a child may take for its whole role; the parent allows a little more.
  double deadline_s = 0;
};

// The two children's results as they printed them. parse_result has made sure that both are JSON
// objects; whether a figure is present shows when number() asks for it.
struct PairResult {
  Json client;
  Json operator_side;
};

// Sets a flag and nothing more, because little else is allowed inside a signal handler.
void on_signal(int) {
  interrupted = 1;
}

// A line that is valid JSON but not an object, such as a bare 5, is refused as well, so that
// number() can look up keys in whatever is returned here.
Json parse_result(const ChildProcess& child, const std::string& line) {
  const auto parsed = drovane::parse_json(line);
  if (!parsed || !parsed->is_object())
    throw std::runtime_error(child.name() + " printed an unreadable result: " + line);
  return *parsed;
}

// One run of a pair: the client first; the operator with the code the client printed.
PairResult run_pair(const Setup& setup, const std::string& kind, const std::string& client_role,
                    const std::string& operator_role) {
  // Strictly flag and value in turn, as run_child reads them in steps of two. The process id lets
  // a child check that this process is still its parent.
  const std::vector<std::string> common = {
      "--parent",  std::to_string(::getpid()), "--relay",    setup.base_url,
      "--package", setup.package.string(),     "--deadline", std::to_string(setup.deadline_s)};
  // One fixed moment for the whole run, 30 s beyond the children's own deadline, so that a child
  // that runs out of time can say so itself before the parent gives up. The waits below share it;
  // none of them starts it again.
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(setup.deadline_s + 30));
  // `--child` and the role must come first: main looks for them at argv[1] and argv[2], and
  // run_child reads flags from argv[3] on.
  std::vector<std::string> client_args = {"--child", client_role};
  client_args.insert(client_args.end(), common.begin(), common.end());
  ChildProcess client(kind + " client", setup.program, client_args,
                      setup.folder / (client_role + ".err"));
  // The operator cannot start without this code, so the client is the one process to watch here.
  // The wait ends at the earlier of the run's end and the code deadline.
  const std::string code =
      client.wait_for_line("code ", {&client}, std::min(until, Clock::now() + kCodeDeadline));
  std::vector<std::string> operator_args = {"--child", operator_role, "--code", code};
  operator_args.insert(operator_args.end(), common.begin(), common.end());
  ChildProcess operator_child(kind + " operator", setup.program, operator_args,
                              setup.folder / (operator_role + ".err"));
  const std::vector<ChildProcess*> both = {&client, &operator_child};
  PairResult result;
  // Both results are in hand before either exit is awaited. An unreadable result throws from here,
  // and unwinding then destroys the operator's process object before the client's.
  result.operator_side =
      parse_result(operator_child, operator_child.wait_for_line("result ", both, until));
  result.client = parse_result(client, client.wait_for_line("result ", both, until));
  operator_child.wait_for_exit(Clock::now() + kExitDeadline);
  client.wait_for_exit(Clock::now() + kExitDeadline);
  return result;
}

// Throws on a missing or non-numeric figure, so that a gap in a child's result fails the benchmark
// instead of entering the averages as a zero. Integers pass too and become doubles.
double number(const Json& figures, const char* key) {
  const auto it = figures.find(key);
  if (it == figures.end() || !it->is_number())
    throw std::runtime_error(std::string("a child's result lacks ") + key);
  return it->get<double>();
}

// Per-chunk figures over the phase between the first and the last confirmation.
struct ChunkFigures {
  // Millions of bytes per second, not MiB: 268435456 bytes in 2 s are 134.2.
  double mb_s = 0;
  double wall_ms = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  // Process CPU time in the phase divided by that process's cycles; unlike wall_ms it leaves out
  // time spent waiting.
  double operator_cpu_ms = 0;
  double client_cpu_ms = 0;
};

// Marks are the ends of cycles, so n marks enclose n - 1 of them: 5 marks over 0.5 s are 4 cycles
// of 125 ms. Wall time and percentiles come from the operator; the client adds its CPU time alone.
ChunkFigures chunk_figures(const PairResult& run, std::int64_t size) {
  const Json& op = run.operator_side;
  const double cycles = number(op, "marks") - 1;
  const double client_cycles = number(run.client, "marks") - 1;
  // Both counts are divisors below, so each side needs at least two marks.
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
  // Divided by the client's own count, since the two sides mark separately and their numbers need
  // not agree.
  f.client_cpu_ms = number(run.client, "phase_cpu_s") / client_cycles * 1e3;
  return f;
}

// The widths here must match the two heading lines in print_header, or the columns drift apart.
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

// The first three fields, the averages over 1, 5 and 15 minutes. If the file cannot be read the
// words stay empty and the text is two spaces; the benchmark goes on.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The median of the pairs' ratios and their spread, as "0.71 (0.65-0.78 over 5 pairs)".
struct Ratio {
  double median = 0;
  double low = 0;
  double high = 0;
  std::size_t pairs = 0;
};

// Takes its vector by value, so sorting leaves the caller's pair order alone. An empty vector
// gives zeros throughout. median() uses it for plain values too.
Ratio pair_ratio(std::vector<double> ratios) {
  std::sort(ratios.begin(), ratios.end());
  Ratio r;
  r.pairs = ratios.size();
  if (ratios.empty())
    return r;
  const std::size_t n = ratios.size();
  // With 5 values this is the sorted one at index 2; with 4, such as 0.6, 0.7, 0.8 and 0.9, it is
  // the mean of indexes 1 and 2, 0.75.
  r.median = n % 2 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
  r.low = ratios.front();
  r.high = ratios.back();
  return r;
}

std::string ratio_text(const Ratio& r) {
  char text[96];
  std::snprintf(text, sizeof text, "%.2f (%.2f-%.2f over %zu pairs)", r.median, r.low, r.high,
                r.pairs);
  return text;
}

void print_header(const drovane::bench::TileArchive& archive) {
  const auto size = static_cast<std::int64_t>(archive.bytes);
  // Rounds up, so a last partial chunk counts as one: a package one byte longer than two chunks
  // has three. This count comes from the size, not from the children's marks.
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
  // 62 is the label's 24 columns, the four figures' 8 + 10 + 8 + 8 and the four spaces between
  // them, which puts the two names over the CPU columns.
  std::printf("%-62s %9s %9s\n", "", "operator", "client");
}

double median(std::vector<double> values) {
  return pair_ratio(std::move(values)).median;
}

// The upload command's local work on the package, each step alone in this process, and the
// coreutils sha256sum that the base runs on its copy: what the command's phases are made of.
struct LocalPhases {
  double check_s = 0;
  double digest_s = 0;
  double sha256sum_s = 0;
};

// The steps run one after another, so that none competes with another for the disk or CPU. Their
// outcome is not kept, just the time taken; a failure that throws ends the benchmark.
LocalPhases measure_local_phases(const fs::path& package) {
  LocalPhases p;
  auto t = Clock::now();
  drovane::validate_zip(package);
  p.check_s = std::chrono::duration<double>(Clock::now() - t).count();
  t = Clock::now();
  drovane::sha256_file(package);
  p.digest_s = std::chrono::duration<double>(Clock::now() - t).count();
  t = Clock::now();
  const std::string line = "sha256sum '" + package.string() + "' > /dev/null";
  // The time measured includes starting a shell and the program, not the digest alone.
  if (std::system(line.c_str()) != 0)
    throw std::runtime_error("sha256sum failed on the package");
  p.sha256sum_s = std::chrono::duration<double>(Clock::now() - t).count();
  return p;
}

// `raws[i]` and `uploads[i]` ran as pair i, the raw run first.
void report(const drovane::bench::TileArchive& archive, const std::vector<PairResult>& raws,
            const std::vector<PairResult>& uploads, const std::vector<LocalPhases>& local) {
  const auto size = static_cast<std::int64_t>(archive.bytes);
  print_header(archive);
  std::vector<double> send_ratios;
  std::vector<double> whole_ratios;
  const PairResult* best = nullptr;  // the upload with the shortest whole command
  for (std::size_t i = 0; i < raws.size(); ++i) {
    const ChunkFigures raw = chunk_figures(raws[i], size);
    print_row(("raw frames, run " + std::to_string(i + 1)).c_str(), raw);
    const ChunkFigures send = chunk_figures(uploads[i], size);
    print_row(("upload " + std::to_string(i + 1) + ", send phase").c_str(), send);
    const double command_s = number(uploads[i].operator_side, "command_s");
    std::printf("%-24s %8.1f   (busy true to upload_complete: %.2f s)\n",
                ("upload " + std::to_string(i + 1) + ", whole").c_str(),
                static_cast<double>(size) / command_s / 1e6, command_s);
    // Divided by the raw run of the same pair, not by an average of all, so that load that slows
    // both runs of a pair largely cancels out.
    send_ratios.push_back(send.mb_s / raw.mb_s);
    // The whole package counts here, while the send phase leaves out the first chunk. 268.4 MB in
    // 4 s are 67.1 MB/s; against a raw 100 MB/s the ratio is 0.671.
    whole_ratios.push_back(static_cast<double>(size) / command_s / 1e6 / raw.mb_s);
    if (!best || command_s < number(best->operator_side, "command_s"))
      best = &uploads[i];
  }

  // Set by now, because parse_options insists on at least one pair and the first upload is taken
  // unconditionally. It points into `uploads`, which does not change here.
  const Json& op = best->operator_side;
  const double command_s = number(op, "command_s");
  const double commit_s = number(op, "commit_s");
  const double archive_check_s = number(op, "client_archive_check_s");
  const double push_s = number(op, "client_push_s");
  const double base_check_s = number(op, "client_base_check_s");
  // The last figure is a remainder: the operator's commit time less the three steps that the
  // client timed inside it.
  std::printf(
      "\nfastest whole command %.2f s = up to the first confirmed chunk %.2f s (local archive "
      "check, digest pass, map_begin, first chunk) + send %.2f s + commit %.2f s (client: archive "
      "check %.2f s, USB push %.2f s, size, SHA-256 and move on the base %.2f s, the rest %.2f "
      "s)\n",
      command_s, number(op, "before_send_s"), number(op, "phase_wall_s"), commit_s, archive_check_s,
      push_s, base_check_s, commit_s - archive_check_s - push_s - base_check_s);
  std::vector<double> before_begin, begin_to_first, send_s, commit, client_check, push, on_base,
      check_alone, digest_alone, sha256sum_alone, operator_cpu, client_cpu;
  for (std::size_t i = 0; i < uploads.size(); ++i) {
    const Json& o = uploads[i].operator_side;
    // The stamps come from two processes, so their difference means something only while both read
    // the same system-wide clock from the same origin.
    const double to_begin = number(uploads[i].client, "begun_at_s") - number(o, "busy_at_s");
    before_begin.push_back(to_begin);
    // What is left of the time before the send phase. With 1.2 s before it and map_begin after 0.9
    // s, 0.3 s remain.
    begin_to_first.push_back(number(o, "before_send_s") - to_begin);
    send_s.push_back(number(o, "phase_wall_s"));
    commit.push_back(number(o, "commit_s"));
    client_check.push_back(number(o, "client_archive_check_s"));
    push.push_back(number(o, "client_push_s"));
    on_base.push_back(number(o, "client_base_check_s"));
    // Relies on run_parent adding one local measurement per upload, in the same order.
    check_alone.push_back(local[i].check_s);
    digest_alone.push_back(local[i].digest_s);
    sha256sum_alone.push_back(local[i].sha256sum_s);
    const ChunkFigures f = chunk_figures(uploads[i], size);
    operator_cpu.push_back(f.operator_cpu_ms);
    client_cpu.push_back(f.client_cpu_ms);
  }
  // Each phase has its own median, possibly from different runs, so the figures need not add up to
  // the duration of any one command.
  std::printf(
      "whole command phases, medians over the runs: local archive check and digest pass %.2f s "
      "(each alone here: check %.2f s, digest pass %.2f s), map_begin and the first chunk %.2f s, "
      "send %.2f s, commit %.2f s (client archive check %.2f s, USB push %.2f s, size, SHA-256 "
      "and move on the base %.2f s; coreutils sha256sum of the package alone here %.2f s)\n",
      median(before_begin), median(check_alone), median(digest_alone), median(begin_to_first),
      median(send_s), median(commit), median(client_check), median(push), median(on_base),
      median(sha256sum_alone));
  std::printf(
      "CPU per chunk in the send phase, medians (goal <= %.1f ms each): operator %.3f ms, "
      "client %.3f ms (%s)\n",
      kGoalCpuMs, median(operator_cpu), median(client_cpu),
      goal(median(operator_cpu) <= kGoalCpuMs && median(client_cpu) <= kGoalCpuMs));
  const Ratio send = pair_ratio(send_ratios);
  const Ratio whole = pair_ratio(whole_ratios);
  std::printf(
      "upload/raw, the median of each pair's own ratio (goal >= %.2f): send phase %s (%s), whole "
      "command %s (%s; it also holds both archive checks, the digest pass and the commit on the "
      "base, which the raw frames do not)\n",
      kGoalRatio, ratio_text(send).c_str(), goal(send.median >= kGoalRatio),
      ratio_text(whole).c_str(), goal(whole.median >= kGoalRatio));
  // Memory is judged by the worst run, not the median: a single run over the limit misses the
  // goal.
  double client_mib = 0;
  double operator_mib = 0;
  for (const auto& upload : uploads) {
    client_mib = std::max(client_mib, mib(upload.client));
    operator_mib = std::max(operator_mib, mib(upload.operator_side));
  }
  // The raw peaks are those of the first pair alone and serve as a reference.
  std::printf(
      "peak RSS (VmHWM): upload client %.1f MiB, upload operator %.1f MiB (goal <= %.0f MiB "
      "each: %s); raw client %.1f MiB, raw operator %.1f MiB\n",
      client_mib, operator_mib, kGoalRssMib,
      goal(client_mib <= kGoalRssMib && operator_mib <= kGoalRssMib), mib(raws.front().client),
      mib(raws.front().operator_side));
}

// The download's transfer phase as the operator saw it: from the first piece written to the
// last. The client marks only the preparation's end and the release, so its CPU is spread over
// the pieces handed out between them.
ChunkFigures download_figures(const PairResult& run, std::int64_t size) {
  const Json& op = run.operator_side;
  // The client's marks are not used here, unlike in chunk_figures, because they do not count
  // pieces.
  const double cycles = number(op, "marks") - 1;
  if (cycles < 1)
    throw std::runtime_error("too few chunks to measure");
  const double wall = number(op, "phase_wall_s");
  ChunkFigures f;
  f.mb_s = static_cast<double>(size - std::min<std::int64_t>(size, drovane::CHUNK)) / wall / 1e6;
  f.wall_ms = wall / cycles * 1e3;
  f.p50_ms = number(op, "p50_ms");
  f.p99_ms = number(op, "p99_ms");
  f.operator_cpu_ms = number(op, "phase_cpu_s") / cycles * 1e3;
  // One more than the operator's cycles, since the client's span covers the first piece as well: 5
  // marks give 4 cycles for the operator but 5 pieces for the client.
  f.client_cpu_ms = number(run.client, "phase_cpu_s") / (cycles + 1) * 1e3;
  return f;
}

// Follows report, with differences to keep in mind: the product rows come from download_figures,
// the whole command's ratio carries no verdict, and there are no local measurements.
void report_download(const drovane::bench::TileArchive& archive,
                     const std::vector<PairResult>& raws,
                     const std::vector<PairResult>& downloads) {
  const auto size = static_cast<std::int64_t>(archive.bytes);
  print_header(archive);
  std::vector<double> transfer_ratios;
  std::vector<double> whole_ratios;
  const PairResult* best = nullptr;  // the download with the shortest whole command
  for (std::size_t i = 0; i < raws.size(); ++i) {
    const ChunkFigures raw = chunk_figures(raws[i], size);
    print_row(("raw frames, run " + std::to_string(i + 1)).c_str(), raw);
    const ChunkFigures transfer = download_figures(downloads[i], size);
    print_row(("download " + std::to_string(i + 1) + ", transfer").c_str(), transfer);
    const double command_s = number(downloads[i].operator_side, "command_s");
    std::printf("%-24s %8.1f   (busy true to action_result: %.2f s)\n",
                ("download " + std::to_string(i + 1) + ", whole").c_str(),
                static_cast<double>(size) / command_s / 1e6, command_s);
    transfer_ratios.push_back(transfer.mb_s / raw.mb_s);
    whole_ratios.push_back(static_cast<double>(size) / command_s / 1e6 / raw.mb_s);
    if (!best || command_s < number(best->operator_side, "command_s"))
      best = &downloads[i];
  }
  const Json& op = best->operator_side;
  const Json& client = best->client;
  // Taken by the operator, while prepare_s is the client's own time. The printed rest is the first
  // less the second, so it also holds the exchange between the two sides.
  const double before_s = number(op, "before_transfer_s");
  const double prepare_s = number(client, "prepare_s");
  std::printf(
      "\nfastest whole command %.2f s = up to the first piece %.2f s (client: SHA-256 on the base "
      "%.2f s, USB pull %.2f s, re-check and local digest %.2f s; the rest %.2f s: local checks, "
      "map_fetch_begin and the first piece) + transfer %.2f s + file sync, publishing and "
      "release %.2f s\n",
      number(op, "command_s"), before_s, number(client, "base_digest_s"), number(client, "pull_s"),
      number(client, "local_check_s"), before_s - prepare_s, number(op, "phase_wall_s"),
      number(op, "after_transfer_s"));
  const Ratio transfer = pair_ratio(transfer_ratios);
  const Ratio whole = pair_ratio(whole_ratios);
  std::printf(
      "download/raw, the median of each pair's own ratio (goal >= %.2f): transfer phase %s (%s), "
      "whole command %s (it also holds the digest and pull on the base and both digest passes, "
      "which the raw frames do not)\n",
      kGoalRatio, ratio_text(transfer).c_str(), goal(transfer.median >= kGoalRatio),
      ratio_text(whole).c_str());
  double client_mib = 0;
  double operator_mib = 0;
  double client_cpu = 0;
  double operator_cpu = 0;
  for (const auto& download : downloads) {
    client_mib = std::max(client_mib, mib(download.client));
    operator_mib = std::max(operator_mib, mib(download.operator_side));
    // The CPU goal is judged on the highest run here; the medians printed further down are for
    // information.
    const ChunkFigures f = download_figures(download, size);
    client_cpu = std::max(client_cpu, f.client_cpu_ms);
    operator_cpu = std::max(operator_cpu, f.operator_cpu_ms);
  }
  std::printf(
      "CPU per chunk, the highest of the runs (goal <= %.1f ms each): operator %.3f ms, client "
      "%.3f ms (%s)\n",
      kGoalCpuMs, operator_cpu, client_cpu,
      goal(operator_cpu <= kGoalCpuMs && client_cpu <= kGoalCpuMs));
  std::vector<double> operator_cpus, client_cpus;
  for (const auto& download : downloads) {
    const ChunkFigures f = download_figures(download, size);
    operator_cpus.push_back(f.operator_cpu_ms);
    client_cpus.push_back(f.client_cpu_ms);
  }
  std::printf("CPU per chunk, medians: operator %.3f ms, client %.3f ms\n", median(operator_cpus),
              median(client_cpus));
  std::printf(
      "peak RSS (VmHWM): download client %.1f MiB, download operator %.1f MiB (goal <= %.0f MiB "
      "each: %s); raw client %.1f MiB, raw operator %.1f MiB\n",
      client_mib, operator_mib, kGoalRssMib,
      goal(client_mib <= kGoalRssMib && operator_mib <= kGoalRssMib), mib(raws.front().client),
      mib(raws.front().operator_side));
}

// A descriptor opened for reading is enough: fsync on Linux writes out the file's dirty pages
// whichever descriptor wrote them.
void sync_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const bool synced = fd >= 0 && ::fsync(fd) == 0;
  // Closed before the throw, so that a failed sync does not leak the descriptor.
  if (fd >= 0)
    ::close(fd);
  if (!synced)
    throw std::runtime_error("cannot sync " + path.string());
}

struct Options {
  std::int64_t mib = kDefaultMib;
  int pairs = kDefaultPairs;
  bool download = false;
};

// stoll stops at the first character that does not fit, so the length check refuses "12x", where 2
// of 3 characters were used. Text without digits or beyond 64 bits throws from stoll itself. A
// minus sign passes here and is left to the range checks.
std::int64_t whole(const std::string& text, const char* flag) {
  std::size_t used = 0;
  const std::int64_t value = std::stoll(text, &used);
  if (used != text.size())
    throw std::runtime_error(std::string(flag) + " wants a whole number");
  return value;
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    // A flag in last place has no value to take, fails this test and ends in the usage message.
    if (flag == "--mib" && i + 1 < argc) {
      options.mib = whole(argv[++i], "--mib");
    } else if (flag == "--pairs" && i + 1 < argc) {
      options.pairs = static_cast<int>(whole(argv[++i], "--pairs"));
    } else if (flag == "--download") {
      options.download = true;
    } else {
      throw std::runtime_error("usage: session_upload_bench [--mib N] [--pairs N] [--download]");
    }
  }
  if (options.mib < 1 || options.mib > kMaxMib)
    throw std::runtime_error("--mib must be from 1 to " + std::to_string(kMaxMib));
  // The lower limit matters beyond the message: the reports take the first raw run and the fastest
  // product run without checking that there is one.
  if (options.pairs < 1 || options.pairs > kMaxPairs)
    throw std::runtime_error("--pairs must be from 1 to " + std::to_string(kMaxPairs));
  return options;
}

int run_parent(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  const std::int64_t package_mib = options.mib;
  // Zeroed flags mean no SA_RESTART: a blocking read returns with EINTR after a signal, which
  // gives the waiting code a chance to see the flag.
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP})
    sigaction(s, &action, nullptr);
  // Writing to a pipe or socket whose other end has gone then returns an error instead of killing
  // the process.
  signal(SIGPIPE, SIG_IGN);

  // Declared before the relay, and so destroyed after it: the relay's keys, certificates and log
  // stay in place as long as it exists.
  const drovane::testing::TempDir folder("drovane-bench-");
  Setup setup;
  // The running binary itself, so that the children are the same program however it was started.
  setup.program = fs::read_symlink("/proc/self/exe");
  setup.folder = folder.path();
  const auto certs = drovane::testing::make_test_certificates(folder.path());
  const fs::path keys = folder.path() / "operator-keys.txt";
  // The stream is a temporary, closed at the end of this statement, so the keys are written out
  // before the relay is started with them.
  std::ofstream(keys) << drovane::keys_file_line(drovane::testing::kTestOperatorKey, "bench")
                      << '\n';
  // Everything the children leave in their temporary folder goes when this folder goes, even
  // from a child that had to be killed.
  const fs::path temp = folder.path() / "tmp";
  fs::create_directory(temp);
  fs::create_directory(folder.path() / "package");
  setup.package = folder.path() / "package" / "tiles.zip";

  std::printf("session %s benchmark: generating a stored tile package of %lld MiB…\n",
              options.download ? "download" : "upload", static_cast<long long>(package_mib));
  // Output to a pipe or file is buffered, and generating the package may take a while; without
  // this the message would appear late.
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
  // The options are moved from here and must not be used afterwards.
  drovane::demo::RelayProcess relay(std::move(relay_options), std::chrono::seconds(15));
  setup.base_url = relay.base_url();
  std::printf("drovane-relay with TLS at %s; load average %s\n", setup.base_url.c_str(),
              load_average().c_str());
  std::fflush(stdout);

  std::vector<PairResult> raws;
  std::vector<PairResult> products;
  std::vector<LocalPhases> local;
  // Runs do not overlap: run_pair waits for both children to exit before it returns. The local
  // measurements sit between the raw run and the upload for the same reason.
  for (int pair = 0; pair < options.pairs; ++pair) {
    if (options.download) {
      // The raw frames go the way of the product's data: from the client here, from the operator
      // for an upload.
      raws.push_back(run_pair(setup, "raw", "raw-client-send", "raw-operator-receive"));
      products.push_back(run_pair(setup, "download", "download-client", "download-operator"));
    } else {
      raws.push_back(run_pair(setup, "raw", "raw-client", "raw-operator"));
      local.push_back(measure_local_phases(setup.package));
      products.push_back(run_pair(setup, "upload", "upload-client", "upload-operator"));
    }
  }
  // The results are already in memory, so nothing below needs the relay.
  relay.stop();
  if (options.download) {
    report_download(archive, raws, products);
  } else {
    report(archive, raws, products, local);
  }
  std::printf("load average at the end %s\n", load_average().c_str());
  return 0;
}

int run_child(int argc, char** argv) {
  const std::string role = argv[2];
  RoleArgs args;
  pid_t parent = 0;
  // Starts after the role and takes two arguments at a time. A flag not known here is skipped with
  // its value, so a misspelt one leaves its default in place without a message.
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
  // Must follow the prctl call, which covers only a parent that dies later. One that died earlier
  // has left this process to another parent, and the differing id reveals that.
  if (::getppid() != parent)
    return 1;
  signal(SIGPIPE, SIG_IGN);
  // One function serves both directions; the second argument is true for the side that sends, here
  // and for the operator below.
  if (role == "raw-client" || role == "raw-client-send")
    return run_raw_client(args, role == "raw-client-send");
  if (role == "raw-operator" || role == "raw-operator-receive")
    return run_raw_operator(args, role == "raw-operator");
  if (role == "download-client")
    return run_download_client(args);
  if (role == "download-operator")
    return run_download_operator(args);
  if (role == "upload-client")
    return run_upload_client(args);
  if (role == "upload-operator")
    return run_upload_operator(args);
  throw std::runtime_error("unknown role " + role);
}

}  // namespace

// Exceptions are caught here rather than left to end the process, so that the stack unwinds and
// run_parent's relay and temporary folder are destroyed on failure too.
int main(int argc, char** argv) {
  // As the product's entry points do.
  drovane::pin_time_zone();
  // The count guarantees that argv[2], the role, exists wherever `child` is true. A lone `--child`
  // goes to the parent's path and gets the usage message.
  const bool child = argc > 2 && std::string_view(argv[1]) == "--child";
  try {
    return child ? run_child(argc, argv) : run_parent(argc, argv);
  } catch (const std::exception& e) {
    // A child adds its role, as in "session_upload_bench upload-client: ...", which tells the
    // messages of the processes apart.
    std::fprintf(stderr, "session_upload_bench%s%s: %s\n", child ? " " : "", child ? argv[2] : "",
                 e.what());
    return 1;
  }
}
