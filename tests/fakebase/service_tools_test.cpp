// What the service applications rely on from the base beyond the common tools: a package
// updated over a hidden system copy, and the remount's own wording.

#include "fakebase/support.hpp"

namespace drovane::fakebase_testing {
namespace {

using FakebaseHiddenSystemCopy = BaseTest;

TEST_F(FakebaseHiddenSystemCopy, DumpsysShowsItAfterTheInstalledPackageAndAnUpdateKeepsIt) {
  base.install(FakeBase::kMainApp, "6.3.0", 630);
  base.add_hidden_system_copy(FakeBase::kMainApp, "6.2.4", 624);
  const std::string dump = sh("dumpsys package com.vqz.bigdevice");
  const auto installed = dump.find("versionName=6.3.0\n");
  const auto hidden = dump.find("Hidden system packages:");
  ASSERT_NE(installed, std::string::npos) << dump;
  ASSERT_NE(hidden, std::string::npos) << dump;
  EXPECT_LT(installed, hidden);
  EXPECT_NE(dump.find("versionName=6.2.4", hidden), std::string::npos) << dump;

  base.install(FakeBase::kMainApp, "6.3.1", 631);
  const std::string updated = sh("dumpsys package com.vqz.bigdevice");
  EXPECT_NE(updated.find("versionName=6.3.1\n"), std::string::npos) << updated;
  EXPECT_NE(updated.find("versionName=6.2.4"), std::string::npos) << updated;
  EXPECT_THROW(base.add_hidden_system_copy("pl.not.installed", "1", 1), std::runtime_error);
}

using FakebaseRemountWording = BaseTest;

TEST_F(FakebaseRemountWording, ASuccessfulRemountPrintsTheConfiguredTextAndUnlocksTheSystem) {
  base.set_remount_output("Remount SUCCEEDED");
  adb({"root"});
  EXPECT_EQ(adb({"remount"}), "Remount SUCCEEDED");
  EXPECT_TRUE(base.system_writable());
  sh("echo x > /product/overlay/x");
  EXPECT_EQ(base.read_file("/product/overlay/x"), "x\n");
}

}  // namespace
}  // namespace drovane::fakebase_testing
