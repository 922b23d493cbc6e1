#include <algorithm>
#include <cstdint>
#include <tuple>

#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "maps/maps.hpp"
#include "support/zip_fixture.hpp"

namespace drovane {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::tile_data;
using testing::write_file;
using testing::write_zip;
using testing::ZipEntry;

constexpr char kBadEntry[] = "ZIP zawiera niedozwolony wpis.";
constexpr char kNoTiles[] = "ZIP nie zawiera kafli mapy eRUVO w układzie zoom/x_y.png.";
constexpr char kDamaged[] = "Uszkodzone archiwum ZIP.";

// The outcome of a check: "ok", or the category and message of its failure.
std::string outcome(const std::filesystem::path& path) {
  try {
    validate_zip(path);
    return "ok";
  } catch (const ValidationError& e) {
    return std::string("ValidationError: ") + e.what();
  } catch (const BadArchive& e) {
    return std::string("BadArchive: ") + e.what();
  } catch (const LocalIoError& e) {
    return std::string("LocalIoError: ") + e.what();
  }
}

std::string refused(const char* message) {
  return std::string("ValidationError: ") + message;
}

ZipEntry tile(const std::string& name = "12/2290_1380.png", unsigned variant = 1) {
  return ZipEntry{name, tile_data(3000, variant)};
}

ZipEntry file(const std::string& name) {
  return ZipEntry{name, "tekst"};
}

ZipEntry folder(const std::string& name) {
  ZipEntry e{name, ""};
  e.folder = true;
  return e;
}

ZipEntry symlink(const std::string& name) {
  ZipEntry e{name, "../../etc/passwd"};
  e.unix_mode = 0120777;
  return e;
}

ZipEntry encrypted(const std::string& name) {
  ZipEntry e = tile(name);
  e.encrypted = true;
  return e;
}

// Flips one byte inside the stored data of the entry whose content is `data`.
void damage(const std::filesystem::path& path, const std::string& data) {
  const std::string bytes = read_file(path);
  const auto at = bytes.find(data);
  ASSERT_NE(at, std::string::npos);
  const std::size_t middle = at + data.size() / 2;
  testing::patch_file(path, middle, std::string(1, static_cast<char>(bytes[middle] ^ 0x55)));
}

TEST(MapValidateZip, EntryRules) {
  const struct {
    const char* label;
    std::vector<ZipEntry> entries;
    std::string expected;
  } cases[] = {
      {"tiles", {tile(), tile("0/0_0.png", 2), tile("18/145000_90000.png", 3)}, "ok"},
      {"tiles beside a readme and folders",
       {folder("12/"), tile(), file("README.txt"), folder("dokumenty/"), file("dokumenty/a.pdf")},
       "ok"},
      {"parent folder", {tile(), tile("../x.png", 2)}, refused(kBadEntry)},
      {"parent folder inside", {tile(), tile("12/../../x.png", 2)}, refused(kBadEntry)},
      {"parent folder at the end", {tile(), folder("12/..")}, refused(kBadEntry)},
      {"absolute path", {tile(), file("/etc/x")}, refused(kBadEntry)},
      {"backslash", {tile(), file("12\\2290_1381.png")}, refused(kBadEntry)},
      {"drive letter", {tile(), file("C:x")}, refused(kBadEntry)},
      {"symbolic link", {tile(), symlink("12/link.png")}, refused(kBadEntry)},
      {"encrypted", {tile(), encrypted("12/2290_1381.png")}, refused(kBadEntry)},
      {"forbidden entry before the tiles", {file("C:x"), tile()}, refused(kBadEntry)},
      {"dots that are no parent folder", {tile(), file("..x/...png"), file("a../b")}, "ok"},
      {"tiles only in a subfolder", {tile("mapa/12/2290_1380.png")}, refused(kNoTiles)},
      {"tile name in upper case", {tile("12/2290_1380.PNG")}, refused(kNoTiles)},
      {"almost tiles",
       {tile("12/2290_1380.png.bak"), tile("12/2290-1380.png", 2), tile("x/1_2.png", 3),
        tile("12/2290_1380.jpg", 4), tile("12//2290_1380.png", 5), tile("12/1_2_3.png", 6),
        tile("12/_2.png", 7)},
       refused(kNoTiles)},
      {"no tile at all", {file("README.txt"), folder("12/")}, refused(kNoTiles)},
      {"no entries", {}, refused(kNoTiles)},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const auto path = dir / "package.zip";
    write_zip(path, c.entries);
    EXPECT_EQ(outcome(path), c.expected) << c.label;
  }
}

// Turns each '#' of `name` into a NUL byte wherever the archive stores that name: no writer
// takes a NUL in a name.
void nul_for_hash(const std::filesystem::path& path, const std::string& name) {
  const std::string bytes = read_file(path);
  std::string stored = name;
  std::replace(stored.begin(), stored.end(), '#', '\0');
  int patched = 0;
  for (auto at = bytes.find(name); at != std::string::npos; at = bytes.find(name, at + 1)) {
    testing::patch_file(path, at, stored);
    ++patched;
  }
  ASSERT_GT(patched, 0) << name;
}

std::uint32_t crc32_of(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (const char c : bytes) {
    crc ^= static_cast<unsigned char>(c);
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
  }
  return ~crc;
}

// The id written in place of the Unicode path field's (0x7075), which the writer keeps for itself.
constexpr std::uint16_t kStandInId = 0x7074;

// An entry stored as `stored` whose Unicode path extra field names it `unicode`; a reader that
// knows the field takes its name when the CRC-32 of the stored name matches.
ZipEntry with_unicode_path(const std::string& stored, const std::string& unicode) {
  ZipEntry e = file(stored);
  e.central_extra.emplace_back(kStandInId, testing::unicode_path_field(crc32_of(stored), unicode));
  return e;
}

// Gives the stand-in fields of the central directory their real id.
void set_unicode_path_ids(const std::filesystem::path& path) {
  const std::string bytes = read_file(path);
  const std::string id{static_cast<char>(kStandInId & 0xFF), static_cast<char>(kStandInId >> 8)};
  for (auto at = bytes.find(id, bytes.find("PK\x01\x02")); at != std::string::npos;
       at = bytes.find(id, at + 1)) {
    if (at + 4 < bytes.size() && bytes[at + 4] == '\x01')
      testing::patch_file(path, at, "\x75\x70");
  }
}

// Names whose stored bytes differ from what the ZIP reader hands out: it shows a NUL byte as a
// space, and a name from the Unicode path field cut at its first NUL.
TEST(MapValidateZip, EntryRulesSeeTheStoredNameBytes) {
  const struct {
    const char* label;
    std::vector<ZipEntry> entries;
    std::vector<std::string> with_nul;  // names whose '#' becomes a NUL byte
    std::string expected;
  } cases[] = {
      {"NUL inside a name",
       {tile(), file("12/1_1.png#x.sh")},
       {"12/1_1.png#x.sh"},
       refused(kBadEntry)},
      {"NUL before the tiles are counted",
       {file("12/1_1.png#x.sh")},
       {"12/1_1.png#x.sh"},
       refused(kBadEntry)},
      {"NUL at the end of a tile's name",
       {tile("12/1_1.png#")},
       {"12/1_1.png#"},
       refused(kBadEntry)},
      {"a space is no NUL", {tile(), file("read me.txt"), file("12/1_1.png x.sh")}, {}, "ok"},
      {"Unicode path holding a NUL",
       {with_unicode_path("mapa.txt", "12/1_1.png#/../../x.sh")},
       {"12/1_1.png#/../../x.sh"},
       refused(kBadEntry)},
      {"Unicode path hiding an unsafe stored name",
       {tile(), with_unicode_path("../../x.sh", "12/1_2.png")},
       {},
       refused(kBadEntry)},
      {"Unicode path of a safe name",
       {tile(), with_unicode_path("a.txt", "dokumenty/ą.txt")},
       {},
       "ok"},
      // As archives made on Windows store a name that is not ASCII: in code page 852 and as UTF-8.
      {"Unicode path of a name in a code page",
       {tile(), with_unicode_path("dokumenty/\xa5.txt", "dokumenty/ą.txt")},
       {},
       "ok"},
      {"Unicode path making a tile of another file",
       {tile(), with_unicode_path("a.txt", "12/1_2.png")},
       {},
       refused(kBadEntry)},
      {"Unicode path giving the only tile",
       {with_unicode_path("a.txt", "12/1_2.png")},
       {},
       refused(kBadEntry)},
      {"Unicode path making a folder of a file",
       {tile(), with_unicode_path("dokumenty", "dokumenty/")},
       {},
       refused(kBadEntry)},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const auto path = dir / "package.zip";
    write_zip(path, c.entries);
    set_unicode_path_ids(path);
    for (const auto& name : c.with_nul)
      nul_for_hash(path, name);
    EXPECT_EQ(outcome(path), c.expected) << c.label;
  }
}

// More entries than the classic end record can count: the directory is found through the ZIP64
// end record, and its names are checked there too.
TEST(MapValidateZip, StoredNamesOfAZip64Directory) {
  TempDir dir;
  const auto path = dir / "many.zip";
  const std::string data = tile_data(64);
  std::vector<ZipEntry> entries;
  for (int i = 0; i < 65600; ++i) {
    ZipEntry e{"12/" + std::to_string(i) + "_0.png", ""};
    e.shared = &data;
    entries.push_back(std::move(e));
  }
  write_zip(path, entries);
  ASSERT_NE(read_file(path).find("PK\x06\x06"), std::string::npos) << "no ZIP64 end record";
  EXPECT_EQ(outcome(path), "ok");

  entries.back().name = "12/65599_0.png#";
  write_zip(path, entries);
  nul_for_hash(path, entries.back().name);
  EXPECT_EQ(outcome(path), refused(kBadEntry));
}

testing::RawEntry raw_tile(const std::string& name = "12/2290_1380.png") {
  return testing::RawEntry{name, tile_data(3000)};
}

// Archives built by the format's own rules that readers take in different ways, or that make one
// entry's data count many times: each is refused before any entry is read.
TEST(MapValidateZip, EveryReaderFindsTheSameEntries) {
  using testing::raw_zip;
  using testing::RawEntry;
  const std::string zeros(64 << 10, '\0');
  const auto sharing = [](const std::string& name, std::size_t owner) {
    RawEntry e{name, ""};
    e.shares = owner;
    return e;
  };
  std::vector<RawEntry> many_folders{RawEntry{"12/1_1.png", zeros, 8}};
  for (int i = 0; i < 100; ++i)
    many_folders.push_back(sharing("f" + std::to_string(i) + "/", 0));
  RawEntry renamed = raw_tile();
  renamed.local_name = "12/1_1.png";
  const std::string one = raw_zip({raw_tile()});
  const std::string end_record = one.substr(one.size() - 22);
  const std::vector<RawEntry> two_listings{raw_tile(), RawEntry{"../../x.sh", "#!/bin/sh\n"},
                                           RawEntry{"a.txt", "x"}};

  const struct {
    const char* label;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"one tile", one, "ok"},
      {"a tile beside a folder and a deflated file",
       raw_zip({raw_tile(), RawEntry{"docs/", ""}, RawEntry{"docs/a.txt", zeros, 8}}), "ok"},
      {"folders sharing one deflated stream", raw_zip(many_folders), refused(kBadEntry)},
      {"two tiles sharing one local entry",
       raw_zip({RawEntry{"12/1_1.png", zeros, 8}, sharing("12/1_2.png", 0)}), refused(kBadEntry)},
      {"a folder holding data", raw_zip({raw_tile(), RawEntry{"docs/", "tekst"}}),
       refused(kBadEntry)},
      {"a local header under another name", raw_zip({renamed}), refused(kBadEntry)},
      {"the end record twice", one + end_record, refused(kBadEntry)},
      {"the end record many times",
       [&] {
         std::string bytes = one;
         for (int i = 0; i < 2000; ++i)
           bytes += end_record;
         return bytes;
       }(),
       refused(kBadEntry)},
      {"a second directory", raw_zip(two_listings, {{0, 2}, {0, 1}}), refused(kBadEntry)},
      {"the second directory first", raw_zip(two_listings, {{0, 1}, {0, 2}}), refused(kBadEntry)},
      // Readers that allow for bytes put in front of an archive move every offset by the gap.
      {"a gap before the end record", one.substr(0, one.size() - 22) + "    " + end_record,
       refused(kBadEntry)},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const auto path = dir / "package.zip";
    write_file(path, c.bytes);
    EXPECT_EQ(outcome(path), c.expected) << c.label;
  }
}

