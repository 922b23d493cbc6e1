#pragma once

#include <exception>
#include <functional>
#include <memory>

#include "common/async.hpp"

namespace drovane {

// A transfer's blocking file work (write a chunk, feed it to the digest) run one chunk behind the
// loop, on the pool: the reply goes out while the chunk is still being written, and the next
// chunk first waits for it. At most one job runs at a time, in the order given. A failed job
// fails every later wait with its own error, and no later job runs. Destroying the object waits
// for the job in flight, so whatever that job touches may go right after it.
class WriteBehind {
 public:
  using Job = std::function<void()>;

  WriteBehind() = default;
  ~WriteBehind();

  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Waits for the job before (even when cancelled meanwhile: a stop proceeds as Cancelled only
  // once that job has ended), fails with its error if it failed, then starts `job`: on the pool,
  // after the caller's next step on the loop.
  Task<void> then(Job job);

  // Waits for the job in flight as `then` does; fails with the error of any job that failed.
  Task<void> settle();

  // Waits for the job in flight, whatever its outcome; for clean-up, under shielded_cleanup.
  Task<void> drained();

  // Blocks until the job in flight has ended, running it here if it has not begun; for ways out
  // that cannot await.
  void wait() const;

 private:
  struct Flight;
  std::shared_ptr<Flight> flight_;
  std::exception_ptr failure_;
};

}  // namespace drovane
