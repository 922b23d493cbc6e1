#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace drovane {

// The map cache folder of the base's main application on internal storage.
inline constexpr std::string_view CACHE =
    "/sdcard/Android/data/com.vqz.bigdevice/files/bigdevice/cache";

// The transfer chunk in raw bytes; every transfer uses it.
inline constexpr std::int64_t CHUNK = 262144;

// The package name rule for names on the base: text ending in ".zip" (any letter case), not
// starting with ".", at most 230 UTF-8 bytes, no "/", "\" or character below U+0020. Returns the
// name unchanged; ValidationError "Nieprawidłowa nazwa paczki mapy." otherwise.
std::string valid_name(const Json& name);

// Whether a name holds a character that Windows forbids in file names: one of `<>:"|?*`.
bool windows_forbids(std::string_view name);

// The rule for the new name of a package already on the base: `valid_name`, then none of the
// characters Windows forbids, since the package may be downloaded to a Windows computer later
// (ValidationError "Niedozwolone znaki w nazwie paczki."). Returns the name unchanged.
std::string valid_new_name(const Json& name);

// The archive check of a map package, run in full before a package is sent and again before it
// is written to the base: an archive that every reader takes alike (open_checked_zip), every
// entry name safe (no absolute path, no "..", no "\", ":" or NUL) by every name a reader may give
// it, and a tile or a folder by all of them alike, no symbolic link, nothing encrypted, at least
// one tile "zoom/x_y.png" at the top level, then every entry read to its end against its CRC-32
// and size. Blocks for as long as reading the file takes. ValidationError for a refused archive,
// BadArchive for a file that is not a ZIP archive or that needs more memory than there is,
// LocalIoError for a missing or unreadable file.
void validate_zip(const std::filesystem::path& path);

}  // namespace drovane
