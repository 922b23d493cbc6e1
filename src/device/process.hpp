#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/async.hpp"

namespace drovane {

struct ProcessOutput {
  int exit_status = 0;  // the exit status, or 128 + the signal that ended the child
  std::string out;      // raw bytes
  std::string err;      // raw bytes
};

// Runs `program` with `args` as an argument vector (no command interpreter), both outputs through
// pipes, standard input from the null device. Ends when the child has exited and both outputs are
// read. On every way out while the child lives (deadline: TimeoutExpired; cancellation; any other
// failure) the child is killed and reaped first. A program that cannot be started: LocalIoError.
Task<ProcessOutput> run_process(const std::filesystem::path& program,
                                const std::vector<std::string>& args, Clock::duration timeout);

// The full path of a program name looked up on PATH; the name itself when not found.
std::filesystem::path find_program(const std::filesystem::path& name);

}  // namespace drovane
