#pragma once

// Relays behind HAProxy as the shipped launcher (deploy/haproxy/run-relays) starts them on
// 127.0.0.1, in a temporary folder of their own, with a throw-away TLS certificate at the front.
//
//   drovane::testing::HaproxyDeployment d({.program = relay, .scripts = dir, .instances = 4});
//   // https://127.0.0.1:d.port()/remote/, trusting d.ca_file()
//
// The destructor ends the launcher with SIGTERM, which stops everything it started; what is still
// there after 20 s is killed with the launcher's process group, which this class created.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/test_certificates.hpp"

namespace drovane::testing {

class TempDir;

// Debian's haproxy, when it is installed.
std::optional<std::filesystem::path> haproxy_program();

struct AuditEvent {
  std::string event;
  std::map<std::string, std::string> fields;
};

class HaproxyDeployment {
 public:
  struct Options {
    std::filesystem::path program;  // drovane-relay
    std::filesystem::path scripts;  // deploy/haproxy
    int instances = 4;
    std::vector<std::string> relay_options;
    std::chrono::milliseconds check_interval{200};
    int threads = 0;  // HAProxy's; 0: its own choice
    // HAProxy's limits per source address (--connections-per-address, --connection-rate);
    // 0: the launcher's defaults. Loopback tests that run many sessions from one address raise
    // them.
    int connections_per_address = 0;
    int connection_rate = 0;
  };

  // Throws std::runtime_error when the launcher does not report everything up.
  explicit HaproxyDeployment(Options options);
  ~HaproxyDeployment();

  HaproxyDeployment(const HaproxyDeployment&) = delete;
  HaproxyDeployment& operator=(const HaproxyDeployment&) = delete;

  // "https://127.0.0.1:PORT/remote/"
  std::string base_url() const;
  std::uint16_t port() const { return port_; }
  const TestCertificates& certificates() const { return certificates_; }
  const std::filesystem::path& ca_file() const { return certificates_.ca_file; }
  // The launcher's folder: configuration, logs, audit logs, HAProxy's socket.
  std::filesystem::path work() const;

  // The code characters of the relays, in order.
  std::vector<char> prefixes() const;
  pid_t relay_pid(char prefix) const { return relays_.at(prefix); }
  pid_t haproxy_pid() const { return haproxy_; }

  // Sends `sig` to the launcher and waits for it, at most 20 s; its exit status (128 + signal
  // when killed), nothing when it is still running.
  std::optional<int> stop(int sig);
  // Waits for the launcher to end by itself, at most `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit);

  // The audit log of the relay whose codes begin with `prefix`, line by line.
  std::vector<AuditEvent> audit(char prefix) const;

  // How HAProxy's health check sees that relay ("UP", "DOWN", ...), from its admin socket; empty
  // when the socket does not answer.
  std::string server_status(char prefix) const;

 private:
  class Launcher;
  bool read_start(Launcher& launcher, int instances);

  std::unique_ptr<TempDir> folder_;
  TestCertificates certificates_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Launcher> launcher_;
  std::map<char, pid_t> relays_;
  pid_t haproxy_ = -1;
};

}  // namespace drovane::testing
