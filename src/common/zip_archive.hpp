#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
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

// Where each entry's local header begins in the file, read from the central directory, when it
// agrees with the reader's own view of every entry (count, name, sizes); absent otherwise and for
// ZIP64 archives. With it, stored entries can be read straight from the file by several threads
// at once, without an archive reader each. The data of entry i begins after its local header at
// offset + 30 + the header's name and extra-field lengths, as the reader takes it.
std::optional<std::vector<std::uint64_t>> zip_local_header_offsets(
    zip* za, const std::filesystem::path& path);

}  // namespace drovane
