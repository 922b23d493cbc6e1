#include "device/process.hpp"

#include <sys/wait.h>

#include <array>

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

struct Child {
  bp::process& proc;
  asio::readable_pipe& out;
  asio::readable_pipe& err;
  ProcessOutput result;
  int open_pipes = 2;
  OneShot<bool> drained;
  bool reaped = false;
};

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
  auto [ec, status] = co_await child.proc.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec)
    throw Cancelled();
  child.reaped = true;
  const int native = child.proc.native_exit_code();
  child.result.exit_status = WIFSIGNALED(native) ? 128 + WTERMSIG(native) : status;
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

Task<void> kill_and_reap(bp::process& proc) {
  boost::system::error_code ec;
  proc.terminate(ec);  // a child that has already gone is no failure
  co_await proc.async_wait(asio::as_tuple(asio::use_awaitable));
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
  std::optional<bp::process> proc;
  try {
    proc.emplace(ex, bp::filesystem::path(program.string()), args,
                 bp::process_stdio{nullptr, out, err}, ChildFlags{});
  } catch (const boost::system::system_error& e) {
    throw LocalIoError(decode_utf8(program.string() + ": " + e.code().message()));
  }
  Child child{*proc, out, err, {}, 2, OneShot<bool>(ex), false};
  std::exception_ptr failure;
  try {
    co_await with_timeout(collect(child), timeout);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!child.reaped) {
    // Never leave a live child to the process object's destructor: it would block the loop.
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await shielded_cleanup(kill_and_reap(*proc));
  }
  if (failure)
    rethrow_as_category(failure);
  co_return std::move(child.result);
}

}  // namespace drovane
