#pragma once

#include <sys/types.h>

#include <cstring>
#include <fstream>
#include <string>

namespace drovane::bench {

// A field of /proc/PID/status in KiB ("VmRSS:", "VmHWM:"); 0 when it cannot be read.
inline long status_kib(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field))
      return std::stol(line.substr(std::strlen(field) + 1));
  }
  return 0;
}

}  // namespace drovane::bench
