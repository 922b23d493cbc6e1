// One base driven through every adb sub-command and every device tool, the way the receivers
// drive it, then checked from the outside: files, digests, contexts, owners, state and the log.

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "common/quote.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "fakebase/support.hpp"

namespace drovane::fakebase_testing {
namespace {

namespace fs = std::filesystem;

class FakebaseTour : public BaseTest {
 protected:
  FakebaseTour() {
    base.add_wallpaper("old wallpaper");
    base.add_boot_animation("old animation");
    base.create_icon_db(kIconDb, FakeBase::standard_icons());
    base.insert_sd("1A2B-3C4D", {62000000, 2000000, 60000000});
    base.install("pl.drovane.welmira", "0.1.19", 20);
    base.write_file("/data/data/pl.drovane.welmira/databases/sos.db", "numbers");
    base.set_reboot_time(0.2, 0.1);
    local = base.folder() / "client";
    fs::create_directories(local);
  }

  std::string local_file(const std::string& name, const std::string& content) {
    std::ofstream(local / name, std::ios::binary) << content;
    return (local / name).string();
  }

  std::string shell(const std::string& line, double timeout = 15) { return sh(line, timeout); }

  // Replaces `target` the way the personalization commit does: staged file, attributes, move.
  void replace(const std::string& target, const std::string& content, const std::string& owner,
               const std::string& mode) {
    const std::string parent = fs::path(target).parent_path().string();
    const std::string staged = parent + "/.drovane-personal-0123.part";
    const std::string context = split(shell("ls -Zd " + shell_quote(target)))[0];
    adb({"push", local_file("asset", content), staged}, 600);
    EXPECT_EQ(shell("stat -c %s " + shell_quote(staged)), std::to_string(content.size()));
    EXPECT_EQ(shell("sha256sum " + shell_quote(staged)).substr(0, 64), sha256_hex(content));
    shell("chown " + owner + " " + shell_quote(staged));
    shell("chmod " + mode + " " + shell_quote(staged));
    shell("chcon " + context + " " + shell_quote(staged));
    shell("mv -f " + shell_quote(staged) + " " + shell_quote(target));
  }

