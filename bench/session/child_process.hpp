#pragma once

// The benchmark's children as the parent sees them: this program started again with a role, in
// a process group of its own, its standard output read line by line through a pipe and its
// standard error kept in a file for the failure message.

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drovane::bench {

// Set by the parent's signal handler; every wait gives up when it is.
extern volatile std::sig_atomic_t interrupted;

class ChildProcess {
 public:
  // Runs `program` with `args`; its standard error goes to `log`.
  ChildProcess(std::string name, const std::filesystem::path& program,
               const std::vector<std::string>& args, std::filesystem::path log);
  // Kills what is left of its process group and reaps the child.
  ~ChildProcess();

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  const std::string& name() const { return name_; }

  // Waits until the child prints a line that begins with `prefix` and returns the rest of it.
  // Fails when it, or any of `watched`, ends otherwise than with status 0, when it ends without
  // that line, at `deadline` and on an interruption. Other lines go to standard error.
  std::string wait_for_line(std::string_view prefix, const std::vector<ChildProcess*>& watched,
                            std::chrono::steady_clock::time_point deadline);
  // Waits until the child has exited; fails unless its status was 0.
  void wait_for_exit(std::chrono::steady_clock::time_point deadline);

 private:
  // Reads what the pipe holds; closes it at its end.
  void read_output();
  // True once the child has exited; the rest of its group is killed and the child reaped.
  bool exited();
  // Fails with the child's own message when it exited otherwise than with status 0.
  void check();
  void kill_and_reap();

  std::string name_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
  std::deque<std::string> lines_;
  std::optional<int> status_;
};

}  // namespace drovane::bench
