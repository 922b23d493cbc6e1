// The POSIX side of the child-process runner.

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/process/v2/environment.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/stdio.hpp>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "device/child_process.hpp"
#include "device/process.hpp"

namespace drovane {

namespace bp = boost::process::v2;

std::filesystem::path find_program(const std::filesystem::path& name) {
  if (name.has_parent_path())
    return name;
  const auto found = bp::environment::find_executable(name.string());
  return found.empty() ? name : std::filesystem::path(found.string());
}

namespace detail {

namespace {

// The child leads a process group of its own, so that a kill reaches whatever it started in it,
// as the job object does on Windows. Set on both sides of the fork, so that neither a kill right
// after the start nor the exec can come first. A helper that starts its own session (the device
// tool's server) is not part of it.
struct OwnProcessGroup {
  template <class Launcher>
  void on_fork_success(Launcher& launcher, const bp::filesystem::path&, const char* const*&) {
    ::setpgid(launcher.pid, launcher.pid);
  }
  template <class Launcher>
  boost::system::error_code on_exec_setup(Launcher&, const bp::filesystem::path&,
                                          const char* const*&) {
    if (::setpgid(0, 0) != 0)
      return {errno, boost::system::system_category()};
    return {};
  }
};

}  // namespace

// The child is waited for through a pidfd of our own and reaped with a non-blocking waitpid.
// Boost 1.81's own exit wait can end in a blocking waitpid on a spurious wake-up (a reused
// descriptor number), which would hold the whole loop until the child ends by itself.
struct ChildProcess::Native {
  Native(const asio::any_io_executor& ex, pid_t id, int pidfd) : pid(id), exit_signal(ex, pidfd) {}

  pid_t pid;
  asio::posix::stream_descriptor exit_signal;
};

ChildProcess::ChildProcess(const asio::any_io_executor& ex, const std::filesystem::path& program,
                           const std::vector<std::string>& args, asio::readable_pipe& out,
                           asio::readable_pipe& err) {
  pid_t pid = -1;
  try {
    bp::process proc(ex, bp::filesystem::path(program.string()), args,
                     bp::process_stdio{nullptr, out, err}, OwnProcessGroup{});
    pid = proc.id();
    proc.detach();  // from here on the child is ours to kill and reap
  } catch (const boost::system::system_error& e) {
    throw LocalIoError(decode_utf8(program.string() + ": " + e.code().message()));
  }
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const std::string reason = std::strerror(errno);
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    throw LocalIoError(program.string() + ": " + reason);
  }
  native_ = std::make_unique<Native>(ex, pid, pidfd);
}

ChildProcess::~ChildProcess() = default;

// Only an unreaped child's group is signalled: until the child is reaped its pid cannot name
// another process or group.
void ChildProcess::kill() {
  if (!reaped_)
    ::kill(-native_->pid, SIGKILL);
}

Task<int> ChildProcess::reap() {
  for (;;) {
    int status = 0;
    if (::waitpid(native_->pid, &status, WNOHANG) == native_->pid) {
      reaped_ = true;
      co_return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    }
    co_await native_->exit_signal.async_wait(
        asio::posix::stream_descriptor::wait_read,
        asio::bind_cancellation_slot(asio::cancellation_slot(),
                                     asio::as_tuple(asio::use_awaitable)));
  }
}

}  // namespace detail

}  // namespace drovane
