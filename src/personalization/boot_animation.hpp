#pragma once

#include <filesystem>

namespace drovane {

// The check of an Android boot animation package: an archive that every reader takes alike
// (open_checked_zip), entry count and names (judged by every name a reader may give an entry),
// stored files, desc.txt with its header and part lines, every frame of the named parts
// identified and verified, then the CRC test of every entry. Each entry is read once. The errors
// are those of validate_asset; memory running out is BadArchive.
void validate_boot_animation(const std::filesystem::path& path);

}  // namespace drovane
