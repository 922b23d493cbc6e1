#pragma once

#include <filesystem>
#include <string>

#include "service/trusted.hpp"

namespace drovane::demo {

// The demo's stand-in for the maps application's payload: an update package of the nine members
// whose install script installs a test build of version 0.6.4 on the simulated base and starts
// its autostart service there.
struct StandInMapsPayload {
  std::filesystem::path package;  // {resources}/payloads/Mapy_0.6.4.dvupdate
  std::string sha256;
  // The digest table of the demo's client: this package alone.
  Trusted trusted;
};

// Writes the package into `resources`/payloads/, which is made when missing.
StandInMapsPayload make_maps_payload(const std::filesystem::path& resources);

}  // namespace drovane::demo
