#pragma once

// A drovane-relay as a child process of a benchmark, listening on 127.0.0.1 at a port the system
// picks, read from the relay's start line. It runs in a process group of its own (a Ctrl+C
// reaches the benchmark only) and is killed by the system should the benchmark die first.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace drovane::bench {

class RelayChild {
 public:
  // Starts `program` with "--listen 127.0.0.1:0" and `flags`, its standard output and error
  // going to `log`, and waits at most 15 s for its start line.
  RelayChild(const std::filesystem::path& program, const std::vector<std::string>& flags,
             const std::filesystem::path& log)
      : log_(log) {
    std::vector<std::string> args = {program.string(), "--listen", "127.0.0.1:0"};
    args.insert(args.end(), flags.begin(), flags.end());
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (null_fd < 0 || log_fd < 0) {
      const int error = errno;
      ::close(null_fd);
      ::close(log_fd);
      throw std::runtime_error("cannot open " + log.string() + ": " + std::strerror(error));
    }
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
      // Only async-signal-safe calls between fork and exec.
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent)
        ::_exit(127);
      ::dup2(null_fd, STDIN_FILENO);
      ::dup2(log_fd, STDOUT_FILENO);
      ::dup2(log_fd, STDERR_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    const int fork_error = errno;
    ::close(null_fd);
    ::close(log_fd);
    if (child < 0)
      throw std::runtime_error("cannot start " + program.string() + ": " +
                               std::strerror(fork_error));
    pid_ = child;
    const std::regex listening("nasłuchuję na 127\\.0\\.0\\.1:(\\d+)");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (port_ == 0) {
      std::smatch m;
      const std::string text = log_text();
      if (std::regex_search(text, m, listening)) {
        port_ = static_cast<std::uint16_t>(std::stoi(m[1].str()));
      } else if (reaped() || std::chrono::steady_clock::now() >= until) {
        stop();
        throw std::runtime_error("the relay did not start: " + text);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }

  ~RelayChild() { stop(); }

  RelayChild(const RelayChild&) = delete;
  RelayChild& operator=(const RelayChild&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

  // A field of /proc/PID/status in KiB ("VmRSS:", "VmHWM:"); 0 when it cannot be read.
  long memory(const char* field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with(field))
        return std::stol(line.substr(std::strlen(field) + 1));
    }
    return 0;
  }

  // SIGTERM, up to 5 s for the relay to close its sessions and exit, then SIGKILL; the child is
  // reaped on every path. Does nothing once it is gone.
  void stop() {
    if (reaped())
      return;
    ::kill(pid_, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      if (reaped())
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  // Reaps the child if it has exited; true when it is gone.
  bool reaped() {
    if (pid_ <= 0)
      return true;
    pid_t done = 0;
    do {
      done = ::waitpid(pid_, nullptr, WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done == 0)
      return false;
    pid_ = -1;
    return true;
  }

  std::string log_text() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path log_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace drovane::bench
