#include "device/device.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "common/errors.hpp"
#include "common/ids.hpp"

namespace drovane {
namespace {

using namespace std::chrono_literals;

// A scripted stand-in for the device tool: a shell script written per test. It logs every
// argument vector it receives (one argument a line, a blank line after each call) and its pid.
class ScriptedTool : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("drovane-device-test-" + new_id());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path script(const std::string& body) {
    const auto path = dir_ / "adb";
    std::ofstream(path) << "#!/bin/sh\n"
                        << "echo $$ > '" << (dir_ / "pid").string() << "'\n"
                        << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '"
                        << (dir_ / "log").string() << "'\n"
                        << "echo >> '" << (dir_ / "log").string() << "'\n"
                        << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }

  std::string log() const {
    std::ifstream in(dir_ / "log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // A tool that prints `err` byte for byte on standard error and exits with status 1.
  std::filesystem::path failing(const std::string& err) {
    std::ofstream(dir_ / "err", std::ios::binary) << err;
    return script("cat '" + (dir_ / "err").string() + "' >&2; exit 1");
  }

  bool started() const { return std::filesystem::exists(dir_ / "pid"); }

  // True when the last child is gone for good: killed and reaped, not a zombie.
  bool child_gone() const {
    std::ifstream in(dir_ / "pid");
    pid_t pid = 0;
    in >> pid;
    return pid > 0 && ::kill(pid, 0) == -1 && errno == ESRCH;
  }

  std::filesystem::path dir_;
};

std::string run(Device& device, std::vector<std::string> args, double timeout = 15) {
  return run_blocking(device.run(std::move(args), timeout));
}

TEST_F(ScriptedTool, ReturnsTrimmedOutputAndPassesArgumentsVerbatim) {
  Device device(script("printf '  line1\\nline2\\n\\n'"));
  EXPECT_EQ(run(device, {"-s", "SER 1", "shell", "echo 'a b' $x;"}), "line1\nline2");
  EXPECT_EQ(log(), "-s\nSER 1\nshell\necho 'a b' $x;\n\n");
}

TEST_F(ScriptedTool, InvalidUtf8BecomesReplacementCharacters) {
  Device device(script("printf 'Mapa \\377\\376 ok'"));
  EXPECT_EQ(run(device, {"x"}), "Mapa \uFFFD\uFFFD ok");
}

struct FailureCase {
  const char* body;
  std::string message;
  int status;
};

TEST_F(ScriptedTool, NonZeroExitFailsWithTheErrorTextAndStatus) {
  const std::string long_text(600, 'x');
  const FailureCase cases[] = {
      {"exit 1", "Błąd USB", 1},
      {"echo '   ' >&2; exit 3", "Błąd USB", 3},
      {"echo 'error: device offline' >&2; echo 'ignored'; exit 1", "error: device offline", 1},
      // The real tool reports a failed push or pull on standard output.
      {"echo \"adb: error: failed to copy 'a' to '/b': remote Read-only file system\"; "
       "echo 'a: 0 files pushed, 0 skipped.'; exit 1",
       "adb: error: failed to copy 'a' to '/b': remote Read-only file system", 1},
      {"echo 'adb: error: from stdout'; echo 'from stderr' >&2; exit 1", "from stderr", 1},
      {"echo 'partial output'; exit 1", "Błąd USB", 1},
      {"printf '  \\n%s \\n' \"$(printf 'x%.0s' $(seq 600))\" >&2; exit 2",
       long_text.substr(0, 500), 2},
      {"printf '\\n\\t%s' \"$(printf 'ż%.0s' $(seq 520))\" >&2; exit 1",
       [] {
         std::string s;
         for (int i = 0; i < 500; ++i)
           s += "ż";
         return s;
       }(),
       1},
  };
  for (const auto& c : cases) {
    Device device(script(c.body));
    try {
      run(device, {"shell", "ls"});
      ADD_FAILURE() << c.body;
    } catch (const OperationError& e) {
      EXPECT_EQ(e.what(), c.message) << c.body;
      EXPECT_EQ(e.exit_status(), c.status) << c.body;
    }
  }
}

TEST_F(ScriptedTool, DeadlineKillsAndReapsTheChild) {
  Device device(script("exec sleep 30"));
  const auto start = Clock::now();
  EXPECT_THROW(run(device, {"shell", "sleep"}, 0.2), TimeoutExpired);
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_TRUE(child_gone());
}

TEST_F(ScriptedTool, APassedDeadlineNamesTheCommandsPurposeAndItsTime) {
  Device device(script("exec sleep 30"));
  try {
    run(device, {"-s", "SER1", "push", "/tmp/a", "/data/local/tmp/a"}, 0.25);
    ADD_FAILURE() << "no timeout";
  } catch (const TimeoutExpired& e) {
    EXPECT_STREQ(e.what(),
                 "Przekroczono czas oczekiwania na bazę (0,25 s): przesyłanie pliku do bazy.");
  }
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-s", "S", "shell", "sha256sum '/sdcard/a.zip'"}, "obliczanie sumy SHA-256 pliku w bazie"},
      {{"-s", "S", "shell", "dumpsys", "package", "x"}, "odczyt wersji aplikacji w bazie"},
      {{"-s", "S", "shell", "rm -f /x"}, "polecenie w bazie (rm)"},
      {{"-s", "S", "pull", "/a", "/b"}, "odczyt pliku z bazy"},
      {{"-s", "S", "install", "-r", "a.apk"}, "instalacja aplikacji w bazie"},
      {{"-d", "get-serialno"}, "wykrywanie bazy"},
      {{"-s", "S", "reboot"}, "restart bazy"},
      {{"-s", "S", "root"}, "przełączenie ADB bazy w tryb root"},
      {{"-s", "S", "remount"}, "odblokowanie partycji systemowej bazy"},
      {{"-s", "S"}, "polecenie ADB"},
  };
  for (const auto& [args, purpose] : cases) {
    EXPECT_EQ(timeout_text(args, 300),
              "Przekroczono czas oczekiwania na bazę (300 s): " + purpose + ".");
  }
}

TEST_F(ScriptedTool, CancelledCallLeavesNoChild) {
  Device device(script("exec sleep 30"));
  asio::io_context loop;
  asio::cancellation_signal signal;
  std::exception_ptr outcome;
  std::vector<std::string> args{"shell", "sleep"};
  asio::co_spawn(loop, device.run(args, 60),
                 asio::bind_cancellation_slot(
                     signal.slot(), [&](std::exception_ptr e, std::string) { outcome = e; }));
  asio::steady_timer timer(loop, 200ms);
  timer.async_wait([&](auto) { signal.emit(asio::cancellation_type::terminal); });
  loop.run();
  EXPECT_TRUE(is_cancellation(outcome));
  EXPECT_TRUE(started());
  EXPECT_TRUE(child_gone());
}

TEST_F(ScriptedTool, AStopAfterAnEarlierCallStillKillsTheChild) {
  // The first call completes on the loop; the second is stopped while its child runs.
  Device device(script(R"([ "$1" = quick ] && { echo ok; exit 0; }; exec sleep 30)"));
  auto two_calls = [&]() -> Task<void> {
    std::vector<std::string> quick{"quick"};
    co_await device.run(std::move(quick));
    std::vector<std::string> slow{"slow"};
    co_await device.run(std::move(slow), 60);
  };
  asio::io_context loop;
  asio::cancellation_signal signal;
  std::exception_ptr outcome;
  asio::co_spawn(
      loop, two_calls(),
      asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) { outcome = e; }));
  asio::steady_timer timer(loop, 300ms);
  timer.async_wait([&](auto) { signal.emit(asio::cancellation_type::terminal); });
  const auto start = Clock::now();
  loop.run();
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_TRUE(is_cancellation(outcome));
  EXPECT_TRUE(child_gone());
}

