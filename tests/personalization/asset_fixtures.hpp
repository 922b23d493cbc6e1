#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drovane::testing {

// A PNG file of the given size: IHDR, one IDAT of `data_bytes` (0: the real compressed rows of a
// small image), IEND. Valid unless the caller damages it.
std::string png(std::uint32_t width, std::uint32_t height, std::size_t data_bytes = 0);

// A PNG of random pixels that every PNG reader accepts, its rows stored without compression.
std::string png_photo(std::uint32_t width, std::uint32_t height, unsigned salt);

// A PNG built from chunks as given: (type, data) pairs after the signature, each with its right
// length and CRC.
std::string png_chunks(const std::vector<std::pair<std::string, std::string>>& chunks);

// The IHDR data of an 8-bit RGB image.
std::string ihdr(std::uint32_t width, std::uint32_t height);

// A baseline JPEG's marker structure with the given size and `scan_bytes` of entropy-coded data
// (no pixels anyone could decode, but every marker and segment in place).
std::string jpeg(std::uint32_t width, std::uint32_t height, std::size_t scan_bytes = 64);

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
};

// A ZIP archive of the entries in this order, names taken as they are (duplicates included).
std::string raw_zip(const std::vector<RawEntry>& entries);

std::uint32_t crc_of(std::string_view data);

// The bytes with the one at `at` changed.
std::string flip(std::string bytes, std::size_t at);

}  // namespace drovane::testing
