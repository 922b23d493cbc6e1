// The time of one `adb shell` line through fakeadb (start, state, sandbox, shell) next to the
// same line run by a plain `sh -c`, both started through the device bridge's process runner and
// measured alternately in one run; the medians and their ratio are printed.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/async.hpp"
#include "device/process.hpp"
#include "fakebase/fake_base.hpp"

namespace {

using drovane::Clock;

constexpr int kWarmup = 10;
constexpr int kRuns = 200;
constexpr auto kDeadline = std::chrono::seconds(15);

// Milliseconds of one run of `program`; a failed run fails the benchmark.
double time_once(const std::filesystem::path& program, const std::vector<std::string>& args) {
  const auto start = Clock::now();
  const auto output = drovane::run_blocking(drovane::run_process(program, args, kDeadline));
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (output.exit_status != 0) {
    throw std::runtime_error(program.string() + " failed: " + output.err);
  }
  return ms;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Case {
  const char* label;
  std::filesystem::path program;
  std::vector<std::string> args;
  std::vector<double> times;
};

}  // namespace

int main() {
  try {
    drovane::FakeBase base;
    const std::string line = "sha256sum /proc/sys/kernel/random/boot_id";
    std::vector<Case> cases{
        {"adb shell through fakeadb", base.adb(), {"-s", base.serial(), "shell", line}, {}},
        {"the same line with sh -c", "/bin/sh", {"-c", line}, {}},
        {"adb shell getprop (a device tool)",
         base.adb(),
         {"-s", base.serial(), "shell", "getprop", "ro.product.model"},
         {}},
    };
    for (int i = 0; i < kWarmup + kRuns; ++i) {
      for (auto& c : cases) {
        const double ms = time_once(c.program, c.args);
        if (i >= kWarmup)
          c.times.push_back(ms);
      }
    }
    std::printf("line: %s (%d runs each, alternating)\n", line.c_str(), kRuns);
    for (const auto& c : cases) {
      std::printf("  %-36s median %7.2f ms\n", c.label, median(c.times));
    }
    const double fake = median(cases[0].times);
    const double plain = median(cases[1].times);
    std::printf(
        "ratio fakeadb / sh -c: %.1fx; fakeadb adds %.2f ms per line (target: under 20 ms "
        "in all)\n",
        fake / plain, fake - plain);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fakebase_shell_bench: %s\n", e.what());
    return 1;
  }
}
