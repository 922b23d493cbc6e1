#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.hpp"

namespace drovane {

// One thing a session has to show: (kind, data).
struct Event {
  std::string kind;
  Json data;
};

// The only channel from a session's worker thread to the GUI thread: unbounded, first in,
// first out, safe to use from both threads.
class EventQueue {
 public:
  void push(Event event);

  // The oldest event, without waiting; nothing when the queue is empty.
  std::optional<Event> try_pop();

 private:
  std::mutex mutex_;
  std::deque<Event> items_;
};

}  // namespace drovane
