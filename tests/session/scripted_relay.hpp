#pragma once

// A scripted stand-in for the relay: it answers the session request as told and runs a script
// on each accepted WebSocket, so that tests can send what a real relay or peer never would.
// It serves plain HTTP on 127.0.0.1, on a thread of its own; the destructor stops it and waits
// for it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "common/async.hpp"
#include "common/json.hpp"

namespace drovane::testing {

struct PeerFrame {
  enum class Kind { text, binary, closed };
  Kind kind = Kind::closed;
  std::string data;
};

// The relay's end of one WebSocket. Reading runs on its own (so pings are answered) until
// stop_reading(); receive() takes the messages in order.
class PeerSocket {
 public:
  virtual ~PeerSocket() = default;
  virtual Task<void> send_text(std::string text) = 0;
  virtual Task<void> send_binary(std::string data) = 0;
  // The next message; `closed` once the connection has ended.
  virtual Task<PeerFrame> receive() = 0;
  // The next message if one comes within `wait`.
  virtual Task<std::optional<PeerFrame>> receive_within(Clock::duration wait) = 0;
  // Normal closure: waits for the other side's answer.
  virtual Task<void> close() = 0;
  // Cuts the TCP connection without a closing handshake.
  virtual void drop() = 0;
  // Stops reading and so answering pings: the connection goes silent.
  virtual void stop_reading() = 0;
  // The code of the other side's closing frame once one has come; -1 before or without one.
  virtual int close_code() const = 0;

  // The next message, which must be a text frame; its text.
  Task<std::string> receive_text();
  // The next message, which must be a binary frame holding a JSON object.
  Task<Json> receive_request();
};

struct SessionsReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body = R"({"code": "ABCDE12345", "client_token": "client-token-1"})";
  bool hang = false;  // never answer
};

// One WebSocket opening as it reached the relay.
struct Opening {
  std::string target;
  std::string authorization;
};

class ScriptedRelay {
 public:
  using Script = std::function<Task<void>(PeerSocket& peer)>;

  ScriptedRelay();
  ~ScriptedRelay();

  ScriptedRelay(const ScriptedRelay&) = delete;
  ScriptedRelay& operator=(const ScriptedRelay&) = delete;

  // Set before start().
  void on_session(SessionsReply reply) { session_reply_ = std::move(reply); }
  void refuse_websocket(int status) { refusal_ = status; }
  void ignore_websocket() { ignore_openings_ = true; }  // read the opening, never answer
  void on_websocket(Script script) { script_ = std::move(script); }

  void start();

  // "http://127.0.0.1:PORT/remote/"
  std::string base_url() const;

  // What reached the relay so far.
  int connections() const;
  std::vector<Opening> openings() const;

 private:
  struct Impl;
  static Task<void> accept_loop(ScriptedRelay* relay);
  static Task<void> connection(ScriptedRelay* relay, boost::asio::ip::tcp::socket socket);

  SessionsReply session_reply_;
  std::optional<int> refusal_;
  bool ignore_openings_ = false;
  Script script_;
  std::unique_ptr<Impl> impl_;
};

// What a script saw, noted from the relay's thread and read by the test once the script has
// finished.
class PeerLog {
 public:
  void note(std::string line);
  void finish();
  // Blocks until finish() or `limit`; false on the limit.
  bool wait_finished(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable finished_;
  bool done_ = false;
  std::vector<std::string> lines_;
};

// A flag set from any thread and awaited on a loop (by polling: tests only).
class Beacon {
 public:
  void set() { set_.store(true); }
  bool is_set() const { return set_.load(); }
  Task<void> wait() const;

 private:
  std::atomic<bool> set_{false};
};

}  // namespace drovane::testing
