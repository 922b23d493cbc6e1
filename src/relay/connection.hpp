#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "common/async.hpp"
#include "relay/core.hpp"

namespace drovane {

// The open connections, so that a stop can reach every one of them, with how many each address
// group holds and which of them wait idle for a request.
class Connections {
 public:
  using Id = std::uint64_t;

  Id add(std::function<void()> cut, std::string group);
  void update(Id id, std::function<void()> cut, bool websocket);
  void remove(Id id);
  // Marks an HTTP connection as waiting for its next request (or no longer).
  void idle(Id id, bool idle);
  // Cuts the connection that has been open longest of those waiting idle; false when none is.
  bool cut_oldest_idle();
  // Cuts the connections still speaking HTTP (or all of them).
  void cut(bool websockets_too);
  std::size_t size() const { return entries_.size(); }
  std::size_t count_of(const std::string& group) const;
  // Called whenever the last connection has gone.
  void on_empty(std::function<void()> callback) { on_empty_ = std::move(callback); }

 private:
  struct Entry {
    std::function<void()> cut;
    std::string group;
    bool websocket = false;
  };
  Id next_ = 0;
  std::unordered_map<Id, Entry> entries_;
  std::unordered_map<std::string, std::size_t> per_group_;
  // Ids grow with time, so the smallest is the oldest.
  std::set<Id> idle_;
  std::function<void()> on_empty_;
};

// Serves one accepted connection to its end: TLS when `tls` is set, HTTP requests, and the
// WebSocket of an admitted role.
Task<void> serve_connection(RelayCore& core, Connections& connections, asio::ip::tcp::socket socket,
                            asio::ssl::context* tls);

}  // namespace drovane
