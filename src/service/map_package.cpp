#include "service/map_package.hpp"

#include <set>
#include <string>
#include <vector>

#include <zip.h>

#include "common/errors.hpp"
#include "common/zip_archive.hpp"

namespace drovane {

namespace {

constexpr char kBadPackage[] = "Nieprawidłowa paczka aktualizacji Map.";
constexpr std::size_t kReadPiece = 1 << 16;

// The reader's own trouble with the local file is a local failure; anything the archive's data
// causes (a bad CRC, damaged compressed data, a method or encryption it cannot read) makes the
// package invalid.
[[noreturn]] void member_failure(zip_error_t* error, const std::filesystem::path& package) {
  if (zip_error_is_local(error))
    throw_zip_error(error, package);
  throw ValidationError(kBadPackage);
}

void read_member(zip_t* za, zip_uint64_t index, const std::filesystem::path& package) {
  std::vector<char> piece(kReadPiece);
  zip_read_entry(za, index, piece, [&](zip_error_t* error) { member_failure(error, package); });
}

}  // namespace

void unpack_map_package(const std::filesystem::path& package, const std::filesystem::path& folder) {
  const ZipArchive za = open_zip(package);
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  if (count != static_cast<zip_int64_t>(MAP_FILES.size()))
    throw ValidationError(kBadPackage);
  std::vector<std::string> names;
  std::set<std::string_view> seen;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name == nullptr)
      throw ValidationError(kBadPackage);
    names.emplace_back(name);
  }
  for (const auto& name : names) {
    bool known = false;
    for (const auto member : MAP_FILES)
      known = known || member == name;
    if (!known || !seen.insert(name).second)
      throw ValidationError(kBadPackage);
  }
  for (zip_int64_t i = 0; i < count; ++i)
    read_member(za.get(), static_cast<zip_uint64_t>(i), package);

  for (zip_int64_t i = 0; i < count; ++i) {
    zip_extract_entry(za.get(), static_cast<zip_uint64_t>(i),
                      folder / names[static_cast<std::size_t>(i)],
                      [&](zip_error_t* error) { member_failure(error, package); });
  }
}

}  // namespace drovane
