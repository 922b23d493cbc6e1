#include "sweep.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/errors.hpp"
#include "common/sha256.hpp"
#include "support/processes.hpp"

namespace drovane::sweep {

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::none:
      return "none";
    case Kind::fail:
      return "fail";
    case Kind::hang:
      return "hang";
    case Kind::stop:
      return "stop";
  }
  return "none";
}

bool Outcome::emitted(const std::string& kind, const std::string& text) const {
  return std::any_of(events.begin(), events.end(), [&](const auto& e) {
    return e.first == kind && e.second.is_string() && e.second.template get<std::string>() == text;
  });
}

Task<std::string> CappedDevice::run(std::vector<std::string> args, double timeout_seconds) {
  co_return co_await Device::run(std::move(args), std::min(timeout_seconds, kDeadlineCap));
}

Snapshot snapshot(const fs::path& folder) {
  Snapshot shot;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder, ec)))
    return shot;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string name = "/" + path.lexically_relative(folder).generic_string();
    const auto status = fs::symlink_status(path, ec);
    if (fs::is_symlink(status)) {
      shot[name] = "link:" + fs::read_symlink(path, ec).string();
    } else if (fs::is_directory(status)) {
      shot[name] = "dir";
    } else {
      char octal[8];
      std::snprintf(octal, sizeof octal, "%o",
                    static_cast<unsigned>(status.permissions() & fs::perms::mask));
      shot[name] = std::string("file:") + octal + ":" + sha256_file(path);
    }
  }
  return shot;
}

Snapshot base_snapshot(const FakeBase& base) {
  return snapshot(base.folder() / "tree");
}

