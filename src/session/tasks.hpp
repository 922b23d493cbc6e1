#pragma once

// Small task tools of the session loop: a started task whose outcome is kept, and the unbounded
// command queue.

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "common/async.hpp"

namespace drovane {

// A task started on the loop with a cancellation of its own. Its outcome is kept for whoever
// looks; `done` turns true the moment the task's body has finished.
class SpawnedTask : public std::enable_shared_from_this<SpawnedTask> {
 public:
  // `on_done` is called on the loop right after the task has finished.
  static std::shared_ptr<SpawnedTask> start(asio::any_io_executor ex, Task<void> task,
                                            std::function<void()> on_done = {});

  bool done() const { return done_; }
  // The failure the task ended with; null after a success.
  std::exception_ptr failure() const { return failure_; }

  // Asks the task to stop (terminal cancellation); nothing once it is done.
  void cancel();

  // Until the task has finished; Cancelled when the waiter is cancelled first.
  Task<void> wait();

 private:
  explicit SpawnedTask(asio::any_io_executor ex) : finished_(ex, Clock::time_point::max()) {}
  static Task<void> body(std::shared_ptr<SpawnedTask> self, Task<void> task);

  asio::cancellation_signal signal_;
  asio::steady_timer finished_;
  bool done_ = false;
  std::exception_ptr failure_;
  std::function<void()> on_done_;
};

// An unbounded FIFO for one consumer on one loop.
template <class T>
class CommandQueue {
 public:
  explicit CommandQueue(asio::any_io_executor ex) : signal_(ex, Clock::time_point::max()) {}

  void push(T item) {
    items_.push_back(std::move(item));
    signal_.cancel();
  }

  // The oldest item, waiting for one when empty; Cancelled on cancellation.
  Task<T> pop() {
    while (items_.empty()) {
      co_await signal_.async_wait(asio::as_tuple(asio::use_awaitable));
      co_await throw_if_cancelled();
    }
    T item = std::move(items_.front());
    items_.pop_front();
    co_return item;
  }

 private:
  asio::steady_timer signal_;
  std::deque<T> items_;
};

}  // namespace drovane