TEST_F(ScriptedTool, AHelperHoldingThePipesDoesNotHoldTheCall) {
  // The real tool may leave its server running with our pipes inherited.
  Device device(script("(sleep 5 &) ; echo done"));
  const auto start = Clock::now();
  EXPECT_EQ(run(device, {"start-server"}), "done");
  EXPECT_LT(Clock::now() - start, 4s);
}

TEST(Device, AToolThatCannotBeStartedIsALocalFailure) {
  Device device(std::filesystem::path("/nonexistent/drovane/adb"));
  EXPECT_THROW(run(device, {"devices"}), LocalIoError);
}

TEST_F(ScriptedTool, DetectSelectsTheBaseAndReadsItsRecord) {
  Device device(script(R"(case "$*" in
  "-d get-serialno") echo 'BASE123' ;;
  "-s BASE123 shell pm path com.vqz.bigdevice") echo 'package:/data/app/base.apk' ;;
  "-s BASE123 shell getprop ro.product.model") echo 'eRUVO X' ;;
  "-s BASE123 shell getprop ro.build.version.release") echo '11' ;;
  "-s BASE123 shell getprop ro.product.manufacturer") echo 'Vqz' ;;
  "-s BASE123 shell df -h /sdcard") printf 'Filesystem Size\n/data 32G\n' ;;
  *) echo "unexpected $*" >&2; exit 9 ;;
