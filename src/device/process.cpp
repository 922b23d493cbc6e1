#include "device/process.hpp"

#include <array>

#include "device/child_process.hpp"

namespace drovane {

namespace {

using detail::ChildProcess;

// A helper the device tool starts (its server) may inherit the pipes and keep them open after
// the tool itself has exited; past this grace the outputs count as complete.
constexpr auto kDrainGrace = std::chrono::milliseconds(300);

struct Run {
  explicit Run(const asio::any_io_executor& ex) : out(ex), err(ex), drained(ex) {}

  asio::readable_pipe out;
  asio::readable_pipe err;
  std::unique_ptr<ChildProcess> child;
  ProcessOutput result;
  int open_pipes = 2;
  OneShot<bool> drained;
};

Task<void> drain(Run& run, asio::readable_pipe& pipe, std::string& sink) {
  std::array<char, 65536> buffer;
  for (;;) {
    auto [ec, n] =
        co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    sink.append(buffer.data(), n);
    if (ec)
      break;
  }
  if (--run.open_pipes == 0)
    run.drained.settle(true);
}

Task<void> wait_exit(Run& run) {
  auto state = co_await asio::this_coro::cancellation_state;
  auto slot = state.slot();
  if (slot.is_connected()) {
    slot.assign([&run](asio::cancellation_type) { run.child->kill(); });
  }
  run.result.exit_status = co_await run.child->reap();
  if (slot.is_connected())
    slot.clear();
  if (run.open_pipes > 0) {
    try {
      co_await with_timeout(run.drained.wait(), kDrainGrace);
    } catch (const TimeoutExpired&) {
      boost::system::error_code ignored;
      run.out.close(ignored);
      run.err.close(ignored);
    }
  }
}

Task<void> collect(Run& run) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, e1, e2, e3] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, drain(run, run.out, run.result.out), asio::deferred),
          asio::co_spawn(ex, drain(run, run.err, run.result.err), asio::deferred),
          asio::co_spawn(ex, wait_exit(run), asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  for (const auto& e : {e3, e1, e2}) {
    if (e)
      rethrow_as_category(e);
  }
}

Task<void> kill_and_reap(ChildProcess& child) {
  child.kill();
  co_await child.reap();
}

}  // namespace

Task<ProcessOutput> run_process(const std::filesystem::path& program,
                                const std::vector<std::string>& args, Clock::duration timeout) {
  auto ex = co_await asio::this_coro::executor;
  Run run(ex);
  run.child = std::make_unique<ChildProcess>(ex, program, args, run.out, run.err);
  std::exception_ptr failure;
  try {
    co_await with_timeout(collect(run), timeout);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!run.child->reaped()) {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await shielded_cleanup(kill_and_reap(*run.child));
  }
  if (failure)
    rethrow_as_category(failure);
  co_return std::move(run.result);
}

}  // namespace drovane
