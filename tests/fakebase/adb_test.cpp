// The adb command line of the simulated base, driven through the production Device bridge.

#include <unistd.h>

#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <sstream>

#include "common/quote.hpp"
#include "common/resource.hpp"
#include "common/sha256.hpp"
#include "fakebase/support.hpp"

namespace drovane::fakebase_testing {
namespace {

namespace fs = std::filesystem;

std::string random_bytes(std::size_t n) {
  std::mt19937 engine(7);
  std::string out(n, '\0');
  for (auto& c : out)
    c = static_cast<char>(engine());
  return out;
}

// A local scratch folder removed with the test.
struct LocalFolder {
  LocalFolder() {
    std::string name = (fs::temp_directory_path() / "drovane-fakebase-local-XXXXXX").string();
    path = ::mkdtemp(name.data());
  }
  ~LocalFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string write(const std::string& name, const std::string& content) const {
    std::ofstream(path / name, std::ios::binary) << content;
    return (path / name).string();
  }
  std::string read(const std::string& name) const {
    std::ifstream in(path / name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path path;
};

using FakebaseDeviceSelection = LinkedBaseTest;
DROVANE_BOTH_LINKS(FakebaseDeviceSelection);

TEST_P(FakebaseDeviceSelection, SerialQueryFindsTheOneAttachedBase) {
  EXPECT_EQ(run({"-d", "get-serialno"}), base.serial());

  base.set_attached(false);
  EXPECT_EQ(fails({"-d", "get-serialno"}, false).message, "error: no devices found");

  base.set_attached(true);
  FakeBase second(FakeBase::Options{.serial = "ERV5X2024B222"});
  base.attach(second);
  EXPECT_EQ(fails({"-d", "get-serialno"}, false).message, "error: more than one device");
  // With two plugged in, each answers on its own serial.
  EXPECT_EQ(run({"-s", "ERV5X2024B222", "shell", "getprop", "ro.serialno"}), "ERV5X2024B222");
  EXPECT_EQ(sh("getprop ro.serialno"), base.serial());
}

// Detection through the tool: every way of not having exactly one usable base gives the guidance.
TEST_P(FakebaseDeviceSelection, DetectGuidesUnlessExactlyOneUsableBase) {
  constexpr char kGuidance[] = "Podłącz jedną bazę eRUVO kablem USB i zatwierdź debugowanie USB.";
  FakeBase second(FakeBase::Options{.serial = "ERV5X2024B222"});
  const struct {
    const char* name;
    std::function<void()> setup;
  } cases[] = {
      {"none", [&] { base.set_attached(false); }},
      {"unauthorized", [&] { base.set_usb_state(FakeBase::UsbState::unauthorized); }},
      {"offline", [&] { base.set_usb_state(FakeBase::UsbState::offline); }},
      {"two", [&] { base.attach(second); }},  // last: they stay attached together
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    Device fresh(base.adb());
    try {
      run_blocking(fresh.detect());
      ADD_FAILURE() << "detect succeeded";
    } catch (const OperationError& e) {
      EXPECT_STREQ(e.what(), kGuidance);
    }
    EXPECT_FALSE(fresh.serial().has_value());
    base.set_attached(true);
    base.set_usb_state(FakeBase::UsbState::device);
  }
  EXPECT_EQ(fails({"-d", "get-serialno"}, false).message, "error: more than one device");
}

TEST_P(FakebaseDeviceSelection, WrongSerialFailsLikeTheRealTool) {
  const Failure f = fails({"-s", "NOPE", "shell", "true"}, false);
  EXPECT_EQ(f.message, "error: device 'NOPE' not found");
  EXPECT_EQ(f.status, 1);
}

TEST_P(FakebaseDeviceSelection, DetectReadsTheInformationRecord) {
  const Json info = run_blocking(device.detect());
  EXPECT_EQ(info["serial"], base.serial());
  EXPECT_EQ(info["model"], "eRUVO X5");
  EXPECT_EQ(info["android"], "11");
  EXPECT_EQ(info["manufacturer"], "VQZ");
  const std::string storage = info["storage"];
  EXPECT_NE(storage.find("Size"), std::string::npos) << storage;
  EXPECT_NE(storage.find("/storage/emulated"), std::string::npos) << storage;
}

TEST_P(FakebaseDeviceSelection, TheResourceFolderCarriesTheTool) {
  set_resource_root(base.resource_root());
  Device bundled;
  set_resource_root({});
  EXPECT_EQ(bundled.adb(), base.adb());
  EXPECT_EQ(run_blocking(bundled.detect())["serial"], base.serial());
}

TEST(FakebaseDeviceSelectionWithoutMainApp, DetectFindsNoApplication) {
  FakeBase base(FakeBase::Options{.main_app = false});
  Device device(base.adb());
  try {
    run_blocking(device.detect());
    ADD_FAILURE() << "detect succeeded";
  } catch (const OperationError& e) {
    EXPECT_STREQ(e.what(), "Na podłączonym urządzeniu nie wykryto aplikacji eRUVO.");
  }
  EXPECT_FALSE(device.serial().has_value());
}

using FakebaseShell = LinkedBaseTest;
DROVANE_BOTH_LINKS(FakebaseShell);

TEST_P(FakebaseShell, WordsAreJoinedBySingleSpacesThenParsedByTheShell) {
  EXPECT_EQ(adb({"shell", "echo", "a", "b   c"}), "a b c");
  EXPECT_EQ(adb({"shell", "printf", "'%s|'", "x", "'y  z'"}), "x|y  z|");
  EXPECT_EQ(base.shell_lines().back(), "printf '%s|' x 'y  z'");
}

TEST_P(FakebaseShell, OutputErrorAndStatusPassThrough) {
  EXPECT_EQ(sh("echo out; echo err >&2"), "out");
  const Failure f = sh_fails("echo partial; echo 'it broke' >&2; exit 3");
  EXPECT_EQ(f.message, "it broke");
  EXPECT_EQ(f.status, 3);
  EXPECT_EQ(sh_fails("exit 1").message, "Błąd USB");
}

TEST_P(FakebaseShell, RunsInTheDeviceTree) {
  EXPECT_EQ(sh("ls -1 /storage"), "emulated\nself");
  EXPECT_EQ(sh("readlink /sdcard"), "/storage/self/primary");
  EXPECT_EQ(sh("cd /sdcard && pwd -P"), "/storage/emulated/0");
  EXPECT_EQ(sh("echo $HOME; pwd"), "/\n/");
  // The host's own files are not there.
  EXPECT_EQ(sh("[ -e /home ] || [ -e /root ] || [ -e /tmp ] || echo clean"), "clean");
}

// Every kind of name goes through the quoting rule and arrives byte-exact in a real file.
TEST_P(FakebaseShell, QuotedNamesRoundTripByteExact) {
  const std::string names[] = {
      "plain.zip",
      "with space.zip",
      "it's.zip",
      "$HOME.zip",
      "*.zip",
      "a\"b\".zip",
      "`id`.zip",
      "semi;colon && x.zip",
      "zażółć gęślą jaźń.zip",
      "ŁÓDŹ Ćma.zip",
      "tab\tin.zip",
      "new\nline.zip",
      "back\\slash.zip",
      "-dash.zip",
      "'",
      "''",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string path = "/sdcard/maps/" + name;
    sh("mkdir -p /sdcard/maps && printf %s " + shell_quote(name) + " > " + shell_quote(path));
    EXPECT_EQ(base.read_file(path), name);
    EXPECT_EQ(sh("if [ -e " + shell_quote(path) + " ]; then echo exists; fi"), "exists");
    EXPECT_EQ(sh("stat -c %s " + shell_quote(path)), std::to_string(name.size()));
    EXPECT_EQ(sh("rm -- " + shell_quote(path) + " && ls -A /sdcard/maps | wc -l"), "0");
  }
}

using FakebaseTransfers = LinkedBaseTest;
DROVANE_BOTH_LINKS(FakebaseTransfers);

TEST_P(FakebaseTransfers, PushAndPullCopyWholeFiles) {
  LocalFolder local;
  const std::string content = random_bytes(3 * 1024 * 1024 + 17);
  const std::string source = local.write("źródło map.zip", content);

  const std::string out = adb({"push", source, "/sdcard/nowy katalog/mapa.zip"});
  EXPECT_NE(out.find("1 file pushed"), std::string::npos) << out;
  EXPECT_EQ(base.digest("/sdcard/nowy katalog/mapa.zip"), sha256_hex(content));
  EXPECT_EQ(sh("sha256sum '/sdcard/nowy katalog/mapa.zip'").substr(0, 64), sha256_hex(content));

  // Into an existing folder the file keeps its own name.
  adb({"push", source, "/data/local/tmp"});
  EXPECT_EQ(base.read_file("/data/local/tmp/źródło map.zip"), content);

  const std::string pulled = (local.path / "kopia.zip").string();
  EXPECT_NE(adb({"pull", "/sdcard/nowy katalog/mapa.zip", pulled}).find("1 file pulled"),
            std::string::npos);
  EXPECT_EQ(local.read("kopia.zip"), content);
  adb({"pull", "/data/local/tmp/źródło map.zip", local.path.string()});
  EXPECT_EQ(sha256_file(local.path / "źródło map.zip"), sha256_hex(content));
}

TEST_P(FakebaseTransfers, PushReplacesTheFileWithANewOne) {
  LocalFolder local;
  base.write_file("/sdcard/x.bin", "old", {0644, "", "u:object_r:system_file:s0"});
  adb({"push", local.write("x.bin", "new"), "/sdcard/x.bin"});
  EXPECT_EQ(base.read_file("/sdcard/x.bin"), "new");
  EXPECT_EQ(base.context("/sdcard/x.bin"), "u:object_r:fuse:s0");
}

TEST_P(FakebaseTransfers, FailuresHaveTheToolsMessagesAndLeaveNothing) {
  LocalFolder local;
  const std::string missing = (local.path / "brak.zip").string();
  EXPECT_EQ(fails({"push", missing, "/sdcard/a.zip"}).message,
            "adb: error: cannot stat '" + missing + "': No such file or directory");

  const Failure remote = fails({"pull", "/sdcard/brak.zip", (local.path / "a.zip").string()});
  EXPECT_EQ(remote.message,
            "adb: error: failed to stat remote object '/sdcard/brak.zip': No such file or "
            "directory");
  EXPECT_EQ(remote.status, 1);
  EXPECT_TRUE(fs::is_empty(local.path));

  // A failed pull keeps a local file of the same name as it was.
  local.write("stary.zip", "keep me");
  fails({"pull", "/sdcard/brak.zip", (local.path / "stary.zip").string()});
  EXPECT_EQ(local.read("stary.zip"), "keep me");

  const Failure readonly =
      fails({"push", local.write("b.zip", "x"), "/system/media/bootanimation.zip"});
  EXPECT_NE(readonly.message.find("Read-only file system"), std::string::npos) << readonly.message;
  EXPECT_FALSE(base.exists("/system/media/bootanimation.zip"));
}

// The connection to the base drops before the transfer completes: the tool fails and nothing
// is left half-written on either side.
TEST_P(FakebaseTransfers, ADroppedConnectionFailsTheTransferAndLeavesNothing) {
  LocalFolder local;
  const std::string content = random_bytes(300000);
  const std::string source = local.write("a.zip", content);
  base.add_fault(Fault::drop(Fault::Scope::adb, "^push "));
  const Failure push = fails({"push", source, "/sdcard/a.zip"});
  EXPECT_EQ(push.message, "adb: error: failed to copy '" + source +
                              "' to '/sdcard/a.zip': couldn't read from "
                              "device");
  EXPECT_EQ(push.status, 1);
  EXPECT_FALSE(base.exists("/sdcard/a.zip"));

  base.clear_faults();
  base.write_file("/sdcard/b.zip", content);
  base.add_fault(Fault::drop(Fault::Scope::adb, "^pull "));
  // The real client says nothing at all then.
  const Failure pull = fails({"pull", "/sdcard/b.zip", (local.path / "b.zip").string()});
  EXPECT_EQ(pull.message, "Błąd USB");
  EXPECT_EQ(pull.status, 1);
  EXPECT_FALSE(fs::exists(local.path / "b.zip"));
  EXPECT_EQ(base.read_file("/sdcard/b.zip"), content);
}

using FakebasePackages = LinkedBaseTest;
DROVANE_BOTH_LINKS(FakebasePackages);

TEST_P(FakebasePackages, InstallReplacesTheApplicationAndKeepsItsData) {
  LocalFolder local;
  base.install("pl.drovane.welmira", "0.1.19", 20);
  base.write_file("/data/data/pl.drovane.welmira/shared_prefs/sos.xml", "<numer>112</numer>");
  const std::string old_path = base.package("pl.drovane.welmira")->path;

  const std::string apk =
      local.write("welmira.apk", FakeBase::fake_apk("pl.drovane.welmira", "0.1.20", 21));
  const std::string out = adb({"install", "-r", apk}, 300);
  EXPECT_NE(out.find("Success"), std::string::npos) << out;

  const auto record = base.package("pl.drovane.welmira");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->version_name, "0.1.20");
  EXPECT_EQ(record->version_code, 21);
  EXPECT_NE(record->path, old_path);
  EXPECT_FALSE(base.exists(old_path));
  EXPECT_EQ(base.read_file(record->path), FakeBase::fake_apk("pl.drovane.welmira", "0.1.20", 21));
  EXPECT_EQ(base.read_file("/data/data/pl.drovane.welmira/shared_prefs/sos.xml"),
            "<numer>112</numer>");
  EXPECT_EQ(sh("pm path pl.drovane.welmira"), "package:" + record->path);
  const std::string dump = adb({"shell", "dumpsys", "package", "pl.drovane.welmira"});
  EXPECT_NE(dump.find("versionName=0.1.20\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("versionCode=21 "), std::string::npos) << dump;
}

TEST_P(FakebasePackages, InstallRefusals) {
  LocalFolder local;
  base.install("pl.drovane.welmira", "0.2.17", 217);
  const struct {
    const char* name;
    std::string content;
    const char* failure;
  } cases[] = {
      {"not-an-apk.apk", "just bytes", "Failure [INSTALL_PARSE_FAILED_NOT_APK"},
      {"older.apk", FakeBase::fake_apk("pl.drovane.welmira", "0.1.20", 21),
       "Failure [INSTALL_FAILED_VERSION_DOWNGRADE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string apk = local.write(c.name, c.content);
    const Failure f = fails({"install", "-r", apk});
    EXPECT_NE(f.message.find(c.failure), std::string::npos) << f.message;
    EXPECT_EQ(base.package("pl.drovane.welmira")->version_code, 217);
  }
  const std::string missing = (local.path / "brak.apk").string();
  EXPECT_EQ(fails({"install", "-r", missing}).message,
            "adb: failed to stat " + missing + ": No such file or directory");
  // The real client streams only what is named as a package.
  const std::string zip =
      local.write("welmira.zip", FakeBase::fake_apk("pl.drovane.welmira", "0.3.0", 300));
  EXPECT_EQ(fails({"install", "-r", zip}).message,
            "adb: filename doesn't end .apk or .apex: " + zip);
  EXPECT_EQ(base.package("pl.drovane.welmira")->version_code, 217);
}

using FakebaseRootAndRemount = LinkedBaseTest;
DROVANE_BOTH_LINKS(FakebaseRootAndRemount);

TEST_P(FakebaseRootAndRemount, RootThenRemountUnlockTheSystemPartition) {
  EXPECT_EQ(sh("id -u"), "2000");
  EXPECT_NE(sh_fails("echo x > /data/system/x").message.find("Read-only file system"),
            std::string::npos);
  EXPECT_EQ(sh("echo x > /data/local/tmp/x && cat /data/local/tmp/x"), "x");
  EXPECT_EQ(fails({"remount"}).message, "Not running as root. Try \"adb root\" first.");

  EXPECT_EQ(adb({"root"}), "restarting adbd as root");
  EXPECT_EQ(sh("id -u"), "0");
  EXPECT_EQ(adb({"root"}), "adbd is already running as root");
  const std::string probe =
      "if ( set -C; : > /system/media/.probe ) 2>/dev/null; then rm -f /system/media/.probe && "
      "echo writable; else echo readonly; fi";
  EXPECT_EQ(sh(probe), "readonly");
  EXPECT_FALSE(base.system_writable());

  EXPECT_EQ(adb({"remount"}), "remount succeeded");
  EXPECT_TRUE(base.system_writable());
  EXPECT_EQ(sh(probe), "writable");
  sh("echo anim > /system/media/bootanimation.zip");
  EXPECT_EQ(base.read_file("/system/media/bootanimation.zip"), "anim\n");
}

TEST_P(FakebaseRootAndRemount, VerityMakesTheFirstRemountWaitForARestart) {
  base.set_verity(true);
  adb({"root"});
  EXPECT_NE(adb({"remount"}).find("Now reboot your device"), std::string::npos);
  EXPECT_FALSE(base.system_writable());
  adb({"reboot"});
  base.finish_reboot();
  adb({"root"});
  EXPECT_EQ(adb({"remount"}), "remount succeeded");
  EXPECT_TRUE(base.system_writable());
}

// adbd's refusal is its answer: the tool shows it and exits with 0, and only `id -u` tells.
TEST_P(FakebaseRootAndRemount, RootOnAProductionBuildIsRefusedWithStatusZero) {
  FakeBase production(FakeBase::Options{.link = GetParam(), .root_allowed = false});
  Device tool(production.adb());
  std::vector<std::string> root{"-s", production.serial(), "root"};
  EXPECT_EQ(run_blocking(tool.run(root)), "adbd cannot run as root in production builds");
  EXPECT_FALSE(production.root());
  std::vector<std::string> id{"-s", production.serial(), "shell", "id -u"};
  EXPECT_EQ(run_blocking(tool.run(id)), "2000");
}

using FakebaseReboot = LinkedBaseTest;
DROVANE_BOTH_LINKS(FakebaseReboot);

TEST_P(FakebaseReboot, NewBootIdentityOfflineMomentCompletedBootAndRootLost) {
  base.set_reboot_time(600, 600);
  adb({"root"});
  const std::string before = sh("cat /proc/sys/kernel/random/boot_id");
  EXPECT_TRUE(std::regex_match(before, std::regex("[0-9a-f-]{36}"))) << before;
  EXPECT_EQ(sh("getprop sys.boot_completed"), "1");

  EXPECT_EQ(adb({"reboot"}), "");
  EXPECT_FALSE(base.online());
  EXPECT_EQ(sh_fails("true").message, "error: device '" + base.serial() + "' not found");
  EXPECT_EQ(fails({"-d", "get-serialno"}, false).message, "error: no devices found");

  base.finish_reboot();
  base.set_reboot_time(0, 600);
  adb({"reboot"});  // back on USB at once this time, but not done booting
  EXPECT_TRUE(base.online());
  EXPECT_FALSE(base.boot_completed());
  EXPECT_EQ(sh("getprop sys.boot_completed"), "");

  base.finish_reboot();
  const std::string after = sh("cat /proc/sys/kernel/random/boot_id");
  EXPECT_TRUE(std::regex_match(after, std::regex("[0-9a-f-]{36}"))) << after;
  EXPECT_NE(after, before);
  EXPECT_EQ(after, base.boot_id());
  EXPECT_EQ(base.boot_count(), 3);
  EXPECT_EQ(sh("getprop sys.boot_completed"), "1");
  EXPECT_EQ(sh("id -u"), "2000");
  EXPECT_EQ(adb({"-d", "get-serialno"}), base.serial());
}

TEST_P(FakebaseReboot, ComesBackByItselfAfterTheConfiguredMoment) {
  base.set_reboot_time(0.3, 0.2);
  const std::string before = base.boot_id();
  adb({"reboot"});
  std::string completed;
  for (int i = 0; i < 200 && completed != "1"; ++i) {
    try {
      completed = sh("getprop sys.boot_completed");
    } catch (const OperationError&) {
      completed.clear();
    }
    if (completed != "1")
      ::usleep(50'000);
  }
  EXPECT_EQ(completed, "1");
  EXPECT_NE(sh("cat /proc/sys/kernel/random/boot_id"), before);
}

TEST_P(FakebaseReboot, OverlayFilesAreTakenUpAtBoot) {
  LocalFolder local;
  adb({"root"});
  adb({"remount"});
  const std::string apk = local.write(
      "DrovanePL_6_2_4.apk",
      FakeBase::fake_apk("pl.drovane.vorquist.translation", "6.2.4", 624, FakeBase::kMainApp));
  adb({"push", apk, "/product/overlay/DrovanePL_6_2_4.apk"});
  EXPECT_EQ(sh("pm path pl.drovane.vorquist.translation 2>&1; echo $?"), "1");
  adb({"reboot"});
  base.finish_reboot();
  EXPECT_EQ(sh("pm path pl.drovane.vorquist.translation"),
            "package:/product/overlay/DrovanePL_6_2_4.apk");
  EXPECT_EQ(base.overlay_enabled("pl.drovane.vorquist.translation"), false);
}

TEST(FakebaseRootAtBoot, AdbdComesBackAsRootWhileTheSystemLocksAgain) {
  FakeBase base;
  base.set_root(true);
  base.set_root_at_boot(true);
  Device device(base.adb());
  auto adb = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-s", base.serial()});
    return run_blocking(device.run(std::move(args)));
  };
  EXPECT_EQ(adb({"remount"}), "remount succeeded");
  adb({"reboot"});
  base.finish_reboot();
  EXPECT_TRUE(base.root());
  EXPECT_EQ(adb({"shell", "id -u"}), "0");
  EXPECT_FALSE(base.system_writable());
}

}  // namespace
}  // namespace drovane::fakebase_testing