esac)"));
  const Json record = run_blocking(device.detect());
  EXPECT_EQ(record.dump(),
            R"({"serial":"BASE123","model":"eRUVO X","android":"11","manufacturer":"Vqz",)"
            R"("storage":"Filesystem Size\n/data 32G"})");
  EXPECT_EQ(device.serial(), "BASE123");
  EXPECT_EQ(log(),
            "-d\nget-serialno\n\n-s\nBASE123\nshell\npm\npath\ncom.vqz.bigdevice\n\n"
            "-s\nBASE123\nshell\ngetprop\nro.product.model\n\n"
            "-s\nBASE123\nshell\ngetprop\nro.build.version.release\n\n"
            "-s\nBASE123\nshell\ngetprop\nro.product.manufacturer\n\n"
            "-s\nBASE123\nshell\ndf\n-h\n/sdcard\n\n");
}

TEST_F(ScriptedTool, DetectRefusesWhatIsNotTheBase) {
  const std::pair<const char*, const char*> cases[] = {
      {"echo unknown", "Podłącz jedną bazę eRUVO kablem USB i zatwierdź debugowanie USB."},
      {"echo", "Podłącz jedną bazę eRUVO kablem USB i zatwierdź debugowanie USB."},
      {R"([ "$1" = -d ] && echo S1; exit 0)",
       "Na podłączonym urządzeniu nie wykryto aplikacji eRUVO."},
      {R"([ "$1" = -d ] && echo S1 || echo 'pakiet: x')",
       "Na podłączonym urządzeniu nie wykryto aplikacji eRUVO."},
  };
  for (const auto& [body, message] : cases) {
    Device device(script(body));
    try {
      run_blocking(device.detect());
      ADD_FAILURE() << body;
    } catch (const OperationError& e) {
      EXPECT_EQ(e.what(), std::string(message)) << body;
    }
    EXPECT_FALSE(device.serial().has_value()) << body;
  }
}

