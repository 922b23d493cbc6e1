#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/zip_fixture.hpp"

namespace drovane::testing {

// The names held by each staging folder of a client receiver.
using Staging = std::vector<std::vector<std::string>>;

// The client's receivers with a staging folder of their own: maps and personalization.
constexpr std::size_t kReceiverFolders = 2;

// The system's temporary folder moved to a fresh one for the length of a test, so that the
// client's staging folders ("drovane-remote-…") are this test's alone to look at.
class OwnTempFolder {
 public:
  OwnTempFolder() {
    if (const char* previous = std::getenv("TMPDIR"))
      previous_ = previous;
    setenv("TMPDIR", folder_.path().c_str(), 1);
  }
  ~OwnTempFolder() {
    if (previous_) {
      setenv("TMPDIR", previous_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  OwnTempFolder(const OwnTempFolder&) = delete;
  OwnTempFolder& operator=(const OwnTempFolder&) = delete;

  // The staging folders of the client receivers that exist now.
  std::vector<std::filesystem::path> folders() const {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder_.path())) {
      if (entry.path().filename().string().starts_with("drovane-remote-"))
        found.push_back(entry.path());
    }
    return found;
  }

  // Every name in the folder, whoever made it.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder_.path()))
      found.push_back(entry.path().filename().string());
    return found;
  }

  // What they hold.
  Staging staging() const {
    Staging held;
    for (const auto& folder : folders()) {
      std::vector<std::string> names;
      for (const auto& file : std::filesystem::directory_iterator(folder))
        names.push_back(file.path().filename().string());
      held.push_back(std::move(names));
    }
    return held;
  }

 private:
  TempDir folder_;
  std::optional<std::string> previous_;
};

}  // namespace drovane::testing
