#pragma once

// A test peer of the relay over real sockets: HTTP requests and WebSockets, plain or TLS, each
// call blocking with a deadline. All sockets of one RelayClient share its loop, so a socket's
// callbacks may start work on another socket while a blocking call runs.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace drovane::testing {

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct Frame {
  enum class Kind { text, binary, closed };
  Kind kind = Kind::closed;
  std::string data;    // the payload, or the close reason
  int close_code = 0;  // for `closed`: the relay's close code, 0 when the connection just ended
};

class RelayClient;

class TestSocket {
 public:
  ~TestSocket();
  TestSocket(const TestSocket&) = delete;
  TestSocket& operator=(const TestSocket&) = delete;

  // 101 when the WebSocket is open, otherwise the status of the refusal.
  int status() const { return status_; }

  void send_text(std::string_view text);
  void send_binary(std::string_view bytes);
  // Starts sending without waiting (from a callback of another socket).
  void post_binary(std::string bytes);

  // The next text or binary frame, or `closed` when the relay closes or the connection ends.
  Frame read(std::chrono::milliseconds limit = std::chrono::seconds(5));

  // A closing handshake from this side.
  void close();
  // Ends the TCP connection without a closing handshake.
  void drop();
  void ping();
  // Keeps a read pending from now on, so that the relay's pings are answered; frames read are
  // dropped and read() must not be called any more.
  void answer_pings();

  // Called on the loop when a ping or pong from the relay is seen (only while a read is pending).
  void on_ping(std::function<void()> callback) { on_ping_ = std::move(callback); }
  void on_pong(std::function<void()> callback) { on_pong_ = std::move(callback); }

 private:
  friend class RelayClient;
  struct Impl;
  explicit TestSocket(RelayClient& client);

  RelayClient& client_;
  std::unique_ptr<Impl> impl_;
  int status_ = 0;
  std::function<void()> on_ping_;
  std::function<void()> on_pong_;
};

class RelayClient {
 public:
  // Connects to 127.0.0.1:`port` from `source` (any loopback address); TLS when `ca_file` is set,
  // verifying the relay against that CA (an empty path: the default trust store) and the name
  // 127.0.0.1.
  RelayClient(std::uint16_t port, std::optional<std::filesystem::path> ca_file,
              std::string source = "127.0.0.1", std::string prefix = "/remote/");
  ~RelayClient();

  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;

  // One request on a fresh connection; `target` below the prefix.
  HttpReply request(std::string_view method, std::string_view target, std::string body = "",
                    std::map<std::string, std::string> headers = {});

  struct NewSession {
    std::string code;
    std::string client_token;
    Json answer;
  };
  // POST sessions, expecting success.
  NewSession create_session();

  // Opens ws/{code}/{role} with "Authorization: Bearer {credentials}" (no header when empty).
  std::unique_ptr<TestSocket> open(std::string_view code, std::string_view role,
                                   std::string_view credentials);

 private:
  friend class TestSocket;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace drovane::testing