TEST_F(ScriptedTool, DetectTellsAMissingApplicationFromAFailedQuery) {
  const std::string missing = "Na podłączonym urządzeniu nie wykryto aplikacji eRUVO.";
  const std::pair<const char*, std::string> cases[] = {
      // A package that is not installed: nothing on either output, status 1.
      {"exit 1", missing},
      {"printf '\\n ' ; printf '\\n' >&2; exit 1", missing},
      // Every other failure of the query stays the tool's failure.
      {"echo 'error: closed' >&2; exit 1", "error: closed"},
      {"echo 'package:/data/app/base.apk'; exit 1", "Błąd USB"},
      {"exit 2", "Błąd USB"},
  };
  for (const auto& [pm, message] : cases) {
    Device device(script(std::string(R"([ "$1" = -d ] && { echo S1; exit 0; }; )") + pm));
    try {
      run_blocking(device.detect());
      ADD_FAILURE() << pm;
    } catch (const OperationError& e) {
      EXPECT_EQ(e.what(), message) << pm;
    }
    if (message == missing)
      EXPECT_FALSE(device.serial().has_value()) << pm;
  }
}

// What the real tool prints when it has to start its server first.
constexpr char kDaemonStart[] =
    "* daemon not running; starting now at tcp:5037\n* daemon started successfully\n";

TEST_F(ScriptedTool, DetectGuidesTheCustomerWhenNoSingleBaseAnswers) {
  const std::string guidance = "Podłącz jedną bazę eRUVO kablem USB i zatwierdź debugowanie USB.";
  const std::pair<std::string, std::string> cases[] = {
      {std::string(kDaemonStart) + "error: no devices found\n", guidance},
      {"error: no devices found\n", guidance},
      {"error: more than one device/emulator\n", guidance},
      {"error: more than one device\n", guidance},
      {"error: device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is not set\n"
       "Try 'adb kill-server' if that seems wrong.\n"
       "Otherwise check for a confirmation dialog on your device.\n",
       guidance},
      {std::string(kDaemonStart) + "error: device still authorizing\n", guidance},
      // Any other failure of the query keeps the tool's own words, without the server chatter.
      {std::string(kDaemonStart) + "error: cannot connect to daemon\n",
       "error: cannot connect to daemon"},
      {"error: insufficient permissions for device: user in plugdev group\n",
       "error: insufficient permissions for device: user in plugdev group"},
  };
  for (const auto& [err, message] : cases) {
    Device device(failing(err));
    try {
      run_blocking(device.detect());
      ADD_FAILURE() << err;
    } catch (const OperationError& e) {
      EXPECT_EQ(e.what(), message) << err;
    }
    EXPECT_FALSE(device.serial().has_value()) << err;
  }
}

TEST_F(ScriptedTool, ServerStartLinesAreNoPartOfAnErrorText) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string(kDaemonStart) + "error: device 'S1' not found\n",
       "error: device 'S1' not found"},
      {kDaemonStart, "Błąd USB"},
      {"rm: x: * daemon not running\n* daemon started successfully\n",
       "rm: x: * daemon not running"},
      {"first\n* daemon started successfully\nlast\n", "first\nlast"},
  };
  for (const auto& [err, message] : cases) {
    Device device(failing(err));
    try {
      run(device, {"-s", "S1", "shell", "ls"});
      ADD_FAILURE() << err;
    } catch (const OperationError& e) {
      EXPECT_EQ(e.what(), message) << err;
    }
  }
}

TEST_F(ScriptedTool, InfoBeforeDetectStartsNoChild) {
  Device device(script("echo should-not-run"));
  try {
    run_blocking(device.info());
    FAIL();
  } catch (const OperationError& e) {
    EXPECT_EQ(e.what(), std::string("Brak wybranego urządzenia."));
  }
  EXPECT_FALSE(started());
}

TEST_F(ScriptedTool, InfoFailsWholeWhenOneStepFails) {
  Device device(script(R"(case "$*" in
  "-d get-serialno") echo S1 ;;
  *"pm path"*) echo package:x ;;
  *ro.build.version.release*) echo 'getprop: nie' >&2; exit 1 ;;
  *) echo v ;;
esac)"));
  EXPECT_THROW(run_blocking(device.detect()), OperationError);
  EXPECT_EQ(device.serial(), "S1");  // detection itself succeeded; only the read failed
}

}  // namespace
}  // namespace drovane
