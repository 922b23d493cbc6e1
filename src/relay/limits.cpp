#include "relay/limits.hpp"

namespace drovane {

AddressLimits::AddressLimits(Settings settings) : settings_(settings) {}

void AddressLimits::forget_old(Entry& entry, Clock::time_point now) const {
  const auto horizon = now - settings_.window;
  while (!entry.sessions.empty() && entry.sessions.front() <= horizon)
    entry.sessions.pop_front();
  while (!entry.failures.empty() && entry.failures.front() <= horizon)
    entry.failures.pop_front();
}

bool AddressLimits::take_session(const std::string& address, Clock::time_point now) {
  if (settings_.sessions_per_window <= 0)
    return true;
  Entry& entry = entries_[address];
  forget_old(entry, now);
  if (static_cast<int>(entry.sessions.size()) >= settings_.sessions_per_window)
    return false;
  entry.sessions.push_back(now);
  return true;
}

bool AddressLimits::locked(const std::string& address, Clock::time_point now) const {
  const auto it = entries_.find(address);
  return it != entries_.end() && now < it->second.locked_until;
}

bool AddressLimits::count_failure(const std::string& address, Clock::time_point now) {
  if (settings_.failures_per_window <= 0)
    return false;
  Entry& entry = entries_[address];
  forget_old(entry, now);
  entry.failures.push_back(now);
  if (static_cast<int>(entry.failures.size()) < settings_.failures_per_window)
    return false;
  // The count starts afresh once the lockout is over.
  entry.failures.clear();
  entry.locked_until = now + settings_.lockout;
  return true;
}

void AddressLimits::prune(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    forget_old(it->second, now);
    const bool idle = it->second.sessions.empty() && it->second.failures.empty() &&
                      now >= it->second.locked_until;
    it = idle ? entries_.erase(it) : std::next(it);
  }
}

}  // namespace drovane
