#include "demo/session_thread.hpp"

#include <algorithm>

#include "demo/interrupt.hpp"

namespace drovane::demo {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {
// How often a wait looks for a stop signal.
constexpr auto kSignalPoll = 100ms;
}  // namespace

Emit EventHub::emitter(std::string side) {
  return [this, side = std::move(side)](const std::string& kind, const Json& data) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(Event{side, kind, data});
    }
    arrived_.notify_one();
  };
}

std::optional<Event> EventHub::next(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  for (;;) {
    throw_if_interrupted();
    if (!events_.empty()) {
      Event event = std::move(events_.front());
      events_.pop_front();
      return event;
    }
    const auto now = Clock::now();
    if (now >= deadline)
      return std::nullopt;
    arrived_.wait_until(lock, std::min(deadline, now + kSignalPoll));
  }
}

SessionThread::SessionThread(const std::string& role, Emit emit, std::shared_ptr<Device> device,
                             const std::string& base_url, const SessionSettings& settings) {
  Emit tracked = [this, emit = std::move(emit)](const std::string& kind, const Json& data) {
    if (kind == "ended")
      ended_ = true;
    emit(kind, data);
  };
  connection_ =
      std::make_unique<Connection>(role, std::move(tracked), std::move(device), base_url, settings);
}

SessionThread::~SessionThread() = default;

void SessionThread::start(std::string code, std::string key) {
  thread_ = std::thread(
      [this, code = std::move(code), key = std::move(key)] { connection_->run(code, key); });
}

bool SessionThread::stop(Clock::duration deadline) {
  if (!thread_.joinable())
    return true;
  const auto until = Clock::now() + deadline;
  while (!ended_) {
    if (Clock::now() >= until)
      return false;
    connection_->submit("stop");
    std::this_thread::sleep_for(kSignalPoll);
  }
  // `ended` is the session's last word: run() returns right after it.
  thread_.join();
  return true;
}

}  // namespace drovane::demo
