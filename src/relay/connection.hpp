#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "common/async.hpp"
#include "relay/core.hpp"

namespace drovane {

// The open connections, so that a stop can reach every one of them.
class Connections {
 public:
  using Id = std::uint64_t;

  Id add(std::function<void()> cut, bool websocket);
  void update(Id id, std::function<void()> cut, bool websocket);
  void remove(Id id);
  // Cuts the connections still speaking HTTP (or all of them).
  void cut(bool websockets_too);
  std::size_t size() const { return entries_.size(); }
  // Called whenever the last connection has gone.
  void on_empty(std::function<void()> callback) { on_empty_ = std::move(callback); }

 private:
  struct Entry {
    std::function<void()> cut;
    bool websocket = false;
  };
  Id next_ = 0;
  std::unordered_map<Id, Entry> entries_;
  std::function<void()> on_empty_;
};

// Serves one accepted connection to its end: TLS when `tls` is set, HTTP requests, and the
// WebSocket of an admitted role.
Task<void> serve_connection(RelayCore& core, Connections& connections, asio::ip::tcp::socket socket,
                            asio::ssl::context* tls);

}  // namespace drovane
