#pragma once

// The fault-injection sweep: every operation that changes the base is run once to record the
// device commands it issues, then again for every k with the k-th command failing, hanging past
// its deadline, or running while the operation is stopped. After each run the operation's own
// invariants are checked on the base's files and the local files.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>

#include "common/async.hpp"
#include "common/json.hpp"
#include "device/device.hpp"
#include "fakebase/fake_base.hpp"

namespace drovane::sweep {

namespace fs = std::filesystem;

// Every device deadline of a sweep run is cut to this, so that a hang is over in moments.
inline constexpr double kDeadlineCap = 2.0;
// A hung command sleeps this long: well past its deadline.
inline constexpr double kHangSeconds = kDeadlineCap + 3.0;
// A command that the stop interrupts sleeps at most this long.
inline constexpr double kStopHangSeconds = 20.0;

enum class Kind { none, fail, hang, stop };
const char* kind_name(Kind kind);

// The text of every injected failure.
inline constexpr char kInjected[] = "sweep: injected failure";

// How an operation ended.
struct Outcome {
  bool ok = false;
  std::string category;  // "", or ValidationError, OperationError, ..., Cancelled, "unexpected"
  std::string message;
  Json result;
  std::vector<std::pair<std::string, Json>> events;  // what the operation emitted

  // The stop came while the operation still ran.
  bool stopped = false;

  bool emitted(const std::string& kind, const std::string& text) const;
};

// The device bridge with every deadline cut to kDeadlineCap.
class CappedDevice : public Device {
 public:
  using Device::Device;
  Task<std::string> run(std::vector<std::string> args, double timeout_seconds) override;
};

// What a folder holds, recursively: path (relative) -> "dir", "link:{target}" or
// "file:{mode}:{sha256}".
using Snapshot = std::map<std::string, std::string>;
Snapshot snapshot(const fs::path& folder);
// The device tree of a base, by device path ("/data/...").
Snapshot base_snapshot(const FakeBase& base);
// Paths whose entry differs between the two (added, removed or changed).
std::vector<std::string> changed(const Snapshot& before, const Snapshot& after);

// The system's temporary folder and the local application-data folder moved to fresh ones for
// the length of a run, so that what the run leaves on this computer is its own to look at.
class OwnLocalFolders {
 public:
  OwnLocalFolders();
  ~OwnLocalFolders();
  OwnLocalFolders(const OwnLocalFolders&) = delete;
  OwnLocalFolders& operator=(const OwnLocalFolders&) = delete;
  fs::path temp() const { return root_ / "tmp"; }
  fs::path app_data() const { return root_ / "appdata"; }

 private:
  fs::path root_;
  std::optional<std::string> previous_temp_, previous_app_data_;
};

// The violations found after one run.
class Violations {
 public:
  void expect(bool holds, const std::string& what);
  const std::vector<std::string>& list() const { return list_; }

 private:
  std::vector<std::string> list_;
};

// One run of one operation, made afresh for every run: its own base, device and local folders.
class Scenario {
 public:
  virtual ~Scenario() = default;
  // Builds the starting state; commands issued here are not part of the sweep.
  virtual void prepare() = 0;
  // Adb commands that run issues before the operation's own (those of a session's opening).
  virtual int commands_before() const { return 0; }
  // Runs the operation; with `stop_at`, stops it while the adb command of that number runs.
  virtual Outcome run(std::optional<int> stop_at) = 0;
  // The operation's invariants after `outcome`.
  virtual void check(const Outcome& outcome, Kind kind, Violations& v) = 0;
  virtual FakeBase& base() = 0;
};

// A row of the sweep: an operation and how to set up one run of it.
struct Row {
  std::string name;
  std::function<std::unique_ptr<Scenario>()> make;
};

// How a test names its row.
inline void PrintTo(const Row& row, std::ostream* os) {
  *os << row.name;
}

std::vector<Row> map_rows();
std::vector<Row> personal_rows();
std::vector<Row> service_rows();
std::vector<Row> welmira_rows();
std::vector<Row> session_rows();

// ---- running an operation on a loop of the test's own ----

// Runs `task` on `loop`; with `stop_at`, emits `stop` once the base has seen that many adb
// commands (the fault rule added first counts them). Failures become the outcome.
Outcome drive(asio::io_context& loop, FakeBase& base, std::optional<int> stop_at, Task<Json> task);

// ---- the sweep ----

struct RowReport {
  std::string name;
  std::vector<std::string> commands;  // as recorded, without the device selection
  std::map<Kind, int> runs;
  std::map<Kind, int> violating_runs;
  std::vector<std::string> violations;  // "kind k=N (command): what"
  double seconds = 0;
};

// Which runs a sweep makes: every k of every kind, or a fixed subset.
struct Plan {
  bool full = true;
  // In the short form: the kinds run for command number k (1-based) of a row.
  std::vector<Kind> kinds_for(int k, int commands) const;
};

RowReport sweep_row(const Row& row, const Plan& plan);
std::string table(const std::vector<RowReport>& reports, double seconds);
// The figures of one row as tab-separated fields: name, commands, fail, hang and stop runs, runs,
// violating runs, seconds.
std::string record_line(const RowReport& report);

}  // namespace drovane::sweep
