#pragma once

#include <array>
#include <filesystem>
#include <string_view>

namespace drovane {

// The exact member names of the maps update package, none inside a folder.
inline constexpr std::array<std::string_view, 9> MAP_FILES = {
    "mapy.apk",
    "install.sh",
    "bootstrap.sh",
    "icon-fix.jar",
    "manifest.sig",
    "manifest.txt",
    "manage-autostart.sh",
    "drovane-map-writer.sh",
    "drovane_map_writer.rc",
};

// Checks the maps update package and unpacks it into `folder`, one file per member. An archive
// that cannot be read as ZIP: BadArchive. Member names other than MAP_FILES exactly (one more,
// one less, a repeated one, one inside a folder) or a member that fails its CRC test:
// ValidationError "Nieprawidłowa paczka aktualizacji Map.", before anything is written. A local
// file failure: LocalIoError.
void unpack_map_package(const std::filesystem::path& package, const std::filesystem::path& folder);

}  // namespace drovane
