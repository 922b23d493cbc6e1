// The endpoint that the real adb client talks to, spoken to directly: malformed and unknown
// requests get FAIL as from a real server, and nothing makes it crash or hang.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "fakebase/fake_base.hpp"

namespace drovane {
namespace {

// One connection to the endpoint; every read gives up after 5 s.
class Connection {
 public:
  // A refused connection is only recorded here, since a fatal googletest assertion cannot be used
  // in a constructor; callers check connected() before they rely on the socket.
  explicit Connection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // Seconds and microseconds. When the limit passes, recv returns -1, which rest() and take()
    // treat as the end of the data, so a silent endpoint gives a short answer and a failed
    // comparison instead of a stuck test.
    timeval limit{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return connected_; }

  void send_raw(const std::string& bytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error that this assertion reports;
    // otherwise SIGPIPE would end the whole test program. The assertion leaves only this method,
    // not the calling test.
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

  // A request with its four-hex-digit length.
  void request(const std::string& text) {
    char head[8];
    // Pads to at least four digits: the 12 characters of "host:version" are sent as
    // "000chost:version".
    std::snprintf(head, sizeof head, "%04zx", text.size());
    send_raw(head + text);
  }

  // What arrives until the endpoint closes the connection (or 5 s pass).
  std::string rest() {
    std::string all;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0;)
      all.append(buffer, static_cast<std::size_t>(n));
    return all;
  }

  std::string take(std::size_t n) {
    std::string got;
    char buffer[4096];
    while (got.size() < n) {
      // The read is capped at what is still wanted, so bytes of the next answer stay in the socket
      // for a later take() or rest().
      const ssize_t r = ::recv(fd_, buffer, std::min(sizeof buffer, n - got.size()), 0);
      if (r <= 0)
        break;
      got.append(buffer, static_cast<std::size_t>(r));
    }
    return got;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Builds the answer to compare with: framed("OKAY", "0029") gives "OKAY00040029".
std::string framed(const std::string& status, const std::string& text) {
  char head[8];
  std::snprintf(head, sizeof head, "%04zx", text.size());
  return status + head + text;
}

// A request with its length.
std::string req(const std::string& text) {
  return framed("", text);
}

class AdbServer : public ::testing::Test {
 protected:
  // Uses a connection of its own, so the result does not depend on the state in which a test left
  // its other connections.
  void expect_alive() {
    Connection c(base.adb_server_port());
    ASSERT_TRUE(c.connected());
    c.request("host:version");
    EXPECT_EQ(c.rest(), framed("OKAY", "0029"));
  }

  FakeBase base{FakeBase::Options{.link = FakeBase::Link::real_adb}};
};

TEST_F(AdbServer, MalformedAndUnknownHostRequestsFail) {
  // Each case gets a fresh connection because rest() reads until the endpoint closes it. "0000" is
  // valid hex, yet a length of zero is refused with the same text as "zzzz".
  const struct {
    const char* what;
    std::string bytes;
    std::string answer;
  } cases[] = {
      {"length not hex", "zzzzhost:version", framed("FAIL", "invalid request length")},
      {"empty request", "0000", framed("FAIL", "invalid request length")},
      {"no host prefix", req("version"), framed("FAIL", "unknown request")},
      {"unknown host service", req("host:frobnic"), framed("FAIL", "unknown host service frobnic")},
      {"serial without service", req("host-serial:AB"), framed("FAIL", "unknown request")},
      {"transport id not a number", req("host-transport-id:x:features"),
       framed("FAIL", "unknown request")},
      {"unknown device", req("host:tport:serial:NOPE"), framed("FAIL", "device 'NOPE' not found")},
      {"unsupported wait", req("host:wait-for-any-recover"),
       framed("FAIL", "unsupported wait: wait-for-any-recover")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Connection connection(base.adb_server_port());
    ASSERT_TRUE(connection.connected());
    connection.send_raw(c.bytes);
    EXPECT_EQ(connection.rest(), c.answer);
  }
  expect_alive();
}

TEST_F(AdbServer, UnknownDeviceServicesAndSyncRequestsFail) {
  // Sync messages are a four-letter id and a little-endian 32-bit length. The explicit size 8
  // keeps the zero bytes in the string. In the answers 0x1b is 27, the length of "unknown sync
  // request 'ABCD'", and 0x0d is 13, that of "path too long". Their leading OKAY accepts "sync:"
  // itself.
  const struct {
    const char* what;
    std::string service;
    std::string then;  // sent after the service's OKAY
    std::string answer;
  } cases[] = {
      {"unknown service", "frobnicate:", "", framed("FAIL", "unknown service frobnicate:")},
      {"interactive shell", "shell,v2,raw:", "",
       framed("FAIL", "interactive shells are not simulated")},
      {"shell without command", "shell", "", framed("FAIL", "invalid shell service")},
      {"unknown sync request", "sync:", std::string("ABCD\0\0\0\0", 8),
       "OKAYFAIL" + std::string("\x1b\0\0\0", 4) + "unknown sync request 'ABCD'"},
      {"sync path too long", "sync:", std::string("STAT\xff\xff\0\0", 8),
       "OKAYFAIL" + std::string("\x0d\0\0\0", 4) + "path too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Connection connection(base.adb_server_port());
    ASSERT_TRUE(connection.connected());
    connection.request("host:tport:serial:" + base.serial());
    // The answer to tport is OKAY and an eight-byte transport id. All 12 bytes must be taken, or
    // the id would end up in front of the service's answer in rest().
    ASSERT_EQ(connection.take(12).substr(0, 4), "OKAY");
    connection.request(c.service);
    if (!c.then.empty())
      connection.send_raw(c.then);
    EXPECT_EQ(connection.rest(), c.answer);
  }
  expect_alive();
}

TEST_F(AdbServer, HalfRequestsAndSilentClientsHoldUpNobody) {
  {
    Connection half(base.adb_server_port());
    // Announces 0xff, or 255, bytes and sends 8; the end of the scope closes the socket.
    half.send_raw("00ffhost:ver");  // and the client leaves
  }
  Connection silent(base.adb_server_port());
  ASSERT_TRUE(silent.connected());
  Connection push(base.adb_server_port());
  push.request("host:tport:serial:" + base.serial());
  ASSERT_EQ(push.take(12).substr(0, 4), "OKAY");
  push.request("sync:");
  ASSERT_EQ(push.take(4), "OKAY");
  // 0x14 is 20, the length of "/sdcard/half.zip,420"; the mode follows the comma in decimal, and
  // 420 is octal 0644.
  push.send_raw(std::string("SEND\x14\0\0\0", 8) + "/sdcard/half.zip,420");
  push.send_raw(std::string("DATA\x00\x10\0\0", 8) + "only a few bytes");  // 4096 announced
  // The silent client and the unfinished push are both still open here, so an endpoint that served
  // one connection at a time would not answer within the limit.
  expect_alive();
  // The transfer never reached its end, so nothing may show under the target name.
  EXPECT_FALSE(base.exists("/sdcard/half.zip"));
}

}  // namespace
}  // namespace drovane
