#pragma once

#include <sys/types.h>

#include <chrono>

namespace drovane::demo {

// Forks and runs `argv` (with `envp`, or this process's environment when null) in a process group
// of its own that dies with this process, reading `in_fd` and writing both outputs to `out_fd`.
// The child, or -1 with errno set when the fork failed.
pid_t start_child(char* const* argv, char* const* envp, int in_fd, int out_fd);

// Reaps `pid` if it has exited, keeping its wait status in `status` and setting `pid` to -1;
// true when the child is gone (also when there was none).
bool reap_if_exited(pid_t& pid, int& status);

// Asks the child to end (SIGTERM), gives it `grace`, then kills it; reaped either way.
void stop_child(pid_t& pid, int& status, std::chrono::steady_clock::duration grace);

}  // namespace drovane::demo
