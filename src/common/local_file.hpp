#pragma once

#include <filesystem>
#include <string_view>

namespace drovane {

// Creates an empty file that must not exist yet; LocalIoError otherwise.
void create_new_file(const std::filesystem::path& path);

// Writes `content` to a file that must not exist yet; LocalIoError on any failure, and a file
// that could not be written whole is removed again.
void write_new_file(const std::filesystem::path& path, std::string_view content);

}  // namespace drovane
