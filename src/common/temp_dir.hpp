#pragma once

#include <filesystem>
#include <string_view>

namespace drovane {

// Creates a fresh folder "{prefix}{random id}" in the system's temporary folder, for its owner
// alone; an existing folder is never taken over. LocalIoError when none can be made.
std::filesystem::path make_temp_dir(std::string_view prefix);

// A folder made by make_temp_dir, removed with everything in it when the object goes or on
// remove(), whichever comes first; a failed removal is ignored.
class ScopedTempDir {
 public:
  explicit ScopedTempDir(std::string_view prefix) : path_(make_temp_dir(prefix)) {}
  ~ScopedTempDir() { remove(); }
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  void remove();

 private:
  std::filesystem::path path_;
  bool removed_ = false;
};

}  // namespace drovane
