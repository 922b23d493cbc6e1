#include "common/async.hpp"
#include "common/write_behind.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace drovane {
namespace {

using namespace std::chrono_literals;

// Runs `task` on a fresh loop and emits a terminal cancellation into it after `delay`; returns
// how the task ended.
std::exception_ptr run_cancelled_after(Task<void> task, Clock::duration delay,
                                       int extra_cancels = 0) {
  asio::io_context loop;
  asio::cancellation_signal signal;
  std::exception_ptr outcome;
  bool finished = false;
  asio::co_spawn(loop, std::move(task),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                   outcome = e;
                   finished = true;
                 }));
  asio::steady_timer timer(loop, delay);
  std::function<void(int)> cancel = [&](int left) {
    timer.async_wait([&, left](boost::system::error_code) {
      if (finished)
        return;
      signal.emit(asio::cancellation_type::terminal);
      if (left > 0) {
        timer.expires_after(5ms);
        cancel(left - 1);
      }
    });
  };
  cancel(extra_cancels);
  loop.run();
  EXPECT_TRUE(finished);
  return outcome;
}

Task<int> hang_noting_cancel(bool& saw_cancel) {
  try {
    co_await sleep_for(1h);
  } catch (const Cancelled&) {
    saw_cancel = true;
    throw;
  }
  co_return 0;
}

Task<int> quick(int value) {
  co_await sleep_for(1ms);
  co_return value;
}

TEST(WithTimeout, ReturnsTheValueWhenTheOperationWins) {
  EXPECT_EQ(run_blocking(with_timeout(quick(7), 10s)), 7);
}

TEST(WithTimeout, CancelsTheOperationWhenTheDeadlinePasses) {
  bool saw_cancel = false;
  EXPECT_THROW(run_blocking(with_timeout(hang_noting_cancel(saw_cancel), 20ms)), TimeoutExpired);
  EXPECT_TRUE(saw_cancel);
}

TEST(WithTimeout, PassesTheOperationsOwnFailureThrough) {
  auto failing = []() -> Task<void> {
    co_await sleep_for(1ms);
    throw OperationError("Błąd USB", 1);
  };
  EXPECT_THROW(run_blocking(with_timeout(failing(), 10s)), OperationError);
}

TEST(WithTimeout, ACancellationOfTheCallerReachesTheOperation) {
  bool saw_cancel = false;
  auto task = [&]() -> Task<void> { co_await with_timeout(hang_noting_cancel(saw_cancel), 1h); };
  const auto outcome = run_cancelled_after(task(), 10ms);
  EXPECT_TRUE(is_cancellation(outcome));
  EXPECT_TRUE(saw_cancel);
}

TEST(Shielded, LetsTheJobFinishThenTheCancellationProceeds) {
  std::vector<std::string> order;
  auto job = [&]() -> Task<int> {
    co_await sleep_for(40ms);
    order.push_back("job done");
    co_return 1;
  };
  auto task = [&]() -> Task<void> {
    try {
      co_await shielded(job());
      order.push_back("caller went on");
    } catch (...) {
      if (is_cancellation(std::current_exception()))
        order.push_back("caller cancelled");
      throw;
    }
  };
  const auto outcome = run_cancelled_after(task(), 5ms);
  EXPECT_TRUE(is_cancellation(outcome));
  EXPECT_EQ(order, (std::vector<std::string>{"job done", "caller cancelled"}));
}

TEST(ShieldedCleanup, RunsAfterACancellationAndSurvivesASecondStop) {
  std::vector<std::string> order;
  auto remove_part = [&]() -> Task<void> {
    co_await sleep_for(30ms);  // a device command on the way out
    order.push_back("clean-up done");
  };
  auto task = [&]() -> Task<void> {
    std::exception_ptr failure;
    try {
      co_await sleep_for(1h);
    } catch (...) {
      failure = std::current_exception();
    }
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await shielded_cleanup(remove_part());
    order.push_back("rethrow");
    std::rethrow_exception(failure);
  };
  const auto outcome = run_cancelled_after(task(), 5ms, /*extra_cancels=*/3);
  EXPECT_TRUE(is_cancellation(outcome));
  EXPECT_EQ(order, (std::vector<std::string>{"clean-up done", "rethrow"}));
}

