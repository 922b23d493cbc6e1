#pragma once

#include <string>
#include <vector>

namespace drovane::testing {

// Processes whose command line mentions `needle` ("PID: command line"), once the dying ones have
// gone: five seconds at most, as a sandbox killed on a busy machine can take a while to end. Tests
// use it to show that nothing they started is left behind.
std::vector<std::string> processes_mentioning(const std::string& needle);

}  // namespace drovane::testing
