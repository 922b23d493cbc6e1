#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace drovane {

// The unit the limits count by: an IPv4 address as it is, an IPv6 address by its /64 (one
// subscriber usually holds a whole /64, so counting single addresses would count nothing).
// Anything that is no address is its own group.
std::string address_group(std::string_view address);

// The wider prefixes an address belongs to, narrowest first: an IPv4 address's /24, an IPv6
// address's /56 and /48 (a household's and a site's usual assignment). None for anything else.
std::vector<std::string> prefix_groups(std::string_view address);

// Per-address counters over a sliding window: session creations, and failed requests that
// lock an address out for a while. Addresses are counted by address_group(). A limit of 0 is
// switched off. Time is passed in, so the counting can be shown without waiting.
class AddressLimits {
 public:
  using Clock = std::chrono::steady_clock;

  struct Settings {
    int sessions_per_window = 0;
    int failures_per_window = 0;
    Clock::duration window{};
    Clock::duration lockout{};
    // Beyond this many groups, the ones not yet tracked are not counted until the table has room
    // again, so that a flood of fresh addresses cannot grow it without bound: sharing one count
    // would let a few of them lock out every newcomer. 0: no bound.
    std::size_t max_tracked = 0;
  };

  explicit AddressLimits(Settings settings);

  // Counts one session creation; false (and nothing counted) when the address is over its rate.
  bool take_session(const std::string& address, Clock::time_point now);

  // The time left of the address's lockout; nothing when it is not locked out.
  std::optional<Clock::duration> lockout_left(const std::string& address,
                                              Clock::time_point now) const;
  bool locked(const std::string& address, Clock::time_point now) const {
    return lockout_left(address, now).has_value();
  }

  // Counts one failed request; true when this one locks the address out. `address` may be any
  // other party's name that is no IPv6 address (an operator key's, say).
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
  const Entry* find(const std::string& address) const;
  // Nothing when the table is full and the address not in it.
  Entry* entry_of(const std::string& address);

  Settings settings_;
  std::unordered_map<std::string, Entry> entries_;
};

// A budget shared by everyone: at most `per_window` takes in each window of time; 0 switches it
// off.
class WindowBudget {
 public:
  using Clock = std::chrono::steady_clock;

  WindowBudget(int per_window, Clock::duration window);

  // Takes one; false when this window's budget is spent.
  bool take(Clock::time_point now);
  // Until the budget is refilled.
  Clock::duration left(Clock::time_point now) const;

 private:
  int per_window_;
  Clock::duration window_;
  Clock::time_point start_{};
  int used_ = 0;
};

// Decides which refusals the audit log shows one by one: the first `detailed` of each address
// group per interval, and no more than `detailed_total` of all groups together, so that many
// addresses cannot flood the log; the rest are only counted, and flush() hands over the counts at
// the end of the interval, one per group for the `summarised` groups with the most and one sum for
// all others. `detailed` 0: every refusal is written out; `detailed_total` or `summarised` 0: no
// bound.
class RefusalLog {
 public:
  RefusalLog(int detailed, std::size_t max_tracked, int detailed_total = 0,
             std::size_t summarised = 0);

  // Counts one refusal; true when it is to be written out.
  bool note(const std::string& address);

  struct Quiet {
    std::string group;  // kOtherGroups for the sum of the groups not shown one by one
    int count = 0;
    int groups = 1;
    bool operator==(const Quiet&) const = default;
  };
  static constexpr std::string_view kOtherGroups = "(other)";
  // The groups with refusals left unwritten in this interval, by group; starts a new one.
  std::vector<Quiet> flush();

 private:
  struct Count {
    int written = 0;
    int quiet = 0;
  };
  int detailed_;
  std::size_t max_tracked_;
  int detailed_total_;
  std::size_t summarised_;
  int written_ = 0;
  std::unordered_map<std::string, Count> counts_;
};

}  // namespace drovane
