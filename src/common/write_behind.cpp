#include "common/write_behind.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace drovane {

// One job, shared between the loop that started it, the pool thread that runs it and whoever
// waits for it. Whoever claims it first runs it: normally the pool, but a blocking wait that
// finds it not yet begun runs it itself. A waiting coroutine leaves a wake-up that runs when the
// job has ended; nothing here belongs to a loop, so the next job may be awaited from another loop
// than the one that started it.
struct WriteBehind::Flight {
  std::mutex mutex;
  std::condition_variable ended;
  Job job;
  bool claimed = false;
  bool finished = false;  // the job has ended: its outcome is known, no wake-up is taken any more
  bool done = false;      // ... and its wake-ups have been handed to the waiters' loops
  std::exception_ptr failure;
  // One per waiting coroutine: a clean-up may wait beside a wait already under way.
  std::vector<std::function<void()>> wakes;

  bool ended_already() {
    const std::lock_guard lock(mutex);
    return finished;
  }

  // Runs the job unless someone else has claimed it; true when this call ran it.
  bool run() {
    {
      const std::lock_guard lock(mutex);
      if (claimed)
        return false;
      claimed = true;
    }
    std::exception_ptr error;
    try {
      job();
    } catch (...) {
      error = std::current_exception();
    }
    job = nullptr;
    std::vector<std::function<void()>> wake_ups;
    {
      const std::lock_guard lock(mutex);
      finished = true;
      failure = error;
      wake_ups = std::move(wakes);
    }
    // The wake-ups reach their loops, and are gone from here, before a blocking waiter learns
    // that the job has ended: that waiter may let the loop go at once.
    for (auto& wake_up : wake_ups)
      wake_up();
    wake_ups.clear();
    {
      const std::lock_guard lock(mutex);
      done = true;
    }
    ended.notify_all();
    return true;
  }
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
  if (!flight_ || flight_->run())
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
    if (flight->finished)
      co_return;
    // Only this coroutine owns the wake-up's timer, so that it is never released on the pool: the
    // pool holds a weak reference, taken up on the loop alone.
    flight->wakes.push_back(
        [waiting = std::weak_ptr<Wakeup>(wakeup), work = asio::make_work_guard(ex)]() mutable {
          asio::post(work.get_executor(), [waiting] {
            if (const auto wakeup = waiting.lock()) {
              wakeup->fired = true;
              wakeup->timer.cancel();
            }
          });
          work.reset();
        });
  }
  // Only the loop's own thread wakes it, after this wait has begun.
  while (!wakeup->fired)
    co_await wakeup->timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

Task<void> WriteBehind::settle() {
  if (flight_) {
    // The job still uses what the caller's clean-up would remove: it ends first. Mostly it has
    // ended long since, the next chunk being a round trip later.
    if (!flight_->ended_already())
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
  flight_->job = std::move(job);
  // Handed to the pool one turn of the loop later, once what the caller does next (the reply, the
  // next request) has gone out: on a machine with few cores the pool thread would otherwise take
  // the core from it.
  auto ex = co_await asio::this_coro::executor;
  asio::post(ex, [flight = flight_] { asio::post(pool(), [flight] { flight->run(); }); });
}

}  // namespace drovane
