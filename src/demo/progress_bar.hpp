#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

namespace drovane::demo {

// "12,3" with a decimal comma, as Polish writes it.
std::string decimal(double value, int decimals);
// "12,3 MB" (decimal megabytes, as the rates are given).
std::string megabytes(std::int64_t bytes);
// "12,3 MB/s"
std::string rate_text(double bytes_per_second);
// "0:07", "12:34"; "--:--" for a time not known yet.
std::string clock_text(std::optional<double> seconds);

// The progress line of one transfer: percentage, MB/s and time left. On a terminal it is redrawn
// in place; otherwise (a log, a pipe) it is printed once at every quarter. Lines written through
// note() while it shows go above it.
class ProgressBar {
 public:
  using Clock = std::chrono::steady_clock;

  ProgressBar(std::ostream& out, bool live) : out_(out), live_(live) {}

  bool active() const { return active_; }
  const std::string& label() const { return label_; }

  // A new transfer of `total_bytes` (0 when unknown: no rate, no time left).
  void begin(std::string label, std::int64_t total_bytes, Clock::time_point now = Clock::now());
  // `percent` of the bytes are through.
  void update(double percent, Clock::time_point now = Clock::now());
  void note(const std::string& line);
  // Leaves the bar's last state on its own line.
  void finish();
  // The rate of the bars finished since the last call, as they showed it: their bytes over their
  // time; nothing when they measured none.
  std::optional<double> take_rate();

  // The bar's text for its current state, without line control.
  std::string render() const;

 private:
  void draw();

  std::ostream& out_;
  bool live_;
  bool active_ = false;
  std::string label_;
  std::int64_t total_ = 0;
  double percent_ = 0;
  int printed_quarter_ = -1;
  // The first update is where the rate is measured from: the bytes before it were sent before
  // the clock could start.
  std::optional<Clock::time_point> first_time_;
  double first_percent_ = 0;
  Clock::time_point last_time_;
  double measured_bytes_ = 0;
  double measured_seconds_ = 0;
};

}  // namespace drovane::demo
