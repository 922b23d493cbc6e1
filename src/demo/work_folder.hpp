#pragma once

#include <filesystem>

namespace drovane::demo {

// The demo's own temporary folder: "drovane-demo-XXXXXX" in the system's temporary folder, created
// exclusively and readable by this user only; removed with everything in it on destruction.
class WorkFolder {
 public:
  WorkFolder();
  ~WorkFolder();

  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace drovane::demo
