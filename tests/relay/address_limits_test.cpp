#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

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

TEST(AddressLimitsTest, LockoutTellsTheTimeLeft) {
  AddressLimits limits(settings(0, 1));
  const auto t0 = Clock::time_point{} + 1000s;
  EXPECT_FALSE(limits.lockout_left("a", t0).has_value());
  EXPECT_TRUE(limits.count_failure("a", t0));
  EXPECT_EQ(limits.lockout_left("a", t0 + 100s), 200s);
  EXPECT_EQ(limits.lockout_left("a", t0 + 299s), 1s);
  EXPECT_FALSE(limits.lockout_left("a", t0 + 300s).has_value());
}

TEST(AddressLimitsTest, GroupsIpv6AddressesByTheirSlash64) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
      {"fe80::1", "fe80::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& [address, group] : cases)
    EXPECT_EQ(address_group(address), group) << address;

  AddressLimits limits(settings(0, 2));
  const auto t0 = Clock::time_point{} + 1000s;
  EXPECT_FALSE(limits.count_failure("2001:db8:1:2::1", t0));
  EXPECT_TRUE(limits.count_failure("2001:db8:1:2:ffff::2", t0));
  EXPECT_TRUE(limits.locked("2001:db8:1:2:abcd::3", t0));
  EXPECT_FALSE(limits.locked("2001:db8:1:3::1", t0));
  EXPECT_EQ(limits.tracked(), 1u);
}

// A flood of fresh addresses beyond the table's bound must not lock out the newcomers after it:
// those are left uncounted until there is room, while the tracked ones keep their counts.
TEST(AddressLimitsTest, AddressesBeyondTheTableLockNobodyElseOut) {
  AddressLimits::Settings bounded = settings(0, 4);
  bounded.max_tracked = 2;
  AddressLimits limits(bounded);
  const auto t0 = Clock::time_point{} + 1000s;
  limits.count_failure("10.0.0.1", t0);
  limits.count_failure("10.0.0.2", t0);
  for (int i = 3; i < 30; ++i)
    EXPECT_FALSE(limits.count_failure("10.0.0." + std::to_string(i % 5 + 3), t0));
  EXPECT_FALSE(limits.locked("10.0.0.200", t0));
  EXPECT_FALSE(limits.locked("10.0.0.3", t0));
  EXPECT_EQ(limits.tracked(), 2u);
  for (int i = 0; i < 2; ++i)
    EXPECT_FALSE(limits.count_failure("10.0.0.1", t0));
  EXPECT_TRUE(limits.count_failure("10.0.0.1", t0));
  EXPECT_FALSE(limits.locked("10.0.0.2", t0));
  // Once the tracked ones are pruned, fresh addresses are counted again.
  limits.prune(t0 + 301s);
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(limits.count_failure("10.0.0.7", t0 + 301s));
  EXPECT_TRUE(limits.count_failure("10.0.0.7", t0 + 301s));
  EXPECT_FALSE(limits.locked("10.0.0.8", t0 + 301s));
}

TEST(WindowBudgetTest, SpentBudgetRefillsWithTheNextWindow) {
  WindowBudget budget(2, 60s);
  const auto t0 = Clock::time_point{} + 1000s;
  EXPECT_TRUE(budget.take(t0));
  EXPECT_TRUE(budget.take(t0 + 10s));
  EXPECT_FALSE(budget.take(t0 + 20s));
  EXPECT_EQ(budget.left(t0 + 20s), 40s);
  EXPECT_TRUE(budget.take(t0 + 60s));
  EXPECT_TRUE(WindowBudget(0, 60s).take(t0));
}

TEST(RefusalLogTest, WritesTheFirstRefusalsOfAnIntervalAndCountsTheRest) {
  RefusalLog log(2, 0);
  EXPECT_TRUE(log.note("10.0.0.1"));
  EXPECT_TRUE(log.note("10.0.0.1"));
  EXPECT_FALSE(log.note("10.0.0.1"));
  EXPECT_FALSE(log.note("10.0.0.1"));
  EXPECT_TRUE(log.note("2001:db8::1"));
  EXPECT_TRUE(log.note("2001:db8::2"));
  EXPECT_FALSE(log.note("2001:db8::3"));
  using Counts = std::vector<RefusalLog::Quiet>;
  EXPECT_EQ(log.flush(), (Counts{{"10.0.0.1", 2, 1}, {"2001:db8::/64", 1, 1}}));
  EXPECT_TRUE(log.note("10.0.0.1"));
  EXPECT_EQ(log.flush(), Counts{});
}

// 2,000 groups refused 30 times each in one interval: the log gets the relay-wide number of
// detailed lines and a bounded summary, and the summary still adds up to everything unwritten.
TEST(RefusalLogTest, ManyGroupsTogetherGetABoundedNumberOfLines) {
  RefusalLog log(20, 0, 1000, 100);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first interval" : "next interval");
    int written = 0;
    for (int i = 0; i < 2000; ++i) {
      const std::string address = "2001:db8:" + std::to_string(i) + "::1";
      for (int j = 0; j < (i == 1999 ? 60 : 30); ++j)
        written += log.note(address);
    }
    EXPECT_EQ(written, 1000);
    const auto quiet = log.flush();
    ASSERT_EQ(quiet.size(), 101u);
    int total = 0;
    for (const auto& q : quiet)
      total += q.count;
    EXPECT_EQ(total, 1999 * 30 + 60 - 1000);
    const auto other = std::find_if(quiet.begin(), quiet.end(), [](const auto& q) {
      return q.group == RefusalLog::kOtherGroups;
    });
    ASSERT_NE(other, quiet.end());
    EXPECT_EQ(other->groups, 1900);
    EXPECT_TRUE(std::any_of(quiet.begin(), quiet.end(),
                            [](const auto& q) { return q.group == "2001:db8:1999::/64"; }));
  }
}

}  // namespace
}  // namespace drovane
