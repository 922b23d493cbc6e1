#pragma once

// The async primitives everything of a session is written on: deadlines, shielding, pool work,
// one-shot reply slots and serialised writes. All of them honour asio's per-operation
// cancellation and report it as Cancelled.

#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/errors.hpp"

namespace drovane {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

template <class T>
using Task = asio::awaitable<T>;

// True when the calling coroutine has been cancelled (its state is sticky).
Task<bool> is_cancelled();

// Throws Cancelled when the calling coroutine has been cancelled.
Task<void> throw_if_cancelled();

// Whether a failure is a cancellation: our Cancelled or asio's operation_aborted.
bool is_cancellation(const std::exception_ptr& error);

// Turns asio's operation_aborted into Cancelled; rethrows anything else as it is.
[[noreturn]] void rethrow_as_category(std::exception_ptr error);

// The process-wide pool for blocking local checks.
asio::thread_pool& pool();

namespace detail {
template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// The same task with a void result turned into an empty value, so one code path serves both.
template <class T>
Task<Stored<T>> as_stored(Task<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(op);
  }
}
}  // namespace detail

// Runs `op` under a deadline: when `limit` passes first, `op` is cancelled and awaited, then
// TimeoutExpired is thrown. A cancellation of the caller reaches `op`.
template <class T>
Task<T> with_timeout(Task<T> op, Clock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  auto [order, op_error, value, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, detail::as_stored(std::move(op)), asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // The group resumes us from inside its own completion, which still detaches its cancellation
  // handler from our slot afterwards; whatever we awaited next inline would lose its handler to
  // that, so the completion is let finish first.
  co_await asio::post(ex, asio::use_awaitable);
  if (order[0] == 1 && !timer_error)
    throw TimeoutExpired();
  if (op_error)
    rethrow_as_category(op_error);
  co_await throw_if_cancelled();
  if constexpr (!std::is_void_v<T>)
    co_return std::move(value);
}

template <class T, class Rep, class Period>
Task<T> with_timeout(Task<T> op, std::chrono::duration<Rep, Period> limit) {
  return with_timeout(std::move(op), std::chrono::duration_cast<Clock::duration>(limit));
}

namespace detail {
// Runs `op` to its end on a coroutine of its own that no cancellation reaches, even when the
// caller was cancelled before it started; the caller's own cancellation state is left as it is.
template <class T>
Task<T> run_unstoppable(Task<T> op) {
  auto ex = co_await asio::this_coro::executor;
  auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  co_await asio::this_coro::throw_if_cancelled(false);
  std::exception_ptr error;
  std::optional<Stored<T>> value;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await asio::co_spawn(ex, std::move(op), token);
      value.emplace();
    } else {
      value.emplace(co_await asio::co_spawn(ex, std::move(op), token));
    }
  } catch (...) {
    error = std::current_exception();
  }
  co_await asio::this_coro::throw_if_cancelled(true);
  if (error)
    std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>)
    co_return std::move(*value);
}
}  // namespace detail

// Runs `op` to its end untouched by the caller's cancellation; a cancellation that arrived
// before or meanwhile takes effect (Cancelled) only once `op` has finished.
template <class T>
Task<T> shielded(Task<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await detail::run_unstoppable(std::move(op));
    co_await throw_if_cancelled();
  } else {
    T value = co_await detail::run_unstoppable(std::move(op));
    co_await throw_if_cancelled();
    co_return value;
  }
}

// Clean-up on a way out: runs `op` to its end even after the caller was cancelled, and a second
// stop cannot cut it short. Asio refuses every co_await of a cancelled coroutine, so the caller
// first lifts that check itself; shielded_cleanup puts it back when `op` is done:
//
//   co_await asio::this_coro::throw_if_cancelled(false);
//   co_await shielded_cleanup(remove_part());
//   std::rethrow_exception(failure);
//
// Its own failure is the caller's to handle.
template <class T>
Task<T> shielded_cleanup(Task<T> op) {
  return detail::run_unstoppable(std::move(op));
}

enum class PoolWait { unshielded, shielded };

