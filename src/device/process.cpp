#include "device/process.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/process/v2/environment.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/stdio.hpp>

#include "common/text.hpp"
#include "device/process_flags.hpp"

namespace drovane {

namespace bp = boost::process::v2;

namespace {

// A helper the device tool starts (its server) may inherit the pipes and keep them open after
// the tool itself has exited; past this grace the outputs count as complete.
constexpr auto kDrainGrace = std::chrono::milliseconds(300);

// The child is waited for through a pidfd of our own and reaped with a non-blocking waitpid.
// Boost 1.81's own exit wait can end in a blocking waitpid on a spurious wake-up (a reused
// descriptor number), which would hold the whole loop until the child ends by itself.
struct Child {
  Child(asio::any_io_executor ex, pid_t id, int pidfd, asio::readable_pipe& o,
        asio::readable_pipe& e)
      : pid(id), exit_signal(ex, pidfd), out(o), err(e), drained(ex) {}

  pid_t pid;
  asio::posix::stream_descriptor exit_signal;
  asio::readable_pipe& out;
  asio::readable_pipe& err;
  ProcessOutput result;
  int open_pipes = 2;
  OneShot<bool> drained;
  bool reaped = false;

  // Only an unreaped child is signalled: until it is reaped its pid cannot name another process.
  void kill() const {
    if (!reaped)
      ::kill(pid, SIGKILL);
  }

  bool try_reap() {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r != pid)
      return false;
    reaped = true;
    result.exit_status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    return true;
  }
};

// Waits until the child has exited and reaps it. The wait itself is never cancelled; a stop or
// a deadline kills the child instead and the wait then reaps it.
Task<void> reap(Child& child) {
  while (!child.try_reap()) {
    co_await child.exit_signal.async_wait(
        asio::posix::stream_descriptor::wait_read,
        asio::bind_cancellation_slot(asio::cancellation_slot(),
                                     asio::as_tuple(asio::use_awaitable)));
  }
}

Task<void> drain(Child& child, asio::readable_pipe& pipe, std::string& sink) {
  std::array<char, 65536> buffer;
  for (;;) {
    auto [ec, n] =
        co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    sink.append(buffer.data(), n);
    if (ec)
      break;
  }
  if (--child.open_pipes == 0)
    child.drained.settle(true);
}

Task<void> wait_exit(Child& child) {
  auto state = co_await asio::this_coro::cancellation_state;
  auto slot = state.slot();
  if (slot.is_connected()) {
    slot.assign([&child](asio::cancellation_type) { child.kill(); });
  }
  co_await reap(child);
  if (slot.is_connected())
    slot.clear();
  if (child.open_pipes > 0) {
    try {
      co_await with_timeout(child.drained.wait(), kDrainGrace);
    } catch (const TimeoutExpired&) {
      boost::system::error_code ignored;
      child.out.close(ignored);
      child.err.close(ignored);
    }
  }
}

Task<void> collect(Child& child) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, e1, e2, e3] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, drain(child, child.out, child.result.out), asio::deferred),
          asio::co_spawn(ex, drain(child, child.err, child.result.err), asio::deferred),
          asio::co_spawn(ex, wait_exit(child), asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  for (const auto& e : {e3, e1, e2}) {
    if (e)
      rethrow_as_category(e);
  }
}

Task<void> kill_and_reap(Child& child) {
  child.kill();
  co_await reap(child);
}

}  // namespace

std::filesystem::path find_program(const std::filesystem::path& name) {
  if (name.has_parent_path())
    return name;
  const auto found = bp::environment::find_executable(name.string());
  return found.empty() ? name : std::filesystem::path(found.string());
}

Task<ProcessOutput> run_process(const std::filesystem::path& program,
                                const std::vector<std::string>& args, Clock::duration timeout) {
  auto ex = co_await asio::this_coro::executor;
  asio::readable_pipe out(ex);
  asio::readable_pipe err(ex);
  pid_t pid = -1;
  try {
    bp::process proc(ex, bp::filesystem::path(program.string()), args,
                     bp::process_stdio{nullptr, out, err}, ChildFlags{});
    pid = proc.id();
    proc.detach();  // from here on the child is ours to kill and reap
  } catch (const boost::system::system_error& e) {
    throw LocalIoError(decode_utf8(program.string() + ": " + e.code().message()));
  }
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const std::string reason = std::strerror(errno);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    throw LocalIoError(program.string() + ": " + reason);
  }
  Child child(ex, pid, pidfd, out, err);
  std::exception_ptr failure;
  try {
    co_await with_timeout(collect(child), timeout);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!child.reaped) {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await shielded_cleanup(kill_and_reap(child));
  }
  if (failure)
    rethrow_as_category(failure);
  co_return std::move(child.result);
}

}  // namespace drovane
