#pragma once

// A real relay for tests, in-process over TLS on 127.0.0.1.
//
//   drovane::testing::RelayFixture relay;                   // started, trusted via SSL_CERT_FILE
//   drovane::Connection client("client", emit, device, relay.base_url());
//   drovane::Connection op("operator", emit, nullptr, relay.base_url());
//   op.run(code, std::string(drovane::testing::kTestOperatorKey));
//
// The relay runs on a thread of its own; the destructor stops it and waits for that thread.
// Limits and durations can be changed before the start:
//
//   RelayFixture relay([](drovane::RelayOptions& o) { o.code_ttl = std::chrono::seconds(1); });

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/relay_server.hpp"
#include "support/test_certificates.hpp"

namespace drovane::testing {

// The one operator service key every RelayFixture accepts (as a key file's content it is valid
// for the operator panel too).
inline constexpr std::string_view kTestOperatorKey =
    "drovane-test-operator-key-7f3c9a1e5b2d4c6e8a0f1b3d5c7e9a2b";

class RelayFixture {
 public:
  // `adjust` runs on the finished options just before the start; clearing tls_cert and tls_key
  // gives a plain-HTTP relay.
  explicit RelayFixture(std::function<void(RelayOptions&)> adjust = nullptr);
  ~RelayFixture();

  RelayFixture(const RelayFixture&) = delete;
  RelayFixture& operator=(const RelayFixture&) = delete;

  // "https://127.0.0.1:PORT/remote/" ("http://" for a plain relay).
  std::string base_url() const;
  std::uint16_t port() const;
  bool tls() const;
  const TestCertificates& certificates() const { return certificates_; }
  // A temporary folder of this fixture, removed by the destructor.
  const std::filesystem::path& folder() const { return folder_; }

  // Every audit line so far (the relay's log is captured here rather than printed).
  std::vector<std::string> audit_lines() const;

 private:
  // Stops the relay, gives SSL_CERT_FILE back its value and removes the folder.
  void tear_down();

  std::filesystem::path folder_;
  TestCertificates certificates_;
  std::optional<std::string> previous_cert_file_;
  mutable std::mutex audit_mutex_;
  std::vector<std::string> audit_;
  std::unique_ptr<RelayServer> server_;
};

}  // namespace drovane::testing
