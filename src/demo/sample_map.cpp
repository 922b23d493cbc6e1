#include "demo/sample_map.hpp"

#include <spng.h>
#include <zip.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "demo/demo_error.hpp"
#include "demo/interrupt.hpp"

namespace drovane::demo {

namespace fs = std::filesystem;

namespace {

constexpr int kTile = 256;

std::uint64_t mix(std::uint64_t v) {
  v += 0x9e3779b97f4a7c15ULL;
  v = (v ^ (v >> 30)) * 0xbf58476d1ce4e5b9ULL;
  v = (v ^ (v >> 27)) * 0x94d049bb133111ebULL;
  return v ^ (v >> 31);
}

std::uint64_t hash2(std::int64_t a, std::int64_t b) {
  return mix(static_cast<std::uint64_t>(a) * 0x632be59bd9b4e019ULL ^
             mix(static_cast<std::uint64_t>(b)));
}

// In [0, 1).
double lattice(std::int64_t ix, std::int64_t iy) {
  return static_cast<double>(hash2(ix, iy) >> 11) * 0x1.0p-53;
}

double smooth(double t) {
  return t * t * (3 - 2 * t);
}

double value_noise(double x, double y) {
  const double fx = std::floor(x);
  const double fy = std::floor(y);
  const auto ix = static_cast<std::int64_t>(fx);
  const auto iy = static_cast<std::int64_t>(fy);
  const double tx = smooth(x - fx);
  const double ty = smooth(y - fy);
  const double top = lattice(ix, iy) + (lattice(ix + 1, iy) - lattice(ix, iy)) * tx;
  const double bottom = lattice(ix, iy + 1) + (lattice(ix + 1, iy + 1) - lattice(ix, iy + 1)) * tx;
  return top + (bottom - top) * ty;
}

// Terrain height at a place given in zoom-12 pixels, roughly in [0, 1).
double height(double wx, double wy) {
  double h = 0;
  double amplitude = 0.5;
  double frequency = 1.0 / 320;
  for (int octave = 0; octave < 5; ++octave) {
    h += amplitude * value_noise(wx * frequency + octave * 17.3, wy * frequency - octave * 9.1);
    amplitude /= 2;
    frequency *= 2;
  }
  return h;
}

struct Rgb {
  double r, g, b;
};

Rgb blend(Rgb a, Rgb b, double t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

Rgb landscape(double h, double patch) {
  constexpr Rgb kDeep{28, 72, 138}, kShallow{86, 150, 205}, kSand{222, 208, 160},
      kMeadow{150, 196, 104}, kField{214, 200, 112}, kForest{46, 104, 56};
  if (h < 0.40)
    return blend(kDeep, kShallow, std::clamp(h / 0.40, 0.0, 1.0));
  if (h < 0.43)
    return kSand;
  if (h < 0.58)
    return patch > 0.55 ? kField : kMeadow;
  return blend(kForest, kMeadow, std::clamp((0.75 - h) / 0.17, 0.0, 0.4));
}

std::uint8_t channel(double value) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

struct SpngFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

struct ZipDiscard {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};

std::string zip_message(zip_t* archive) {
  return zip_error_strerror(zip_get_error(archive));
}

}  // namespace

std::string render_tile(int zoom, int x, int y, int side) {
  if (side < 1 || side > kTile)
    throw DemoError("Nieprawidłowy rozmiar obrazu: " + std::to_string(side) + ".");
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(side) * side * 3);
  const double scale = std::ldexp(1.0, 12 - zoom);
  for (int py = 0; py < side; ++py) {
    for (int px = 0; px < side; ++px) {
      const std::int64_t gx = static_cast<std::int64_t>(x) * kTile + px;
      const std::int64_t gy = static_cast<std::int64_t>(y) * kTile + py;
      const double wx = static_cast<double>(gx) * scale;
      const double wy = static_cast<double>(gy) * scale;
      const Rgb base = landscape(height(wx, wy), value_noise(wx / 45 + 3.7, wy / 45 - 1.9));
      // A little grain, as in an aerial picture.
      const auto grain = hash2(gx * 31 + zoom, gy);
      std::uint8_t* out = &pixels[(static_cast<std::size_t>(py) * side + px) * 3];
      out[0] = channel(base.r + static_cast<double>(grain & 15) - 7.5);
      out[1] = channel(base.g + static_cast<double>((grain >> 4) & 15) - 7.5);
      out[2] = channel(base.b + static_cast<double>((grain >> 8) & 15) - 7.5);
    }
  }