// Runs the blocking `job` on the pool. Unshielded: a cancellation ends the wait at once while the
// job runs on and its outcome is dropped. Shielded: the wait lasts until the job has finished,
// then the cancellation proceeds. Either way the job keeps the loop from running out of work
// until it has finished, so its completion never meets a destroyed loop.
namespace detail {
template <class T, class F>
Task<T> run_in_pool_impl(std::shared_ptr<F> job, PoolWait mode) {
  auto ex = co_await asio::this_coro::executor;
  // A caller stopped before the job starts never starts it: nothing could wait for it.
  co_await throw_if_cancelled();
  struct State {
    explicit State(asio::any_io_executor e) : signal(e, Clock::time_point::max()) {}
    asio::steady_timer signal;
    bool done = false;
    std::optional<Stored<T>> value;
    std::exception_ptr error;
  };
  auto state = std::make_shared<State>(ex);
  asio::post(pool(), [state, work = asio::make_work_guard(ex), job]() mutable {
    try {
      if constexpr (std::is_void_v<T>) {
        (*job)();
        state->value.emplace();
      } else {
        state->value.emplace((*job)());
      }
    } catch (...) {
      state->error = std::current_exception();
    }
    // The completion takes this job's references with it, so the state (whose timer belongs to
    // the loop) and the job are released on the loop, never here after the loop may be gone.
    asio::post(work.get_executor(), [state = std::move(state), job = std::move(job)] {
      state->done = true;
      state->signal.cancel();
    });
    work.reset();
  });
  auto wait = [](std::shared_ptr<State> s) -> Task<void> {
    co_await s->signal.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!s->done)
      throw Cancelled();
  };
  if (mode == PoolWait::shielded) {
    co_await shielded(wait(state));
  } else {
    co_await wait(state);
  }
  if (state->error)
    std::rethrow_exception(state->error);
  if constexpr (!std::is_void_v<T>)
    co_return std::move(*state->value);
}
}  // namespace detail

// GCC 12 destroys a lambda written inside a co_await expression twice: name the job first.
template <class F>
Task<std::invoke_result_t<F>> run_in_pool(F job, PoolWait mode) {
  return detail::run_in_pool_impl<std::invoke_result_t<F>>(std::make_shared<F>(std::move(job)),
                                                           mode);
}

// A one-shot completion on one loop: settled once with a value, or cancelled.
template <class T>
class OneShot {
 public:
  explicit OneShot(asio::any_io_executor ex) : signal_(ex, Clock::time_point::max()) {}

  // False when it was already settled or cancelled.
  bool settle(T value) {
    if (state_ != State::waiting)
      return false;
    value_.emplace(std::move(value));
    state_ = State::settled;
    signal_.cancel();
    return true;
  }

  void cancel() {
    if (state_ != State::waiting)
      return;
    state_ = State::cancelled;
    signal_.cancel();
  }

  bool waiting() const { return state_ == State::waiting; }

  // Waits for the value, which it hands over (a chunk's reply is not copied): the one waiter
  // takes it. Cancelled when the slot or the waiter is cancelled.
  Task<T> wait() {
    if (state_ == State::waiting) {
      co_await signal_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (state_ != State::settled)
      throw Cancelled();
    co_return std::move(*value_);
  }

 private:
  enum class State { waiting, settled, cancelled };
  asio::steady_timer signal_;
  State state_ = State::waiting;
  std::optional<T> value_;
};

// A FIFO mutex for coroutines of one loop: serialises writes on a stream that allows one at a time.
class AsyncMutex {
 public:
  explicit AsyncMutex(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  class Guard {
   public:
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_)
        m_->unlock();
    }

   private:
    AsyncMutex* m_;
  };

  // Waits its turn; Cancelled when the waiter is cancelled before its turn comes.
  Task<Guard> lock();

 private:
  struct Waiter {
    explicit Waiter(asio::any_io_executor e) : signal(e, Clock::time_point::max()) {}
    asio::steady_timer signal;
    bool granted = false;
  };
  void unlock();

  asio::any_io_executor ex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// Sleeps on the loop; Cancelled on cancellation.
Task<void> sleep_for(Clock::duration d);

// Gives the loop's other work a turn before going on.
Task<void> yield_to_loop();

// Runs `task` on a private loop on the calling thread until it and everything it spawned has
// finished; returns its value or rethrows its failure. For entry points and tests.
template <class T>
T run_blocking(Task<T> task) {
  asio::io_context loop;
  std::exception_ptr error;
  std::optional<detail::Stored<T>> value;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(loop, std::move(task), [&](std::exception_ptr e) {
      error = e;
      value.emplace();
    });
  } else {
    asio::co_spawn(loop, std::move(task), [&](std::exception_ptr e, T v) {
      error = e;
      if (!e)
        value.emplace(std::move(v));
    });
  }
  loop.run();
  if (error)
    std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>)
    return std::move(*value);
}

}  // namespace drovane