// Found by the comparison of readers: a deflated entry whose directory gives no compressed bytes
// and the CRC-32 of nothing, with its local sizes left to a data descriptor. The reader hands out
// nothing and lets it pass; other readers fail on it.
TEST(MapValidateZip, RefusesAnEntryShorterThanItsSize) {
  testing::RawEntry text{"a.txt", "Mazury, kafle 12/2290_1380.png\n", 8};
  text.flags = 0x0008;  // sizes and CRC-32 after the data
  std::string bytes = testing::raw_zip({raw_tile(), text});
  const auto record = bytes.rfind("PK\x01\x02");
  bytes.replace(record + 16, 8, std::string(8, '\0'));  // CRC-32 and compressed size
  TempDir dir;
  write_file(dir / "package.zip", bytes);
  EXPECT_EQ(outcome(dir / "package.zip"), refused(kDamaged));
}

// Found by the comparison of readers: an empty entry whose CRC-32 is not that of nothing, which
// the reader does not check and other readers refuse.
TEST(MapValidateZip, RefusesAnEmptyEntryWithAWrongCrc) {
  testing::RawEntry empty{"pusty.txt", ""};
  empty.crc = 0x500;
  TempDir dir;
  write_file(dir / "package.zip", testing::raw_zip({raw_tile(), empty}));
  EXPECT_EQ(outcome(dir / "package.zip"), refused(kDamaged));
  empty.crc = 0;
  write_file(dir / "package.zip", testing::raw_zip({raw_tile(), empty}));
  EXPECT_EQ(outcome(dir / "package.zip"), "ok");
}

