// The operator's wait for each request against the client's worst case for it.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "session/client_side.hpp"
#include "session/deadlines.hpp"
#include "support/scripted_device.hpp"

namespace drovane::testing {
namespace {

using namespace std::chrono_literals;

struct Case {
  const char* op;
  double worst;  // seconds, added up by hand from the client's steps
};

// With the production timings. Shell deadlines: the map receiver's 30 s, the map access's 60 s.
const Case kCases[] = {
    {"ping", 0},
    {"device_info", 60},
    {"map_begin", 150},    // storage (2 x 30), mkdir, existence, free space
    {"map_chunk", 0},      // written on the client's computer
    {"map_commit", 5685},  // 9 x 30 + push 3600 + digest 1800 + removal 15
    {"map_list", 120},     // storage 60 + enumeration 60
    {"map_delete", 240},   // storage and stamp 120 + removal and check 120
    {"map_rename", 540},   // storage and stamp 120 + seven steps of 60
    // The base's digest 1800, the pull 3600, the copy's digest 1800, the stamps and the type
    // check before the pull.
    {"map_fetch_begin", 7500},
    {"map_fetch_chunk", 0},
    {"map_fetch_end", 0},
    {"personal_status", 30},
    {"personal_begin", 30},
    {"personal_chunk", 0},
    // The boot animation's path: the unlock with a restart, two transfers of 600, four digests
    // of 300, ten shell lines, sync and the removal.
    {"personal_commit", 3240},
    {"personal_abort", 0},
    // Sync, restart and its 180 s wait, root again, the protection app's two staged digests of
    // 300 and its shortcut confirmation.
    {"personal_finish", 1125},
    {"app_maps_status", 135},
    {"app_install_maps", 3407},  // root 122, staging 90, 7 x 300, chmod, 180 + 600 + 180, 45
    {"app_fix_maps_icon", 0},
    {"language_status", 180},
    {"language_install", 752},
    {"language_enable", 360},
    {"language_disable", 180},
    {"sos_status", 45},
    {"sos_install", 645},
    {"help_status", 135},
    {"help_install", 3107},
};

TEST(OperatorDeadlines, EachRoutedRequestWaitsLongerThanTheClientsWorstCaseWithAMargin) {
  const SessionSettings settings;
  std::set<std::string> listed;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.op);
    listed.insert(c.op);
    const auto worst = std::chrono::duration_cast<Clock::duration>(Seconds(c.worst));
    EXPECT_EQ(client_worst_case(c.op, settings), worst);
    const Clock::duration wait = request_deadline(c.op, settings);
    if (c.worst > 0) {
      EXPECT_GE(wait, worst + 30s);
      EXPECT_GE(wait, worst + worst / 10);
    }
  }
  // The table above covers exactly what the operator sends.
  const auto routed = routed_operations();
  EXPECT_EQ(std::set<std::string>(routed.begin(), routed.end()), listed);
}

TEST(OperatorDeadlines, PublishedWaitsThatAreLongEnoughStay) {
  const SessionSettings settings;
  const std::pair<const char*, Clock::duration> kept[] = {
      {"ping", 90s},          {"map_chunk", 90s},       {"map_fetch_chunk", 90s},
      {"map_fetch_end", 15s}, {"personal_abort", 15s},  {"personal_chunk", 90s},
      {"sos_status", 600s},   {"language_enable", 600s}};
  for (const auto& [op, wait] : kept)
    EXPECT_EQ(request_deadline(op, settings), wait) << op;
}

TEST(OperatorDeadlines, FollowTheClientsTimings) {
  SessionSettings settings;
  const auto finish = request_deadline("personal_finish", settings);
  const auto install = request_deadline("help_install", settings);
  settings.personal_restart.deadline += 600s;
  settings.service.help_setup += 3600;
  EXPECT_GE(request_deadline("personal_finish", settings), finish + 600s);
  EXPECT_GE(request_deadline("help_install", settings), install + 3600s);
  // The session's default request deadline bounds the short requests from below.
  settings.rpc_deadline = 200ms;
  EXPECT_EQ(request_deadline("ping", settings), Clock::duration(200ms));
  EXPECT_THROW(request_deadline("map_format", settings), std::invalid_argument);
}

TEST(OperatorDeadlines, EveryOperationOfTheClientIsRouted) {
  auto device = std::make_shared<ScriptedDevice>();
  ClientSide client(device, nullptr, SessionSettings{});
  const auto routed = routed_operations();
  for (const auto& operation : client.catalogue()) {
    EXPECT_NE(std::find(routed.begin(), routed.end(), operation.name), routed.end())
        << operation.name;
  }
}

}  // namespace
}  // namespace drovane::testing
