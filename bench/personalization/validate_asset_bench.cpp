// The boot animation check on a generated animation of 256 MiB of stored PNG frames (5 parts,
// 9,995 frames) against the same verdict from Debian's tools, `unzip -tq` on the archive plus
// `pngcheck -q` on every frame (extracted beforehand, not timed), and against one plain read of
// the archive with `cat`. All read from the page cache, best of several runs each.

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/startup.hpp"
#include "personalization/asset_fixtures.hpp"
#include "personalization/assets.hpp"
#include "shared/programs.hpp"
#include "support/zip_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using drovane::bench::best_of;
using drovane::bench::run_program;
using drovane::bench::warm;

constexpr int kParts = 5;
// With desc.txt, 9,996 entries: within the limit of 10,000.
constexpr int kFramesPerPart = 1999;
// 94 x 94 RGB frames of stored rows: about 26.7 KB each, just under 256 MiB in all.
constexpr std::uint32_t kSide = 94;
constexpr int kDistinctFrames = 64;
constexpr int kRuns = 3;

std::string frame_name(int part, int frame) {
  char name[32];
  std::snprintf(name, sizeof name, "part%d/%05d.png", part, frame);
  return name;
}

std::uint64_t write_animation(const fs::path& path) {
  std::vector<std::string> frames;
  for (int i = 0; i < kDistinctFrames; ++i)
    frames.push_back(drovane::testing::png_photo(kSide, kSide, static_cast<unsigned>(i + 1)));
  std::string desc = "94 94 30\n";
  for (int part = 0; part < kParts; ++part)
    desc += "p 1 0 part" + std::to_string(part) + "\n";
  std::vector<drovane::testing::RawEntry> entries{{"desc.txt", desc}};
  for (int part = 0; part < kParts; ++part) {
    for (int f = 0; f < kFramesPerPart; ++f)
      entries.push_back(
          {frame_name(part, f), frames[static_cast<std::size_t>(f % kDistinctFrames)]});
  }
  const std::string archive = drovane::testing::raw_zip(entries);
  drovane::testing::write_file(path, archive);
  return archive.size();
}

}  // namespace

int main() {
  // As the programs that check packages do: libzip's mktime per entry otherwise makes glibc read
  // /etc/localtime again each time.
  drovane::pin_time_zone();
  try {
    const drovane::testing::TempDir folder("drovane-bench-");
    const fs::path path = folder.path() / "bootanimation.zip";
    const fs::path frames = folder.path() / "frames";
    std::printf("Generating a boot animation of %d frames...\n", kParts * kFramesPerPart);
    const std::uint64_t bytes = write_animation(path);
    std::printf("archive: %.1f MiB\n", static_cast<double>(bytes) / 1048576.0);
    if (!run_program({"unzip", "-q", path, "-d", frames}))
      throw std::runtime_error("unzip could not extract the frames");
    std::vector<std::vector<std::string>> pngcheck_runs;
    for (int part = 0; part < kParts; ++part) {
      std::vector<std::string> args{"pngcheck", "-q"};
      for (int f = 0; f < kFramesPerPart; ++f)
        args.push_back(frames / frame_name(part, f));
      pngcheck_runs.push_back(std::move(args));
    }
    if (!warm(path))
      throw std::runtime_error("cannot read the archive");

    const double ours = best_of("validate_asset", kRuns, [&] {
      drovane::validate_asset(path, "animation");
      return true;
    });
    const double tools = best_of("unzip -tq + pngcheck -q", kRuns, [&] {
      if (!run_program({"unzip", "-tq", path}))
        return false;
      for (const auto& args : pngcheck_runs) {
        if (!run_program(args))
          return false;
      }
      return true;
    });
    const double cat = best_of("cat", kRuns, [&] { return run_program({"cat", path}); });

    const double mb = static_cast<double>(bytes) / 1e6;
    const auto line = [&](const char* label, double seconds) {
      std::printf("%-28s %7.3f s %8.0f MB/s\n", label, seconds, mb / seconds);
    };
    line("validate_asset", ours);
    line("unzip -tq + pngcheck -q", tools);
    line("cat > /dev/null", cat);
    const double faster = tools / ours;
    const double over_read = ours / cat;
    std::printf("validate_asset: %.1fx faster than unzip -tq + pngcheck -q (goal >= 5x: %s)\n",
                faster, faster >= 5 ? "met" : "missed");
    std::printf("validate_asset: %.2fx the time of one plain read (goal <= 2x: %s)\n", over_read,
                over_read <= 2 ? "met" : "missed");
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    return 1;
  }
}
