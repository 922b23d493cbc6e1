#pragma once

#include <chrono>
#include <deque>
#include <string>
#include <unordered_map>

namespace drovane {

// Per-address counters over a sliding window: session creations, and failed handshakes that
// lock an address out for a while. A limit of 0 is switched off. Time is passed in, so the
// counting can be shown without waiting.
class AddressLimits {
 public:
  using Clock = std::chrono::steady_clock;

  struct Settings {
    int sessions_per_window = 0;
    int failures_per_window = 0;
    Clock::duration window{};
    Clock::duration lockout{};
  };

  explicit AddressLimits(Settings settings);

  // Counts one session creation; false (and nothing counted) when the address is over its rate.
  bool take_session(const std::string& address, Clock::time_point now);

  bool locked(const std::string& address, Clock::time_point now) const;

  // Counts one failed handshake; true when this one locks the address out.
  bool count_failure(const std::string& address, Clock::time_point now);

  // Drops what can no longer count, so the table does not grow with every address ever seen.
  void prune(Clock::time_point now);

  std::size_t tracked() const { return entries_.size(); }

 private:
  struct Entry {
    std::deque<Clock::time_point> sessions;
    std::deque<Clock::time_point> failures;
    Clock::time_point locked_until{};
  };

  void forget_old(Entry& entry, Clock::time_point now) const;

  Settings settings_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace drovane
