// One personalization command through the real relay to the simulated base: the launcher icon and
// label change, then the approved protection app, finished by the restarts both need; the
// launcher database is read with sqlite3 on the base afterwards.

#include <gtest/gtest.h>

#include <algorithm>

#include "common/quote.hpp"
#include "common/sha256.hpp"
#include "device/device.hpp"
#include "fakebase/fake_base.hpp"
#include "meeting.hpp"
#include "personalization/asset_fixtures.hpp"
#include "personalization/welmira_fixture.hpp"
#include "session_harness.hpp"
#include "support/processes.hpp"
#include "support/relay_fixture.hpp"
#include "support/zip_fixture.hpp"

namespace drovane::testing {
namespace {

constexpr char kDatabase[] = "/data/user_de/0/com.android.launcher3/databases/app_icons.db";
constexpr char kApp[] = "pl.drovane.welmira";
constexpr char kAppData[] = "/data/data/pl.drovane.welmira/shared_prefs/sos.xml";
constexpr char kStage[] = "/data/local/tmp/drovane-welmira-icon";

// The bytes as sqlite3's hex() writes them.
std::string upper_hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (const unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

// Rooted until the first restart; root is taken again after each one.
FakeBase::Options base_options() {
  FakeBase::Options options;
  options.root = true;
  options.reboot_offline_seconds = 0.3;
  options.boot_complete_seconds = 0.2;
  return options;
}

class E2ePersonalIconAndWelmira : public ::testing::Test {
 protected:
  E2ePersonalIconAndWelmira() : base(base_options()) {
    base.create_icon_db(kDatabase, FakeBase::standard_icons());
    base.install(kApp, "0.1.10", 10);
    base.write_file(kAppData, "<numer>112</numer>");
    write_file(picked / "ikona.png", icon);
    write_file(picked / "welmira_0120.zip", build.package());
  }

  void TearDown() override {
    EXPECT_EQ(processes_mentioning(base.folder().string()), std::vector<std::string>{});
  }

  Json asset(const std::string& kind, const std::string& file) const {
    return Json{{"kind", kind}, {"path", (picked / file).string()}};
  }

  // Both sides approve the stand-in build, as a deployment approves its own.
  SessionSettings settings() const {
    SessionSettings s = quick_settings();
    s.personal_restart.poll = std::chrono::milliseconds(100);
    s.approved_welmira = build.approved();
    return s;
  }

  // What sqlite3 on the base answers.
  std::string sqlite(const std::string& sql) {
    Device device(base.adb());
    std::vector<std::string> args{"-s", base.serial(), "shell",
                                  "sqlite3 " + shell_quote(kDatabase) + " " + shell_quote(sql)};
    return run_blocking(device.run(std::move(args)));
  }

  TempDir picked;
  FakeBase base;
  RelayFixture relay;
  const std::string icon = png(72, 72);
  const StandInWelmira build{.apk = FakeBase::fake_apk(kApp, "0.1.20", 21)};
};

TEST_F(E2ePersonalIconAndWelmira, OneCommandChangesTheIconAndInstallsTheAppWithBothRestarts) {
  const Json cmd{{"action", "personalize"},
                 {"assets", Json::array({asset("icon", "ikona.png"),
                                         asset("welmira_0120", "welmira_0120.zip")})}};
  std::vector<Json> replies;
  Meeting m(relay, std::make_shared<Device>(base.adb()), settings());
  m.operator_log.react = [&](const std::string& kind, const Json& data) {
    if (kind == "ready")
      m.op->submit(cmd);
    if (kind == "result")
      replies.push_back(data);
    if (kind == "busy" && data == false)
      m.op->submit("stop");
  };
  m.run();
  const Events events = m.operator_log.events();

  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0]["result"]["personalized"], "Ikona i nazwa Drovane");
  EXPECT_EQ(replies[1]["result"], (Json{{"personalized", "Welmira i SOS 0.1.20"},
                                        {"sha256", sha256_hex(build.package())},
                                        {"next_step", "Drugi restart i weryfikacja skrótu."}}));
  const Event done{"action_result",
                   {{"op", "personalize"},
                    {"result",
                     {{"completed", Json::array({"Ikona i nazwa Drovane", "Welmira i SOS 0.1.20"})},
                      {"restarted", true}}}}};
  EXPECT_NE(std::find(events.begin(), events.end(), done), events.end());
  for (const auto& [kind, data] : events)
    EXPECT_NE(kind, "action_error") << data;

  // The first restart inside the app's commit, the second in the finish, then the confirmation.
  std::vector<std::string> steps;
  for (const auto& [kind, data] : events) {
    const std::string text = json_text(data);
    if (kind == "status" && (text.starts_with("Pierwszy restart") ||
                             text.starts_with("Wszystkie wybrane zmiany zapisane") ||
                             text.starts_with("Weryfikowanie Welmiry"))) {
      steps.push_back(text);
    }
  }
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "Pierwszy restart: przygotowanie Launcher3 do zmiany skrótu…",
                       "Wszystkie wybrane zmiany zapisane. Automatyczny restart końcowy bazy…",
                       "Weryfikowanie Welmiry i niebieskiego skrótu po drugim restarcie…",
                   }));
  EXPECT_EQ(base.boot_count(), 3);
  EXPECT_TRUE(base.boot_completed());
  EXPECT_EQ(base.shortcut_fixed_at_boot(FakeBase::kWelmiraTool), 2);
  // Only a confirmed shortcut removes the staged files.
  EXPECT_FALSE(base.exists(std::string(kStage) + "/welmira.apk"));
  EXPECT_FALSE(base.exists(std::string(kStage) + "/shortcut-fix.jar"));

  const auto app = base.package(kApp);
  ASSERT_TRUE(app);
  EXPECT_EQ(app->version_name, "0.1.20");
  EXPECT_EQ(app->version_code, 21);
  EXPECT_EQ(base.read_file(kAppData), "<numer>112</numer>");

  EXPECT_EQ(sqlite("PRAGMA integrity_check;"), "ok");
  EXPECT_EQ(sqlite("SELECT componentName, profileId, label, hex(icon) = '" + upper_hex(icon) +
                   "' FROM icons ORDER BY componentName, profileId;"),
            "ComponentInfo{com.android.settings/com.android.settings.Settings}|0|Ustawienia|0\n"
            "ComponentInfo{com.vqz.bigdevice.updater/.U}|0|Aktualizacje|0\n"
            "ComponentInfo{com.vqz.bigdevice/com.vqz.bigdevice.MainActivity}|0|Drovane|1\n"
            "ComponentInfo{com.vqz.bigdevice/com.vqz.bigdevice.MainActivity}|10|Drovane|1");
  const std::string backup = replies[0]["result"]["backup"].get<std::string>();
  EXPECT_TRUE(backup.starts_with(std::string(kDatabase) + ".dvbackup-")) << backup;
  EXPECT_EQ(base.icon_records(backup).size(), FakeBase::standard_icons().size());
}

}  // namespace
}  // namespace drovane::testing
