#pragma once

// The input of fuzz_validate_asset. The first byte picks what the rest is (its value modulo 4):
//   0  an icon, the rest as the file
//   1  a wallpaper, the rest as the file
//   2  a boot animation, the rest as the archive file
//   3  a boot animation built from entries: records separated by kEntrySeparator, each a flags
//      byte, the entry's name up to the first LF, then its data. The archive is written with
//      the right sizes and CRC-32s, so that mutations reach desc.txt and the frames instead of
//      stopping at a checksum.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "personalization/asset_fixtures.hpp"

namespace drovane::testing {

enum class AssetInput : unsigned char { icon = 0, wallpaper = 1, archive = 2, entries = 3 };

inline constexpr std::string_view kEntrySeparator = "\n@@\n";

// Flags of a record.
inline constexpr unsigned char kDeflated = 1;
inline constexpr unsigned char kEncrypted = 2;
inline constexpr unsigned char kSymlink = 4;
inline constexpr unsigned char kWrongCrc = 8;

inline unsigned char entry_flags(const RawEntry& e) {
  return static_cast<unsigned char>(
      (e.method == 8 ? kDeflated : 0) | ((e.flags & 1) ? kEncrypted : 0) |
      (e.unix_mode == 0120777u ? kSymlink : 0) | (e.crc ? kWrongCrc : 0));
}

inline std::string encode_entries(const std::vector<RawEntry>& entries) {
  std::string out(1, static_cast<char>(AssetInput::entries));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0)
      out += kEntrySeparator;
    out += static_cast<char>(entry_flags(entries[i]));
    out += entries[i].name;
    out += '\n';
    out += entries[i].data;
  }
  return out;
}

inline std::vector<RawEntry> decode_entries(std::string_view records) {
  std::vector<RawEntry> entries;
  while (!records.empty()) {
    const std::size_t end = records.find(kEntrySeparator);
    std::string_view record = records.substr(0, end);
    records = end == std::string_view::npos ? std::string_view{}
                                            : records.substr(end + kEntrySeparator.size());
    if (record.empty())
      continue;
    const auto flags = static_cast<unsigned char>(record.front());
    record.remove_prefix(1);
    const std::size_t newline = record.find('\n');
    RawEntry e{std::string(record.substr(0, newline)),
               newline == std::string_view::npos ? std::string()
                                                 : std::string(record.substr(newline + 1))};
    if (flags & kDeflated)
      e.method = 8;
    if (flags & kEncrypted)
      e.flags = 1;
    if (flags & kSymlink)
      e.unix_mode = 0120777;
    if (flags & kWrongCrc)
      e.crc = crc_of(e.data) ^ 1;
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace drovane::testing
