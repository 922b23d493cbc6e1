#pragma once

// Awaiting asio and Beast operations through one plain completion handler type. Handing them
// `use_awaitable` would compile every composed operation once per call site with the coroutine
// machinery inside; this way each operation is compiled once, and a stop or deadline aborts an
// operation by closing its socket, which also leaves nothing half-cancelled inside Beast.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include <boost/system/error_code.hpp>

#include "common/async.hpp"

namespace drovane {

struct IoResult {
  boost::system::error_code ec;
  std::size_t bytes = 0;
};

// The completion handler of one operation: settles a slot on the loop.
class IoDone {
 public:
  explicit IoDone(std::shared_ptr<OneShot<IoResult>> slot) : slot_(std::move(slot)) {}

  void operator()(boost::system::error_code ec, std::size_t bytes = 0) const {
    slot_->settle(IoResult{ec, bytes});
  }
  // Connect and accept completions carry an endpoint or a socket instead of a size.
  template <class Other>
  void operator()(boost::system::error_code ec, const Other&) const {
    slot_->settle(IoResult{ec, 0});
  }

 private:
  std::shared_ptr<OneShot<IoResult>> slot_;
};

// Starts an operation with `start(IoDone)` and waits for its completion. When the waiter is
// cancelled, `abort()` (which closes the operation's socket) ends the operation, its completion
// is awaited all the same, and the cancellation follows.
Task<IoResult> io_wait(std::function<void(IoDone)> start, std::function<void()> abort);

// For operations that only a closed socket ends (reads, writes and control frames of an open
// WebSocket): waits for the completion whatever happens to the waiter meanwhile; a cancellation
// of the waiter takes effect at its next wait.
Task<IoResult> io_wait(std::function<void(IoDone)> start);

}  // namespace drovane