TEST(MapValidateZip, RefusesAnEntryWithAWrongCrc) {
  TempDir dir;
  const auto path = dir / "damaged.zip";
  const ZipEntry bad = tile("12/2290_1381.png", 7);
  write_zip(path, {tile(), bad, tile("12/2290_1382.png", 8)});
  ASSERT_EQ(outcome(path), "ok");
  damage(path, bad.data);
  EXPECT_EQ(outcome(path), refused(kDamaged));
}

TEST(MapValidateZip, RefusesADamagedLastByte) {
  // The reader reports a CRC mismatch only once it is asked for more after the last byte.
  TempDir dir;
  const auto path = dir / "damaged.zip";
  ZipEntry bad = tile();
  write_zip(path, {bad});
  std::string bytes = read_file(path);
  const auto at = bytes.find(bad.data);
  ASSERT_NE(at, std::string::npos);
  bytes[at + bad.data.size() - 1] ^= 1;
  write_file(path, bytes);
  EXPECT_EQ(outcome(path), refused(kDamaged));
}

TEST(MapValidateZip, NamesAreCheckedBeforeContent) {
  TempDir dir;
  const auto path = dir / "damaged.zip";
  const ZipEntry bad = tile("12/2290_1381.png", 7);
  write_zip(path, {bad, file("../x")});
  damage(path, bad.data);
  EXPECT_EQ(outcome(path), refused(kBadEntry));

  write_zip(path, {ZipEntry{"README.txt", tile_data(4000, 9)}});
  damage(path, tile_data(4000, 9));
  EXPECT_EQ(outcome(path), refused(kNoTiles));
}

