#pragma once

#include <sys/types.h>

#include <chrono>

namespace drovane::demo {

// Reaps `pid` if it has exited, keeping its wait status in `status` and setting `pid` to -1;
// true when the child is gone (also when there was none).
bool reap_if_exited(pid_t& pid, int& status);

// Asks the child to end (SIGTERM), gives it `grace`, then kills it; reaped either way.
void stop_child(pid_t& pid, int& status, std::chrono::steady_clock::duration grace);

}  // namespace drovane::demo