  std::unique_ptr<spng_ctx, SpngFree> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx)
    throw DemoError("Nie można przygotować kodera PNG.");
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr header = {};
  header.width = static_cast<std::uint32_t>(side);
  header.height = static_cast<std::uint32_t>(side);
  header.bit_depth = 8;
  header.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  int error = spng_set_ihdr(ctx.get(), &header);
  if (error == 0) {
    error = spng_encode_image(ctx.get(), pixels.data(), pixels.size(), SPNG_FMT_PNG,
                              SPNG_ENCODE_FINALIZE);
  }
  if (error != 0)
    throw DemoError("Nie można zakodować kafla PNG: " + std::string(spng_strerror(error)));
  std::size_t size = 0;
  void* buffer = spng_get_png_buffer(ctx.get(), &size, &error);
  if (buffer == nullptr)
    throw DemoError("Nie można zakodować kafla PNG: " + std::string(spng_strerror(error)));
  std::string png(static_cast<const char*>(buffer), size);
  std::free(buffer);
  return png;
}

void write_tile_package(const fs::path& path, const TileRange& tiles) {
  int open_error = 0;
  std::unique_ptr<zip_t, ZipDiscard> archive(
      zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &open_error));
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, open_error);
    const std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw DemoError("Nie można utworzyć paczki " + path.string() + ": " + message);
  }
  const std::string zoom = std::to_string(tiles.zoom);
  if (zip_dir_add(archive.get(), (zoom + "/").c_str(), ZIP_FL_ENC_UTF_8) < 0)
    throw DemoError("Nie można zapisać paczki " + path.string() + ": " +
                    zip_message(archive.get()));
  // libzip reads the sources only when the archive is closed: keep them until then.
  std::vector<std::string> pngs;
  pngs.reserve(static_cast<std::size_t>(tiles.columns) * tiles.rows);
  for (int x = tiles.x; x < tiles.x + tiles.columns; ++x) {
    for (int y = tiles.y; y < tiles.y + tiles.rows; ++y) {
      throw_if_interrupted();
      const std::string& png = pngs.emplace_back(render_tile(tiles.zoom, x, y));
      const std::string name = zoom + "/" + std::to_string(x) + "_" + std::to_string(y) + ".png";
      zip_source_t* source = zip_source_buffer(archive.get(), png.data(), png.size(), 0);
      const zip_int64_t index =
          source ? zip_file_add(archive.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8) : -1;
      if (index < 0) {
        if (source)
          zip_source_free(source);
        throw DemoError("Nie można zapisać paczki " + path.string() + ": " +
                        zip_message(archive.get()));
      }
      if (zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index), ZIP_CM_STORE,
                                   0) != 0) {
        throw DemoError("Nie można zapisać paczki " + path.string() + ": " +
                        zip_message(archive.get()));
      }
    }
  }
  if (zip_close(archive.get()) != 0) {
    throw DemoError("Nie można zapisać paczki " + path.string() + ": " +
                    zip_message(archive.get()));
  }
  archive.release();
}

std::vector<fs::path> make_sample_map(const fs::path& folder) {
  // One area of the same landscape at three zoom levels, one level per package.
  struct Part {
    const char* file;
    TileRange tiles;
  };
  const Part parts[] = {
      {"part2.zip", {13, 4580, 2760, 6, 6}},
      {"part1.zip", {12, 2290, 1380, 6, 6}},
      {"x3.zip", {14, 9160, 5520, 6, 6}},
  };
  std::vector<fs::path> files;
  for (const auto& part : parts) {
    const fs::path path = folder / part.file;
    write_tile_package(path, part.tiles);
    files.push_back(path);
  }
  return files;
}

}  // namespace drovane::demo
