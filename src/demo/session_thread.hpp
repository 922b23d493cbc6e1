#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/json.hpp"
#include "session/connection.hpp"
#include "session/settings.hpp"

namespace drovane {
class Device;
}  // namespace drovane

namespace drovane::demo {

struct Event {
  std::string side;  // "client" or "operator"
  std::string kind;
  Json data;
};

// The events of both sessions in the order they arrived, for the main thread to take one by one.
class EventHub {
 public:
  // The emit callback of one side; safe to call from its session's thread.
  Emit emitter(std::string side);

  // The next event, waiting at most until `deadline`; nothing when it passes first. Throws
  // Interrupted as soon as a stop signal has arrived.
  std::optional<Event> next(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Event> events_;
};

// One session on a thread of its own, the way the window runs it. `emit` sees every event on the
// session's thread (an EventHub's emitter, say).
class SessionThread {
 public:
  SessionThread(const std::string& role, Emit emit, std::shared_ptr<Device> device,
                const std::string& base_url, const SessionSettings& settings = {});
  // The thread must have been joined (stop returned true) or never started.
  ~SessionThread();

  SessionThread(const SessionThread&) = delete;
  SessionThread& operator=(const SessionThread&) = delete;

  // Runs Connection::run(code, key) on the new thread.
  void start(std::string code = "", std::string key = "");
  void submit(const Json& cmd) { connection_->submit(cmd); }
  bool ready() const { return connection_->ready(); }
  bool ended() const { return ended_.load(); }

  // Asks the session to stop, again every 100 ms as the window does, until it has ended or
  // `deadline` has passed; then joins its thread. False when it did not end in time: the thread
  // still runs and the object must not be destroyed.
  bool stop(std::chrono::steady_clock::duration deadline);

 private:
  std::atomic<bool> ended_{false};
  std::unique_ptr<Connection> connection_;
  std::thread thread_;
};

}  // namespace drovane::demo