std::vector<std::string> changed(const Snapshot& before, const Snapshot& after) {
  std::vector<std::string> paths;
  for (const auto& [path, entry] : before) {
    const auto found = after.find(path);
    if (found == after.end() || found->second != entry)
      paths.push_back(path);
  }
  for (const auto& [path, entry] : after) {
    if (!before.contains(path))
      paths.push_back(path);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

namespace {

std::optional<std::string> swap_env(const char* name, const fs::path& value) {
  std::optional<std::string> previous;
  if (const char* v = std::getenv(name))
    previous = v;
  setenv(name, value.c_str(), 1);
  return previous;
}

void restore_env(const char* name, const std::optional<std::string>& previous) {
  if (previous) {
    setenv(name, previous->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

}  // namespace

OwnLocalFolders::OwnLocalFolders() {
  std::string name = (fs::temp_directory_path() / "drovane-sweep-XXXXXX").string();
  if (::mkdtemp(name.data()) == nullptr)
    throw std::runtime_error("cannot create a temporary folder");
  root_ = name;
  fs::create_directories(temp());
  fs::create_directories(app_data());
  previous_temp_ = swap_env("TMPDIR", temp());
  previous_app_data_ = swap_env("LOCALAPPDATA", app_data());
}

OwnLocalFolders::~OwnLocalFolders() {
  restore_env("TMPDIR", previous_temp_);
  restore_env("LOCALAPPDATA", previous_app_data_);
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void Violations::expect(bool holds, const std::string& what) {
  if (!holds)
    list_.push_back(what);
}

namespace {

// The outcome of a failed run, by the category of its failure.
void classify(std::exception_ptr error, Outcome& outcome) {
  try {
    std::rethrow_exception(error);
  } catch (const Cancelled& e) {
    outcome.category = "Cancelled";
    outcome.message = e.what();
  } catch (const TimeoutExpired& e) {
    outcome.category = "TimeoutExpired";
    outcome.message = e.what();
  } catch (const ValidationError& e) {
    outcome.category = "ValidationError";
    outcome.message = e.what();
  } catch (const OperationError& e) {
    outcome.category = "OperationError";
    outcome.message = e.what();
  } catch (const LocalIoError& e) {
    outcome.category = "LocalIoError";
    outcome.message = e.what();
  } catch (const BadArchive& e) {
    outcome.category = "BadArchive";
    outcome.message = e.what();
  } catch (const BadImage& e) {
    outcome.category = "BadImage";
    outcome.message = e.what();
  } catch (const std::exception& e) {
    outcome.category = "unexpected";
    outcome.message = e.what();
  }
}

// Stops the operation once the base has seen `count` adb commands; bounded by 15 s.
Task<void> stop_when_seen(FakeBase* base, int count, asio::cancellation_signal* stop,
                          const bool* done, bool* emitted) {
  for (int i = 0; i < 1500 && !*done; ++i) {
    if (base->fault_matches(0) >= count) {
      *emitted = true;
      stop->emit(asio::cancellation_type::terminal);
      co_return;
    }
    co_await sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

Outcome drive(asio::io_context& loop, FakeBase& base, std::optional<int> stop_at, Task<Json> task) {
  Outcome outcome;
  asio::cancellation_signal stop;
  bool done = false;
  bool stop_emitted = false;
  asio::co_spawn(loop, std::move(task),
                 asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e, Json v) {
                   done = true;
                   outcome.stopped = stop_emitted;
                   if (e) {
                     classify(e, outcome);
                   } else {
                     outcome.ok = true;
                     outcome.result = std::move(v);
                   }
                 }));
  if (stop_at)
    asio::co_spawn(loop, stop_when_seen(&base, *stop_at, &stop, &done, &stop_emitted),
                   asio::detached);
  loop.restart();
  loop.run();
  return outcome;
}

std::vector<Kind> Plan::kinds_for(int k, int commands) const {
  if (full)
    return {Kind::fail, Kind::hang, Kind::stop};
  // A fixed subset: every third command, and the last, with one kind each in turn, so that each
  // kind meets the start, the middle and the end of a long operation.
  if (k % 3 != 1 && k != commands)
    return {};
  static constexpr Kind turn[] = {Kind::fail, Kind::hang, Kind::stop};
  return {turn[(k / 3) % 3]};
}

namespace {

std::vector<std::string> adb_commands(const FakeBase& base, int skip) {
  std::vector<std::string> commands;
  int seen = 0;
  for (const auto& entry : base.log()) {
    if (entry.source != "adb")
      continue;
    if (++seen <= skip)
      continue;
    std::vector<std::string> args = entry.args;
    if (args.size() >= 2 && args[0] == "-s")
      args.erase(args.begin(), args.begin() + 2);
    std::string text;
    for (const auto& a : args)
      text += (text.empty() ? "" : " ") + a;
    commands.push_back(text);
  }
  return commands;
}

Fault fault_for(Kind kind, int nth) {
  // The empty pattern matches every adb command, so the rule counts them all.
  switch (kind) {
    case Kind::fail:
      return Fault::fail(Fault::Scope::adb, "", kInjected).at_match(nth);
    case Kind::hang:
      return Fault::hang(Fault::Scope::adb, "", kHangSeconds).at_match(nth);
    case Kind::stop:
    case Kind::none:
      break;
  }
  return Fault::hang(Fault::Scope::adb, "", kStopHangSeconds).at_match(nth);
}

// The invariants every run shares, then the operation's own.
std::vector<std::string> checked_run(Scenario& s, const Outcome& outcome, Kind kind) {
  Violations v;
  v.expect(outcome.category != "unexpected",
           "failure outside the error categories: " + outcome.message);
  if (kind == Kind::stop)
    v.expect(outcome.stopped || outcome.ok, "the operation ended before its command ran");
  if (outcome.stopped) {
    v.expect(!outcome.ok, "a stopped operation reported success");
  } else {
    v.expect(outcome.category != "Cancelled", "cancelled without a stop");
  }
  if (kind == Kind::none)
    v.expect(outcome.ok, "the run without faults failed: " + outcome.message);
  s.check(outcome, kind, v);
  const auto left = testing::processes_mentioning(s.base().folder().string());
  v.expect(left.empty(), "processes left: " + (left.empty() ? "" : left.front()));
  return v.list();
}

std::string shorten(const std::string& text, std::size_t limit = 60) {
  return text.size() <= limit ? text : text.substr(0, limit - 1) + "…";
}

}  // namespace

RowReport sweep_row(const Row& row, const Plan& plan) {
  RowReport report;
  report.name = row.name;
  const auto start = std::chrono::steady_clock::now();

  int before = 0;
  {
    auto s = row.make();
    s->prepare();
    s->base().clear_log();
    const Outcome outcome = s->run(std::nullopt);
    before = s->commands_before();
    report.commands = adb_commands(s->base(), before);
    ++report.runs[Kind::none];
    for (const auto& what : checked_run(*s, outcome, Kind::none))
      report.violations.push_back("recording run: " + what);
    if (!report.violations.empty())
      ++report.violating_runs[Kind::none];
  }

  const int count = static_cast<int>(report.commands.size());
  for (int k = 1; k <= count; ++k) {
    for (const Kind kind : plan.kinds_for(k, count)) {
      auto s = row.make();
      s->prepare();
      s->base().clear_log();
      s->base().clear_faults();
      s->base().add_fault(fault_for(kind, before + k));
      const Outcome outcome =
          s->run(kind == Kind::stop ? std::optional<int>(before + k) : std::nullopt);
      ++report.runs[kind];
      const auto found = checked_run(*s, outcome, kind);
      if (!found.empty())
        ++report.violating_runs[kind];
      for (const auto& what : found) {
        report.violations.push_back(std::string(kind_name(kind)) + " k=" + std::to_string(k) +
                                    " (" + shorten(report.commands[k - 1]) + "): " + what);
      }
    }
  }
  report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return report;
}

namespace {

struct Figures {
  int fail = 0, hang = 0, stop = 0, runs = 0, violating = 0;
};

Figures figures(const RowReport& r) {
  Figures f;
  auto at = [&](Kind k) {
    const auto found = r.runs.find(k);
    return found == r.runs.end() ? 0 : found->second;
  };
  f.fail = at(Kind::fail);
  f.hang = at(Kind::hang);
  f.stop = at(Kind::stop);
  for (const auto& [kind, n] : r.runs)
    f.runs += n;
  for (const auto& [kind, n] : r.violating_runs)
    f.violating += n;
  return f;
}

}  // namespace

std::string record_line(const RowReport& r) {
  const Figures f = figures(r);
  char line[256];
  std::snprintf(line, sizeof line, "%s\t%zu\t%d\t%d\t%d\t%d\t%d\t%.1f", r.name.c_str(),
                r.commands.size(), f.fail, f.hang, f.stop, f.runs, f.violating, r.seconds);
  return line;
}

std::string table(const std::vector<RowReport>& reports, double seconds) {
  std::ostringstream out;
  char line[256];
  std::snprintf(line, sizeof line, "%-26s %8s %6s %6s %6s %6s %10s %8s\n", "operation", "commands",
                "fail", "hang", "stop", "runs", "violations", "seconds");
  out << line;
  int runs = 0, violating = 0;
  for (const auto& r : reports) {
    const Figures f = figures(r);
    runs += f.runs;
    violating += f.violating;
    std::snprintf(line, sizeof line, "%-26s %8zu %6d %6d %6d %6d %10d %8.1f\n", r.name.c_str(),
                  r.commands.size(), f.fail, f.hang, f.stop, f.runs, f.violating, r.seconds);
    out << line;
  }
  std::snprintf(line, sizeof line, "%-26s %8s %6s %6s %6s %6d %10d %8.1f\n", "total", "", "", "",
                "", runs, violating, seconds);
  out << line;
  out << "(runs include the recording run of each operation; violations count violating runs)\n";
  return out.str();
}

}  // namespace drovane::sweep
