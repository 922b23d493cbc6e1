#pragma once

// A stand-in for the approved protection-app build: its two files, the table of approved digests
// that the tests inject in place of the deployment's, and packages made of them.

#include <string>
#include <vector>

#include "common/sha256.hpp"
#include "personalization/asset_fixtures.hpp"
#include "personalization/welmira.hpp"

namespace drovane::testing {

struct StandInWelmira {
  std::string apk = "stand-in application package\n";
  std::string jar = "stand-in shortcut tool\n";

  WelmiraDigests approved() const { return {sha256_hex(apk), sha256_hex(jar)}; }

  std::vector<RawEntry> entries() const {
    return {RawEntry{welmira::APK, apk}, RawEntry{welmira::JAR, jar}};
  }

  std::string package() const { return raw_zip(entries()); }
};

}  // namespace drovane::testing
