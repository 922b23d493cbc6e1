// The relay's rules without the wire: who gets a code when a crowd asks, who a refusal is
// charged to, and what a refusal tells.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "common/json.hpp"
#include "common/sha256.hpp"
#include "relay/core.hpp"
#include "relay/secrets.hpp"

namespace drovane::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAlpha = "relay-core-test-key-alpha-0123456789abcdef";
constexpr std::string_view kBeta = "relay-core-test-key-beta-0123456789abcdef0";

std::string bearer(std::string_view key) {
  return "Bearer " + std::string(key);
}

std::string hex(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

// A core whose timers never run: every rule here is decided within the call.
class Core {
 public:
  explicit Core(const std::function<void(RelayOptions&)>& adjust = nullptr)
      : core_(loop_.get_executor(), options(adjust),
              OperatorKeys::parse(sha256_hex(kAlpha) + " alpha\n" + sha256_hex(kBeta) + " beta")) {}

  RelayCore* operator->() { return &core_; }

  struct Ticket {
    std::string code;
    std::string token;
  };
  // A code for `address`; nothing when it is refused.
  std::optional<Ticket> code_for(const std::string& address) {
    const HttpAnswer answer = core_.create_session(address);
    if (answer.status != 201)
      return std::nullopt;
    const Json body = *parse_json(answer.body);
    return Ticket{body["code"].get<std::string>(), body["client_token"].get<std::string>()};
  }
  // The status of an opening; an admitted one is released at once.
  int open(const std::string& address, std::string_view code, std::string_view role,
           std::string_view authorization) {
    const Admission admission = core_.admit(address, code, role, authorization);
    if (admission.admitted())
      core_.release(admission);
    return admission.answer.status;
  }
  const std::vector<std::string>& lines() const { return *lines_; }

 private:
  RelayOptions options(const std::function<void(RelayOptions&)>& adjust) {
    RelayOptions o;
    o.audit = [lines = lines_](std::string_view line) { lines->emplace_back(line); };
    if (adjust)
      adjust(o);
    return o;
  }

  boost::asio::io_context loop_;
  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
  RelayCore core_;
};

// 1,000 attacking addresses ask for codes over and over while customers from elsewhere ask for
// one each: the customers still get theirs.
TEST(RelayCoreTest, ACrowdFromFewPrefixesLeavesCodesForEveryoneElse) {
  struct Case {
    const char* name;
    std::function<std::string(unsigned)> attacker;
  };
  const Case cases[] = {
      {"1,000 IPv4 addresses in four /24s",
       [](unsigned i) {
         return "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
       }},
      {"1,000 /64s of one /48, in four /56s",
       [](unsigned i) { return "2001:db8:1:" + hex(i) + "::1"; }},
      {"1,000 /64s over every /56 of one /48",
       [](unsigned i) { return "2001:db8:1:" + hex((i % 256) << 8 | i / 256) + "::1"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Core core;
    int taken = 0;
    for (int round = 0; round < 4; ++round) {
      for (unsigned i = 0; i < 1000; ++i)
        taken += core.code_for(c.attacker(i)).has_value();
    }
    int served = 0;
    constexpr int kCustomers = 200;
    for (int i = 0; i < kCustomers / 2; ++i) {
      served += core.code_for("172.16." + std::to_string(i) + ".9").has_value();
      served += core.code_for("2001:db8:" + hex(0x100 + i) + "::9").has_value();
    }
    EXPECT_EQ(served, kCustomers) << "attackers hold " << taken;
  }
}

// Asking on past the address's own limit is a refusal like any other; being refused for the
// crowd's codes is not the address's fault.
TEST(RelayCoreTest, RefusedSessionRequestsCountAgainstTheirOwnAddressOnly) {
  // A /24 may hold a twentieth of the 200 codes, 10.
  Core core([](RelayOptions& o) { o.max_pending = 200; });
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(core.code_for("192.0.2.1"));
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(core->create_session("192.0.2.1").body, error_body("pending_per_address"));
  EXPECT_EQ(core->create_session("192.0.2.1").body, error_body("locked_out"));

  for (int i = 2; i < 5; ++i) {
    for (int j = 0; j < 3; ++j)
      core.code_for("192.0.2." + std::to_string(i));
  }
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(core->create_session("192.0.2.200").body, error_body("pending_per_prefix"));
  for (int i = 0; i < 70; ++i) {
    for (int j = 0; j < 3; ++j)
      core.code_for("198.51." + std::to_string(i) + ".1");
  }
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(core->create_session("203.0.113.1").body, error_body("max_pending"));
}

// One technician's typos lock out that technician's key, not the office behind its address;
// a locked-out address is not told whether a key is valid.
TEST(RelayCoreTest, AValidKeysFailuresLockOutTheKeyNotItsAddress) {
  Core core;
  const std::string office = "192.0.2.10";
  const auto ticket = core.code_for(office);
  ASSERT_TRUE(ticket);
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(core.open(office, "0000000000", "operator", bearer(kAlpha)), 404);
  EXPECT_EQ(core.open(office, ticket->code, "operator", bearer(kAlpha)), 429);
  EXPECT_EQ(core.open(office, ticket->code, "operator", bearer(kBeta)), 101);
  EXPECT_EQ(core.open(office, ticket->code, "client", bearer(ticket->token)), 101);
  EXPECT_TRUE(core.code_for(office));
  const std::regex locked(" locked_out key=alpha seconds=300 ");
  EXPECT_TRUE(std::any_of(core.lines().begin(), core.lines().end(),
                          [&](const std::string& l) { return std::regex_search(l, locked); }));

  const std::string guesser = "198.51.100.7";
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(core.open(guesser, ticket->code, "operator", bearer("not-a-key")), 403);
  const Admission valid = core->admit(guesser, ticket->code, "operator", bearer(kBeta));
  const Admission invalid = core->admit(guesser, ticket->code, "operator", bearer("not-a-key"));
  EXPECT_EQ(valid.answer.status, 429);
  EXPECT_EQ(valid.answer.body, invalid.answer.body);
}

// A client's opening tells a live code apart from an unknown one only with the code's token,
// also once the budget for unknown codes is spent.
TEST(RelayCoreTest, WithoutItsTokenALiveCodeAnswersAsAnUnknownOne) {
  Core core([](RelayOptions& o) {
    o.unknown_code_budget = 3;
    o.failures_per_window = 0;
  });
  const auto ticket = core.code_for("192.0.2.1");
  ASSERT_TRUE(ticket);
  const std::string unknown = ticket->code == "0000000000" ? "1111111111" : "0000000000";
  for (int budget = 0; budget < 2; ++budget) {
    SCOPED_TRACE(budget == 0 ? "within the budget" : "budget spent");
    // Three openings take the whole budget of three.
    const HttpAnswer miss = core->admit("203.0.113.5", unknown, "client", bearer("x")).answer;
    EXPECT_EQ(miss.status, budget == 0 ? 404 : 429);
    for (const std::string& authorization : {bearer(ticket->token + "x"), std::string()}) {
      const HttpAnswer answer =
          core->admit("203.0.113.5", ticket->code, "client", authorization).answer;
      EXPECT_EQ(answer.status, miss.status);
      EXPECT_EQ(answer.body, miss.body);
      EXPECT_EQ(answer.www_authenticate, miss.www_authenticate);
      EXPECT_EQ(answer.retry_after.has_value(), miss.retry_after.has_value());
    }
  }
  EXPECT_EQ(core.open("203.0.113.5", ticket->code, "client", bearer(ticket->token)), 101);
}

// What is refused during a lockout is not counted again: the lockout ends on time.
TEST(RelayCoreTest, RefusalsDuringALockoutDoNotProlongIt) {
  Core core([](RelayOptions& o) { o.lockout = 300ms; });
  const auto ticket = core.code_for("192.0.2.50");
  ASSERT_TRUE(ticket);
  const auto locked_at = std::chrono::steady_clock::now();
  for (int i = 0; i < 6; ++i)
    core.open("203.0.113.9", "0000000000", "operator", bearer("not-a-key"));
  for (int i = 0; i < 6; ++i)
    core.open("192.0.2.60", "0000000000", "operator", bearer(kAlpha));
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(core.open("203.0.113.9", ticket->code, "operator", bearer(kBeta)), 429);
    EXPECT_EQ(core->create_session("203.0.113.9").status, 429);
    EXPECT_EQ(core.open("192.0.2.60", ticket->code, "operator", bearer(kAlpha)), 429);
  }
  std::this_thread::sleep_until(locked_at + 400ms);
  EXPECT_EQ(core.open("203.0.113.9", ticket->code, "operator", bearer(kBeta)), 101);
  EXPECT_EQ(core.open("192.0.2.60", ticket->code, "operator", bearer(kAlpha)), 101);
}

// Ten characters of 0-9A-F, the first one the relay's own when it has a prefix: the README
// promises this, and a guesser's odds rest on it.
TEST(RelayCoreTest, CodesAreTenCharactersOfTheSixteenHexDigits) {
  const std::regex shape("[0-9A-F]{10}");
  for (const std::string prefix : {"", "7"}) {
    SCOPED_TRACE("prefix '" + prefix + "'");
    std::string seen;
    for (int i = 0; i < 2000; ++i) {
      const std::string code = random_session_code(prefix);
      ASSERT_TRUE(std::regex_match(code, shape)) << code;
      ASSERT_TRUE(code.starts_with(prefix)) << code;
      for (char c : code.substr(prefix.size()))
        if (seen.find(c) == std::string::npos)
          seen += c;
    }
    EXPECT_EQ(seen.size(), 16u) << seen;
  }
}

}  // namespace
}  // namespace drovane::testing
