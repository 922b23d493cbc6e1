// Crafted archives that each break one rule of the archive reader, built by the format's own
// rules as a hostile sender would: how long each check takes to refuse one, against reading the
// file's own bytes once (open, read to the end, close), measured side by side from the page cache,
// best of several runs each. The goal: no refusal takes more than twice that read. A package
// whose entries honestly hold more than the file (deflated zeros) is also set against reading
// those entries once through the reader, which any check of their content must do.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/sha256.hpp"
#include "common/startup.hpp"
#include "common/zip_archive.hpp"
#include "maps/maps.hpp"
#include "personalization/asset_fixtures.hpp"
#include "personalization/assets.hpp"
#include "personalization/welmira.hpp"
#include "shared/programs.hpp"
#include "support/zip_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using drovane::testing::raw_zip;
using drovane::testing::RawEntry;

RawEntry sharing(RawEntry e, std::size_t owner) {
  e.shares = owner;
  return e;
}

RawEntry with_unicode_path(RawEntry e, const std::string& unicode) {
  const std::string field =
      drovane::testing::unicode_path_field(drovane::testing::crc_of(e.name), unicode);
  e.central_extra = std::string("\x75\x70", 2);
  e.central_extra += static_cast<char>(field.size() & 0xFF);
  e.central_extra += static_cast<char>(field.size() >> 8);
  e.central_extra += field;
  return e;
}

std::string with_end_records(std::string bytes, int copies) {
  const std::string end = bytes.substr(bytes.size() - 22);
  for (int i = 0; i < copies; ++i)
    bytes += end;
  return bytes;
}

constexpr char kDesc[] = "320 240 30\np 1 0 part0\n";

std::vector<RawEntry> frames(int count, std::size_t idat_bytes) {
  std::vector<RawEntry> out;
  for (int i = 0; i < count; ++i)
    out.push_back(RawEntry{"part0/" + std::to_string(10000 + i) + ".png",
                           drovane::testing::png(320, 240, idat_bytes + static_cast<unsigned>(i))});
  return out;
}

struct Crafted {
  const char* label;
  std::string bytes;
  std::function<void(const fs::path&)> check;
};

std::vector<Crafted> crafted() {
  const auto maps = [](const fs::path& p) { drovane::validate_zip(p); };
  const auto animation = [](const fs::path& p) { drovane::validate_asset(p, "animation"); };
  std::vector<Crafted> out;

  std::vector<RawEntry> folders{RawEntry{"12/1_1.png", std::string(64 << 20, '\0'), 8}};
  for (int i = 0; i < 100; ++i)
    folders.push_back(sharing(RawEntry{"f" + std::to_string(i) + "/", ""}, 0));
  out.push_back({"A1 100 folders on 64 MiB deflated", raw_zip(folders), maps});

  std::vector<RawEntry> shared{
      RawEntry{"desc.txt", kDesc}, RawEntry{"part0/", ""},
      RawEntry{"part0/00001.png", drovane::testing::png(320, 240, 16 << 20)}};
  for (int i = 0; i < 2000; ++i)
    shared.push_back(sharing(RawEntry{"part0/" + std::to_string(20000 + i) + ".png", ""}, 2));
  out.push_back({"A1 2,000 frames on one 16 MiB frame", raw_zip(shared), animation});

  std::vector<RawEntry> loose{RawEntry{"desc.txt", kDesc}, RawEntry{"part0/", ""}};
  for (auto& f : frames(1, 0))
    loose.push_back(std::move(f));
  for (int i = 0; i < 3000; ++i)
    loose.push_back(RawEntry{"inne/plik-" + std::to_string(i) + ".txt", ""});
  out.push_back({"A2 end record 2,900 times", with_end_records(raw_zip(loose), 2900), animation});

  std::vector<RawEntry> tiles;
  for (int i = 0; i < 150'000; ++i)
    tiles.push_back(RawEntry{"12/" + std::to_string(i) + "_0.png", ""});
  out.push_back(
      {"A2 150,000 entries, end record 2,900 times", with_end_records(raw_zip(tiles), 2900), maps});

  std::vector<RawEntry> two{RawEntry{"desc.txt", kDesc},
                            RawEntry{"desc.txt", "9999 9999 999\np 1 0 part0\n"},
                            RawEntry{"part0/", ""}};
  std::vector<std::size_t> first{0, 2};
  std::vector<std::size_t> second{1, 2};
  for (auto& f : frames(40, 20000)) {
    first.push_back(two.size());
    second.push_back(two.size());
    two.push_back(std::move(f));
  }
  out.push_back({"A3a a second central directory", raw_zip(two, {first, second}), animation});

  std::vector<RawEntry> swapped{
      with_unicode_path(RawEntry{"desc.txt", "9999 9999 999\np 1 0 part0\n"}, "notes.txt"),
      with_unicode_path(RawEntry{"notes.txt", kDesc}, "desc.txt"), RawEntry{"part0/", ""}};
  for (auto& f : frames(40, 20000))
    swapped.push_back(std::move(f));
  out.push_back({"A3b Unicode paths swapping desc.txt", raw_zip(swapped), animation});
  return out;
}

double seconds_of(int runs, const std::function<void()>& run) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// One plain read of the whole file.
void read_bytes(const fs::path& path) {
  if (!drovane::bench::warm(path))
    throw std::runtime_error("cannot read " + path.string());
}

// A check that must refuse; what it ends with otherwise stops the benchmark.
void refused(const std::function<void(const fs::path&)>& check, const fs::path& path) {
  try {
    check(path);
  } catch (const drovane::ValidationError&) {
    return;
  }
  throw std::runtime_error("accepted: " + path.string());
}

// Every entry read to its end through the reader, as the CRC test does.
void read_entries(const fs::path& path) {
  const drovane::ZipArchive za = drovane::open_zip(path);
  std::vector<char> buffer(1 << 20);
  for (std::uint64_t i = 0; i < drovane::zip_entry_count(za.get(), path); ++i)
    drovane::zip_read_to_end(za.get(), i, buffer, path, "damaged");
}

void line(const char* label, std::uint64_t bytes, double refusal, double baseline,
          const char* baseline_label) {
  const double ratio = refusal / baseline;
  std::printf("%-46s %9.1f KiB %10.3f ms %10.3f ms %7.2fx %-14s %s\n", label, bytes / 1024.0,
              refusal * 1e3, baseline * 1e3, ratio, baseline_label, ratio <= 2 ? "met" : "missed");
}

}  // namespace

