#include "session/tasks.hpp"

namespace drovane {

std::shared_ptr<SpawnedTask> SpawnedTask::start(asio::any_io_executor ex, Task<void> task,
                                                std::function<void()> on_done) {
  std::shared_ptr<SpawnedTask> self(new SpawnedTask(ex));
  self->on_done_ = std::move(on_done);
  // The completion handler keeps the object, and so the cancellation signal, alive until asio is
  // done with the task.
  asio::co_spawn(ex, body(self, std::move(task)),
                 asio::bind_cancellation_slot(self->signal_.slot(), [self](std::exception_ptr) {}));
  return self;
}

Task<void> SpawnedTask::body(std::shared_ptr<SpawnedTask> self, Task<void> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    self->failure_ = std::current_exception();
  }
  // Marked here rather than in the completion handler, which asio may run later: whoever looks
  // right after the body has finished must see it finished.
  self->done_ = true;
  self->finished_.cancel();
  if (self->on_done_)
    self->on_done_();
}

void SpawnedTask::cancel() {
  if (!done_)
    signal_.emit(asio::cancellation_type::terminal);
}

Task<void> SpawnedTask::wait() {
  auto keep = shared_from_this();
  while (!done_) {
    co_await finished_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!done_)
      co_await throw_if_cancelled();
  }
}

}  // namespace drovane
