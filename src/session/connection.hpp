#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "common/json.hpp"
#include "session/settings.hpp"

namespace drovane {

class Device;
struct OperatorProcedures;

// The event callback: (kind, data), called only on the session's own thread.
using Emit = std::function<void(const std::string& kind, const Json& data)>;

// The session controller of both roles. One Connection runs one session.
class Connection {
 public:
  // `device` is null on the operator; `base_url` ends with "/".
  Connection(std::string role, Emit emit, std::shared_ptr<Device> device,
             std::string base_url = default_relay_url());
  // With other timings (tests).
  Connection(std::string role, Emit emit, std::shared_ptr<Device> device, std::string base_url,
             const SessionSettings& settings);
  // With other timings and other operator procedures (session/procedures.hpp).
  Connection(std::string role, Emit emit, std::shared_ptr<Device> device, std::string base_url,
             const SessionSettings& settings, OperatorProcedures procedures);
  ~Connection();

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Callable from any thread at any time: "stop", "accept", "deny", "ping", "device_info", or a
  // record whose `action` is "upload", "personalize" or "manage".
  void submit(const Json& cmd);

  // Runs one whole session on the calling thread and returns when it has ended (after the
  // `ended` event). Never throws: every failure becomes an event.
  void run(const std::string& code = "", const std::string& key = "");

  // Written by the session's thread; read by the window.
  bool ready() const { return ready_.load(); }

  // DROVANE_RELAY_URL when set, else the deployment's relay base URL.
  static std::string default_relay_url();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> ready_{false};
};

}  // namespace drovane
