#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace drovane::demo {

// Writes a new archive (the file must not exist yet) of `entries` in this order, each stored
// without compression; a name ending in "/" is a folder entry. DemoError when it cannot.
void write_stored_zip(const std::filesystem::path& path,
                      const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace drovane::demo
