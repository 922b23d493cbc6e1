// The ten service operations end to end: the operator asks through the real relay, the client
// carries them out on the simulated base with payloads built here, and each result is checked
// against the base's state. Each goes as the manage command a front end submits.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "device/device.hpp"
#include "fakebase/fake_base.hpp"
#include "meeting.hpp"
#include "service/service_apps.hpp"
#include "session/controller.hpp"
#include "support/processes.hpp"
#include "support/relay_fixture.hpp"
#include "test_payloads.hpp"

namespace drovane::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kInstallScript[] = R"sh(d=$(dirname "$0")
case "$1" in
  preflight) [ "$(id -u)" = 0 ] ;;
  install) pm install -r "$d/mapy.apk" && setprop init.svc.drovane_map_writer running ;;
esac
)sh";
constexpr char kSetupScript[] = R"sh(case "$1" in
  install) setprop init.svc.drovane_remote_maps running && echo gotowe ;;
esac
)sh";

FakeBase::Options quick_restart() {
  FakeBase::Options options;
  options.reboot_offline_seconds = 0.2;
  options.boot_complete_seconds = 0.1;
  return options;
}

class ServiceThroughRelay : public ::testing::Test {
 protected:
  ServiceThroughRelay() : base(quick_restart()), payloads(base.resource_root()) {
    base.install(SOS, "0.2.16", 216);
    payloads.add(kMapsPackage,
                 zip_of(map_members({{"mapy.apk", FakeBase::fake_apk(MAPS, "0.6.4", 64)},
                                     {"install.sh", kInstallScript}})));
    payloads.add(kOverlayApk, FakeBase::fake_apk(OVERLAY, "6.2.4", 1, TARGET));
    payloads.add(kSosApk, FakeBase::fake_apk(SOS, "0.2.17", 217));
    payloads.add_help({{"help.apk", FakeBase::fake_apk(HELP, "0.1.9", 19)},
                       {"setup.sh", kSetupScript},
                       {"drovane-remote-maps.sh", "m"},
                       {"drovane_remote_maps.rc", "r"},
                       {"shortcut-fix.jar", "j"}});
  }

  void TearDown() override {
    EXPECT_EQ(processes_mentioning(base.folder().string()), std::vector<std::string>{});
  }

  // A meeting whose client checks the payloads built here; `rpc_deadline` is the operator's
  // default request deadline.
  std::unique_ptr<Meeting> meeting(Clock::duration restart_delay,
                                   std::chrono::milliseconds rpc_deadline = 5s) {
    auto m = std::make_unique<Meeting>(relay, std::make_shared<Device>(base.adb()));
    SessionSettings client_settings = quick_settings();
    client_settings.trusted_payloads = payloads.trusted;
    client_settings.service.root_settle = 0ms;
    client_settings.service.restart_delay = restart_delay;
    m->client = std::make_unique<Connection>("client", m->client_log.emitter(),
                                             std::make_shared<Device>(base.adb()), relay.base_url(),
                                             client_settings);
    SessionSettings operator_settings = quick_settings();
    operator_settings.rpc_deadline = rpc_deadline;
    m->op = std::make_unique<Connection>("operator", m->operator_log.emitter(), nullptr,
                                         relay.base_url(), operator_settings);
    m->operator_log.react = [this](const std::string& kind, const Json& data) {
      std::lock_guard lock(mutex);
      arrived.emplace_back(kind, data);
      changed.notify_all();
    };
    return m;
  }

  // Waits for the operator's next event of `kind`; nothing when none came within `limit`.
  std::optional<Json> next(const std::string& kind, std::chrono::seconds limit = 60s) {
    std::unique_lock lock(mutex);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (!arrived.empty()) {
        auto [k, data] = std::move(arrived.front());
        arrived.pop_front();
        if (k == kind)
          return data;
        if (k == "action_error" || k == "error" || k == "ended") {
          ADD_FAILURE() << "waiting for " << kind << ", got " << k << ": " << data;
          return std::nullopt;
        }
      }
      if (changed.wait_until(lock, deadline) == std::cv_status::timeout && arrived.empty())
        return std::nullopt;
    }
  }

  // Submits a command once the previous one has ended and returns its result record.
  Json ask(Meeting& m, const std::string& op) {
    Json cmd = Json::object();
    cmd["action"] = "manage";
    cmd["op"] = op;
    m.op->submit(cmd);
    const auto record = next("action_result");
    const auto idle = next("busy");
    EXPECT_TRUE(idle && *idle == false) << op;
    if (!record)
      return Json();
    EXPECT_EQ((*record)["op"], op);
    return (*record)["result"];
  }

  // The base gone down for its restart and back with its boot completed.
  void wait_for_restart(int boot) {
    for (int i = 0; i < 300 && !(base.boot_count() == boot && base.boot_completed()); ++i)
      std::this_thread::sleep_for(50ms);
    ASSERT_EQ(base.boot_count(), boot);
    ASSERT_TRUE(base.boot_completed());
  }

  FakeBase base;
  PayloadFolder payloads;
  RelayFixture relay;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::pair<std::string, Json>> arrived;
};

