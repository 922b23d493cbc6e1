#pragma once

// What a child of the upload benchmark measures about itself and how it tells the parent: one
// "code ..." line when it has a session code to pass on, and one "result {...}" line at the end.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace drovane::bench {

using Clock = std::chrono::steady_clock;

struct Usage {
  Clock::time_point wall;
  double cpu_s = 0;  // user and system time of the whole process, every thread
};

Usage usage_now();

// Now on the steady clock in seconds; one machine's processes share it, so that two children's
// moments can be compared.
double steady_seconds();

// VmHWM of this process in KiB.
long peak_rss_kib();

// Marks the end of each chunk's cycle (a confirmation sent or received). The phase it measures
// runs from the first mark to the last, so it holds one cycle fewer than there are marks. Safe
// to mark from one thread and read from another.
class ChunkMeter {
 public:
  void mark();
  // marks, phase_wall_s, phase_cpu_s, and the cycle times' p50_ms and p99_ms.
  Json figures() const;

 private:
  mutable std::mutex mutex_;
  std::optional<Usage> first_;
  Usage last_;
  std::vector<double> cycles_ms_;
  long marks_ = 0;
};

void print_code(const std::string& code);
void print_result(const Json& figures);

}  // namespace drovane::bench
