#pragma once

// The fuzzers' input as a file that lives in memory, so that nothing is left on disk however the
// run ends; a check opens it by its path like any other file.

#include <sys/mman.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace drovane::testing {

inline const std::filesystem::path& scratch() {
  static const int fd = ::memfd_create("drovane-fuzz-input", 0);
  static const std::filesystem::path path = "/proc/self/fd/" + std::to_string(fd);
  return path;
}

// Replaces the scratch file's content.
inline void write_scratch(std::string_view bytes) {
  std::ofstream out(scratch(), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace drovane::testing