TEST(MapValidateZip, FilesThatAreNoArchive) {
  TempDir dir;
  write_file(dir / "empty.zip", "");
  write_file(dir / "text.zip", "To nie jest archiwum ZIP, tylko tekst.\n");
  write_file(dir / "cut.zip", testing::zip_bytes({tile()}).substr(0, 3000));
  for (const char* name : {"empty.zip", "text.zip", "cut.zip"}) {
    EXPECT_TRUE(outcome(dir / name).starts_with("BadArchive: "))
        << name << ": " << outcome(dir / name);
  }
  EXPECT_EQ(outcome(dir / "empty.zip"), outcome(dir / "text.zip"));
}

TEST(MapValidateZip, MissingOrUnreadableFile) {
  TempDir dir;
  EXPECT_TRUE(outcome(dir / "missing.zip").starts_with("LocalIoError: "))
      << outcome(dir / "missing.zip");
  std::filesystem::create_directory(dir / "folder.zip");
  EXPECT_TRUE(outcome(dir / "folder.zip").starts_with("LocalIoError: "))
      << outcome(dir / "folder.zip");
}

TEST(MapValidateZip, DuplicateNamesAreCheckedEachOnItsOwn) {
  TempDir dir;
  const auto path = dir / "twice.zip";
  const ZipEntry second = tile("1/1_1.png", 2);
  write_zip(path, {tile("1/1_0.png"), second});
  std::string bytes = read_file(path);
  // Renames the second entry in both of its headers to the first one's name.
  for (std::size_t at; (at = bytes.find("1/1_1.png")) != std::string::npos;) {
    bytes.replace(at, 9, "1/1_0.png");
  }
  write_file(path, bytes);
  EXPECT_EQ(outcome(path), "ok");
  damage(path, second.data);
  EXPECT_EQ(outcome(path), refused(kDamaged));
}