TEST(RunInPool, ReturnsTheJobsValueAndFailure) {
  EXPECT_EQ(run_blocking(run_in_pool([] { return 41 + 1; }, PoolWait::unshielded)), 42);
  EXPECT_THROW(
      run_blocking(run_in_pool([]() -> int { throw BadArchive("zły"); }, PoolWait::shielded)),
      BadArchive);
}

TEST(RunInPool, UnshieldedWaitEndsAtOnceWhileTheJobRunsOn) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> job_finished{false};
  bool finished_before_wait_ended = true;
  auto task = [&]() -> Task<void> {
    auto job = [released, &job_finished] {
      released.wait();
      job_finished = true;
    };
    try {
      co_await run_in_pool(std::move(job), PoolWait::unshielded);
    } catch (...) {
      finished_before_wait_ended = job_finished.load();
      release.set_value();  // only now may the job end; the loop then waits for it
      throw;
    }
  };
  const auto outcome = run_cancelled_after(task(), 10ms);
  EXPECT_TRUE(is_cancellation(outcome));
  EXPECT_FALSE(finished_before_wait_ended);
  EXPECT_TRUE(job_finished);
}

TEST(RunInPool, ShieldedWaitLastsUntilTheJobHasFinished) {
  std::atomic<bool> job_finished{false};
  bool finished_before_wait_ended = false;
  auto task = [&]() -> Task<void> {
    auto job = [&job_finished] {
      std::this_thread::sleep_for(60ms);
      job_finished = true;
    };
    try {
      co_await run_in_pool(std::move(job), PoolWait::shielded);
    } catch (...) {
      finished_before_wait_ended = job_finished.load();
      throw;
    }
  };
  const auto outcome = run_cancelled_after(task(), 5ms);
  EXPECT_TRUE(is_cancellation(outcome));
  EXPECT_TRUE(finished_before_wait_ended);
}

// A job that outlives its wait is the last to hold the pool state while its loop runs out of work
// and is destroyed; nothing of that loop may be released on the pool thread afterwards. Many
// short loops on several threads at once make the window wide enough for the sanitizers to see.
TEST(RunInPool, LoopsEndingRightAfterTheirJobsLeaveNothingOfThemOnThePool) {
  constexpr int threads = 4;
  constexpr int loops_per_thread = 150;
  std::atomic<int> other_outcomes{0};
  auto loops = [&](int salt) {
    for (int i = 0; i < loops_per_thread; ++i) {
      const auto mode = (i + salt) % 2 == 0 ? PoolWait::unshielded : PoolWait::shielded;
      const auto busy = std::chrono::microseconds((i * 37 + salt * 11) % 300);
      auto task = [](PoolWait m, std::chrono::microseconds d) -> Task<void> {
        auto job = [d] { std::this_thread::sleep_for(d); };
        co_await run_in_pool(std::move(job), m);
      };
      // The job may win the race against the stop; either way the wait ends cleanly.
      const auto outcome = run_cancelled_after(task(mode, busy), 0ms);
      if (outcome && !is_cancellation(outcome))
        ++other_outcomes;
    }
  };
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back(loops, t);
  for (auto& w : workers)
    w.join();
  EXPECT_EQ(other_outcomes.load(), 0);
}

TEST(OneShot, SettlesOnceAndCancelsItsWaiter) {
  asio::io_context loop;
  OneShot<std::string> slot(loop.get_executor());
  std::string got;
  asio::co_spawn(
      loop, [&]() -> Task<void> { got = co_await slot.wait(); }, asio::detached);
  loop.poll();
  EXPECT_TRUE(slot.settle("first"));
  EXPECT_FALSE(slot.settle("second"));
  loop.run();
  EXPECT_EQ(got, "first");

  asio::io_context loop2;
  OneShot<std::string> cancelled(loop2.get_executor());
  std::exception_ptr outcome;
  asio::co_spawn(loop2, cancelled.wait(), [&](std::exception_ptr e, std::string) { outcome = e; });
  loop2.poll();
  cancelled.cancel();
  EXPECT_FALSE(cancelled.settle("late"));
  loop2.run();
  EXPECT_TRUE(is_cancellation(outcome));
}