  void wait_for_restart(const std::string& old_boot_id) {
    for (int i = 0; i < 200; ++i) {
      try {
        if (shell("cat /proc/sys/kernel/random/boot_id", 5) != old_boot_id &&
            shell("getprop sys.boot_completed", 5) == "1") {
          return;
        }
      } catch (const OperationError&) {
        // away from USB while it restarts
      }
      ::usleep(50'000);
    }
    FAIL() << "the base did not come back";
  }

  static constexpr char kIconDb[] = "/data/user_de/0/com.android.launcher3/databases/app_icons.db";
  static constexpr char kStage[] = "/data/local/tmp/drovane-welmira-icon";
  fs::path local;
};

TEST_F(FakebaseTour, EverySubCommandThroughDeviceRun) {
  // Detection: serial, main application, properties, storage.
  const Json info = run_blocking(device.detect());
  EXPECT_EQ(info["serial"], base.serial());

  // Root and the system partition.
  EXPECT_EQ(shell("id -u"), "2000");
  adb({"root"}, 30);
  EXPECT_EQ(shell("id -u"), "0");
  EXPECT_EQ(adb({"remount"}, 60), "remount succeeded");

  // Boot animation and wallpaper behind a backup.
  replace(FakeBase::kBootAnimation, "new animation", "root:root", "644");
  shell("cp -p /data/system/users/0/wallpaper /data/system/users/0/wallpaper.dvbackup-0123");
  replace(FakeBase::kWallpaper, "new wallpaper", "system:system", "600");

  // Launcher icon and label, with the launcher stopped meanwhile.
  const std::string icon = "\x89PNG\r\n\x1a\n drovane";
  const std::string staged_icon = "/data/local/tmp/drovane-icon-0123.png";
  adb({"push", local_file("icon.png", icon), staged_icon}, 120);
  shell("am start -a android.settings.SETTINGS");
  shell("am force-stop com.android.launcher3");
  EXPECT_FALSE(base.running(FakeBase::kLauncher));
  const std::string where = "instr(componentName,'com.vqz.bigdevice/')>0";
  const std::string db = shell_quote(kIconDb);
  shell("sqlite3 -bail " + db + " " +
        shell_quote(".backup '" + std::string(kIconDb) + ".dvbackup-0123'"));
  EXPECT_EQ(shell("sqlite3 -bail " + shell_quote(std::string(kIconDb) + ".dvbackup-0123") +
                  " 'PRAGMA integrity_check;'"),
            "ok");
  shell("sqlite3 -bail " + db + " " +
            shell_quote("BEGIN IMMEDIATE; UPDATE icons SET icon=readfile('" + staged_icon +
                        "'), mono_icon=NULL, label='Drovane' WHERE " + where + "; COMMIT;"),
        120);
  shell("sync", 60);
  EXPECT_EQ(shell("sqlite3 -bail " + db + " " +
                  shell_quote("SELECT count(*) FROM icons WHERE " + where +
                              " AND label='Drovane' AND icon=readfile('" + staged_icon + "');")),
            "2");
  shell("am start -a android.intent.action.MAIN -c android.intent.category.HOME");
  shell("rm -f " + staged_icon);

  // The protection application over the old one, and its shortcut tool.
  const std::string apk =
      local_file("welmira.apk", FakeBase::fake_apk("pl.drovane.welmira", "0.1.20", 21));
  EXPECT_NE(adb({"install", "-r", apk}, 300).find("Success"), std::string::npos);
  const std::string dump = adb({"shell", "dumpsys", "package", "pl.drovane.welmira"}, 30);
  EXPECT_TRUE(std::regex_search(dump, std::regex(R"(versionName=0\.1\.20\b)"))) << dump;
  EXPECT_TRUE(std::regex_search(dump, std::regex(R"(versionCode=21\b)"))) << dump;
  shell(std::string("mkdir -p ") + kStage, 20);
  adb({"push", apk, std::string(kStage) + "/welmira.apk"}, 180);
  adb({"push", local_file("shortcut-fix.jar", "jar"), std::string(kStage) + "/shortcut-fix.jar"},
      60);
  const std::string tool =
      "CLASSPATH=/data/local/tmp/drovane-welmira-icon/shortcut-fix.jar app_process /system/bin "
      "pl.drovane.welmira.WelmiraIconFixInstall com.android.launcher3 "
      "/data/local/tmp/drovane-welmira-icon/welmira.apk";
  EXPECT_NE(shell(tool, 90).find("GOTOWE:"), std::string::npos);

  // The language overlay.
  base.add_overlay("pl.drovane.vorquist.translation", FakeBase::kMainApp,
                   "/product/overlay/DrovanePL_6_2_4.apk", false);
  shell("cmd overlay enable --user 0 pl.drovane.vorquist.translation");
  EXPECT_NE(shell("cmd overlay list --user 0 com.vqz.bigdevice")
                .find("[x] pl.drovane.vorquist.translation"),
            std::string::npos);
  shell("restorecon /product/overlay/DrovanePL_6_2_4.apk");

  // Storage.
  EXPECT_EQ(shell("ls -1 /storage"), "1A2B-3C4D\nemulated\nself");
  const auto df = split(shell("df -k /storage/1A2B-3C4D"));
  EXPECT_EQ(df[df.size() - 3], "60000000");
  EXPECT_EQ(df.back(), "/storage/1A2B-3C4D");

  // A package into the SD card's map cache and back to the client.
  const std::string map = std::string(4096, 'm');
  adb({"push", local_file("map.zip", map), "/storage/1A2B-3C4D/cache/.drovane-remote-0123.part"},
      3600);
  shell(
      "mv -n /storage/1A2B-3C4D/cache/.drovane-remote-0123.part "
      "'/storage/1A2B-3C4D/cache/Mapa Łódź.zip'");
  adb({"pull", "/storage/1A2B-3C4D/cache/Mapa Łódź.zip", (local / "fetched.zip").string()}, 3600);
  EXPECT_EQ(sha256_file(local / "fetched.zip"), sha256_hex(map));

  // The confirmed restart: new boot identity, completed boot, root lost and taken again.
  const std::string boot_id = shell("cat /proc/sys/kernel/random/boot_id");
  adb({"reboot"}, 30);
  wait_for_restart(boot_id);
  EXPECT_EQ(shell("id -u"), "2000");
  adb({"root"}, 30);
  EXPECT_NE(shell(tool + " verify", 90).find("SKROT_POTWIERDZONY:"), std::string::npos);

  // ---- the base afterwards ----
  EXPECT_EQ(base.read_file(FakeBase::kBootAnimation), "new animation");
  EXPECT_EQ(base.owner(FakeBase::kBootAnimation), "root:root");
  EXPECT_EQ(base.context(FakeBase::kBootAnimation), "u:object_r:system_file:s0");
  EXPECT_EQ(base.mode(FakeBase::kBootAnimation), 0644u);
  EXPECT_EQ(base.digest(FakeBase::kWallpaper), sha256_hex("new wallpaper"));
  EXPECT_EQ(base.read_file("/data/system/users/0/wallpaper.dvbackup-0123"), "old wallpaper");
  EXPECT_EQ(base.owner(FakeBase::kWallpaper), "system:system");
  EXPECT_EQ(base.context(FakeBase::kWallpaper), "u:object_r:wallpaper_file:s0");
  EXPECT_EQ(base.mode(FakeBase::kWallpaper), 0600u);
  EXPECT_FALSE(base.exists("/data/system/users/0/.drovane-personal-0123.part"));

  for (const auto& r : base.icon_records(kIconDb)) {
    const bool main = r.component_name.find("com.vqz.bigdevice/") != std::string::npos;
    EXPECT_EQ(r.icon == icon, main) << r.component_name;
    EXPECT_EQ(r.label == "Drovane", main) << r.component_name;
  }
  EXPECT_EQ(base.icon_records(std::string(kIconDb) + ".dvbackup-0123")[0].label, "eRUVO");
  EXPECT_FALSE(base.exists(staged_icon));
  EXPECT_TRUE(base.running(FakeBase::kLauncher));

  EXPECT_EQ(base.package("pl.drovane.welmira")->version_name, "0.1.20");
  EXPECT_EQ(base.read_file("/data/data/pl.drovane.welmira/databases/sos.db"), "numbers");
  EXPECT_EQ(base.shortcut_fixed_at_boot(FakeBase::kWelmiraTool), 1);
  EXPECT_EQ(base.overlay_enabled("pl.drovane.vorquist.translation"), true);
  EXPECT_EQ(base.read_file("/storage/1A2B-3C4D/cache/Mapa Łódź.zip"), map);
  EXPECT_EQ(base.boot_count(), 2);
  EXPECT_NE(base.boot_id(), boot_id);
  EXPECT_TRUE(base.root());
  EXPECT_TRUE(base.boot_completed());

  // Every command the base received is in its log, in order.
  std::vector<std::string> commands;
  std::vector<std::string> tools;
  for (const auto& e : base.log()) {
    if (e.source == "adb") {
      std::size_t i = 0;
      while (i < e.args.size() && e.args[i].starts_with("-"))
        i += e.args[i] == "-s" ? 2 : 1;
      if (i < e.args.size())
        commands.push_back(e.args[i]);
    } else {
      tools.push_back(e.args.front());
    }
  }
  for (const char* sub :
       {"get-serialno", "shell", "root", "remount", "push", "install", "pull", "reboot"}) {
    EXPECT_NE(std::find(commands.begin(), commands.end(), sub), commands.end()) << sub;
  }
  for (const char* name : {"pm", "getprop", "df", "id", "ls", "chown", "chcon", "am", "dumpsys",
                           "app_process", "cmd", "restorecon"}) {
    EXPECT_NE(std::find(tools.begin(), tools.end(), name), tools.end()) << name;
  }
  const auto lines = base.shell_lines();
  EXPECT_EQ(lines.front(), "pm path com.vqz.bigdevice");
  EXPECT_EQ(lines.back(), tool + " verify");
}

}  // namespace
}  // namespace drovane::fakebase_testing
