#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "fakebase/base_state.hpp"

namespace drovane::fakebase {

// Names of the device-side tools; each is a link to fakeadb inside the sandbox.
const std::vector<std::string>& tool_names();

// The bubblewrap command line that runs `command` with the base's device tree as / (host /usr
// and the library folders read-only, its own /proc and /dev), the tools ahead of the host's on
// PATH, the system partitions read-only until remounted and /data read-only (but for
// /data/local/tmp) while adbd does not run as root. The sandbox dies with its parent and takes
// every process started in it along.
std::vector<std::string> sandbox_command(const Layout& layout, const Json& state,
                                         const std::filesystem::path& self,
                                         const std::vector<std::string>& command);

// Replaces the calling process by `argv` (looked up on PATH); only returns on failure.
void exec_command(const std::vector<std::string>& argv);

struct Finished {
  int status = 0;
  std::string err;
};

// Runs `argv` with the given standard input and output, standard error captured, and waits.
Finished run_command(const std::vector<std::string>& argv, int in_fd, int out_fd);

// Runs `argv` with nothing on standard input and its output dropped, and waits; a failure throws
// std::runtime_error with its standard error.
void run_quietly(const std::vector<std::string>& argv);

}  // namespace drovane::fakebase
