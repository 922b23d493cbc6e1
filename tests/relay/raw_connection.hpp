#pragma once

// One plain TCP connection to the relay on loopback, for what a well-behaved HTTP client never
// does: pipelined requests, garbage, connections that just sit there. Every read has a deadline.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace drovane::testing {

class RawConnection {
 public:
  // Connects to 127.0.0.1:`port` from `source` (any loopback address); throws when it cannot.
  RawConnection(std::uint16_t port, const std::string& source = "127.0.0.1");
  ~RawConnection();

  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Keeps the socket's receive buffer this small, so that a peer that does not read soon stops
  // the relay's writes.
  void shrink_receive_buffer(int bytes);

  void send(std::string_view bytes);
  // Ends this side's stream (a FIN); reading goes on.
  void end_sending();

  // Reads until the relay closes the connection or `limit` passes; true when it was closed.
  bool read_to_end(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Reads until `text` has arrived, the connection is closed or `limit` passes; true when the
  // text has arrived.
  bool read_until(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(5));

  // The socket, for a layer on top (TLS by hand, say); it stays this object's.
  int descriptor() const { return fd_; }

  // Everything read so far.
  const std::string& received() const { return received_; }

 private:
  // One read; false when the connection is closed or the deadline passed.
  bool read_some(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  bool closed_ = false;
  std::string received_;
};

// "POST {prefix}sessions" as raw bytes.
std::string raw_post_sessions();

// How often `text` occurs in `in`.
std::size_t occurrences(std::string_view in, std::string_view text);

}  // namespace drovane::testing
