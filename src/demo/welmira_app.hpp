#pragma once

#include <filesystem>
#include <string>

#include "personalization/welmira.hpp"

namespace drovane::demo {

// The demo's stand-in for the approved protection-app build, which cannot ship with it: a package
// of a test build 0.1.20 that the simulated base installs and the shortcut tool that it knows,
// with the table of approved digests that the demo gives both of its sessions. The shipped
// client knows only the digests of its deployment's manifest and would refuse this package.
struct StandInWelmiraPackage {
  std::filesystem::path package;  // {folder}/welmira_0120.zip
  std::string sha256;
  WelmiraDigests approved;
};

// Writes the package into `folder`.
StandInWelmiraPackage make_welmira_package(const std::filesystem::path& folder);

}  // namespace drovane::demo
