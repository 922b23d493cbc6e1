// The fault table, and what a killed command leaves behind.

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

#include "fakebase/support.hpp"
#include "support/processes.hpp"

namespace drovane::fakebase_testing {
namespace {

namespace fs = std::filesystem;
using Scope = Fault::Scope;
using testing::processes_mentioning;

// The remainder is 0 to 899999, so the sum runs from 100000 to 999999 and the text is six digits
// long.
std::string unique_number() {
  std::random_device random;
  return std::to_string(random() % 900000 + 100000);
}

using FakebaseFaults = BaseTest;

TEST_F(FakebaseFaults, FireOnTheNthMatchOnly) {
  base.write_file("/sdcard/a.zip", "abc");
  base.add_fault(Fault::fail(Scope::shell, "^sha256sum ", "sha256sum: /sdcard/a.zip: I/O error", 5)
                     .at_match(2));
  // ba7816bf is the start of the SHA-256 of "abc", so this first match ran the real tool in spite
  // of the rule.
  EXPECT_EQ(sh("sha256sum /sdcard/a.zip").substr(0, 8), "ba7816bf");
  const Failure second = sh_fails("sha256sum /sdcard/a.zip");
  EXPECT_EQ(second.message, "sha256sum: /sdcard/a.zip: I/O error");
  EXPECT_EQ(second.status, 5);
  EXPECT_EQ(sh("sha256sum /sdcard/a.zip").substr(0, 8), "ba7816bf");
  EXPECT_EQ(sh("echo other"), "other");
  // The three sha256sum lines count as matches, including the two where the rule did not fire; the
  // echo line does not match.
  EXPECT_EQ(base.fault_matches(0), 3);
}

TEST_F(FakebaseFaults, PrintReplacesTheOutput) {
  // The rule has adb scope, so it answers the get-serialno command itself, and detect must turn
  // the serial "unknown" into the message for the user.
  base.add_fault(Fault::print(Scope::adb, "^get-serialno$", "unknown\n"));
  try {
    run_blocking(device.detect());
    ADD_FAILURE() << "detect succeeded";
  } catch (const OperationError& e) {
    EXPECT_STREQ(e.what(), "Podłącz jedną bazę eRUVO kablem USB i zatwierdź debugowanie USB.");
  }
  base.write_file("/sdcard/a.zip", "abc");
  base.add_fault(Fault::print(Scope::shell, "^stat -c %s ", "12\n"));
  // The file holds 3 bytes, so 12 can only come from the rule.
  EXPECT_EQ(sh("stat -c %s /sdcard/a.zip"), "12");
}

TEST_F(FakebaseFaults, AnyStepOfAnyCommandCanFail) {
  base.set_root(true);
  base.write_file("/data/local/tmp/f", "x");
  // Tool scope matches one command inside a shell line. The pattern is anchored at chcon, although
  // the whole line starts with chmod.
  base.add_fault(Fault::fail(Scope::tool, "^chcon ", "chcon: '/data/local/tmp/f': I/O error"));
  base.add_fault(
      Fault::fail(Scope::adb, "^push ", "adb: error: failed to copy: remote write failed"));

  // The line runs up to the failing tool.
  const Failure f = sh_fails(
      "chmod 600 /data/local/tmp/f && chcon u:object_r:system_file:s0 /data/local/tmp/f "
      "&& echo done");
  EXPECT_EQ(f.message, "chcon: '/data/local/tmp/f': I/O error");
  // The mode shows that chmod ran before the failure, and the old label below shows that the
  // refused chcon changed nothing.
  EXPECT_EQ(base.mode("/data/local/tmp/f"), 0600u);
  EXPECT_EQ(base.context("/data/local/tmp/f"), "u:object_r:shell_data_file:s0");

  const fs::path local = base.folder() / "local.txt";
  // The unnamed stream closes at the end of this statement, so the content is on disk before push
  // reads it.
  std::ofstream(local) << "x";
  EXPECT_EQ(fails({"push", local.string(), "/data/local/tmp/h"}).message,
            "adb: error: failed to copy: remote write failed");
  EXPECT_FALSE(base.exists("/data/local/tmp/h"));
}

TEST_F(FakebaseFaults, AHangDelaysThenTheCommandRuns) {
  base.add_fault(Fault::hang(Scope::shell, "^echo slow$", 0.2));
  EXPECT_EQ(sh("echo slow"), "slow");
  EXPECT_EQ(base.fault_matches(0), 1);
}

TEST_F(FakebaseFaults, ASideEffectRunsOnTheBaseJustBeforeTheCommand) {
  base.write_file("/sdcard/a.txt", "old");
  // Each expected output depends on the side effect having run first. The first case also prints
  // "noise" from its side effect, which must not reach the output of the command.
  const struct {
    Fault fault;
    std::string line;
    std::string expected;
  } cases[] = {
      {Fault::before(Scope::shell, "^cat /sdcard/a.txt$", "echo noise && echo new > /sdcard/a.txt"),
       "cat /sdcard/a.txt", "new"},
      {Fault::before(Scope::tool, "^df ", "mkdir /sdcard/made"),
       "df -k /sdcard >/dev/null && ls -d /sdcard/made", "/sdcard/made"},
      {Fault::before(Scope::adb, "^shell ", "rm /sdcard/a.txt"), "ls /sdcard/a.txt || echo gone",
       "gone"},
  };
  for (const auto& c : cases) {
    // Keeps rules of earlier cases from firing and makes the new rule index 0 for fault_matches.
    base.clear_faults();
    base.add_fault(c.fault);
    EXPECT_EQ(sh(c.line), c.expected) << c.line;
    EXPECT_EQ(base.fault_matches(0), 1) << c.line;
  }
  base.clear_faults();
  // mkdir without -p cannot create a folder under the missing /nowhere, so the side effect fails,
  // and that failure must surface as the failure of the command.
  base.add_fault(Fault::before(Scope::shell, "^echo x$", "mkdir /nowhere/made"));
  const Failure failed = sh_fails("echo x");
  EXPECT_NE(failed.message.find("/nowhere/made"), std::string::npos) << failed.message;
}

TEST_F(FakebaseFaults, AHangingCommandIsKilledByTheDeadlineAndLeavesNoProcess) {
  base.add_fault(Fault::hang(Scope::shell, "^echo stuck$", 60));
  // The hang of 60 seconds far outlasts the 0.3 second limit, so only the deadline can end the
  // call.
  EXPECT_THROW(sh("echo stuck", 0.3), TimeoutExpired);
  EXPECT_EQ(processes_mentioning(base.folder().string()), std::vector<std::string>{});
}

TEST_F(FakebaseFaults, ALongShellLineIsKilledWithEverythingItStarted) {
  // Gives a duration such as 30.482913: far longer than the 0.5 second limit, and distinctive
  // enough to find these sleeps among other processes.
  const std::string seconds = "30." + unique_number();
  // One sleep runs in the background and one in the foreground, so killing the shell alone would
  // leave processes behind.
  EXPECT_THROW(sh("sleep " + seconds + " & sleep " + seconds + "; echo never", 0.5),
               TimeoutExpired);
  EXPECT_EQ(processes_mentioning(seconds), std::vector<std::string>{});
  EXPECT_EQ(processes_mentioning(base.folder().string()), std::vector<std::string>{});
}

TEST_F(FakebaseFaults, ABadPatternIsRefusedAtOnce) {
  // The group and the bracket are never closed, so the regex does not compile. The echo after it
  // shows that the base still works.
  EXPECT_THROW(base.add_fault(Fault::fail(Scope::shell, "([", "x")), std::invalid_argument);
  EXPECT_EQ(sh("echo fine"), "fine");
}

using FakebaseSetup = BaseTest;

TEST_F(FakebaseSetup, FaultsLogAndPackagesCanBeChangedBetweenSteps) {
  base.add_fault(Fault::fail(Scope::shell, "^echo ", "refused"));
  EXPECT_EQ(sh_fails("echo x").message, "refused");
  base.clear_faults();
  EXPECT_EQ(sh("echo x"), "x");

  // Drops the lines logged so far, so the exact comparison below sees just "true".
  base.clear_log();
  sh("true");
  EXPECT_EQ(base.shell_lines(), std::vector<std::string>{"true"});

  // Read before the uninstall, while the package still has an entry to take the path from.
  const std::string apk = base.package(FakeBase::kMainApp)->path;
  base.uninstall(FakeBase::kMainApp);
  // With stderr joined to stdout, the lone "1" proves that pm printed nothing and only set its
  // exit status.
  EXPECT_EQ(sh("pm path com.vqz.bigdevice 2>&1; echo $?"), "1");
  EXPECT_FALSE(base.exists(apk));

  base.make_dir("/sdcard/Android/data/com.vqz.bigdevice/files/bigdevice/cache");
  // The folder was made under /sdcard and is looked up under /storage/emulated/0, so both paths
  // must lead to the same storage.
  EXPECT_EQ(sh("[ -d /storage/emulated/0/Android/data/com.vqz.bigdevice/files/bigdevice/cache ] "
               "&& echo folder"),
            "folder");
}

}  // namespace
}  // namespace drovane::fakebase_testing
