#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

struct zip;
struct zip_error;
struct zip_file;
struct zip_stat;

namespace drovane {

struct ZipCloser {
  void operator()(zip* za) const;
};

// A ZIP archive open for reading; given up unchanged when it goes.
using ZipArchive = std::unique_ptr<zip, ZipCloser>;

struct ZipFileCloser {
  void operator()(zip_file* f) const;
};

// An entry of an archive open for reading.
using ZipFile = std::unique_ptr<zip_file, ZipFileCloser>;

// Opens a ZIP archive for reading, without the reader's own consistency checks: callers judge
// entry names themselves (duplicates included). LocalIoError for a missing or unreadable file,
// BadArchive for a file that is not a ZIP archive, an empty one included.
ZipArchive open_zip(const std::filesystem::path& path);

// Number of entries in the central directory.
std::uint64_t zip_entry_count(zip* za, const std::filesystem::path& path);

// A failure of the ZIP reader as one of the error categories: the file system's own failures
// are LocalIoError, everything else BadArchive with the reader's message.
[[noreturn]] void throw_zip_error(zip_error* error, const std::filesystem::path& path);

// The reader's message in Polish, for the people who see it; an uncommon one names the reader's
// own text.
std::string zip_error_text(int code);

// The Unix file type in the external attributes is a symbolic link.
bool zip_is_symlink(zip* za, std::uint64_t index);

// Bit 0 of the entry's general-purpose flags in the central directory.
bool zip_is_encrypted(const struct zip_stat& st);

// A failure met while an entry is read to its end: damaged data (a CRC mismatch, broken
// compressed data, an entry that ends early) is ValidationError(`damaged`); what the reader cannot
// read at all (an unsupported method) as throw_zip_error.
[[noreturn]] void throw_zip_read_error(zip_error* error, const std::filesystem::path& path,
                                       const char* damaged);

// Whether a failure of the reader is the file system's own rather than the archive's. Running out
// of memory is not: a crafted archive can ask for any amount.
bool zip_error_is_local(zip_error* error);

// Reads entry `index` to its very end through `buffer`, handing each piece to `sink` when there is
// one; only so does the reader check its CRC-32, as it reports a mismatch on the read after the
// last byte. Data beyond the entry's size stops the read as inconsistent, so that no entry costs
// more than the archive says it holds, and so does data that ends before it. A failure of the
// reader goes to `fail` with the reader's error, and `fail` throws.
void zip_read_entry(zip* za, std::uint64_t index, std::span<char> buffer,
                    const std::function<void(zip_error*)>& fail,
                    const std::function<void(const char*, std::size_t)>& sink = {});

// Writes entry `index` into `target`, a file that must not exist yet, reading the entry to its
// very end so that its CRC-32 is checked, and hands `written` each piece written when there is
// one. A failure of the reader goes to `fail`, which throws; a local failure to write is
// LocalIoError. A file not written whole is removed again.
void zip_extract_entry(zip* za, std::uint64_t index, const std::filesystem::path& target,
                       const std::function<void(zip_error*)>& fail,
                       const std::function<void(const char*, std::size_t)>& written = {});

// zip_read_entry with failures as throw_zip_read_error.
void zip_read_to_end(zip* za, std::uint64_t index, std::span<char> buffer,
                     const std::filesystem::path& path, const char* damaged);

// A name no entry may have: absolute, with a `..` component, or holding a backslash, a colon or
// a NUL byte.
bool zip_name_is_unsafe(std::string_view name);

// An entry as the archive itself stores it. The ZIP reader turns each NUL byte of a name into a
// space and may hand out a Unicode path extra field's name in place of the stored one; other
// readers see the stored bytes, or that field whatever it holds.
struct StoredEntry {
  std::string name;  // the central directory's bytes
  // The names of the Unicode path extra fields of either header.
  std::vector<std::string> unicode_names;
  std::uint64_t local_header = 0;  // where its local header begins in the file
  std::uint64_t data = 0;          // where its data begins
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
  std::uint16_t method = 0;  // of compression
};

// An archive that every reader takes the same way: open through the ZIP reader, with the entries
// of its one central directory as the file stores them, in the same order.
struct CheckedZip {
  ZipArchive archive;
  std::vector<StoredEntry> entries;
};

// Opens an archive after checking that no reader can find other entries in it, or the same
// entries elsewhere. Refused with ValidationError(`refused`): more than one end record that
// parses, or a last one other than the one examined; a ZIP64 locator that other readers would
// follow elsewhere; a central directory that does not end where its end record begins, or holds
// more or less than its count of entries; an entry whose local header is not its own (another
// name or method, another CRC-32 or size where the header gives them), whose header or data
// overlaps another entry's or the directory; a folder entry that holds data; a directory other
// than the one the ZIP reader lists. A file that no end record describes is left to the reader:
// BadArchive or LocalIoError as from open_zip. `names_refused`, when given, judges each entry as
// soon as the directory is read, before any local header or the ZIP reader: true refuses.
CheckedZip open_checked_zip(const std::filesystem::path& path, const char* refused,
                            const std::function<bool(const StoredEntry&)>& names_refused = {});

// Whether some reader could name the entry so that `decide` answers otherwise than for the ZIP
// reader's name `reported`: by its stored bytes or by one of its Unicode path names.
template <class Decide>
bool zip_names_disagree(const StoredEntry& entry, std::string_view reported, Decide&& decide) {
  const auto expected = decide(reported);
  if (decide(std::string_view(entry.name)) != expected)
    return true;
  for (const auto& name : entry.unicode_names) {
    if (decide(std::string_view(name)) != expected)
      return true;
  }
  return false;
}

// Whether the ZIP reader's name `reported`, the stored name or a Unicode path name is unsafe.
bool zip_any_name_unsafe(const StoredEntry& entry, std::string_view reported);

// The names of the entries met so far, by every name that some reader may give each: a name
// that one reader gives one entry and another reader another entry repeats as much as one
// repeated in the directory.
class ZipNames {
 public:
  // Adds the names of an entry whose ZIP reader's name is `reported`; false when one of them is a
  // name of an earlier entry.
  bool add(const StoredEntry& entry, std::string_view reported);

 private:
  std::unordered_set<std::string> names_;
};

// Runs an archive check with an allocation failure inside it as BadArchive carrying the ZIP
// reader's message for it: an archive that asks for more memory than there is gets refused.
void zip_check_in_memory(const std::function<void()>& check);

}  // namespace drovane
