#include "app/transfer_rate.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace drovane {
namespace {

using namespace std::chrono_literals;
using Clock = TransferRate::Clock;

constexpr std::int64_t kMB = 1'000'000;

// Times as offsets from a fixed start.
Clock::time_point at(std::chrono::milliseconds offset) {
  return Clock::time_point(std::chrono::hours(1)) + offset;
}

std::optional<std::string> text_at(const TransferRate& rate, std::chrono::milliseconds offset) {
  const auto reading = rate.reading(at(offset));
  if (!reading)
    return std::nullopt;
  return rate_text(*reading);
}

TEST(TransferRate, ASteadyTransferShowsItsRateAndTimeLeft) {
  TransferRate rate;
  EXPECT_EQ(text_at(rate, 0ms), std::nullopt);
  // 2 MB/s: 0.2 MB every 100 ms, of 100 MB.
  rate.report(0, 100 * kMB, at(0ms));
  EXPECT_EQ(text_at(rate, 0ms), "Obliczanie prędkości…");
  for (int i = 1; i <= 50; ++i)
    rate.report(i * kMB / 5, 100 * kMB, at(i * 100ms));
  // 10 MB done, 90 MB left at 2 MB/s.
  EXPECT_EQ(text_at(rate, 5000ms), "2,0 MB/s · zostało 0:45");
  const auto reading = rate.reading(at(5000ms));
  ASSERT_TRUE(reading && reading->bytes_per_second);
  EXPECT_DOUBLE_EQ(*reading->bytes_per_second, 2.0 * kMB);
}

TEST(TransferRate, TheRateFollowsTheLastSecondsNotTheWholeTransfer) {
  TransferRate rate;
  // 10 s at 1 MB/s, then 3 s at 4 MB/s: only the fast part is in sight.
  for (int step = 0; step <= 20; ++step)
    rate.report(step * kMB / 2, 1000 * kMB, at(step * 500ms));
  int ms = 10000;
  for (int step = 1; step <= 6; ++step) {
    ms += 500;
    rate.report(10 * kMB + step * 2 * kMB, 1000 * kMB, at(std::chrono::milliseconds(ms)));
  }
  const auto reading = rate.reading(at(std::chrono::milliseconds(ms)));
  ASSERT_TRUE(reading && reading->bytes_per_second);
  EXPECT_DOUBLE_EQ(*reading->bytes_per_second, 4.0 * kMB);
}

TEST(TransferRate, AStallSlowsTheRateAndTheTimeLeftBecomesUnknown) {
  TransferRate rate;
  for (int i = 0; i <= 30; ++i)
    rate.report(i * kMB / 10, 20 * kMB, at(i * 100ms));
  // 3 MB done at 1 MB/s: 17 s left.
  EXPECT_EQ(text_at(rate, 3000ms), "1,0 MB/s · zostało 0:17");
  // Nothing more arrives: 1.5 s later only half of the window held any bytes.
  EXPECT_EQ(text_at(rate, 4500ms), "0,50 MB/s · zostało 0:34");
  // A whole window without bytes: no speed, and no stale time left.
  EXPECT_EQ(text_at(rate, 6000ms), "0,00 MB/s · pozostały czas nieznany");
  EXPECT_EQ(text_at(rate, 60000ms), "0,00 MB/s · pozostały czas nieznany");
  // Bytes move again: the rate comes back.
  for (int i = 1; i <= 30; ++i)
    rate.report(3 * kMB + i * kMB / 10, 20 * kMB, at(60000ms + i * 100ms));
  EXPECT_EQ(text_at(rate, 63000ms), "1,0 MB/s · zostało 0:14");
}

TEST(TransferRate, ARestartedTransferIsMeasuredAfresh) {
  TransferRate rate;
  for (int i = 0; i <= 30; ++i)
    rate.report(i * kMB, 100 * kMB, at(i * 100ms));
  EXPECT_EQ(text_at(rate, 3000ms), "10,0 MB/s · zostało 0:07");
  // Back to the start (the next package, or the same one again): the old speed is forgotten.
  rate.report(0, 100 * kMB, at(3100ms));
  EXPECT_EQ(text_at(rate, 3100ms), "Obliczanie prędkości…");
  rate.report(kMB / 10, 100 * kMB, at(4100ms));
  EXPECT_EQ(text_at(rate, 4100ms), "0,10 MB/s · zostało 16:39");
  // Another total is another transfer too.
  rate.report(50 * kMB, 60 * kMB, at(4200ms));
  EXPECT_EQ(text_at(rate, 4200ms), "Obliczanie prędkości…");
}

TEST(TransferRate, CompletionOrStopEndsTheDisplay) {
  struct Case {
    const char* what;
    std::int64_t done;
    std::int64_t total;
  };
  const Case cases[] = {
      {"all bytes done", 10 * kMB, 10 * kMB},
      {"an empty transfer", 0, 0},
      {"more than the total", 11 * kMB, 10 * kMB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TransferRate rate;
    rate.report(0, 10 * kMB, at(0ms));
    rate.report(kMB, 10 * kMB, at(1000ms));
    ASSERT_TRUE(rate.active());
    rate.report(c.done, c.total, at(2000ms));
    EXPECT_FALSE(rate.active());
    EXPECT_EQ(text_at(rate, 2000ms), std::nullopt);
  }
  TransferRate stopped;
  stopped.report(0, 10 * kMB, at(0ms));
  stopped.stop();
  EXPECT_EQ(text_at(stopped, 0ms), std::nullopt);
}

TEST(TransferRate, TextsUseADecimalCommaAndHoursWhenLong) {
  const struct {
    double rate;
    std::optional<std::chrono::seconds> left;
    const char* text;
  } cases[] = {
      {2.44e6, 41s, "2,4 MB/s · zostało 0:41"},
      {0.256e6, 3725s, "0,26 MB/s · zostało 1:02:05"},
      {12.0e6, 0s, "12,0 MB/s · zostało 0:00"},
      {0.001e6, std::nullopt, "0,00 MB/s · pozostały czas nieznany"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rate_text(TransferRate::Reading{c.rate, c.left}), c.text);
  // A trickle that would take days tells no time.
  TransferRate slow;
  slow.report(0, 1000 * kMB, at(0ms));
  slow.report(1000, 1000 * kMB, at(3000ms));
  EXPECT_EQ(text_at(slow, 3000ms), "0,00 MB/s · pozostały czas nieznany");
}

}  // namespace
}  // namespace drovane
