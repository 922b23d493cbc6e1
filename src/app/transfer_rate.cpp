#include "app/transfer_rate.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace drovane {

namespace {

// Beyond this a time left says nothing useful.
constexpr std::chrono::seconds kLongestLeft = std::chrono::hours(100);

std::string with_decimal_comma(double value, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  std::string out = text;
  for (char& ch : out) {
    if (ch == '.')
      ch = ',';
  }
  return out;
}

std::string duration_text(std::chrono::seconds left) {
  const long long total = left.count();
  const long long hours = total / 3600;
  const long long minutes = total / 60 % 60;
  const long long seconds = total % 60;
  char text[32];
  if (hours > 0) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", hours, minutes, seconds);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", minutes, seconds);
  }
  return text;
}

}  // namespace

void TransferRate::report(std::int64_t done, std::int64_t total, Clock::time_point at) {
  if (total <= 0 || done >= total || done < 0) {
    stop();
    return;
  }
  if (samples_.empty() || total != total_ || done < samples_.back().done) {
    samples_.clear();
    total_ = total;
  }
  samples_.push_back(Sample{at, done});
  // Keep the latest sample from before the window as the rate's starting point.
  while (samples_.size() > 2 && samples_[1].at <= at - kWindow)
    samples_.pop_front();
}

void TransferRate::stop() {
  samples_.clear();
  total_ = 0;
}

std::optional<TransferRate::Reading> TransferRate::reading(Clock::time_point now) const {
  if (samples_.empty())
    return std::nullopt;
  Reading reading;
  if (samples_.size() < 2)
    return reading;
  // Bytes count at the report that brought them. The window starts with the bytes of the latest
  // report before it (or of the first report while the transfer is younger than the window), and
  // runs up to now.
  const Clock::time_point window_start = now - kWindow;
  std::size_t from = 0;
  while (from + 1 < samples_.size() && samples_[from + 1].at <= window_start)
    ++from;
  const Sample& start = samples_[from];
  const Sample& last = samples_.back();
  const double elapsed =
      std::chrono::duration<double>(std::max(now, last.at) - std::max(start.at, window_start))
          .count();
  if (elapsed <= 0)
    return reading;
  const double rate = static_cast<double>(last.done - start.done) / elapsed;
  reading.bytes_per_second = rate;
  if (rate > 0) {
    const double left = std::ceil(static_cast<double>(total_ - last.done) / rate);
    if (left <= static_cast<double>(kLongestLeft.count()))
      reading.left = std::chrono::seconds(static_cast<long long>(left));
  }
  return reading;
}

std::string rate_text(const TransferRate::Reading& reading) {
  if (!reading.bytes_per_second)
    return "Obliczanie prędkości…";
  const double megabytes = *reading.bytes_per_second / 1e6;
  const std::string rate = with_decimal_comma(megabytes, megabytes < 1 ? 2 : 1) + " MB/s";
  if (!reading.left)
    return rate + " · pozostały czas nieznany";
  return rate + " · zostało " + duration_text(*reading.left);
}

}  // namespace drovane
