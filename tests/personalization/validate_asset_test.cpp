#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "personalization/asset_fixtures.hpp"
#include "personalization/assets.hpp"
#include "personalization/outcome.hpp"
#include "support/zip_fixture.hpp"

namespace drovane {
namespace {

using testing::flip;
using testing::ihdr;
using testing::jpeg;
using testing::matches;
using testing::outcome;
using testing::png;
using testing::png_chunks;
using testing::refused;
using testing::TempDir;
using testing::write_file;

constexpr char kUnknownKind[] = "Nieobsługiwany rodzaj personalizacji.";
constexpr char kBadSize[] = "Zbyt duży lub pusty plik personalizacji.";
constexpr char kIcon[] = "Ikona wymaga pliku PNG 72 × 72 piksele.";
constexpr char kWallpaper[] = "Wybierz obraz PNG/JPEG o wymiarach do 8192 pikseli.";

// A PNG with its one IDAT chunk's CRC broken.
std::string png_with_broken_crc(std::uint32_t width, std::uint32_t height) {
  const std::string image = png(width, height);
  return flip(image, image.size() - 12 - 1);  // last byte of the IDAT chunk's CRC
}

TEST(PersonalizationTables, KindsTargetsAndLimits) {
  EXPECT_EQ(TARGETS.at("wallpaper"), "/data/system/users/0/wallpaper");
  EXPECT_EQ(TARGETS.at("animation"), "/system/media/bootanimation.zip");
  EXPECT_EQ(TARGETS.at("icon"), std::nullopt);
  EXPECT_EQ(LIMITS.at("wallpaper"), 33'554'432);
  EXPECT_EQ(LIMITS.at("animation"), 268'435'456);
  EXPECT_EQ(LIMITS.at("icon"), 1'048'576);
  for (const auto& [kind, target] : TARGETS)
    EXPECT_TRUE(LIMITS.contains(kind)) << kind;
}

TEST(PersonalizationSize, KindAndSizeComeFirst) {
  const TempDir dir;
  const auto path = dir / "plik";
  const struct {
    const char* label;
    const char* kind;
    std::uintmax_t size;  // of a file of zero bytes; absent file when ~0
    std::string expected;
  } cases[] = {
      {"unknown kind, no file", "theme", ~std::uintmax_t{0}, refused(kUnknownKind)},
      {"kind in another case", "Wallpaper", 10, refused(kUnknownKind)},
      {"known kind, no file", "wallpaper", ~std::uintmax_t{0}, "LocalIoError"},
      {"empty wallpaper", "wallpaper", 0, refused(kBadSize)},
      {"empty icon", "icon", 0, refused(kBadSize)},
      {"empty animation", "animation", 0, refused(kBadSize)},
      {"wallpaper one byte over", "wallpaper", 33'554'433, refused(kBadSize)},
      {"icon one byte over", "icon", 1'048'577, refused(kBadSize)},
      {"animation one byte over", "animation", 268'435'457, refused(kBadSize)},
      // Past the size step, the zeros are no image and no archive.
      {"wallpaper at its limit", "wallpaper", 33'554'432, "LocalIoError"},
      {"animation at its limit", "animation", 268'435'456, "BadArchive"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(path);
    if (c.size != ~std::uintmax_t{0}) {
      write_file(path, "");
      std::filesystem::resize_file(path, c.size);  // sparse: nothing is written
    }
    const auto got = outcome(path, c.kind);
    EXPECT_TRUE(matches(got, c.expected)) << c.label << ": " << got;
  }
}

TEST(PersonalizationSize, WallpaperOfExactlyTheLimitIsAccepted) {
  const TempDir dir;
  std::string image = png(100, 100);
  image.resize(33'554'432, '\0');  // bytes after IEND are not part of the image
  write_file(dir / "tapeta.png", image);
  EXPECT_EQ(outcome(dir / "tapeta.png", "wallpaper"), "ok");
}

TEST(PersonalizationImages, FormatAndSizeFromContent) {
  const TempDir dir;
  const struct {
    const char* label;
    const char* kind;
    const char* file_name;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"72 x 72 PNG icon", "icon", "ikona.png", png(72, 72), "ok"},
      {"72 x 72 JPEG icon", "icon", "ikona.jpg", jpeg(72, 72), refused(kIcon)},
      {"72 x 73 PNG icon", "icon", "ikona.png", png(72, 73), refused(kIcon)},
      {"73 x 72 PNG icon", "icon", "ikona.png", png(73, 72), refused(kIcon)},
      {"GIF icon", "icon", "ikona.png", "GIF89a\x48\x00\x48\x00", refused(kIcon)},
      {"PNG named .jpg", "wallpaper", "tapeta.jpg", png(640, 480), "ok"},
      {"JPEG named .png", "wallpaper", "tapeta.png", jpeg(640, 480), "ok"},
      {"8192 wide", "wallpaper", "t.png", png(8192, 100), "ok"},
      {"8193 wide", "wallpaper", "t.png", png(8193, 100), refused(kWallpaper)},
      {"8193 high", "wallpaper", "t.png", png(100, 8193), refused(kWallpaper)},
      {"8192 x 8192 JPEG", "wallpaper", "t.jpg", jpeg(8192, 8192), "ok"},
      {"8193 wide JPEG", "wallpaper", "t.jpg", jpeg(8193, 10), refused(kWallpaper)},
      {"BMP wallpaper", "wallpaper", "t.bmp", "BM" + std::string(60, '\0'), refused(kWallpaper)},
      {"text wallpaper", "wallpaper", "t.png", "to nie jest obraz", "LocalIoError"},
      {"PNG signature only", "wallpaper", "t.png", std::string("\x89PNG\r\n\x1a\n", 8),
       "LocalIoError"},
      // The kind's own refusal comes before the verification.
      {"damaged 72 x 73 icon", "icon", "i.png", png_with_broken_crc(72, 73), refused(kIcon)},
      {"damaged 72 x 72 icon", "icon", "i.png", png_with_broken_crc(72, 72), "BadImage"},
  };
  for (const auto& c : cases) {
    const auto path = dir / c.file_name;
    write_file(path, c.bytes);
    const auto got = outcome(path, c.kind);
    EXPECT_TRUE(matches(got, c.expected)) << c.label << ": " << got;
  }
}

TEST(PersonalizationImages, PngStructure) {
  const std::string header = ihdr(64, 64);
  const std::string idat = "dane";
  const std::string good = png(64, 64);
  const std::string paletted =
      std::string("\x00\x00\x00\x40\x00\x00\x00\x40\x03\x03\x00\x00\x00", 13);
  std::string long_chunk = good;
  long_chunk.replace(33, 4, "\x80\x00\x00\x00");  // the IDAT length past 2^31 - 1
  const struct {
    const char* label;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"valid", good, "ok"},
      {"ancillary chunks",
       png_chunks(
           {{"IHDR", header}, {"tEXt", "a\0b"}, {"IDAT", idat}, {"IDAT", idat}, {"IEND", ""}}),
       "ok"},
      {"broken IDAT CRC", png_with_broken_crc(64, 64), "BadImage"},
      {"broken IHDR CRC", flip(good, 29), "BadImage"},
      {"IHDR not first",
       png_chunks({{"tEXt", "x"}, {"IHDR", header}, {"IDAT", idat}, {"IEND", ""}}), "BadImage"},
      {"second IHDR",
       png_chunks({{"IHDR", header}, {"IHDR", header}, {"IDAT", idat}, {"IEND", ""}}), "BadImage"},
      {"no IDAT", png_chunks({{"IHDR", header}, {"IEND", ""}}), "BadImage"},
      {"IEND with data", png_chunks({{"IHDR", header}, {"IDAT", idat}, {"IEND", "x"}}), "BadImage"},
      {"chunk type not letters", png_chunks({{"IHDR", header}, {"ID1T", idat}, {"IEND", ""}}),
       "BadImage"},
      {"chunk length past 2^31 - 1", long_chunk, "BadImage"},
      {"bit depth 3 for a palette", png_chunks({{"IHDR", paletted}, {"IDAT", idat}, {"IEND", ""}}),
       "BadImage"},
      {"zero width", png_chunks({{"IHDR", ihdr(0, 64)}, {"IDAT", idat}, {"IEND", ""}}), "BadImage"},
      {"ends inside IDAT", good.substr(0, good.size() - 20), "LocalIoError"},
      {"ends before IEND", good.substr(0, good.size() - 12), "LocalIoError"},
      {"ends inside IHDR", good.substr(0, 20), "LocalIoError"},
  };
  const TempDir dir;
  for (const auto& c : cases) {
    write_file(dir / "t.png", c.bytes);
    const auto got = outcome(dir / "t.png", "wallpaper");
    EXPECT_TRUE(matches(got, c.expected)) << c.label << ": " << got;
  }
}

TEST(PersonalizationImages, JpegStructure) {
  const std::string good = jpeg(320, 200);
  const std::size_t sos = good.find("\xFF\xDA");
  const std::size_t sof = good.find("\xFF\xC0");
  const std::string scan_end = good.substr(good.size() - 2);
  // Entropy-coded data holding a stuffed 0xFF, a restart marker and fill bytes before EOI.
  const std::string escapes =
      good.substr(0, good.size() - 2) + std::string("\x12\xFF\x00\x34\xFF\xD0\x56\xFF\xFF\xD9", 10);
  // A second scan after a table between scans, as progressive files have.
  const std::string two_scans =
      good.substr(0, good.size() - 2) + good.substr(good.find("\xFF\xC4"));
  std::string bad_sof_length = good;
  bad_sof_length[sof + 3] = '\x12';
  const struct {
    const char* label;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"valid", good, "ok"},
      {"stuffing, restart and fill", escapes, "ok"},
      {"two scans", two_scans, "ok"},
      {"truncated in the scan", good.substr(0, good.size() - 10), "LocalIoError"},
      {"truncated before EOI", good.substr(0, good.size() - 2), "LocalIoError"},
      {"truncated in a segment", good.substr(0, 30), "LocalIoError"},
      {"reserved marker",
       good.substr(0, sos) + std::string("\xFF\x02\x00\x04\x00\x00", 6) + good.substr(sos),
       "BadImage"},
      {"no marker between segments", good.substr(0, sos) + "x" + good.substr(sos), "BadImage"},
      {"EOI before any scan", good.substr(0, sos) + scan_end, "BadImage"},
      {"scan before the frame header", good.substr(0, sof) + good.substr(sos), "BadImage"},
      {"frame header of a wrong length", bad_sof_length, "BadImage"},
      {"segment length below 2",
       good.substr(0, sos) + std::string("\xFF\xFE\x00\x01", 4) + good.substr(sos), "BadImage"},
      {"second SOI", good.substr(0, sos) + std::string("\xFF\xD8", 2) + good.substr(sos),
       "BadImage"},
  };
  const TempDir dir;
  for (const auto& c : cases) {
    write_file(dir / "t.jpg", c.bytes);
    const auto got = outcome(dir / "t.jpg", "wallpaper");
    EXPECT_TRUE(matches(got, c.expected)) << c.label << ": " << got;
  }
}

