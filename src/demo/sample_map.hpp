#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace drovane::demo {

// A block of tiles of one zoom level: columns × rows tiles from (x, y).
struct TileRange {
  int zoom = 12;
  int x = 0;
  int y = 0;
  int columns = 1;
  int rows = 1;
};

// A 256×256 RGB PNG of a made-up landscape (water, shore, fields, forest) at the tile's place in
// the world, so that neighbouring tiles fit together; the same tile always gets the same bytes.
// A smaller `side` (1 to 256) gives the tile's top left side×side corner, a launcher icon for
// example.
std::string render_tile(int zoom, int x, int y, int side = 256);

// Writes a map package at `path`, which must not exist: the zoom level's folder entry, then its
// tiles as "zoom/x_y.png", stored without compression as map makers ship them (PNG data does not
// compress any further).
void write_tile_package(const std::filesystem::path& path, const TileRange& tiles);

// The demo's three-part map in `folder`, in the order a technician picks the files: part2.zip,
// part1.zip, x3.zip. The first two are numbered by their names, the third by its place.
std::vector<std::filesystem::path> make_sample_map(const std::filesystem::path& folder);

}  // namespace drovane::demo
