#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace drovane::testing {

// One entry of a generated archive.
struct ZipEntry {
  std::string name;
  std::string data;
  bool folder = false;
  std::optional<std::uint32_t> unix_mode{};  // stored in the external attributes
  bool encrypted = false;
  // Content shared by many entries of a large archive; used instead of `data` when set.
  const std::string* shared = nullptr;
  // Extra fields of the central directory header: id and data. The writer refuses the ids it
  // writes itself (Unicode path, ZIP64, AES), so a test writes another id and patches it.
  std::vector<std::pair<std::uint16_t, std::string>> central_extra{};
};

// The data of a Unicode path extra field (id 0x7075): version 1, the CRC-32 of the stored name it
// stands for, then the name `unicode`. A reader that knows the field takes its name when that
// CRC-32 matches the stored name.
std::string unicode_path_field(std::uint32_t name_crc, const std::string& unicode);

// One entry of a hand-built archive; everything the archive says about it can be set.
struct RawEntry {
  std::string name;
  std::string data;
  std::uint16_t method = 0;  // 0 stored, 8 deflated
  std::uint16_t flags = 0;   // general-purpose bits; bit 0 marks the entry encrypted
  std::optional<std::uint32_t> unix_mode{};
  // Stored in both headers instead of the data's own CRC-32.
  std::optional<std::uint32_t> crc{};
  // The local header's own name and extra field, where they differ from the central directory's.
  std::optional<std::string> local_name{};
  std::string local_extra{};
  // Extra fields of the central directory header, as written.
  std::string central_extra{};
  // The index of an earlier entry whose local header and data this entry's directory record
  // points at, with that entry's method, CRC-32 and sizes; its own data and method are not used.
  std::optional<std::size_t> shares{};
};

// A ZIP archive of the entries in this order, names taken as they are (duplicates included).
std::string raw_zip(const std::vector<RawEntry>& entries);

// The entries' local headers and data once, then for each list of entry indices a central
// directory of those entries and its end record, in this order.
std::string raw_zip(const std::vector<RawEntry>& entries,
                    const std::vector<std::vector<std::size_t>>& directories);

std::uint32_t crc_of(std::string_view data);

// `data` compressed with deflate: raw with `window_bits` -15 (as in an archive), zlib's format
// with 15.
std::string deflated(std::string_view data, int window_bits = -15, int level = 6);

// Writes a stored (uncompressed) archive of `entries` in this order.
void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);

// The bytes of such an archive.
std::string zip_bytes(const std::vector<ZipEntry>& entries);

// `size` bytes that start like a PNG file and vary with `variant`.
std::string tile_data(std::size_t size, unsigned variant = 1);

// A folder of its own under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "drovane-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);
// Overwrites bytes of an existing file in place.
void patch_file(const std::filesystem::path& path, std::size_t offset, const std::string& bytes);

}  // namespace drovane::testing
