#pragma once

// A stored tile archive of a given size, as map packages are made: tiles of 8 to 48 KiB of
// incompressible bytes behind a PNG signature, named zoom/x_y.png and stored uncompressed. The
// payloads repeat; the archive does not notice. It passes the map package check.

#include <cstdint>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <zip.h>

namespace drovane::bench {

struct TileArchive {
  std::uint64_t bytes = 0;  // the archive file's size
  std::size_t entries = 0;
};

// Adds tiles until their bytes reach `tile_bytes`; the file is that plus the ZIP headers.
inline TileArchive write_tile_archive(const std::filesystem::path& path, std::uint64_t tile_bytes) {
  std::mt19937_64 random(20240601);
  std::vector<std::string> payloads(64);
  for (auto& p : payloads) {
    p.assign("\x89PNG\r\n\x1a\n", 8);
    const std::size_t size = 8192 + random() % (40 * 1024);
    while (p.size() < size)
      p += static_cast<char>(random());
  }
  int error = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!za)
    throw std::runtime_error("zip_open: " + std::to_string(error));
  const auto fail = [za] {
    const std::string message = zip_strerror(za);
    zip_discard(za);
    throw std::runtime_error(message);
  };
  TileArchive archive;
  std::uint64_t added = 0;
  for (int zoom = 10; added < tile_bytes; ++zoom) {
    const int side = 1 << (zoom - 6);
    for (int x = 0; x < side && added < tile_bytes; ++x) {
      for (int y = 0; y < side && added < tile_bytes; ++y) {
        const std::string& data = payloads[archive.entries % payloads.size()];
        const std::string name =
            std::to_string(zoom) + "/" + std::to_string(x) + "_" + std::to_string(y) + ".png";
        zip_source_t* source = zip_source_buffer(za, data.data(), data.size(), 0);
        if (!source)
          fail();
        const zip_int64_t index = zip_file_add(za, name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
          zip_source_free(source);
          fail();
        }
        zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
        added += data.size();
        ++archive.entries;
      }
    }
  }
  if (zip_close(za) != 0)
    fail();
  archive.bytes = std::filesystem::file_size(path);
  return archive;
}

}  // namespace drovane::bench
