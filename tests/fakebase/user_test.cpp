// The simulator as an ordinary user: when the tests run as root, the base is handed to an
// unprivileged account and fakeadb runs under it; otherwise the tests already are that user.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "common/quote.hpp"
#include "fakebase/support.hpp"

namespace drovane::fakebase_testing {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// An adb that drops to the unprivileged account before it starts fakeadb.
fs::path unprivileged_adb(const FakeBase& base) {
  const fs::path script = base.folder() / "adb-unprivileged";
  std::ofstream(script) << "#!/bin/sh\nexec setpriv --reuid=" << kNobody << " --regid=" << kNobody
                        << " --clear-groups -- " << shell_quote(base.adb().string()) << " \"$@\"\n";
  fs::permissions(script, fs::perms(0755));
  return script;
}

void hand_over(const fs::path& folder) {
  ASSERT_EQ(::lchown(folder.c_str(), kNobody, kNobody), 0);
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
  }
}

TEST(FakebaseOrdinaryUser, RunsTheSameWithoutPrivileges) {
  FakeBase base;
  base.add_wallpaper("tapeta");
  base.write_file("/data/local/tmp/keep", "x");
  fs::path adb = base.adb();
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    if (!fs::exists("/usr/bin/setpriv"))
      GTEST_SKIP() << "setpriv is needed to drop root";
    adb = unprivileged_adb(base);
    hand_over(base.folder());
  }
  Device device(adb);
  auto run = [&](std::vector<std::string> args, double timeout = 15) {
    args.insert(args.begin(), {"-s", base.serial()});
    return run_blocking(device.run(std::move(args), timeout));
  };

  const std::string name = "Mapa 'Łódź' $x *.zip";
  run({"shell", "printf %s " + shell_quote(name) + " > " + shell_quote("/sdcard/" + name)});
  EXPECT_EQ(base.read_file("/sdcard/" + name), name);
  struct stat st;
  ASSERT_EQ(::stat(base.host_path("/sdcard/" + name).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, as_root ? kNobody : ::geteuid());

  EXPECT_EQ(run({"shell", "id -u"}), "2000");
  run({"root"});
  run({"remount"});
  run({"shell",
       "cp -p /data/system/users/0/wallpaper /system/media/w && chcon "
       "u:object_r:wallpaper_file:s0 /system/media/w && chown system:system /system/media/w"});
  EXPECT_EQ(base.read_file("/system/media/w"), "tapeta");
  EXPECT_EQ(base.context("/system/media/w"), "u:object_r:wallpaper_file:s0");
  EXPECT_EQ(base.owner("/system/media/w"), "system:system");

  const std::string before = base.boot_id();
  run({"reboot"});
  base.finish_reboot();
  EXPECT_NE(run({"shell", "cat /proc/sys/kernel/random/boot_id"}), before);
  EXPECT_THROW(run({"shell", "sleep 20"}, 0.3), TimeoutExpired);
}

}  // namespace
}  // namespace drovane::fakebase_testing
