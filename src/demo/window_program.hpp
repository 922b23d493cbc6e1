#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace drovane::demo {

// The `drovane-demo-window` that opens the client window and the panel: the one beside this
// program when there is one (an installed demo), else the one built with it.
std::filesystem::path window_program();

// A window program as a child process: its output goes to `log`, `environment` ("NAME=value")
// is added to this process's own. Like the relay it has a process group of its own and dies
// with its parent should the parent die without its clean-up.
class WindowProgram {
 public:
  WindowProgram(const std::filesystem::path& program, const std::vector<std::string>& environment,
                const std::filesystem::path& log);
  // stop()
  ~WindowProgram();

  WindowProgram(const WindowProgram&) = delete;
  WindowProgram& operator=(const WindowProgram&) = delete;

  pid_t pid() const { return pid_; }
  // Reaps the child if it has exited; true when it is gone.
  bool exited();
  // The exit as text ("kod wyjścia 0", "zakończony sygnałem 15"), once exited.
  std::string exit_text() const;
  // Once exited: whether it ended by itself with status 0 (its window closed).
  bool succeeded() const;
  // SIGTERM, up to 5 s to end, then SIGKILL; reaped on every path. Nothing once it is gone.
  void stop();

 private:
  pid_t pid_ = -1;
  int status_ = 0;
};

}  // namespace drovane::demo