int main() {
  drovane::pin_time_zone();
  try {
    const drovane::testing::TempDir folder("drovane-bench-");
    std::printf("Building the crafted archives...\n");
    std::printf("%-46s %13s %13s %13s %8s %-14s %s\n", "archive", "size", "refused in", "baseline",
                "ratio", "baseline", "goal <= 2x");
    int n = 0;
    for (const auto& c : crafted()) {
      const fs::path path = folder / ("crafted-" + std::to_string(++n) + ".zip");
      drovane::testing::write_file(path, c.bytes);
      read_bytes(path);
      const int runs = c.bytes.size() < (1 << 20) ? 200 : 20;
      // Side by side: the read and the refusal alternate, best of each.
      double read = 1e9;
      double refusal = 1e9;
      for (int round = 0; round < 5; ++round) {
        read = std::min(read, seconds_of(runs, [&] { read_bytes(path); }));
        refusal = std::min(refusal, seconds_of(runs, [&] { refused(c.check, path); }));
      }
      line(c.label, c.bytes.size(), refusal, read, "file read");
      std::fflush(stdout);
    }

    // A4: an unapproved protection-app package of 1 MiB that inflates to 1 GiB.
    const std::string jar = "shortcut tool\n";
    const fs::path package = folder / "welmira.zip";
    drovane::testing::write_file(
        package, raw_zip({RawEntry{drovane::welmira::APK, std::string(1ull << 30, '\0'), 8},
                          RawEntry{drovane::welmira::JAR, jar}}));
    const auto approved = drovane::WelmiraDigests{drovane::sha256_hex("approved application\n"),
                                                  drovane::sha256_hex(jar)};
    const auto welmira = [&](const fs::path& p) { drovane::validate_welmira(p, approved); };
    read_bytes(package);
    double read = 1e9;
    double entries = 1e9;
    double refusal = 1e9;
    for (int round = 0; round < 3; ++round) {
      read = std::min(read, seconds_of(1, [&] { read_bytes(package); }));
      entries = std::min(entries, seconds_of(1, [&] { read_entries(package); }));
      refusal = std::min(refusal, seconds_of(1, [&] { refused(welmira, package); }));
    }
    const auto size = fs::file_size(package);
    line("A4 package inflating to 1 GiB", size, refusal, read, "file read");
    line("A4 package inflating to 1 GiB", size, refusal, entries, "entries read");
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    return 1;
  }
}
