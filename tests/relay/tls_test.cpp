// The relay's TLS layer as peers see it: a failed handshake stays that connection's own, and a
// closing alert is answered.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "raw_connection.hpp"
#include "relay/operator_keys.hpp"
#include "relay/relay_server.hpp"
#include "relay_client.hpp"
#include "support/relay_fixture.hpp"
#include "support/test_certificates.hpp"

namespace drovane::testing {
namespace {

using namespace std::chrono_literals;

// A ClientHello record whose handshake message is cut short: the relay's handshake fails on it.
constexpr std::string_view kMalformedHello("\x16\x03\x01\x00\x08\x01\x00\x00\x04\x03\x03\xff\xff",
                                           13);

// A TLS connection to 127.0.0.1:`port` driven by hand, every read bounded by a receive timeout.
class RawTls {
 public:
  explicit RawTls(std::uint16_t port) {
    context_ = SSL_CTX_new(TLS_client_method());
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
      throw std::runtime_error("connect");
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1)
      throw std::runtime_error("TLS handshake");
  }
  ~RawTls() {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
    ::close(fd_);
  }
  RawTls(const RawTls&) = delete;
  RawTls& operator=(const RawTls&) = delete;

  void send(std::string_view bytes) {
    SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
  }

  bool read_until(std::string_view text) {
    char buffer[4096];
    while (received_.find(text) == std::string::npos) {
      const int n = SSL_read(ssl_, buffer, sizeof buffer);
      if (n <= 0)
        return false;
      received_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Sends the closing alert; true when the relay answers with its own.
  bool close_notify_answered() {
    if (SSL_shutdown(ssl_) < 0)
      return false;
    for (int i = 0; i < 100; ++i) {
      const int result = SSL_shutdown(ssl_);
      if (result == 1)
        return true;
      if (result < 0)
        return false;
    }
    return false;
  }

 private:
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  std::string received_;
};

TEST(RelayTlsTest, ClosingAlertIsAnswered) {
  RelayFixture relay;
  RelayClient http(relay.port(), relay.certificates().ca_file);
  struct Case {
    const char* name;
    bool websocket;
  };
  for (const Case& c : {Case{"HTTP connection", false}, Case{"WebSocket", true}}) {
    SCOPED_TRACE(c.name);
    RawTls tls(relay.port());
    if (c.websocket) {
      const auto session = http.create_session();
      tls.send("GET /remote/ws/" + session.code +
               "/client HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Sec-WebSocket-Version: 13\r\nAuthorization: Bearer " +
               session.client_token + "\r\n\r\n");
      ASSERT_TRUE(tls.read_until(" 101 "));
      ASSERT_TRUE(tls.read_until("\r\n\r\n"));
    }
    EXPECT_TRUE(tls.close_notify_answered());
  }
}

// OpenSSL keeps its errors in a queue per thread, and every connection of the relay runs on its
// one thread. Another connection's failure may land there whenever a handshake waits for its
// peer; here a neighbour on the relay's loop leaves one behind on every turn, beside an attacker
// whose malformed ClientHellos fail for real. Every legitimate handshake must still succeed.
TEST(RelayTlsTest, FailuresOfOtherConnectionsDoNotFailAHandshake) {
  const auto folder =
      std::filesystem::temp_directory_path() / ("drovane-relay-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const TestCertificates certificates = make_test_certificates(folder);
  RelayOptions o;
  o.port = 0;
  o.tls_cert = certificates.cert_file;
  o.tls_key = certificates.key_file;
  o.operator_keys = folder / "operator-keys.txt";
  std::ofstream(o.operator_keys) << keys_file_line(kTestOperatorKey, "test") << '\n';
  o.audit = [](std::string_view) {};
  o.sessions_per_window = 0;
  o.pending_per_address = 0;
  o.max_pending = 0;
  o.max_sessions = 0;
  o.connections_per_address = 0;

  boost::asio::io_context loop(1);
  auto server = std::make_unique<RelayServer>(o);
  server->start(loop);
  std::atomic<bool> noisy = true;
  std::function<void()> neighbour = [&] {
    ERR_raise(ERR_LIB_SSL, SSL_R_WRONG_VERSION_NUMBER);
    if (noisy)
      boost::asio::post(loop, neighbour);
  };
  boost::asio::post(loop, neighbour);
  std::thread runner([&] { loop.run(); });

  std::atomic<bool> attacking = true;
  std::thread attacker([&] {
    for (int i = 0; i < 2000 && attacking; ++i) {
      RawConnection raw(server->port(), "127.0.0.2");
      raw.send(kMalformedHello);
      raw.read_to_end(2s);
    }
  });
  int failed = 0;
  constexpr int kHandshakes = 100;
  {
    RelayClient http(server->port(), certificates.ca_file);
    for (int i = 0; i < kHandshakes; ++i) {
      try {
        if (http.request("POST", "sessions").status != 201)
          ++failed;
      } catch (const std::exception&) {
        ++failed;
      }
    }
  }
  attacking = false;
  attacker.join();
  noisy = false;
  server->stop();
  runner.join();
  server.reset();
  std::filesystem::remove_all(folder);
  EXPECT_EQ(failed, 0) << "of " << kHandshakes;
}

}  // namespace
}  // namespace drovane::testing