// Sets the compression method of the entry called `name` in both of its headers.
void set_method(const std::filesystem::path& path, const std::string& name, unsigned method) {
  const std::string bytes = read_file(path);
  const std::string value{static_cast<char>(method & 0xFF), static_cast<char>(method >> 8)};
  int patched = 0;
  for (auto at = bytes.find(name); at != std::string::npos; at = bytes.find(name, at + 1)) {
    // The name follows the local header (30 bytes) and the central directory header (46 bytes).
    for (const auto& [offset, field, signature] :
         {std::tuple{30u, 8u, "PK\x03\x04"}, std::tuple{46u, 10u, "PK\x01\x02"}}) {
      if (at >= offset && bytes.compare(at - offset, 4, signature) == 0) {
        testing::patch_file(path, at - offset + field, value);
        ++patched;
      }
    }
  }
  ASSERT_EQ(patched, 2) << name;
}

// Large archives are checked by several readers at once, each over a run of entries; the
// outcome must be the one a single pass in entry order gives. The two special entries lie on
// either side of the middle, so that the later one is usually reached first.
class MapValidateLargeZip : public ::testing::Test {
 protected:
  // 280 tiles of 256 KiB: 70 MiB, enough for two runs.
  std::vector<ZipEntry> entries() const {
    std::vector<ZipEntry> out;
    for (int i = 0; i < 280; ++i) {
      ZipEntry e{"13/" + std::to_string(i) + "_0.png", ""};
      e.shared = &payload;
      out.push_back(std::move(e));
    }
    out[130] = first;
    out[150] = last;
    return out;
  }

  TempDir dir;
  const std::filesystem::path path = dir / "large.zip";
  const std::string payload = tile_data(256 * 1024, 42);
  const ZipEntry first{"14/130_130.png", tile_data(5000, 43)};
  const ZipEntry last{"14/150_150.png", tile_data(5000, 44)};
};

TEST_F(MapValidateLargeZip, PassesWhenWhole) {
  write_zip(path, entries());
  EXPECT_EQ(outcome(path), "ok");
}

TEST_F(MapValidateLargeZip, FindsADamagedEntryInTheLastRun) {
  write_zip(path, entries());
  damage(path, last.data);
  EXPECT_EQ(outcome(path), refused(kDamaged));
}

TEST_F(MapValidateLargeZip, ReportsTheFirstFailureInEntryOrder) {
  write_zip(path, entries());
  set_method(path, first.name, 6);  // imploded: a method the reader does not support
  damage(path, last.data);
  EXPECT_EQ(outcome(path), "BadArchive: Archiwum ZIP używa nieobsługiwanej metody kompresji.");

  write_zip(path, entries());
  damage(path, first.data);
  set_method(path, last.name, 6);
  EXPECT_EQ(outcome(path), refused(kDamaged));
}

}  // namespace
}  // namespace drovane
