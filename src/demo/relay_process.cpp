#include "demo/relay_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <thread>
#include <vector>

#include "demo/demo_error.hpp"
#include "demo/interrupt.hpp"

#ifndef DROVANE_RELAY_PATH
#error "DROVANE_RELAY_PATH names the drovane-relay built with the demo"
#endif

namespace drovane::demo {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kPoll = 50ms;
constexpr auto kStopGrace = 5s;
constexpr int kAttempts = 3;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0)
      throw DemoError("Nie można utworzyć gniazda: " + std::string(std::strerror(errno)));
  }
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A port of 127.0.0.1 that nothing listens on at this moment.
std::uint16_t free_port() {
  Socket probe;
  sockaddr_in address = loopback(0);
  socklen_t size = sizeof address;
  if (::bind(probe.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(probe.fd(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw DemoError("Nie znaleziono wolnego portu na 127.0.0.1: " +
                    std::string(std::strerror(errno)));
  }
  return ntohs(address.sin_port);
}

bool accepts_connections(std::uint16_t port) {
  Socket client;
  const sockaddr_in address = loopback(port);
  return ::connect(client.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// The last lines of the relay's log, for a failure message.
std::string log_tail(const fs::path& log) {
  std::ifstream in(log);
  std::deque<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
    if (lines.size() > 4)
      lines.pop_front();
  }
  std::string tail;
  for (const auto& line : lines)
    tail += (tail.empty() ? "" : " | ") + line;
  return tail.empty() ? "(pusty dziennik serwera)" : tail;
}

std::string exit_text(int status) {
  if (WIFSIGNALED(status))
    return "zakończony sygnałem " + std::to_string(WTERMSIG(status));
  return "kod wyjścia " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

fs::path relay_program() {
  std::error_code ec;
  const fs::path beside = fs::read_symlink("/proc/self/exe", ec).parent_path() / "drovane-relay";
  if (!ec && fs::is_regular_file(beside, ec))
    return beside;
  return DROVANE_RELAY_PATH;
}

RelayProcess::RelayProcess(Options options, Clock::duration deadline)
    : options_(std::move(options)) {
  std::error_code ec;
  if (!fs::is_regular_file(options_.program, ec)) {
    throw DemoError("Nie znaleziono programu drovane-relay (" + options_.program.string() +
                    "). Zbuduj cel drovane-relay.");
  }
  const auto until = Clock::now() + deadline;
  // A port found free may be taken by someone else before the relay binds it: try another.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (start_once(until))
      return;
  }
  throw DemoError("Serwer pośredniczący nie wystartował (" + exit_text(exit_status_) +
                  "): " + log_tail(options_.log));
}

RelayProcess::~RelayProcess() {
  stop();
}

std::string RelayProcess::base_url() const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/remote/";
}

bool RelayProcess::start_once(Clock::time_point deadline) {
  port_ = free_port();
  std::vector<std::string> args = {options_.program.string(),
                                   "--listen",
                                   "127.0.0.1:" + std::to_string(port_),
                                   "--tls-cert",
                                   options_.tls_cert.string(),
                                   "--tls-key",
                                   options_.tls_key.string(),
                                   "--operator-keys",
                                   options_.operator_keys.string()};
  std::vector<char*> argv;
  for (auto& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);

  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int log_fd = ::open(options_.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (null_fd < 0 || log_fd < 0) {
    const int error = errno;
    ::close(null_fd);
    ::close(log_fd);
    throw DemoError("Nie można przygotować dziennika serwera: " +
                    std::string(std::strerror(error)));
  }
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
      ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(log_fd, STDOUT_FILENO);
    ::dup2(log_fd, STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  const int fork_error = errno;
  ::close(null_fd);
  ::close(log_fd);
  if (child < 0) {
    throw DemoError("Nie można uruchomić serwera pośredniczącego: " +
                    std::string(std::strerror(fork_error)));
  }
  pid_ = child;
  try {
    for (;;) {
      throw_if_interrupted();
      if (reap_if_exited())
        return false;
      if (accepts_connections(port_))
        return true;
      if (Clock::now() >= deadline) {
        throw DemoError("Serwer pośredniczący nie przyjął połączenia w wyznaczonym czasie: " +
                        log_tail(options_.log));
      }
      std::this_thread::sleep_for(kPoll);
    }
  } catch (...) {
    stop();
    throw;
  }
}

bool RelayProcess::reap_if_exited() {
  if (pid_ <= 0)
    return true;
  int status = 0;
  pid_t reaped = 0;
  do {
    reaped = ::waitpid(pid_, &status, WNOHANG);
  } while (reaped < 0 && errno == EINTR);
  if (reaped == 0)
    return false;
  exit_status_ = status;
  pid_ = -1;
  return true;
}

void RelayProcess::stop() {
  if (reap_if_exited())
    return;
  ::kill(pid_, SIGTERM);
  const auto until = Clock::now() + kStopGrace;
  while (Clock::now() < until) {
    if (reap_if_exited())
      return;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  exit_status_ = status;
  pid_ = -1;
}

}  // namespace drovane::demo
