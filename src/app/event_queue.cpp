#include "app/event_queue.hpp"

#include <utility>

namespace drovane {

void EventQueue::push(Event event) {
  std::lock_guard lock(mutex_);
  items_.push_back(std::move(event));
}

std::optional<Event> EventQueue::try_pop() {
  std::lock_guard lock(mutex_);
  if (items_.empty())
    return std::nullopt;
  Event event = std::move(items_.front());
  items_.pop_front();
  return event;
}

}  // namespace drovane
