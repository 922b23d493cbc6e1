#include <gtest/gtest.h>

#include "relay/limits.hpp"

namespace drovane {
namespace {

using namespace std::chrono_literals;
using Clock = AddressLimits::Clock;

AddressLimits::Settings settings(int sessions, int failures) {
  return AddressLimits::Settings{sessions, failures, 60s, 300s};
}

TEST(AddressLimitsTest, SessionRateSlidesAndIsPerAddress) {
  AddressLimits limits(settings(3, 0));
  const auto t0 = Clock::time_point{} + 1000s;
  EXPECT_TRUE(limits.take_session("10.0.0.1", t0));
  EXPECT_TRUE(limits.take_session("10.0.0.1", t0 + 10s));
  EXPECT_TRUE(limits.take_session("10.0.0.1", t0 + 20s));
  EXPECT_FALSE(limits.take_session("10.0.0.1", t0 + 30s));
  EXPECT_TRUE(limits.take_session("10.0.0.2", t0 + 30s));
  // A refused attempt is not counted: the first slot frees at t0 + 60 s exactly.
  EXPECT_FALSE(limits.take_session("10.0.0.1", t0 + 59s));
  EXPECT_TRUE(limits.take_session("10.0.0.1", t0 + 60s));
  EXPECT_FALSE(limits.take_session("10.0.0.1", t0 + 61s));
}

TEST(AddressLimitsTest, SixthFailureWithinAMinuteLocksOut) {
  AddressLimits limits(settings(0, 6));
  const auto t0 = Clock::time_point{} + 1000s;
  for (int i = 0; i < 5; ++i)
    EXPECT_FALSE(limits.count_failure("a", t0 + i * 1s));
  EXPECT_FALSE(limits.locked("a", t0 + 5s));
  EXPECT_TRUE(limits.count_failure("a", t0 + 5s));
  EXPECT_TRUE(limits.locked("a", t0 + 5s));
  EXPECT_FALSE(limits.locked("b", t0 + 5s));
  EXPECT_TRUE(limits.locked("a", t0 + 304s));
  EXPECT_FALSE(limits.locked("a", t0 + 305s));
  // The count starts afresh after a lockout.
  EXPECT_FALSE(limits.count_failure("a", t0 + 306s));
}

TEST(AddressLimitsTest, FailuresSpreadOverMoreThanTheWindowDoNotLock) {
  AddressLimits limits(settings(0, 6));
  const auto t0 = Clock::time_point{} + 1000s;
  for (int i = 0; i < 20; ++i)
    EXPECT_FALSE(limits.count_failure("a", t0 + i * 15s));
  EXPECT_FALSE(limits.locked("a", t0 + 300s));
}

TEST(AddressLimitsTest, ZeroSwitchesALimitOff) {
  AddressLimits limits(settings(0, 0));
  const auto t0 = Clock::time_point{} + 1000s;
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(limits.take_session("a", t0));
    EXPECT_FALSE(limits.count_failure("a", t0));
  }
  EXPECT_FALSE(limits.locked("a", t0));
}

TEST(AddressLimitsTest, PruneForgetsIdleAddressesButKeepsLockouts) {
  AddressLimits limits(settings(5, 1));
  const auto t0 = Clock::time_point{} + 1000s;
  limits.take_session("idle", t0);
  limits.count_failure("locked", t0);
  limits.prune(t0 + 61s);
  EXPECT_EQ(limits.tracked(), 1u);
  EXPECT_TRUE(limits.locked("locked", t0 + 61s));
  limits.prune(t0 + 301s);
  EXPECT_EQ(limits.tracked(), 0u);
}

}  // namespace
}  // namespace drovane
