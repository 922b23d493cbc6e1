// The archive check of a map package against `unzip -tq` and Python's zipfile.testzip() on the
// same generated stored tile archive, all read from the page cache, best of several runs each.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/ids.hpp"
#include "common/startup.hpp"
#include "maps/maps.hpp"
#include "shared/tile_archive.hpp"
#include "support/zip_fixture.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kTargetBytes = 512ull << 20;
constexpr int kRuns = 3;

// Runs a program from an argument vector, without a shell and with its standard output
// discarded; true when it exits with status 0.
bool run_program(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0)
    return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Best wall time of several runs, in seconds; a failed run fails the benchmark.
double best_of(const char* label, const std::function<bool()>& run) {
  double best = 1e9;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = Clock::now();
    if (!run())
      throw std::runtime_error(std::string(label) + " failed");
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

bool warm(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f)
    return false;
  std::vector<char> buffer(1 << 20);
  while (std::fread(buffer.data(), 1, buffer.size(), f) > 0) {
  }
  std::fclose(f);
  return true;
}

}  // namespace

int main() {
  // As the programs that check packages do: without it, libzip's mktime per entry makes glibc
  // read /etc/localtime again each time.
  drovane::pin_time_zone();
  try {
    const drovane::testing::TempDir folder("drovane-bench-");
    const fs::path path = folder.path() / "tiles.zip";
    std::printf("Generating a stored tile archive of at least %llu MiB...\n",
                static_cast<unsigned long long>(kTargetBytes >> 20));
    const auto archive = drovane::bench::write_tile_archive(path, kTargetBytes);
    std::printf("archive: %.1f MiB, %zu entries\n", archive.bytes / 1048576.0, archive.entries);
    if (!warm(path))
      throw std::runtime_error("cannot read the archive");

    const auto check = [&] {
      drovane::validate_zip(path);
      return true;
    };
    const double ours = best_of("validate_zip", check);
    const double unzip = best_of("unzip -tq", [&] { return run_program({"unzip", "-tq", path}); });
    const double python = best_of("python3 testzip", [&] {
      return run_program(
          {"python3", "-c", "import zipfile,sys; zipfile.ZipFile(sys.argv[1]).testzip()", path});
    });
    const double mib = archive.bytes / 1048576.0;
    const auto line = [&](const char* label, double seconds) {
      std::printf("%-34s %7.3f s %7.0f MiB/s\n", label, seconds, mib / seconds);
    };
    const auto ratios = [&](const char* label, double seconds) {
      const double vs_python = python / seconds;
      const double vs_unzip = unzip / seconds;
      std::printf(
          "%s: %.2fx python3 testzip() (goal >= 3x: %s), %.2fx unzip -tq (goal >= 10x: %s)\n",
          label, vs_python, vs_python >= 3 ? "met" : "missed", vs_unzip,
          vs_unzip >= 10 ? "met" : "missed");
    };
    line("validate_zip", ours);
    line("unzip -tq", unzip);
    line("python3 testzip()", python);
    ratios("validate_zip", ours);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    return 1;
  }
}
