#include "demo/progress_bar.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>

namespace drovane::demo {

namespace {

// Keeps the whole line within 80 columns, where a terminal would wrap it.
constexpr int kWidth = 18;
constexpr char kClearLine[] = "\r\x1b[K";

}  // namespace

std::string decimal(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  std::string out = text;
  for (char& ch : out) {
    if (ch == '.')
      ch = ',';
  }
  return out;
}

std::string megabytes(std::int64_t bytes) {
  return decimal(static_cast<double>(bytes) / 1e6, 1) + " MB";
}

std::string rate_text(double bytes_per_second) {
  return decimal(bytes_per_second / 1e6, 1) + " MB/s";
}

std::string clock_text(std::optional<double> seconds) {
  if (!seconds || !std::isfinite(*seconds) || *seconds < 0)
    return "--:--";
  const auto whole = static_cast<long long>(std::ceil(*seconds));
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
  return text;
}

void ProgressBar::begin(std::string label, std::int64_t total_bytes, Clock::time_point now) {
  if (active_)
    finish();
  active_ = true;
  label_ = std::move(label);
  total_ = total_bytes;
  percent_ = 0;
  printed_quarter_ = -1;
  first_time_.reset();
  first_percent_ = 0;
  last_time_ = now;
}

void ProgressBar::update(double percent, Clock::time_point now) {
  percent_ = std::clamp(percent, 0.0, 100.0);
  last_time_ = now;
  if (!first_time_) {
    first_time_ = now;
    first_percent_ = percent_;
  }
  draw();
}

void ProgressBar::note(const std::string& line) {
  if (active_ && live_) {
    out_ << kClearLine << line << '\n';
    draw();
  } else {
    out_ << line << '\n' << std::flush;
  }
}

void ProgressBar::finish() {
  if (!active_)
    return;
  if (first_time_ && total_ > 0) {
    measured_seconds_ += std::chrono::duration<double>(last_time_ - *first_time_).count();
    measured_bytes_ += (percent_ - first_percent_) / 100 * static_cast<double>(total_);
  }
  if (live_) {
    out_ << kClearLine << render() << '\n' << std::flush;
  } else if (printed_quarter_ != static_cast<int>(percent_ / 25)) {
    out_ << render() << '\n' << std::flush;
  }
  active_ = false;
}

std::optional<double> ProgressBar::take_rate() {
  std::optional<double> rate;
  if (measured_seconds_ > 0 && measured_bytes_ > 0)
    rate = measured_bytes_ / measured_seconds_;
  measured_bytes_ = 0;
  measured_seconds_ = 0;
  return rate;
}

std::string ProgressBar::render() const {
  const int filled = static_cast<int>(std::lround(percent_ / 100 * kWidth));
  std::string bar;
  for (int i = 0; i < kWidth; ++i)
    bar += i < filled ? "█" : "░";
  std::optional<double> rate;
  std::optional<double> left;
  if (first_time_ && total_ > 0) {
    const double seconds = std::chrono::duration<double>(last_time_ - *first_time_).count();
    const double bytes = (percent_ - first_percent_) / 100 * static_cast<double>(total_);
    if (seconds > 0 && bytes > 0) {
      rate = bytes / seconds;
      left = (100 - percent_) / 100 * static_cast<double>(total_) / *rate;
    }
  }
  std::string text = "      " + label_ + " [" + bar + "] ";
  const std::string percent = decimal(percent_, 1) + "%  ";
  text += std::string(percent.size() < 8 ? 8 - percent.size() : 0, ' ') + percent;
  text += (rate ? rate_text(*rate) : std::string("-,- MB/s")) + "  pozostało " + clock_text(left);
  return text;
}

void ProgressBar::draw() {
  if (live_) {
    out_ << kClearLine << render() << std::flush;
    return;
  }
  const int quarter = static_cast<int>(percent_ / 25);
  if (quarter > printed_quarter_ && quarter > 0) {
    printed_quarter_ = quarter;
    out_ << render() << '\n' << std::flush;
  }
}

}  // namespace drovane::demo
