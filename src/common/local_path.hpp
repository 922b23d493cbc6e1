#pragma once

#include <filesystem>
#include <string>

#include "common/text.hpp"

namespace drovane {

// A local path as UTF-8 on every system: what the ZIP reader and the device tool take.
inline std::string utf8_path(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// A local path for a message: UTF-8, with anything undecodable replaced.
inline std::string path_text(const std::filesystem::path& path) {
  return decode_utf8(utf8_path(path));
}

}  // namespace drovane
