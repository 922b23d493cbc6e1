#include "demo/relay_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>
#include <vector>

#include "demo/child_exit.hpp"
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
  start();
  try {
    wait_listening(Clock::now() + deadline);
  } catch (...) {
    stop();
    throw;
  }
}

RelayProcess::~RelayProcess() {
  stop();
}

std::string RelayProcess::base_url() const {
  return std::string(options_.tls_cert.empty() ? "http" : "https") +
         "://127.0.0.1:" + std::to_string(port_) + "/remote/";
}

void RelayProcess::start() {
  std::vector<std::string> args = {options_.program.string(), "--listen", "127.0.0.1:0"};
  if (!options_.tls_cert.empty()) {
    args.insert(args.end(),
                {"--tls-cert", options_.tls_cert.string(), "--tls-key", options_.tls_key.string()});
  }
  if (!options_.operator_keys.empty())
    args.insert(args.end(), {"--operator-keys", options_.operator_keys.string()});
  args.insert(args.end(), options_.more.begin(), options_.more.end());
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
  const pid_t child = start_child(argv.data(), nullptr, null_fd, log_fd);
  const int fork_error = errno;
  ::close(null_fd);
  ::close(log_fd);
  if (child < 0) {
    throw DemoError("Nie można uruchomić serwera pośredniczącego: " +
                    std::string(std::strerror(fork_error)));
  }
  pid_ = child;
}

void RelayProcess::wait_listening(Clock::time_point deadline) {
  // The port comes from the relay itself, so no other program can take it in between.
  const std::regex listening("nasłuchuję na 127\\.0\\.0\\.1:(\\d+)");
  for (;;) {
    throw_if_interrupted();
    std::ifstream in(options_.log);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    std::smatch found;
    if (std::regex_search(text, found, listening)) {
      port_ = static_cast<std::uint16_t>(std::stoi(found[1].str()));
      return;
    }
    if (reap_if_exited()) {
      throw DemoError("Serwer pośredniczący nie wystartował (" + exit_text(exit_status_) +
                      "): " + log_tail(options_.log));
    }
    if (Clock::now() >= deadline) {
      throw DemoError("Serwer pośredniczący nie zaczął nasłuchiwać w wyznaczonym czasie: " +
                      log_tail(options_.log));
    }
    std::this_thread::sleep_for(kPoll);
  }
}

bool RelayProcess::reap_if_exited() {
  return demo::reap_if_exited(pid_, exit_status_);
}

void RelayProcess::stop() {
  stop_child(pid_, exit_status_, kStopGrace);
}

}  // namespace drovane::demo
