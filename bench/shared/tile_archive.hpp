#pragma once

// A stored tile archive of a given size, as map packages are made: tiles of 8 to 48 KiB of
// incompressible bytes behind a PNG signature, named zoom/x_y.png and stored uncompressed. The
// payloads repeat; the archive does not notice. It passes the map package check.

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/zip_fixture.hpp"

namespace drovane::bench {

struct TileArchive {
  std::uint64_t bytes = 0;  // the archive file's size
  std::size_t entries = 0;
};

// Adds tiles until their bytes reach `tile_bytes`; the file is that plus the ZIP headers.
inline TileArchive write_tile_archive(const std::filesystem::path& path, std::uint64_t tile_bytes) {
  std::mt19937 sizes(20240601);
  std::vector<std::string> payloads;
  for (unsigned variant = 1; variant <= 64; ++variant)
    payloads.push_back(testing::tile_data(8192 + sizes() % (40 * 1024), variant));
  std::vector<testing::ZipEntry> entries;
  std::uint64_t added = 0;
  for (int zoom = 10; added < tile_bytes; ++zoom) {
    const int side = 1 << (zoom - 6);
    for (int x = 0; x < side && added < tile_bytes; ++x) {
      for (int y = 0; y < side && added < tile_bytes; ++y) {
        testing::ZipEntry entry;
        entry.name =
            std::to_string(zoom) + "/" + std::to_string(x) + "_" + std::to_string(y) + ".png";
        entry.shared = &payloads[entries.size() % payloads.size()];
        added += entry.shared->size();
        entries.push_back(std::move(entry));
      }
    }
  }
  testing::write_zip(path, entries);
  return TileArchive{std::filesystem::file_size(path), entries.size()};
}

}  // namespace drovane::bench
