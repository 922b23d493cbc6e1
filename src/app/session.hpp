#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/json.hpp"
#include "session/connection.hpp"

namespace drovane {

inline constexpr const char* kClientRole = "client";
inline constexpr const char* kOperatorRole = "operator";

// What the window needs of one session. The executables back it with `Connection`; tests with
// a fake that records commands and pushes events.
class Session {
 public:
  virtual ~Session() = default;

  // Callable from any thread.
  virtual void submit(const Json& cmd) = 0;

  // Runs the whole session on the calling thread; returns after the `ended` event.
  virtual void run(const std::string& code, const std::string& key) = 0;

  // True while the relay has declared the session ready; written by the session's thread.
  virtual bool ready() const = 0;
};

// Called on the GUI thread at each start: a new session for the role that reports through `emit`.
using SessionFactory = std::function<std::unique_ptr<Session>(const std::string& role, Emit emit)>;

}  // namespace drovane
