#pragma once

// The session's links to the relay server: the HTTPS exchange that opens a session and the
// WebSocket of a run. Beast stays inside relay_link.cpp.

#include <memory>
#include <string>

#include "common/async.hpp"
#include "session/relay_url.hpp"
#include "session/settings.hpp"

namespace drovane {

// One whole message from the relay, or the end of the WebSocket.
struct RelayFrame {
  enum class Kind {
    text,
    binary,
    closed,  // closed by either side or by the network
    failed,  // the WebSocket reported an error: heartbeat, malformed or oversized frame
  };
  Kind kind = Kind::closed;
  std::string data;
};

// The WebSocket of one run. It reads on its own from the opening on, so that pings, pongs and the
// heartbeat are served whatever the session is doing; writes go out one at a time and, once
// begun, are not cut by a cancellation of the sender (that would break the stream).
// A message could not be sent because the WebSocket had ended as a close or a dropped
// connection ends it: the session ends as it does when that is noticed while reading.
class LinkClosed : public ConnectionLost {
 public:
  using ConnectionLost::ConnectionLost;
};

class RelaySocket {
 public:
  virtual ~RelaySocket() = default;

  // The next message in order; after the end, the end again.
  virtual Task<RelayFrame> receive() = 0;

  // One message; ConnectionLost when the WebSocket is closed or the write fails, LinkClosed when
  // it had ended or ends during the write without a broken heartbeat.
  virtual Task<void> send_text(std::string text) = 0;
  virtual Task<void> send_binary(std::string data) = 0;

  // Normal closure. Waits at most the close wait for the relay's closing answer, then drops the
  // connection; returns when nothing of the WebSocket runs any more. Never fails.
  virtual Task<void> close() = 0;
};

// What the session request gives the client.
struct SessionTicket {
  std::string code;
  std::string token;
};

// The HTTP client of one run, over the relay base URL, with certificates verified as the
// platform does by default.
class RelayClient {
 public:
  // Fails with an Error when `base_url` is not an http or https address.
  RelayClient(const std::string& base_url, const SessionSettings& settings);
  ~RelayClient();

  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;

  // POST {base}sessions with an empty body.
  Task<SessionTicket> request_session();

  // Opens {ws-base}ws/{code}/{role} with the bearer token. A refused opening is an
  // HttpStatusError carrying the answer's status.
  Task<std::shared_ptr<RelaySocket>> open(const std::string& code, const std::string& role,
                                          const std::string& token);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace drovane
