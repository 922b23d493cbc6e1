#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace drovane {

// How fast a transfer goes and how long it still takes, from its progress reports (bytes done of
// a total, at a time). The rate is the bytes of the last few seconds over the time they took, up
// to the moment asked about: a transfer that stalls slows down on the display instead of keeping
// its last speed.
class TransferRate {
 public:
  using Clock = std::chrono::steady_clock;

  // How far back the rate looks.
  static constexpr Clock::duration kWindow = std::chrono::seconds(3);

  struct Reading {
    // Bytes per second; absent until a second report shows bytes moving over time.
    std::optional<double> bytes_per_second;
    // Absent while the rate is unknown or too low to tell.
    std::optional<std::chrono::seconds> left;
  };

  // `done` of `total` bytes at `at`. A report below the previous one, or of another total, is a
  // new transfer: the measurement starts over. A complete transfer is no longer transferred.
  void report(std::int64_t done, std::int64_t total, Clock::time_point at);
  // Nothing is transferred any more.
  void stop();

  bool active() const { return !samples_.empty(); }
  // Absent while nothing is transferred.
  std::optional<Reading> reading(Clock::time_point now) const;

 private:
  struct Sample {
    Clock::time_point at;
    std::int64_t done;
  };

  std::deque<Sample> samples_;
  std::int64_t total_ = 0;
};

// "2,4 MB/s · zostało 0:41" (decimal megabytes with a decimal comma, two decimals below 1 MB/s),
// "0,00 MB/s · pozostały czas nieznany" when the time left cannot be told, "Obliczanie
// prędkości…" before the rate is known.
std::string rate_text(const TransferRate::Reading& reading);

}  // namespace drovane