TEST_F(ServiceThroughRelay, EachOfTheTenOperationsAnswersAndChangesTheBase) {
  auto m = meeting(2s);
  std::vector<int> boot_at_reply;
  std::thread driver([&] {
    if (!next("ready"))
      return;
    EXPECT_EQ(ask(*m, "app_maps_status")["message"],
              "Mapy Drovane: nie zainstalowano; autostart: brak");
    EXPECT_EQ(ask(*m, "app_install_maps")["version"], "0.6.4");
    EXPECT_EQ(base.package(MAPS)->version_name, "0.6.4");
    EXPECT_EQ(ask(*m, "app_maps_status")["message"], "Mapy Drovane: 0.6.4; autostart: running");

    EXPECT_EQ(ask(*m, "sos_status")["message"], "Welmira i SOS: 0.2.16");
    EXPECT_EQ(ask(*m, "sos_install")["version"], "0.2.17");
    EXPECT_EQ(base.package(SOS)->version_name, "0.2.17");

    EXPECT_EQ(ask(*m, "language_status"), (Json{{"message", "Nakładka: brak; stan: wyłączona"},
                                                {"installed", false},
                                                {"enabled", false}}));
    EXPECT_EQ(ask(*m, "language_disable")["enabled"], false);
    EXPECT_EQ(ask(*m, "language_install")["restart_scheduled"], true);
    boot_at_reply.push_back(base.boot_count());
    EXPECT_TRUE(base.exists(OVERLAY_REMOTE));
    wait_for_restart(2);
    EXPECT_EQ(ask(*m, "language_enable")["enabled"], true);
    EXPECT_EQ(base.overlay_enabled(OVERLAY), true);

    EXPECT_EQ(ask(*m, "help_status")["message"], "Pomoc eRUVO: nie zainstalowano; usługa: brak");
    EXPECT_EQ(ask(*m, "help_install")["version"], "0.1.9");
    boot_at_reply.push_back(base.boot_count());
    EXPECT_EQ(base.property("init.svc.drovane_remote_maps"), "running");
    wait_for_restart(3);
    m->op->submit("stop");
  });
  m->run();
  driver.join();
  // Each reply reached the operator before its restart reached the base.
  EXPECT_EQ(boot_at_reply, (std::vector<int>{1, 2}));
  for (const auto& [kind, data] : m->client_log.events())
    EXPECT_NE(kind, "error") << data;
}

TEST_F(ServiceThroughRelay, ARestartStillWaitingWhenTheSessionEndsNeverReachesTheBase) {
  auto m = meeting(1h);
  std::thread driver([&] {
    if (!next("ready"))
      return;
    EXPECT_EQ(ask(*m, "help_install")["restart_scheduled"], true);
    m->op->submit("stop");
  });
  m->run();
  driver.join();
  // Both sessions have ended and their loops with them: nothing is left to restart the base.
  EXPECT_EQ(base.boot_count(), 1);
  for (const auto& entry : base.log())
    EXPECT_EQ(std::find(entry.args.begin(), entry.args.end(), "reboot"), entry.args.end());
}

TEST_F(ServiceThroughRelay, TheOperatorWaitsOutAMapsInstallationSlowerThanOneRequest) {
  // The install script takes longer than the operator's default request deadline, and far less
  // than its own deadline on the client.
  base.add_fault(Fault::hang(Fault::Scope::shell, "install\\.sh install$", 1.5));
  auto m = meeting(2s, 300ms);
  std::thread driver([&] {
    if (!next("ready"))
      return;
    EXPECT_EQ(ask(*m, "app_install_maps")["version"], "0.6.4");
    m->op->submit("stop");
  });
  m->run();
  driver.join();
  EXPECT_EQ(base.package(MAPS)->version_name, "0.6.4");
}

}  // namespace
}  // namespace drovane::testing