TEST(PersonalizationKinds, AddedKindTakesOverItsWholeCheck) {
  AssetKinds kinds = AssetKinds::builtin();
  std::vector<std::filesystem::path> checked;
  kinds.add("pakiet", std::nullopt, 8, [&](const std::filesystem::path& p) {
    checked.push_back(p);
    throw ValidationError("Nieprawidłowy pakiet.");
  });
  EXPECT_EQ(kinds.targets().at("pakiet"), std::nullopt);
  EXPECT_EQ(kinds.limits().at("pakiet"), 8);

  // Neither the size step nor any other: the file need not even exist.
  try {
    validate_asset(kinds, "/nie/ma/takiego/pliku", "pakiet");
    ADD_FAILURE() << "accepted";
  } catch (const ValidationError& e) {
    EXPECT_STREQ(e.what(), "Nieprawidłowy pakiet.");
  }
  EXPECT_EQ(checked, std::vector<std::filesystem::path>{"/nie/ma/takiego/pliku"});

  // The built-in kinds keep their own steps; the module's catalogue does not know the new kind.
  EXPECT_THROW(validate_asset(kinds, "/nie/ma/takiego/pliku", "icon"), LocalIoError);
  EXPECT_THROW(kinds.add("icon", std::nullopt, 1, [](const std::filesystem::path&) {}),
               std::logic_error);
  EXPECT_FALSE(TARGETS.contains("pakiet"));
}

}  // namespace
}  // namespace drovane
