// The archive check of a map package against `unzip -tq` and Python's zipfile.testzip() on the
// same generated stored tile archive, all read from the page cache, best of several runs each.

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "common/ids.hpp"
#include "common/startup.hpp"
#include "maps/maps.hpp"
#include "shared/programs.hpp"
#include "shared/tile_archive.hpp"
#include "support/zip_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using drovane::bench::best_of;
using drovane::bench::run_program;
using drovane::bench::warm;

constexpr std::uint64_t kTargetBytes = 512ull << 20;
constexpr int kRuns = 3;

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
    const double ours = best_of("validate_zip", kRuns, check);
    const double unzip = best_of("unzip -tq", kRuns, [&] {
      return run_program({"unzip", "-tq", path});
    });
    const double python = best_of("python3 testzip", kRuns, [&] {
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
