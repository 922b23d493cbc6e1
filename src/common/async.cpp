#include "common/async.hpp"

#include <algorithm>
#include <thread>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace drovane {

Task<bool> is_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

Task<void> throw_if_cancelled() {
  // GCC 12 miscompiles a co_await inside an if condition: await into a local first.
  const bool cancelled = co_await is_cancelled();
  if (cancelled)
    throw Cancelled();
}

bool is_cancellation(const std::exception_ptr& error) {
  if (!error)
    return false;
  try {
    std::rethrow_exception(error);
  } catch (const Cancelled&) {
    return true;
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

void rethrow_as_category(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted)
      throw Cancelled();
    throw;
  }
}

asio::thread_pool& pool() {
  static asio::thread_pool instance(std::max(2u, std::thread::hardware_concurrency()));
  return instance;
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  if (!locked_) {
    locked_ = true;
    co_return Guard(this);
  }
  auto waiter = std::make_shared<Waiter>(ex_);
  waiters_.push_back(waiter);
  co_await waiter->signal.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!waiter->granted) {
    std::erase(waiters_, waiter);
    throw Cancelled();
  }
  co_return Guard(this);
}

void AsyncMutex::unlock() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // The lock passes straight to the next waiter, so nobody can slip in between.
  auto next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;
  next->signal.cancel();
}

Task<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec)
    throw Cancelled();
}

Task<void> yield_to_loop() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace drovane
