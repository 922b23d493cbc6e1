#pragma once

// The platform's side of run_process: starting a child with its two outputs on pipes, ending it
// together with whatever it started, and waiting for its end. The rest of the runner (draining,
// the deadline, cancellation) is the same everywhere.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/readable_pipe.hpp>

#include "common/async.hpp"

namespace drovane::detail {

class ChildProcess {
 public:
  // Starts `program` with `args` (no command interpreter, no console window), standard input
  // from the null device and its outputs on `out` and `err`. Throws LocalIoError.
  ChildProcess(const asio::any_io_executor& ex, const std::filesystem::path& program,
               const std::vector<std::string>& args, asio::readable_pipe& out,
               asio::readable_pipe& err);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Ends the child and the processes it started, unless it has already been reaped.
  void kill();

  // Waits until the child has ended and reaps it; returns its exit status (128 + the signal when
  // a signal ended it). The wait itself is never cancelled: a stop kills the child instead.
  Task<int> reap();

  bool reaped() const { return reaped_; }

 private:
  struct Native;
  std::unique_ptr<Native> native_;
  bool reaped_ = false;
};

}  // namespace drovane::detail
