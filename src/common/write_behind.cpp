#include "common/write_behind.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace drovane {

// One job on the pool, shared between its thread and whoever waits for it. A waiting coroutine
// leaves a wake-up that the pool thread runs when the job has ended; nothing here belongs to a
// loop, so the next job may be awaited from another loop than the one that started it.
struct WriteBehind::Flight {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::exception_ptr failure;
  std::function<void()> wake;
};

namespace {

// A wake-up on the waiting coroutine's loop; the loop's work lasts until it has come.
struct Wakeup {
  explicit Wakeup(const asio::any_io_executor& ex) : timer(ex, Clock::time_point::max()) {}
  asio::steady_timer timer;
  bool fired = false;
};

}  // namespace

WriteBehind::~WriteBehind() {
  wait();
}

void WriteBehind::wait() const {
  if (!flight_)
    return;
  std::unique_lock lock(flight_->mutex);
  flight_->ended.wait(lock, [this] { return flight_->done; });
}

Task<void> WriteBehind::drained() {
  const std::shared_ptr<Flight> flight = flight_;
  if (!flight)
    co_return;
  const auto ex = co_await asio::this_coro::executor;
  const auto wakeup = std::make_shared<Wakeup>(ex);
  {
    const std::lock_guard lock(flight->mutex);
    if (flight->done)
      co_return;
    // The wake-up's timer goes with the handler to the loop: it is never released on the pool.
    flight->wake = [wakeup, work = asio::make_work_guard(ex)]() mutable {
      asio::post(work.get_executor(), [wakeup = std::move(wakeup)] {
        wakeup->fired = true;
        wakeup->timer.cancel();
      });
      work.reset();
    };
  }
  // Only the loop's own thread wakes it, after this wait has begun.
  while (!wakeup->fired)
    co_await wakeup->timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

Task<void> WriteBehind::settle() {
  if (flight_) {
    // The job still uses what the caller's clean-up would remove: it ends first.
    co_await shielded(drained());
    if (flight_->failure && !failure_)
      failure_ = flight_->failure;
    flight_.reset();
  }
  if (failure_)
    std::rethrow_exception(failure_);
}

Task<void> WriteBehind::then(Job job) {
  co_await settle();
  flight_ = std::make_shared<Flight>();
  asio::post(pool(), [flight = flight_, job = std::move(job)]() mutable {
    std::exception_ptr failure;
    try {
      job();
    } catch (...) {
      failure = std::current_exception();
    }
    job = nullptr;
    std::function<void()> wake;
    {
      const std::lock_guard lock(flight->mutex);
      flight->done = true;
      flight->failure = failure;
      wake = std::move(flight->wake);
    }
    flight->ended.notify_all();
    if (wake)
      wake();
  });
}

}  // namespace drovane
