#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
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

// The Unix file type in the external attributes is a symbolic link.
bool zip_is_symlink(zip* za, std::uint64_t index);

// Bit 0 of the entry's general-purpose flags in the central directory.
bool zip_is_encrypted(const struct zip_stat& st);

// A failure met while an entry is read to its end: damaged data (a CRC mismatch, broken
// compressed data, an entry that ends early) is ValidationError(`damaged`); what the reader cannot
// read at all (an unsupported method) as throw_zip_error.
[[noreturn]] void throw_zip_read_error(zip_error* error, const std::filesystem::path& path,
                                       const char* damaged);

// Whether a failure of the reader is the file system's own rather than the archive's.
bool zip_error_is_local(zip_error* error);

// Reads entry `index` to its very end through `buffer`, handing each piece to `sink` when there is
// one; only so does the reader check its CRC-32, as it reports a mismatch on the read after the
// last byte. A failure of the reader goes to `fail` with the reader's error, and `fail` throws.
void zip_read_entry(zip* za, std::uint64_t index, std::span<char> buffer,
                    const std::function<void(zip_error*)>& fail,
                    const std::function<void(const char*, std::size_t)>& sink = {});

// Writes entry `index` into `target`, a file that must not exist yet, reading the entry to its
// very end so that its CRC-32 is checked. A failure of the reader goes to `fail`, which throws; a
// local failure to write is LocalIoError. A file not written whole is removed again.
void zip_extract_entry(zip* za, std::uint64_t index, const std::filesystem::path& target,
                       const std::function<void(zip_error*)>& fail);

// zip_read_entry with failures as throw_zip_read_error.
void zip_read_to_end(zip* za, std::uint64_t index, std::span<char> buffer,
                     const std::filesystem::path& path, const char* damaged);

// A name no entry may have: absolute, with a `..` component, or holding a backslash, a colon or
// a NUL byte.
bool zip_name_is_unsafe(std::string_view name);

// An entry as the central directory stores it. The ZIP reader turns each NUL byte of a name into
// a space and may hand out a Unicode path extra field's name in place of the stored one; other
// readers see the stored bytes, or that field whatever it holds.
struct StoredEntry {
  std::string name;
  std::vector<std::string> unicode_names;
  std::uint64_t local_header = 0;  // where its local header begins in the file
};

using StoredDirectory = std::vector<StoredEntry>;

// Every central directory in the file that lists exactly the reader's entries: as many, each
// name one the reader derives from the stored names, each compressed size the same. ZIP64 end
// records and sizes are followed. Usually one; an end record may also be found inside a comment,
// so more can qualify. None means that the stored names cannot be known. LocalIoError when the
// file cannot be read.
std::vector<StoredDirectory> zip_stored_directories(zip* za, const std::filesystem::path& path);

// Whether a stored name or a Unicode path name of entry `index` is unsafe in any of the
// directories.
bool zip_stored_name_is_unsafe(const std::vector<StoredDirectory>& directories, std::size_t index);

}  // namespace drovane
