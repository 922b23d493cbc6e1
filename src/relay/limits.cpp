#include "relay/limits.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace drovane {

namespace {

// Where groups beyond the table's bound are counted together.
constexpr std::string_view kOverflowGroup = "(other)";

// "<address>/<bits>" of an IPv6 address cut to its first `bits` (a multiple of 8).
std::string masked_prefix(std::array<unsigned char, 16> bytes, std::size_t bits) {
  std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(bits / 8), bytes.end(), 0);
  std::array<char, INET6_ADDRSTRLEN> out{};
  inet_ntop(AF_INET6, bytes.data(), out.data(), out.size());
  return std::string(out.data()) + "/" + std::to_string(bits);
}

}  // namespace

std::string address_group(std::string_view address) {
  const std::string text(address);
  std::array<unsigned char, 16> bytes{};
  if (text.find(':') == std::string::npos || inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) {
    return text;
  }
  return masked_prefix(bytes, 64);
}

std::vector<std::string> prefix_groups(std::string_view address) {
  const std::string text(address);
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
    std::array<char, INET_ADDRSTRLEN> out{};
    bytes[3] = 0;
    inet_ntop(AF_INET, bytes.data(), out.data(), out.size());
    return {std::string(out.data()) + "/24"};
  }
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1)
    return {masked_prefix(bytes, 56), masked_prefix(bytes, 48)};
  return {};
}

AddressLimits::AddressLimits(Settings settings) : settings_(settings) {}

void AddressLimits::forget_old(Entry& entry, Clock::time_point now) const {
  const auto horizon = now - settings_.window;
  while (!entry.sessions.empty() && entry.sessions.front() <= horizon)
    entry.sessions.pop_front();
  while (!entry.failures.empty() && entry.failures.front() <= horizon)
    entry.failures.pop_front();
}

const AddressLimits::Entry* AddressLimits::find(const std::string& address) const {
  const auto it = entries_.find(address_group(address));
  return it == entries_.end() ? nullptr : &it->second;
}

AddressLimits::Entry* AddressLimits::entry_of(const std::string& address) {
  // No pruning here: under a flood of fresh addresses that would walk the whole table for each
  // one. The regular prune makes room again.
  std::string group = address_group(address);
  if (settings_.max_tracked > 0 && entries_.size() >= settings_.max_tracked) {
    const auto it = entries_.find(group);
    return it == entries_.end() ? nullptr : &it->second;
  }
  return &entries_[group];
}

bool AddressLimits::take_session(const std::string& address, Clock::time_point now) {
  if (settings_.sessions_per_window <= 0)
    return true;
  Entry* found = entry_of(address);
  if (!found)
    return true;
  Entry& entry = *found;
  forget_old(entry, now);
  if (static_cast<int>(entry.sessions.size()) >= settings_.sessions_per_window)
    return false;
  entry.sessions.push_back(now);
  return true;
}

std::optional<AddressLimits::Clock::duration> AddressLimits::lockout_left(
    const std::string& address, Clock::time_point now) const {
  const Entry* entry = find(address);
  if (!entry || now >= entry->locked_until)
    return std::nullopt;
  return entry->locked_until - now;
}

bool AddressLimits::count_failure(const std::string& address, Clock::time_point now) {
  if (settings_.failures_per_window <= 0)
    return false;
  Entry* found = entry_of(address);
  if (!found)
    return false;
  Entry& entry = *found;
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

WindowBudget::WindowBudget(int per_window, Clock::duration window)
    : per_window_(per_window), window_(window) {}

bool WindowBudget::take(Clock::time_point now) {
  if (per_window_ <= 0)
    return true;
  if (used_ == 0 || now >= start_ + window_) {
    start_ = now;
    used_ = 0;
  }
  if (used_ >= per_window_)
    return false;
  ++used_;
  return true;
}

WindowBudget::Clock::duration WindowBudget::left(Clock::time_point now) const {
  return std::max(Clock::duration::zero(), start_ + window_ - now);
}

RefusalLog::RefusalLog(int detailed, std::size_t max_tracked, int detailed_total,
                       std::size_t summarised)
    : detailed_(detailed),
      max_tracked_(max_tracked),
      detailed_total_(detailed_total),
      summarised_(summarised) {}

bool RefusalLog::note(const std::string& address) {
  if (detailed_ <= 0)
    return true;
  std::string group = address_group(address);
  if (max_tracked_ > 0 && !counts_.contains(group) && counts_.size() >= max_tracked_)
    group = kOverflowGroup;
  Count& count = counts_[group];
  if (count.written < detailed_ && (detailed_total_ <= 0 || written_ < detailed_total_)) {
    ++count.written;
    ++written_;
    return true;
  }
  ++count.quiet;
  return false;
}

std::vector<RefusalLog::Quiet> RefusalLog::flush() {
  std::vector<Quiet> quiet;
  for (const auto& [group, count] : counts_) {
    if (count.quiet > 0)
      quiet.push_back(Quiet{group, count.quiet, 1});
  }
  counts_.clear();
  written_ = 0;
  if (summarised_ > 0 && quiet.size() > summarised_) {
    const auto most = quiet.begin() + static_cast<std::ptrdiff_t>(summarised_);
    std::nth_element(quiet.begin(), most, quiet.end(),
                     [](const Quiet& a, const Quiet& b) { return a.count > b.count; });
    Quiet rest{std::string(kOtherGroups), 0, 0};
    for (auto it = most; it != quiet.end(); ++it) {
      rest.count += it->count;
      rest.groups += it->groups;
    }
    quiet.erase(most, quiet.end());
    quiet.push_back(std::move(rest));
  }
  std::sort(quiet.begin(), quiet.end(),
            [](const Quiet& a, const Quiet& b) { return a.group < b.group; });
  return quiet;
}

}  // namespace drovane
