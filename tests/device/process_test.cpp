// The child-process runner against a small compiled stand-in for the device tool, on the platform
// the tests are built for (under Wine for the Windows build).

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>

#include <cerrno>
#endif

#include "common/errors.hpp"
#include "common/folders.hpp"
#include "common/ids.hpp"
#include "common/resource.hpp"
#include "device/device.hpp"
#include "device/process.hpp"

namespace drovane {
namespace {

using namespace std::chrono_literals;

#ifdef _WIN32
constexpr const char* kBundledTool = "tools/adb.exe";
// A kill ends the whole job: the tool and the helper it started.
constexpr const char* kLongRun = "tree";
constexpr std::size_t kLongRunProcesses = 2;

// True when the process is gone for good. A terminated job's processes may still be on their
// way out for a moment, hence the bounded wait.
bool gone(unsigned long pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr)
    return true;
  const bool ended = WaitForSingleObject(h, 10000) == WAIT_OBJECT_0;
  CloseHandle(h);
  return ended;
}
#else
constexpr const char* kBundledTool = "tools/adb";
// A kill ends the tool's whole process group: the tool and the child it forked.
constexpr const char* kLongRun = "tree";
constexpr std::size_t kLongRunProcesses = 2;

// True when the process is gone for good: killed and reaped, not a zombie. A killed grandchild
// is reaped by whoever adopts it, hence the bounded wait.
bool gone(unsigned long pid) {
  for (int i = 0; i < 1000; ++i) {
    if (::kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH)
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}
#endif

std::string utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The stand-in installed as the bundled tool of a resource folder whose path is not ASCII.
class FakeTool : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto built = resource(DROVANE_FAKE_TOOL);
    dir_ = std::filesystem::temp_directory_path() /
           std::filesystem::path(u8"drovane-zasoby-żółw-" +
                                 std::u8string(reinterpret_cast<const char8_t*>(new_id().c_str())));
    std::filesystem::create_directories(dir_ / "tools");
    set_resource_root(dir_);
    std::filesystem::copy_file(built, resource(kBundledTool));
    ASSERT_EQ(bundled_adb(), resource(kBundledTool));
  }
  void TearDown() override {
    set_resource_root({});
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::filesystem::path file(const char8_t* name) const { return dir_ / name; }

  std::vector<unsigned long> pids() const {
    std::ifstream in(file(u8"pids"));
    std::vector<unsigned long> ids;
    for (unsigned long id = 0; in >> id;)
      ids.push_back(id);
    return ids;
  }

  ProcessOutput run(std::vector<std::string> args, Clock::duration timeout = 60s) {
    return run_blocking(run_process(bundled_adb(), args, timeout));
  }

  std::filesystem::path dir_;
};

TEST_F(FakeTool, ExitStatusAndBothOutputsArePassedUp) {
  struct Case {
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {0, "wynik\nlinia 2\n", ""},
      {1, "", "error: device offline\n"},
      {3, "część", "błąd: zażółć"},
      {255, "", ""},
  };
  for (const auto& c : cases) {
    const auto output = run({"exit", std::to_string(c.status), c.out, c.err});
    EXPECT_EQ(output.exit_status, c.status);
    EXPECT_EQ(output.out, c.out) << c.status;
    EXPECT_EQ(output.err, c.err) << c.status;
  }
}

// Both pipes are read while the child runs: a child that fills one of them while the other is
// being waited on would never end.
TEST_F(FakeTool, LargeOutputsOnBothPipesArriveWhole) {
  const auto output = run({"flood", "300000"});
  EXPECT_EQ(output.exit_status, 0);
  EXPECT_EQ(output.out, std::string(300000, 'o'));
  EXPECT_EQ(output.err, std::string(300000, 'e'));
}

TEST_F(FakeTool, TheDeviceReportsTheToolsErrorText) {
  Device device;
  try {
    std::vector<std::string> args{"exit", "2", "ignored", "error: brak urządzenia"};
    run_blocking(device.run(std::move(args), 60));
    ADD_FAILURE() << "no failure";
  } catch (const OperationError& e) {
    EXPECT_STREQ(e.what(), "error: brak urządzenia");
    EXPECT_EQ(e.exit_status(), 2);
  }
}

TEST_F(FakeTool, ArgumentsArriveVerbatim) {
  const std::vector<std::string> passed = {
      "zażółć gęślą jaźń", "a b",       "",         "\"cudzysłów\"",           "ukośnik\\",
      "dwa\\\\",           "tab\there", "end\\\"q", "/sdcard/Mapy/Łódź 1.zip", "$x;&|<>^%PATH%"};
  const auto log = file(u8"dziennik-ąę.txt");
  std::vector<std::string> args{"args", utf8(log)};
  args.insert(args.end(), passed.begin(), passed.end());
  EXPECT_EQ(run(args).exit_status, 0);
  std::ifstream in(log, std::ios::binary);
  std::stringstream received;
  received << in.rdbuf();
  std::string expected;
  for (const auto& a : passed)
    expected += a + "\n";
  EXPECT_EQ(received.str(), expected);
}

// A bare program name is looked up on PATH (on Windows with ".exe" added); an unknown one stays.
TEST_F(FakeTool, ProgramsAreFoundOnThePath) {
  const auto saved = environment_path("PATH");
  const auto set_path = [](const std::filesystem::path& value) {
#ifdef _WIN32
    _wputenv_s(L"PATH", value.c_str());
#else
    ::setenv("PATH", value.c_str(), 1);
#endif
  };
  set_path(dir_ / "tools");
  const auto found = find_program("adb");
  const auto unknown = find_program("brak-takiego-programu");
  set_path(saved);
  EXPECT_EQ(found, resource(kBundledTool));
  EXPECT_EQ(unknown, "brak-takiego-programu");
}

TEST_F(FakeTool, AMissingProgramIsALocalError) {
  EXPECT_THROW(run_blocking(run_process(file(u8"brak.exe"), {}, 10s)), LocalIoError);
}

TEST_F(FakeTool, DeadlineKillsAndReapsEverythingTheToolStarted) {
  // Long enough for the tool to have started everything, short of its own sleep.
  EXPECT_THROW(run({kLongRun, utf8(file(u8"pids"))}, 8s), TimeoutExpired);
  const auto ids = pids();
  ASSERT_EQ(ids.size(), kLongRunProcesses);
  for (const auto id : ids)
    EXPECT_TRUE(gone(id)) << id;
}

TEST_F(FakeTool, CancelledCallLeavesNoProcess) {
  asio::io_context loop;
  asio::cancellation_signal signal;
  std::exception_ptr outcome;
  bool finished = false;
  const auto tool = bundled_adb();
  std::vector<std::string> args{kLongRun, utf8(file(u8"pids"))};
  asio::co_spawn(
      loop, run_process(tool, args, 60s),
      asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, ProcessOutput) {
        outcome = e;
        finished = true;
      }));
  // Cancelled once everything is running (at most 30 s of polling).
  asio::steady_timer poll(loop);
  int polls = 0;
  std::function<void()> check = [&] {
    if (finished)
      return;
    if (pids().size() == kLongRunProcesses || ++polls == 600) {
      signal.emit(asio::cancellation_type::terminal);
      return;
    }
    poll.expires_after(50ms);
    poll.async_wait([&](auto) { check(); });
  };
  check();
  loop.run();
  EXPECT_TRUE(is_cancellation(outcome));
  const auto ids = pids();
  ASSERT_EQ(ids.size(), kLongRunProcesses);
  for (const auto id : ids)
    EXPECT_TRUE(gone(id)) << id;
}

#ifndef _WIN32
TEST_F(FakeTool, AHelperLeftHoldingTheOutputsEndsTheWaitAfterTheGrace) {
  // The helper prints its line 2.5 s after the tool ended; the runner waits a short grace for
  // the outputs (much less than that) and returns with the tool's output alone. The helper, in a
  // session of its own as the device tool's server is, is left running.
  const ProcessOutput output = run({"detach", utf8(file(u8"pids")), "2500"});
  EXPECT_EQ(output.exit_status, 0);
  EXPECT_EQ(output.out, "done");
  const auto ids = pids();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(::kill(static_cast<pid_t>(ids.front()), 0), 0);
  ::kill(static_cast<pid_t>(ids.front()), SIGKILL);
}
#endif

}  // namespace
}  // namespace drovane
