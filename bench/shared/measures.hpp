#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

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

// The value below which the share `p` of the samples lie; 0 without samples.
inline double percentile(std::vector<double> values, double p) {
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size()));
  return values[std::min(values.size() - 1, at)];
}

}  // namespace drovane::bench
