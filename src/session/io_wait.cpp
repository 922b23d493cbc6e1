#include "session/io_wait.hpp"

namespace drovane {

// The operation holds the caller's buffers and stream until it completes, so its completion is
// awaited even in a cancelled coroutine (with the throwing on cancellation switched off around
// the wait; awaiting a helper coroutine instead would throw at once).

Task<IoResult> io_wait(std::function<void(IoDone)> start, std::function<void()> abort) {
  auto slot = std::make_shared<OneShot<IoResult>>(co_await asio::this_coro::executor);
  start(IoDone(slot));
  std::optional<IoResult> result;
  std::exception_ptr failure;
  try {
    result = co_await slot->wait();
  } catch (...) {
    failure = std::current_exception();
  }
  if (result)
    co_return *result;
  abort();
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await shielded_cleanup(slot->wait());
  co_await asio::this_coro::throw_if_cancelled(true);
  std::rethrow_exception(failure);
}

Task<IoResult> io_wait(std::function<void(IoDone)> start) {
  auto slot = std::make_shared<OneShot<IoResult>>(co_await asio::this_coro::executor);
  start(IoDone(slot));
  co_await asio::this_coro::throw_if_cancelled(false);
  const IoResult result = co_await shielded_cleanup(slot->wait());
  co_await asio::this_coro::throw_if_cancelled(true);
  co_return result;
}

}  // namespace drovane
