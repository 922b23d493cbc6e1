#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace drovane::demo {

// The `drovane-relay` to start: the one beside this program when there is one (an installed
// demo), else the one built with it.
std::filesystem::path relay_program();

// The relay executable as a child process on 127.0.0.1 at a port the system picks, read from the
// relay's start line. It lives in a process group of its own (a Ctrl+C in the terminal reaches
// its parent, which stops it in order) and is killed by the system should the parent itself die
// without its clean-up. The demo and the benchmarks start their relays with it.
class RelayProcess {
 public:
  struct Options {
    std::filesystem::path program;
    std::filesystem::path tls_cert;  // both empty: plain HTTP
    std::filesystem::path tls_key;
    std::filesystem::path operator_keys;
    std::vector<std::string> more;  // further options of the relay
    std::filesystem::path log;      // its standard output and error (start line, audit log)
  };

  // Starts the relay and waits until it listens, at most `deadline`.
  RelayProcess(Options options, std::chrono::steady_clock::duration deadline);
  // stop()
  ~RelayProcess();

  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // "https://127.0.0.1:PORT/remote/" ("http://" without TLS)
  std::string base_url() const;

  // SIGTERM, up to 5 s for the relay to close its sessions and exit, then SIGKILL; the child is
  // reaped on every path. Does nothing once the child is gone.
  void stop();

 private:
  void start();
  void wait_listening(std::chrono::steady_clock::time_point deadline);
  // Reaps the child if it has exited; true when it is gone.
  bool reap_if_exited();

  Options options_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  int exit_status_ = 0;
};

}  // namespace drovane::demo
