#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/json.hpp"
#include "session/connection.hpp"
#include "session_harness.hpp"
#include "support/relay_fixture.hpp"

namespace drovane {
class Device;
}

namespace drovane::testing {

// A client on `device` and an operator, meeting at one relay. The operator starts, on a thread
// of its own, once the client shows its code (typed as two groups of five); the customer
// accepts unless told otherwise. Both sides run with `settings`.
class Meeting {
 public:
  Meeting(RelayFixture& relay, std::shared_ptr<Device> device,
          const SessionSettings& settings = quick_settings());
  ~Meeting();

  Meeting(const Meeting&) = delete;
  Meeting& operator=(const Meeting&) = delete;

  // Runs the client's session on this thread, then waits for the operator's to end.
  void run();

  std::string code() const;

  EventLog client_log;
  EventLog operator_log;
  std::unique_ptr<Connection> client;
  std::unique_ptr<Connection> op;
  std::string customer_answer = "accept";
  // Sees each client event after the meeting's own reaction (on the client's thread).
  std::function<void(const std::string& kind, const Json& data)> client_react;

 private:
  void start_operator(const std::string& code);

  mutable std::mutex mutex_;
  std::string code_;
  std::thread operator_thread_;
};

// The operator's events from the opening to "ready".
Events operator_ready();

}  // namespace drovane::testing
