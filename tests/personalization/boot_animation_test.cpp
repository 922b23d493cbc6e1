#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "personalization/asset_fixtures.hpp"
#include "personalization/outcome.hpp"
#include "support/zip_fixture.hpp"

namespace drovane {
namespace {

using testing::crc_of;
using testing::flip;
using testing::jpeg;
using testing::matches;
using testing::outcome;
using testing::png;
using testing::raw_zip;
using testing::RawEntry;
using testing::refused;
using testing::TempDir;
using testing::write_file;

// The texts that cases hand to refused(); a change of wording in the check has to be repeated
// here.
constexpr char kTooMany[] = "Animacja zawiera za dużo plików.";
constexpr char kBadEntry[] = "Nieprawidłowy wpis w archiwum animacji.";
constexpr char kNotStored[] = "Animacja wymaga ZIP bez kompresji (Store).";
constexpr char kNoDesc[] = "Brak poprawnego desc.txt.";
constexpr char kBadHeader[] = "Nieprawidłowy nagłówek desc.txt.";
constexpr char kBadDimensions[] = "Nieprawidłowe wymiary lub liczba klatek na sekundę.";
constexpr char kBadLine[] = "Nieobsługiwana linia desc.txt. Użyj standardowej animacji p/c.";
constexpr char kBadFolder[] = "Nieprawidłowy katalog klatek.";
constexpr char kNoParts[] = "Brak części animacji w desc.txt.";
constexpr char kBadFrame[] = "Nieprawidłowa klatka animacji.";
constexpr char kDamaged[] = "Uszkodzona animacja ZIP.";

// Image size and frame rate, then one part whose frames lie in part0. The text is 23 bytes long,
// which DescTxtEntry subtracts when it pads the file up to the size limit.
constexpr char kDesc[] = "320 240 30\np 1 0 part0\n";

RawEntry desc(const std::string& text = kDesc) {
  return RawEntry{"desc.txt", text};
}

RawEntry frame(const std::string& name, std::uint32_t width = 320, std::uint32_t height = 240) {
  return RawEntry{name, png(width, height)};
}

// Only the trailing slash of the name marks the entry as a folder, so the caller has to include
// it; no attribute is set.
RawEntry folder(const std::string& name) {
  return RawEntry{name, ""};
}

// Method 8 makes raw_zip really deflate the data, while flag bit 0 only declares the entry
// encrypted and leaves its bytes plain. Both fields are overwritten, so flags set earlier are lost
// unless passed again.
RawEntry with(RawEntry e, std::uint16_t method, std::uint16_t flags = 0) {
  e.method = method;
  e.flags = flags;
  return e;
}

RawEntry symlink(const std::string& name) {
  RawEntry e{name, "../../system/bin/sh"};
  // The octal 0120000 part is the Unix file type of a symbolic link; the entry's data is the
  // link's target.
  e.unix_mode = 0120777;
  return e;
}

RawEntry wrong_crc(RawEntry e) {
  // Flipping one bit of the right CRC makes the stored value differ for whatever data the entry
  // holds. The data stays intact, so only a check that compares the two can notice.
  e.crc = crc_of(e.data) ^ 1;
  return e;
}

// A PNG frame whose IDAT CRC is broken; the archive's own CRC matches the damaged bytes.
RawEntry damaged_frame(const std::string& name) {
  // The file ends with the IEND chunk, which is 12 bytes: length, type and CRC of 4 bytes each,
  // with no data. The byte at size - 13 is therefore the last one of the IDAT chunk's CRC, and the
  // image data itself stays whole.
  const std::string image = png(320, 240);
  return RawEntry{name, flip(image, image.size() - 13)};
}

// The smallest accepted animation, with `extra` entries after it.
std::vector<RawEntry> animation(std::vector<RawEntry> extra = {}) {
  // The extra entries come last, so a rule they break is met only after three good entries. Their
  // names must differ from these three unless the case is about duplicates.
  std::vector<RawEntry> entries{desc(), folder("part0/"), frame("part0/00001.png")};
  entries.insert(entries.end(), extra.begin(), extra.end());
  return entries;
}

struct Case {
  const char* label;
  std::vector<RawEntry> entries;
  std::string expected;
};

// The cases share one file name, each archive taking the place of the one before. A failed
// expectation does not stop the loop, so the label is printed to tell which case it was. The
// closing count of 1 needs at least one case, since an empty list would leave the folder empty.
void check_cases(const std::vector<Case>& cases) {
  const TempDir dir;
  for (const auto& c : cases) {
    const auto path = dir / "bootanimation.zip";
    write_file(path, raw_zip(c.entries));
    const auto got = outcome(path, "animation");
    EXPECT_TRUE(matches(got, c.expected)) << c.label << ": " << got;
  }
  // The check leaves nothing behind beside the file it was given.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

std::vector<RawEntry> with_loose_files(std::size_t total) {
  auto entries = animation();
  // Counting starts at the three entries already there, so `total` covers desc.txt, the folder and
  // the frame as well: 10,000 means 9,997 loose files, inne/3 to inne/9999. The number in the name
  // keeps the entries from being refused as duplicates.
  for (std::size_t i = entries.size(); i < total; ++i)
    entries.push_back(RawEntry{"inne/" + std::to_string(i), ""});
  return entries;
}

// The limit is inclusive and counts all entries, not just frames.
TEST(BootAnimation, EntryCount) {
  check_cases({
      {"10,000 entries", with_loose_files(10'000), "ok"},
      {"10,001 entries", with_loose_files(10'001), refused(kTooMany)},
  });
}

// A name is judged by its components: "a/..b" passes because no component is exactly "..", while
// "a//./../x" is refused although the parent step comes after an empty and a dot component. The
// Store rule holds for loose files too, but not for folders. The last case shows that the walk
// over the entries finishes before a missing desc.txt is reported.
TEST(BootAnimation, EntryRules) {
  check_cases({
      {"minimal", animation(), "ok"},
      {"loose files and folders",
       animation({folder("audio/"), RawEntry{"readme.txt", "x"}, RawEntry{"a/..b", "x"}}), "ok"},
      {"duplicate name", animation({RawEntry{"x", "1"}, RawEntry{"x", "2"}}), refused(kBadEntry)},
      {"duplicate frame", animation({frame("part0/00001.png")}), refused(kBadEntry)},
      {"parent component", animation({RawEntry{"../x", "x"}}), refused(kBadEntry)},
      {"parent after empty and dot components", animation({RawEntry{"a//./../x", "x"}}),
       refused(kBadEntry)},
      {"absolute", animation({RawEntry{"/x", "x"}}), refused(kBadEntry)},
      {"backslash", animation({RawEntry{"a\\b", "x"}}), refused(kBadEntry)},
      {"colon", animation({RawEntry{"C:x", "x"}}), refused(kBadEntry)},
      {"encrypted", animation({with(RawEntry{"x", "x"}, 0, 1)}), refused(kBadEntry)},
      {"symbolic link", animation({symlink("part0/00002.png")}), refused(kBadEntry)},
      {"compressed folder", animation({with(folder("audio/"), 8)}), "ok"},
      {"compressed desc.txt", {with(desc(), 8), frame("part0/00001.png")}, refused(kNotStored)},
      {"compressed frame", animation({with(frame("part0/00002.png"), 8)}), refused(kNotStored)},
      {"compressed loose file", animation({with(RawEntry{"x.txt", "x"}, 8)}), refused(kNotStored)},
      // The walk refuses the first entry that breaks a rule, in archive order.
      {"compressed file before a bad name",
       animation({with(RawEntry{"x.txt", "x"}, 8), RawEntry{"../x", "x"}}), refused(kNotStored)},
      {"bad name before a compressed file",
       animation({RawEntry{"../x", "x"}, with(RawEntry{"x.txt", "x"}, 8)}), refused(kBadEntry)},
      {"bad name before a missing desc.txt",
       {frame("part0/1.png"), RawEntry{"C:x", "x"}},
       refused(kBadEntry)},
  });
}

// The entry with a Unicode path field naming it `unicode`, for the stored name's CRC-32 unless
// another is given.
RawEntry with_unicode_path(RawEntry e, const std::string& unicode,
                           std::optional<std::uint32_t> name_crc = std::nullopt) {
  // A reader that knows this field uses its name only when the CRC matches the stored name.
  // Passing another CRC, such as 0, builds a field that such a reader ignores, and the check must
  // refuse a bad name there as well.
  const std::string field = testing::unicode_path_field(name_crc.value_or(crc_of(e.name)), unicode);
  // An extra field is a two-byte id, a two-byte size and the payload, numbers low byte first; the
  // id here is 0x7075. The assignment replaces extra fields the entry already had, and the local
  // header gets none.
  e.central_extra = std::string("\x75\x70", 2);
  e.central_extra += static_cast<char>(field.size() & 0xFF);
  e.central_extra += static_cast<char>(field.size() >> 8);
  e.central_extra += field;
  return e;
}

// The ZIP reader shows a NUL byte of a name as a space and a Unicode path field's name in place of
// the stored one; other readers see the stored bytes, or the field whatever it holds.
TEST(BootAnimation, EntryRulesSeeTheStoredNames) {
  const std::string nul_desc("desc.txt\0x", 10);
  check_cases({
      {"NUL in a second desc.txt", animation({RawEntry{nul_desc, "320 240 30\np 1 0 part9\n"}}),
       refused(kBadEntry)},
      {"NUL in a frame's name", animation({frame(std::string("part0/00002.png\0.sh", 19))}),
       refused(kBadEntry)},
      {"a space is no NUL", animation({RawEntry{"desc.txt x", "x"}}), "ok"},
      {"Unicode path disguising a parent folder",
       animation({with_unicode_path(RawEntry{"readme.txt", "x"}, "../../system/bin/sh")}),
       refused(kBadEntry)},
      {"Unicode path the reader ignores",
       animation({with_unicode_path(RawEntry{"readme.txt", "x"}, "../x", 0)}), refused(kBadEntry)},
      {"Unicode path hiding an unsafe stored name",
       animation({with_unicode_path(RawEntry{"../x", "x"}, "readme.txt")}), refused(kBadEntry)},
      {"Unicode path of a frame",
       {desc(), with_unicode_path(frame("part0/1.png"), "part0/1.png")},
       "ok"},
      {"Unicode path of a safe name",
       animation({with_unicode_path(RawEntry{"a.txt", "x"}, "dokumenty/ą.txt")}), "ok"},
      // As archives made on Windows store a name that is not ASCII: in code page 852 and as UTF-8.
      {"Unicode path of a name in a code page",
       animation({with_unicode_path(RawEntry{"\xa5.txt", "x"}, "ą.txt")}), "ok"},
      // Readers that take the stored names read the other desc.txt.
      {"Unicode paths that swap desc.txt with another file",
       {with_unicode_path(desc("9999 9999 999\np 1 0 part0\n"), "notes.txt"),
        with_unicode_path(RawEntry{"notes.txt", kDesc}, "desc.txt"), folder("part0/"),
        frame("part0/00001.png")},
       refused(kBadEntry)},
      {"Unicode path making a frame of another file",
       animation({with_unicode_path(frame("audio/1.png"), "part0/2.png")}), refused(kBadEntry)},
      {"Unicode path making a folder of a file",
       animation({with_unicode_path(RawEntry{"audio", ""}, "audio/")}), refused(kBadEntry)},
      {"Unicode path repeating another name",
       animation({RawEntry{"a.txt", "1"}, with_unicode_path(RawEntry{"b.txt", "2"}, "a.txt")}),
       refused(kBadEntry)},
  });
}

// Only the exact name desc.txt at the root counts, with no allowance for capitals or a folder. A
// file past the size limit is refused with the same message as a missing one, whereas a wrong CRC
// on it surfaces as BadArchive, not as the refusal that other entries get from the CRC test.
TEST(BootAnimation, DescTxtEntry) {
  // The padding is a comment line, so it adds length without adding meaning. With the 23 bytes of
  // kDesc and the two of "\n#", it takes 8,167 letters to reach 8,192 bytes exactly; one more
  // letter crosses the limit.
  const std::string padding = "\n#" + std::string(8192 - std::string(kDesc).size() - 2, 'x');
  check_cases({
      {"no desc.txt", {frame("part0/1.png")}, refused(kNoDesc)},
      {"desc.txt in a folder",
       {RawEntry{"anim/desc.txt", kDesc}, frame("part0/1.png")},
       refused(kNoDesc)},
      {"DESC.TXT", {RawEntry{"DESC.TXT", kDesc}, frame("part0/1.png")}, refused(kNoDesc)},
      {"8,192 bytes", {desc(kDesc + padding), frame("part0/1.png")}, "ok"},
      {"8,193 bytes", {desc(kDesc + padding + "x"), frame("part0/1.png")}, refused(kNoDesc)},
      {"checksum mismatch", {wrong_crc(desc()), frame("part0/1.png")}, "BadArchive"},
  });
}

// Both folders hold a good frame, so a text naming part0, part1 or both cannot fail for want of
// frames and the outcome depends on desc.txt alone.
std::vector<RawEntry> with_desc(const std::string& text) {
  return {desc(text), frame("part0/1.png"), frame("part1/1.png")};
}

// Lines may end in any of the separators listed, not just LF, and a leading BOM, blank lines and
// comments are skipped before the header is looked for. The position in the UTF-8 message counts
// from zero: the header line takes 11 bytes and "p 1 0 part0 " another 12, which puts 0xFF at 23.
// An empty file therefore fails as a bad header, not as a missing desc.txt.
TEST(BootAnimation, DescTxtLines) {
  check_cases({
      {"BOM, CR LF, comments and blank lines",
       with_desc("\xEF\xBB\xBF# animacja\r\n\r\n   \r\n320 240 30\r\n  # część\r\np 1 0 part0\r\n"),
       "ok"},
      {"CR only", with_desc("320 240 30\rp 1 0 part0\r"), "ok"},
      {"U+2028 and U+2029", with_desc("320 240 30\u2028p 1 0 part0\u2029c 0 0 part1"), "ok"},
      {"U+0085, VT, FF, FS, GS, RS",
       with_desc("320 240 30\u0085p 1 0 part0\vp 1 0 part1\f\x1c\x1d\x1e"), "ok"},
      {"tabs and surrounding space", with_desc("\t320\t240 \t30\t0 \n  p\t1\t0\tpart0  "), "ok"},
      {"not UTF-8", with_desc("320 240 30\np 1 0 part0 \xFF\n"),
       refused("Plik desc.txt nie jest poprawnym tekstem UTF-8 (bajt 0xFF na pozycji 23).")},
      {"only comments", with_desc("# 320 240 30\n\n"), refused(kBadHeader)},
      {"empty", with_desc(""), refused(kBadHeader)},
  });
}

// The shape of the line is judged before its numbers. A sign or a wrong count of fields gives the
// header message, while well-formed digits out of range give the dimensions message, even when
// they overflow 64 bits. Width and height run from 1 to 4096 and the rate from 1 to 120; the
// optional fourth field may be 0 or 1. "1 1 1 0" passes with frames of 320 by 240, so the header's
// size is not compared with the images.
TEST(BootAnimation, HeaderLine) {
  const auto header = [](const std::string& line) { return with_desc(line + "\np 1 0 part0\n"); };
  check_cases({
      {"4096 4096 120 1", header("4096 4096 120 1"), "ok"},
      {"1 1 1 0", header("1 1 1 0"), "ok"},
      {"4096 4096 120 2", header("4096 4096 120 2"), refused(kBadHeader)},
      {"4096 4096", header("4096 4096"), refused(kBadHeader)},
      {"five fields", header("4096 4096 120 1 1"), refused(kBadHeader)},
      {"sign", header("+320 240 30"), refused(kBadHeader)},
      {"part line first", header("p 1 0 part0"), refused(kBadHeader)},
      {"0 4096 30", header("0 4096 30"), refused(kBadDimensions)},
      {"4097 4096 30", header("4097 4096 30"), refused(kBadDimensions)},
      {"4096 0 30", header("4096 0 30"), refused(kBadDimensions)},
      {"4096 4097 30", header("4096 4097 30"), refused(kBadDimensions)},
      {"4096 4096 121", header("4096 4096 121"), refused(kBadDimensions)},
      {"4096 4096 0", header("4096 4096 0"), refused(kBadDimensions)},
      {"past 64 bits", header("99999999999999999999999 240 30"), refused(kBadDimensions)},
  });
}

// A line of the wrong shape and a wrong folder name have separate messages. The folder must be
// "part" in lower case with something after it and no slash; fields after the folder, such as a
// colour or clock settings, are accepted.
TEST(BootAnimation, PartLines) {
  const auto part = [](const std::string& line) { return with_desc("320 240 30\n" + line + "\n"); };
  check_cases({
      {"p 1 0 part0 #000000", part("p 1 0 part0 #000000"), "ok"},
      {"c 0 10 part1 with clock fields", part("c 0 10 part1 #ffffff c 0 0"), "ok"},
      {"f 0 0 part0", part("f 0 0 part0"), refused(kBadLine)},
      {"P 1 0 part0", part("P 1 0 part0"), refused(kBadLine)},
      {"p 1 -1 part0", part("p 1 -1 part0"), refused(kBadLine)},
      {"p x 0 part0", part("p x 0 part0"), refused(kBadLine)},
      {"three fields", part("p 1 0"), refused(kBadLine)},
      {"p 1 0 frames0", part("p 1 0 frames0"), refused(kBadFolder)},
      {"p 1 0 part", part("p 1 0 part"), refused(kBadFolder)},
      {"p 1 0 PART0", part("p 1 0 PART0"), refused(kBadFolder)},
      {"p 1 0 part0/", part("p 1 0 part0/"), refused(kBadFolder)},
      // Every line is judged in turn: a bad line after a good one still fails.
      {"bad line after a good one", part("p 1 0 part0\np 1 0 frames1"), refused(kBadFolder)},
      {"header only", with_desc("320 240 30\n"), refused(kNoParts)},
  });
}

// Entry names are matched to a part without regard to case, though desc.txt itself must use lower
// case, and only files directly in the folder count. A frame may differ in size from the header as
// long as neither side exceeds 4096. The images are judged before the CRC test, so a damaged frame
// wins over a damaged loose file that precedes it. The truncated PNG stops inside its IDAT; the
// truncated JPEG loses the last 9 of its 209 bytes, end marker included.
TEST(BootAnimation, Frames) {
  const std::string two_parts = "320 240 30\np 1 0 part0\np 0 0 part1\n";
  check_cases({
      {"folder in capitals", {desc(), frame("PART0/00001.PNG")}, "ok"},
      {"JPEG frames",
       {desc(), RawEntry{"part0/1.jpg", jpeg(320, 240)}, RawEntry{"part0/2.JPEG", jpeg(320, 240)}},
       "ok"},
      {"4096 wide", {desc(), frame("part0/1.png", 4096, 10)}, "ok"},
      {"folder named twice",
       {desc(two_parts + "p 0 0 part0\n"), frame("part0/1.png"), frame("part1/1.png")},
       "ok"},
      {"only in a subfolder",
       {desc(), frame("part0/sub/00001.png")},
       refused("Brak klatek w part0")},
      {"only a readme",
       {desc(), RawEntry{"part0/readme.txt", "x"}},
       refused("Brak klatek w part0")},
      {"extension without a name", {desc(), frame("part0/.png")}, refused("Brak klatek w part0")},
      {"second part empty",
       {desc(two_parts), frame("part0/1.png"), folder("part1/")},
       refused("Brak klatek w part1")},
      {"4097 wide", {desc(), frame("part0/1.png", 4097, 10)}, refused(kBadFrame)},
      {"4097 high JPEG", {desc(), RawEntry{"part0/1.jpg", jpeg(10, 4097)}}, refused(kBadFrame)},
      {"GIF frame",
       {desc(), RawEntry{"part0/1.png", "GIF89a" + std::string(20, '\1')}},
       refused(kBadFrame)},
      {"text frame", {desc(), RawEntry{"part0/1.png", "tekst"}}, "LocalIoError"},
      {"broken chunk CRC", {desc(), damaged_frame("part0/1.png")}, "BadImage"},
      {"truncated PNG",
       {desc(), RawEntry{"part0/1.png", png(320, 240).substr(0, 60)}},
       "LocalIoError"},
      {"truncated JPEG",
       {desc(), RawEntry{"part0/1.jpg", jpeg(320, 240).substr(0, 200)}},
       "LocalIoError"},
      // Not a frame, so only the CRC test reads it.
      {"damaged loose entry", animation({wrong_crc(RawEntry{"inne/plik.png", "x"})}),
       refused(kDamaged)},
      {"damaged frame of an unnamed part", animation({wrong_crc(frame("part9/1.png"))}),
       refused(kDamaged)},
      {"damaged subfolder entry", animation({wrong_crc(frame("part0/sub/1.png"))}),
       refused(kDamaged)},
      {"damaged entry before the frames",
       {desc(), wrong_crc(RawEntry{"a.txt", "x"}), frame("part0/1.png")},
       refused(kDamaged)},
      // A frame's own archive CRC is only the CRC test's concern; its image comes first.
      {"intact image, wrong archive CRC",
       {desc(), wrong_crc(frame("part0/1.png"))},
       refused(kDamaged)},
      {"damaged entry, then a damaged frame",
       {desc(), wrong_crc(RawEntry{"a.txt", "x"}), damaged_frame("part0/1.png")},
       "BadImage"},
      {"wrong archive CRC, then a bad frame",
       {desc(), wrong_crc(frame("part0/1.png")), frame("part0/2.png", 5000, 1)},
       refused(kBadFrame)},
  });
}

// Only the local header changes; the central directory keeps the entry's own name and has no
// matching extra field, so the two disagree.
RawEntry local_header(RawEntry e, std::string name, std::string extra = "") {
  e.local_name = std::move(name);
  e.local_extra = std::move(extra);
  return e;
}

// A frame is read straight from the file, after its local header's extra field. A local header
// under another name is another entry's to a reader that walks the local headers: refused, whatever
// the data would have shown.
TEST(BootAnimation, FramesUnderTheirOwnLocalHeaders) {
  const std::string extra("\x55\x54\x05\x00\x01\x00\x00\x00\x00", 9);
  check_cases({
      {"extra field", {desc(), local_header(frame("part0/1.png"), "part0/1.png", extra)}, "ok"},
      {"other name",
       {desc(), local_header(frame("part0/1.png"), "part0/2.png")},
       refused(kBadEntry)},
      {"other name, longer",
       {desc(), local_header(frame("part0/1.png"), "part0/1.png.bak", extra)},
       refused(kBadEntry)},
      {"other name, damaged",
       {desc(), local_header(damaged_frame("part0/1.png"), "x")},
       refused(kBadEntry)},
      {"other name, wrong CRC",
       {desc(), local_header(wrong_crc(frame("part0/1.png")), "x")},
       refused(kBadEntry)},
      {"other name, truncated",
       {desc(), local_header(RawEntry{"part0/1.png", png(320, 240).substr(0, 60)}, "x")},
       refused(kBadEntry)},
  });
}

// Archives that readers take in different ways, or that make one frame's data count many times.
TEST(BootAnimation, EveryReaderFindsTheSameEntries) {
  constexpr char kRefusedDesc[] = "9999 9999 999\np 1 0 part0\n";
  std::vector<RawEntry> shared_frames = animation();
  for (int i = 0; i < 200; ++i) {
    RawEntry e = frame("part0/" + std::to_string(10000 + i) + ".png");
    e.shares = 2;
    shared_frames.push_back(std::move(e));
  }
  const std::vector<RawEntry> two_descs{desc(), desc(kRefusedDesc), folder("part0/"),
                                        frame("part0/00001.png")};
  const std::string one = raw_zip(animation());
  const struct {
    const char* label;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"frames sharing one stored frame", raw_zip(shared_frames), refused(kBadEntry)},
      {"a folder holding data", raw_zip(animation({RawEntry{"audio/", "x"}})), refused(kBadEntry)},
      {"the end record twice", one + one.substr(one.size() - 22), refused(kBadEntry)},
      // Readers that take the last end record read the other desc.txt.
      {"a second directory with another desc.txt", raw_zip(two_descs, {{0, 2, 3}, {1, 2, 3}}),
       refused(kBadEntry)},
      {"a second directory with the same desc.txt", raw_zip(two_descs, {{0, 2, 3}, {0, 2, 3}}),
       refused(kBadEntry)},
  };
  const TempDir dir;
  for (const auto& c : cases) {
    const auto path = dir / "bootanimation.zip";
    write_file(path, c.bytes);
    const auto got = outcome(path, "animation");
    EXPECT_TRUE(matches(got, c.expected)) << c.label << ": " << got;
  }
}

// A file that exists but holds no archive and a file that was never written must end in different
// categories.
TEST(BootAnimation, NotAnArchive) {
  const TempDir dir;
  write_file(dir / "a.zip", "to nie jest archiwum");
  EXPECT_TRUE(matches(outcome(dir / "a.zip", "animation"), "BadArchive"));
  EXPECT_TRUE(matches(outcome(dir / "brak.zip", "animation"), "LocalIoError"));
}

// Large enough for the frames to be shared among threads, the faults near the boundary of two
// runs, so that the later run fails first: the outcome is still that of one pass in archive order.
TEST(BootAnimation, LargeArchiveKeepsTheOrderOfOutcomes) {
  // With desc.txt at index 0, the 40 frames take indexes 1 to 40, and the faults below are placed
  // by these indexes. Each frame carries 1 MiB of image data.
  std::vector<RawEntry> entries{desc()};
  for (int i = 0; i < 40; ++i)
    entries.push_back(
        RawEntry{"part0/" + std::to_string(1000 + i) + ".png", png(640, 480, 1 << 20)});
  // Each case gets its own copy of the good archive, so faults do not leak from one case to the
  // next. Entries are replaced in place, which keeps the indexes and the archive order.
  const auto with_faults = [&](std::vector<std::pair<std::size_t, RawEntry>> faults) {
    auto copy = entries;
    for (auto& [at, e] : faults)
      copy[at] = std::move(e);
    return copy;
  };
  // The middle of the file lies inside the IDAT data, so the chunk's CRC no longer fits. No
  // archive CRC is set, so raw_zip computes one that matches the damaged bytes and only the image
  // check can object.
  const auto damaged = [&](std::size_t at) {
    RawEntry e = entries[at];
    e.data = flip(e.data, e.data.size() / 2);
    return e;
  };
  // The name is kept so that the entry still counts as a frame of part0; a width of 5000 is past
  // the limit of 4096.
  const auto oversize = [&](std::size_t at) { return RawEntry{entries[at].name, png(5000, 10)}; };
  // The image stays good, so this fault shows up only in the CRC test. That is why a damaged frame
  // at 22 decides the outcome even when the wrong CRC sits earlier, at 19.
  const auto bad_crc = [&](std::size_t at) { return wrong_crc(entries[at]); };
  check_cases({
      {"all frames good", entries, "ok"},
      {"last frame damaged", with_faults({{40, damaged(40)}}), "BadImage"},
      {"oversize early, damaged late", with_faults({{19, oversize(19)}, {22, damaged(22)}}),
       refused(kBadFrame)},
      {"damaged early, oversize late", with_faults({{19, damaged(19)}, {22, oversize(22)}}),
       "BadImage"},
      {"wrong CRC early, damaged late", with_faults({{19, bad_crc(19)}, {22, damaged(22)}}),
       "BadImage"},
      {"wrong CRC late", with_faults({{39, bad_crc(39)}}), refused(kDamaged)},
  });
}

}  // namespace
}  // namespace drovane
