// The base's own tools inside the sandbox, and the host tools that run there beside them.

#include <sstream>

#include "common/quote.hpp"
#include "common/sha256.hpp"
#include "fakebase/support.hpp"

namespace drovane::fakebase_testing {
namespace {

using FakebaseProperties = BaseTest;

TEST_F(FakebaseProperties, GetpropPrintsTheValueOnly) {
  base.set_property("init.svc.drovane_map_writer", "running");
  EXPECT_EQ(sh("getprop ro.product.model"), "eRUVO X5");
  EXPECT_EQ(sh("getprop init.svc.drovane_map_writer"), "running");
  EXPECT_EQ(sh("getprop init.svc.drovane_remote_maps"), "");
  EXPECT_EQ(sh("getprop init.svc.drovane_remote_maps brak"), "brak");
  EXPECT_NE(sh("getprop").find("[ro.product.manufacturer]: [VQZ]"), std::string::npos);
}

TEST_F(FakebaseProperties, SetpropChangesAllButReadOnlyOnes) {
  sh("setprop init.svc.drovane_remote_maps running");
  EXPECT_EQ(base.property("init.svc.drovane_remote_maps"), "running");
  EXPECT_NE(sh_fails("setprop ro.product.model X").message.find("Failed to set property"),
            std::string::npos);
  EXPECT_EQ(base.property("ro.product.model"), "eRUVO X5");
}

using FakebasePackageManager = BaseTest;

TEST_F(FakebasePackageManager, PathListAndInstallFromAScript) {
  EXPECT_EQ(sh("pm path com.vqz.bigdevice"), "package:" + base.package(FakeBase::kMainApp)->path);
  // As on a real base: a package that is not installed prints nothing and gives status 1.
  EXPECT_EQ(sh("pm path pl.drovane.mapy 2>&1; echo $?"), "1");
  EXPECT_EQ(sh("pm list packages drovane"), "");

  // An install script on the base installs through pm, as the service packages do.
  base.write_file("/data/local/tmp/stage/mapy.apk",
                  FakeBase::fake_apk("pl.drovane.mapy", "0.6.4", 64));
  EXPECT_EQ(sh("pm install -r /data/local/tmp/stage/mapy.apk"), "Success");
  EXPECT_EQ(base.package("pl.drovane.mapy")->version_name, "0.6.4");
  EXPECT_EQ(sh("pm list packages drovane"), "package:pl.drovane.mapy");
  EXPECT_NE(sh("dumpsys package pl.drovane.mapy").find("versionName=0.6.4"), std::string::npos);
  EXPECT_EQ(sh("dumpsys package pl.drovane.pomoc | grep -c versionName= || true"), "0");
}

using FakebaseActivities = BaseTest;

TEST_F(FakebaseActivities, AmRecordsWhatRunsAndWhatIsInFront) {
  EXPECT_TRUE(base.running(FakeBase::kLauncher));
  EXPECT_EQ(base.foreground(), FakeBase::kLauncher);

  EXPECT_EQ(sh("am start -a android.settings.SETTINGS"),
            "Starting: Intent { act=android.settings.SETTINGS }");
  EXPECT_EQ(base.foreground(), "com.android.settings");
  EXPECT_TRUE(base.running(FakeBase::kLauncher));

  EXPECT_EQ(sh("am force-stop com.android.launcher3"), "");
  EXPECT_FALSE(base.running(FakeBase::kLauncher));

  sh("am start -a android.intent.action.MAIN -c android.intent.category.HOME");
  EXPECT_TRUE(base.running(FakeBase::kLauncher));
  EXPECT_EQ(base.foreground(), FakeBase::kLauncher);
}

using FakebaseOverlays = BaseTest;

TEST_F(FakebaseOverlays, ListEnableDisable) {
  base.add_overlay("pl.drovane.vorquist.translation", FakeBase::kMainApp,
                   "/product/overlay/DrovanePL_6_2_4.apk", false);
  base.add_overlay("pl.drovane.vorquist.translation.test", FakeBase::kMainApp,
                   "/product/overlay/DrovanePL_test.apk", true);
  const std::string list = "cmd overlay list --user 0 com.vqz.bigdevice";
  EXPECT_EQ(sh(list),
            "com.vqz.bigdevice\n"
            "[ ] pl.drovane.vorquist.translation\n"
            "[x] pl.drovane.vorquist.translation.test");

  sh("cmd overlay enable --user 0 pl.drovane.vorquist.translation");
  sh("cmd overlay disable --user 0 pl.drovane.vorquist.translation.test");
  EXPECT_EQ(base.overlay_enabled("pl.drovane.vorquist.translation"), true);
  EXPECT_EQ(base.overlay_enabled("pl.drovane.vorquist.translation.test"), false);
  EXPECT_NE(sh(list).find("[x] pl.drovane.vorquist.translation\n"), std::string::npos);
  EXPECT_EQ(sh("pm path pl.drovane.vorquist.translation"),
            "package:/product/overlay/DrovanePL_6_2_4.apk");

  EXPECT_EQ(sh_fails("cmd overlay enable --user 0 pl.unknown").message,
            "Error: Failed to enable pl.unknown");
  EXPECT_EQ(sh("cmd overlay list --user 0 pl.other.target"), "");
}

class FakebaseLabels : public BaseTest {
 protected:
  FakebaseLabels() : BaseTest(FakeBase::Options{.root = true}) {}
};

TEST_F(FakebaseLabels, LsShowsTheContextThenThePath) {
  base.add_wallpaper("stara tapeta");
  EXPECT_EQ(sh("ls -Zd /data/system/users/0/wallpaper"),
            "u:object_r:wallpaper_file:s0 /data/system/users/0/wallpaper");
  EXPECT_EQ(sh("ls -Z /data/system/users/0"), "u:object_r:wallpaper_file:s0 wallpaper");
  EXPECT_EQ(sh("ls -Zd /sdcard"), "u:object_r:rootfs:s0 /sdcard");
  EXPECT_EQ(sh("ls -Zd /sdcard/"), "u:object_r:fuse:s0 /sdcard/");
  EXPECT_EQ(sh_fails("ls -Zd /data/brak").message, "ls: /data/brak: No such file or directory");
  // Without -Z it is the real ls.
  EXPECT_EQ(sh("ls -1 /data/system/users/0"), "wallpaper");
}

TEST_F(FakebaseLabels, ContextsAndOwnersFollowTheFileThroughMvAndLn) {
  base.add_wallpaper("stara tapeta");
  const std::string staged = "/data/system/users/0/.drovane-personal-1.part";
  sh("printf nowa > " + staged);
  EXPECT_EQ(base.context(staged), "u:object_r:system_data_file:s0");
  sh("chown system:system " + staged + " && chmod 600 " + staged +
     " && chcon u:object_r:wallpaper_file:s0 " + staged);
  EXPECT_EQ(base.owner(staged), "system:system");
  EXPECT_EQ(base.mode(staged), 0600u);

  sh("cp -p /data/system/users/0/wallpaper /data/system/users/0/wallpaper.dvbackup-1");
  EXPECT_EQ(base.owner("/data/system/users/0/wallpaper.dvbackup-1"), std::nullopt);
  EXPECT_EQ(base.mode("/data/system/users/0/wallpaper.dvbackup-1"), 0600u);

  sh("mv -f " + staged + " /data/system/users/0/wallpaper");
  EXPECT_FALSE(base.exists(staged));
  EXPECT_EQ(base.read_file(FakeBase::kWallpaper), "nowa");
  EXPECT_EQ(base.context(FakeBase::kWallpaper), "u:object_r:wallpaper_file:s0");
  EXPECT_EQ(base.owner(FakeBase::kWallpaper), "system:system");

  // A first file made by a hard link gets the path's default from restorecon.
  sh("printf x > /data/local/tmp/a && chcon u:object_r:system_file:s0 /data/local/tmp/a");
  sh("ln -T /data/local/tmp/a /data/local/tmp/b && restorecon -F /data/local/tmp/b");
  EXPECT_EQ(base.context("/data/local/tmp/a"), "u:object_r:shell_data_file:s0");
  EXPECT_EQ(sh("ls -Zd /data/local/tmp/b"), "u:object_r:shell_data_file:s0 /data/local/tmp/b");
}

TEST_F(FakebaseLabels, LabellingTools) {
  base.write_file("/data/local/tmp/f", "x");
  const struct {
    std::string line;
    std::string error;
  } refusals[] = {
      {"chcon bad-context /data/local/tmp/f",
       "chcon: '/data/local/tmp/f' to bad-context: Invalid argument"},
      {"chcon u:object_r:x:s0 /data/local/tmp/none",
       "chcon: '/data/local/tmp/none' to u:object_r:x:s0: No such file or directory"},
      {"chown nikt /data/local/tmp/f", "chown: bad user 'nikt'"},
      {"chown root:root /data/local/tmp/none",
       "chown: '/data/local/tmp/none' to 'root:root': No such file or directory"},
      {"restorecon /data/local/tmp/none",
       "restorecon: /data/local/tmp/none: No such file or directory"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.line);
    const Failure f = sh_fails(c.line);
    EXPECT_EQ(f.message, c.error);
    EXPECT_EQ(f.status, 1);
  }
  EXPECT_EQ(base.context("/data/local/tmp/f"), "u:object_r:shell_data_file:s0");
  EXPECT_EQ(base.owner("/data/local/tmp/f"), std::nullopt);

  base.set_root(false);
  const struct {
    std::string line;
    std::string error;
  } without_root[] = {
      {"chcon u:object_r:system_file:s0 /data/local/tmp/f",
       "chcon: '/data/local/tmp/f' to u:object_r:system_file:s0: Permission denied"},
      {"chown system /data/local/tmp/f",
       "chown: '/data/local/tmp/f' to 'system': Operation not permitted"},
      {"restorecon -F /data/local/tmp/f",
       "SELinux: Could not set context for /data/local/tmp/f:  Permission denied"},
  };
  for (const auto& c : without_root) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(sh_fails(c.line).message, c.error);
  }
}

using FakebaseTree = BaseTest;

TEST_F(FakebaseTree, LinksStayLinks) {
  const std::string candidate = "/data/user_de/0/com.android.launcher3/databases/app_icons.db";
  base.write_file("/data/local/tmp/real.db", "db");
  base.make_link(candidate, "/data/local/tmp/real.db");
  const std::string test = "if [ -f " + candidate + " ] && [ ! -L " + candidate +
                           " ]; then echo exists; elif [ -L " + candidate +
                           " ]; then echo link; fi";
  EXPECT_EQ(sh(test), "link");
  EXPECT_EQ(sh("cat " + candidate), "db");
  EXPECT_EQ(base.read_file(candidate), "db");
  base.remove(candidate);
  EXPECT_EQ(sh(test), "");
  EXPECT_EQ(base.read_file("/data/local/tmp/real.db"), "db");
}

using FakebaseStorage = BaseTest;

TEST_F(FakebaseStorage, DfReportsTheConfiguredTablePerMountPoint) {
  base.set_disk("/storage/emulated", {24000000, 4000000, 20000000});
  base.insert_sd("1A2B-3C4D", {62000000, 2000000, 60000000});
  base.insert_sd("5E6F-7A8B", {31000000, 1000000, 30000000});
  base.set_sd_mounted("5E6F-7A8B", false);
  EXPECT_EQ(sh("ls -1 /storage"), "1A2B-3C4D\n5E6F-7A8B\nemulated\nself");

  const auto fields = [&](const std::string& path) {
    const std::string out = sh("df -k " + shell_quote(path));
    const std::string last = out.substr(out.rfind('\n') + 1);
    std::vector<std::string> words;
    std::istringstream in(last);
    for (std::string w; in >> w;)
      words.push_back(w);
    return words;
  };
  const struct {
    std::string path, available, mount;
  } cases[] = {
      {"/sdcard/Android/data/com.vqz.bigdevice/files", "20000000", "/storage/emulated"},
      {"/storage/1A2B-3C4D", "60000000", "/storage/1A2B-3C4D"},
      {"/storage/5E6F-7A8B", "1048576", "/storage"},  // present but not mounted
      {"/data/system/users/0", "20971520", "/data"},
      {"/system/media", "524288", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto words = fields(c.path);
    ASSERT_EQ(words.size(), 6u);
    EXPECT_EQ(words[3], c.available);
    EXPECT_EQ(words[5], c.mount);
  }

  base.eject_sd("1A2B-3C4D");
  EXPECT_EQ(sh("ls -1 /storage"), "5E6F-7A8B\nemulated\nself");
  EXPECT_EQ(sh_fails("df -k /storage/1A2B-3C4D").message,
            "df: /storage/1A2B-3C4D: No such file or directory");
  // A card that is not mounted cannot be written.
  EXPECT_NE(sh_fails("echo x > /storage/5E6F-7A8B/probe").message.find("Read-only file system"),
            std::string::npos);
  EXPECT_FALSE(base.exists("/storage/5E6F-7A8B/probe"));
}

TEST_F(FakebaseStorage, SdCardFilesSurviveEjectAndInsert) {
  base.insert_sd("1A2B-3C4D", {62000000, 2000000, 60000000});
  sh("mkdir -p /storage/1A2B-3C4D/cache && echo mapa > /storage/1A2B-3C4D/cache/a.zip");
  base.eject_sd("1A2B-3C4D");
  EXPECT_FALSE(base.exists("/storage/1A2B-3C4D/cache/a.zip"));
  base.insert_sd("1A2B-3C4D", {62000000, 2000000, 60000000});
  EXPECT_EQ(sh("cat /storage/1A2B-3C4D/cache/a.zip"), "mapa");
}

TEST_F(FakebaseStorage, DfHumanReadable) {
  base.set_disk("/storage/emulated", {25165824, 3040870, 22124954});
  EXPECT_EQ(sh("df -h /sdcard"),
            "Filesystem             Size       Used      Avail Use% Mounted on\n"
            "/dev/fuse               24G       2.9G        22G  13% /storage/emulated");
}

using FakebaseIdentity = BaseTest;

TEST_F(FakebaseIdentity, IdFollowsTheRootState) {
  EXPECT_EQ(sh("id -u"), "2000");
  EXPECT_EQ(sh("id -un"), "shell");
  base.set_root(true);
  EXPECT_EQ(sh("id -u"), "0");
  EXPECT_EQ(sh("id"), "uid=0(root) gid=0(root) groups=0(root) context=u:r:su:s0");
}

class FakebaseShortcutTool : public BaseTest {
 protected:
  FakebaseShortcutTool() : BaseTest(FakeBase::Options{.root = true}) {
    base.write_file(std::string(kStage) + "/shortcut-fix.jar", "jar");
    base.write_file(std::string(kStage) + "/welmira.apk", "apk");
  }
  static constexpr char kStage[] = "/data/local/tmp/drovane-welmira-icon";
  const std::string fix =
      "CLASSPATH=/data/local/tmp/drovane-welmira-icon/shortcut-fix.jar app_process /system/bin "
      "pl.drovane.welmira.WelmiraIconFixInstall com.android.launcher3 "
      "/data/local/tmp/drovane-welmira-icon/welmira.apk";
};

TEST_F(FakebaseShortcutTool, FixThenVerifyAfterARestart) {
  EXPECT_EQ(sh(fix + " verify").find("SKROT_POTWIERDZONY:"), std::string::npos);
  EXPECT_NE(sh(fix).find("GOTOWE:"), std::string::npos);
  EXPECT_EQ(base.shortcut_fixed_at_boot(FakeBase::kWelmiraTool), 1);
  EXPECT_EQ(sh(fix + " verify").find("SKROT_POTWIERDZONY:"), std::string::npos);
  adb({"reboot"});
  base.finish_reboot();
  adb({"root"});
  EXPECT_NE(sh(fix + " verify").find("SKROT_POTWIERDZONY:"), std::string::npos);
}

TEST_F(FakebaseShortcutTool, OtherToolsAsConfigured) {
  base.add_shortcut_tool("pl.drovane.pomoc.ShortcutFix", "FIXED", "CONFIRMED");
  base.write_file("/data/local/tmp/help/shortcut-fix.jar", "jar");
  const std::string line =
      "CLASSPATH=/data/local/tmp/help/shortcut-fix.jar app_process /system/bin "
      "pl.drovane.pomoc.ShortcutFix com.android.launcher3 " +
      std::string(kStage) + "/welmira.apk";
  EXPECT_EQ(sh(line), "FIXED");
  adb({"reboot"});
  base.finish_reboot();
  adb({"root"});
  EXPECT_EQ(sh(line + " verify"), "CONFIRMED");
  EXPECT_EQ(base.shortcut_fixed_at_boot(FakeBase::kWelmiraTool), std::nullopt);
}

TEST_F(FakebaseShortcutTool, Refusals) {
  base.set_root(false);
  EXPECT_NE(sh_fails(fix).message.find("needs root"), std::string::npos);
  base.set_root(true);
  EXPECT_EQ(
      sh_fails("app_process /system/bin pl.drovane.welmira.WelmiraIconFixInstall a b").message,
      "Error: could not find class 'pl.drovane.welmira.WelmiraIconFixInstall'");
  sh("rm " + std::string(kStage) + "/welmira.apk");
  EXPECT_NE(sh_fails(fix).message.find("missing package file"), std::string::npos);
  EXPECT_EQ(base.shortcut_fixed_at_boot(FakeBase::kWelmiraTool), std::nullopt);
}

class FakebaseIconDatabase : public BaseTest {
 protected:
  FakebaseIconDatabase() : BaseTest(FakeBase::Options{.root = true}) {
    base.create_icon_db(kDb, FakeBase::standard_icons());
    base.write_file("/data/local/tmp/drovane-icon-1.png", kIcon);
  }
  std::string sql(const std::string& db, const std::string& statements) {
    return sh("sqlite3 -bail " + shell_quote(db) + " " + shell_quote(statements));
  }
  static constexpr char kDb[] = "/data/user_de/0/com.android.launcher3/databases/app_icons.db";
  static constexpr char kIcon[] = "\x89PNG\r\n\x1a\n new icon";
  const std::string where = "instr(componentName,'com.vqz.bigdevice/')>0";
};

TEST_F(FakebaseIconDatabase, SqliteShellWorksOnTheBase) {
  EXPECT_EQ(sql(kDb, "SELECT count(*) FROM icons WHERE " + where + ";"), "2");
  const std::string backup = std::string(kDb) + ".dvbackup-1";
  sql(kDb, ".backup '" + backup + "'");
  EXPECT_EQ(sql(backup, "PRAGMA integrity_check;"), "ok");

  sql(kDb,
      "BEGIN IMMEDIATE; UPDATE icons SET icon=readfile('/data/local/tmp/drovane-icon-1.png'), "
      "mono_icon=NULL, label='Drovane' WHERE " +
          where + "; COMMIT;");
  EXPECT_EQ(
      sql(kDb, "SELECT count(*) FROM icons WHERE " + where +
                   " AND label='Drovane' AND icon=readfile('/data/local/tmp/drovane-icon-1.png');"),
      "2");
  const auto records = base.icon_records(kDb);
  const auto before = FakeBase::standard_icons();
  ASSERT_EQ(records.size(), before.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    const bool main = r.component_name.find("com.vqz.bigdevice/") != std::string::npos;
    EXPECT_EQ(r.icon, main ? std::string(kIcon) : before[i].icon);
    EXPECT_EQ(r.label, main ? "Drovane" : before[i].label);
    EXPECT_EQ(r.mono_icon, main ? std::nullopt : before[i].mono_icon);
  }
  EXPECT_EQ(base.icon_records(backup)[0].label, "eRUVO");
}

TEST_F(FakebaseIconDatabase, AFailedCheckRollsTheWholeChangeBack) {
  const std::string change =
      "BEGIN IMMEDIATE; CREATE TEMP TABLE dv_assert (value INTEGER CHECK(value=1)); "
      "UPDATE icons SET icon=readfile('/data/local/tmp/none.png'), label='Drovane' WHERE " +
      where +
      "; INSERT INTO dv_assert SELECT CASE WHEN count(*)=0 THEN 1 ELSE 0 END FROM icons "
      "WHERE " +
      where + " AND icon IS NULL; COMMIT;";
  const Failure f = sh_fails("sqlite3 -bail " + shell_quote(kDb) + " " + shell_quote(change));
  EXPECT_NE(f.message.find("CHECK constraint failed"), std::string::npos) << f.message;
  EXPECT_EQ(base.icon_records(kDb)[0].label, "eRUVO");
}

}  // namespace
}  // namespace drovane::fakebase_testing