TEST(OneShot, AWaiterThatIsCancelledGivesUp) {
  auto task = []() -> Task<void> {
    OneShot<int> slot(co_await asio::this_coro::executor);
    co_await slot.wait();
  };
  const auto outcome = run_cancelled_after(task(), 5ms);
  EXPECT_TRUE(is_cancellation(outcome));
}

TEST(AsyncMutex, SerialisesInArrivalOrder) {
  asio::io_context loop;
  AsyncMutex mutex(loop.get_executor());
  std::vector<std::string> log;
  auto writer = [&](std::string name) -> Task<void> {
    auto guard = co_await mutex.lock();
    log.push_back(name + " start");
    co_await sleep_for(5ms);
    log.push_back(name + " end");
  };
  for (const char* name : {"a", "b", "c"})
    asio::co_spawn(loop, writer(name), asio::detached);
  loop.run();
  EXPECT_EQ(log,
            (std::vector<std::string>{"a start", "a end", "b start", "b end", "c start", "c end"}));
}

TEST(WriteBehind, JobsRunInOrderAndAFailureStaysWithEveryLaterWait) {
  WriteBehind writes;
  std::vector<int> ran;  // written by one job at a time, read after they have ended
  const auto job = [&ran](int n) {
    return [&ran, n] {
      if (n == 2)
        throw LocalIoError("zapis 2");
      ran.push_back(n);
    };
  };
  run_blocking(writes.then(job(0)));
  run_blocking(writes.then(job(1)));
  run_blocking(writes.then(job(2)));
  // The failure shows at the next wait, whichever it is, and no job after it runs.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      run_blocking(writes.then(job(3)));
      ADD_FAILURE() << "a job ran after a failed one";
    } catch (const LocalIoError& e) {
      EXPECT_STREQ(e.what(), "zapis 2");
    }
  }
  EXPECT_THROW(run_blocking(writes.settle()), LocalIoError);
  run_blocking(writes.drained());
  EXPECT_EQ(ran, (std::vector<int>{0, 1}));
}

TEST(WriteBehind, GoingAwayWaitsForTheJobInFlight) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> finished{false};
  std::thread releaser;
  {
    WriteBehind writes;
    auto job = [released, &finished] {
      released.wait();
      finished = true;
    };
    run_blocking(writes.then(std::move(job)));
    releaser = std::thread([&release] { release.set_value(); });
  }
  EXPECT_TRUE(finished) << "the object went while its job still ran";
  releaser.join();
}

TEST(WriteBehind, AStoppedWaitEndsOnlyAfterTheJobInFlight) {
  WriteBehind writes;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> finished{false};
  auto job = [released, &finished] {
    released.wait();
    finished = true;
  };
  run_blocking(writes.then(std::move(job)));
  bool finished_when_stopped = false;
  auto task = [&]() -> Task<void> {
    // The job may end only well after the stop (at 5 ms) has reached the wait.
    auto let_go = [&release]() -> Task<void> {
      co_await sleep_for(30ms);
      release.set_value();
    };
    asio::co_spawn(co_await asio::this_coro::executor, let_go(), asio::detached);
    try {
      co_await writes.settle();
    } catch (...) {
      finished_when_stopped = finished.load();
      throw;
    }
  };
  const auto outcome = run_cancelled_after(task(), 5ms);
  EXPECT_TRUE(is_cancellation(outcome));
  EXPECT_TRUE(finished_when_stopped);
}

TEST(WriteBehind, EveryWaiterOfOneJobIsWokenWhenItEnds) {
  // A clean-up may wait for the job beside a wait already under way: neither may be forgotten.
  WriteBehind writes;
  std::promise<void> release;
  auto released = release.get_future().share();
  run_blocking(writes.then([released] { released.wait(); }));
  int woken = 0;
  const auto waiter = [&writes, &woken]() -> Task<void> {
    co_await with_timeout(writes.drained(), 5s);
    ++woken;
  };
  const auto task = [&]() -> Task<void> {
    const auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, waiter(), asio::detached);
    asio::co_spawn(ex, waiter(), asio::detached);
    co_await sleep_for(20ms);
    release.set_value();
  };
  run_blocking(task());
  EXPECT_EQ(woken, 2);
}

}  // namespace
}  // namespace drovane
