#include "session_harness.hpp"

#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "support/scripted_device.hpp"

namespace drovane::testing {

Emit EventLog::emitter() {
  return [this](const std::string& kind, const Json& data) {
    {
      std::lock_guard lock(mutex_);
      events_.emplace_back(kind, data);
    }
    if (react)
      react(kind, data);
  };
}

Events EventLog::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void run_session(Connection& connection, const std::string& code, const std::string& key,
                 std::chrono::milliseconds limit) {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (changed.wait_for(lock, limit, [&] { return done; }))
      return;
    ADD_FAILURE() << "the session did not end within " << limit.count() << " ms";
    while (!done) {
      lock.unlock();
      connection.submit("stop");
      lock.lock();
      changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return done; });
    }
  });
  connection.run(code, key);
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  changed.notify_all();
  watchdog.join();
}

SessionSettings quick_settings() {
  SessionSettings settings;
  settings.close_wait = std::chrono::milliseconds(500);
  settings.http_deadline = std::chrono::seconds(5);
  settings.rpc_deadline = std::chrono::seconds(5);
  return settings;
}

Events client_opening(const std::string& code) {
  return client_opening(code, ScriptedDevice::info_record());
}

Events client_opening(const std::string& code, const Json& device) {
  return {
      {"status", kDetecting}, {"device", device},        {"code", code},
      {"status", kWaiting},   {"consent", kConsentText},
  };
}

Events with(Events events, const Events& more) {
  events.insert(events.end(), more.begin(), more.end());
  return events;
}

}  // namespace drovane::testing
