#include "demo/window_program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "demo/child_exit.hpp"
#include "demo/demo_error.hpp"

#ifndef DROVANE_WINDOW_PATH
#error "DROVANE_WINDOW_PATH names the drovane-demo-window built with the demo"
#endif

extern char** environ;

namespace drovane::demo {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kStopGrace = 5s;

fs::path beside_or(const char* name, const char* built) {
  std::error_code ec;
  const fs::path beside = fs::read_symlink("/proc/self/exe", ec).parent_path() / name;
  if (!ec && fs::is_regular_file(beside, ec))
    return beside;
  return built;
}

// This process's environment with `added` set over it.
std::vector<std::string> merged_environment(const std::vector<std::string>& added) {
  std::map<std::string, std::string> by_name;
  const auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    by_name[name_of(*entry)] = *entry;
  for (const auto& entry : added)
    by_name[name_of(entry)] = entry;
  std::vector<std::string> merged;
  for (auto& [name, entry] : by_name)
    merged.push_back(std::move(entry));
  return merged;
}

}  // namespace

fs::path window_program() {
  return beside_or("drovane-demo-window", DROVANE_WINDOW_PATH);
}

WindowProgram::WindowProgram(const fs::path& program, const std::vector<std::string>& environment,
                             const fs::path& log) {
  std::error_code ec;
  if (!fs::is_regular_file(program, ec)) {
    throw DemoError("Nie znaleziono programu " + program.filename().string() + " (" +
                    program.string() + "). Zbuduj cel drovane-demo-window.");
  }
  std::string path = program.string();
  std::vector<char*> argv = {path.data(), nullptr};
  std::vector<std::string> env = merged_environment(environment);
  std::vector<char*> envp;
  for (auto& entry : env)
    envp.push_back(entry.data());
  envp.push_back(nullptr);

  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (null_fd < 0 || log_fd < 0) {
    const int error = errno;
    ::close(null_fd);
    ::close(log_fd);
    throw DemoError("Nie można przygotować dziennika okna: " + std::string(std::strerror(error)));
  }
  const pid_t child = start_child(argv.data(), envp.data(), null_fd, log_fd);
  const int fork_error = errno;
  ::close(null_fd);
  ::close(log_fd);
  if (child < 0) {
    throw DemoError("Nie można uruchomić " + program.filename().string() + ": " +
                    std::string(std::strerror(fork_error)));
  }
  pid_ = child;
}

WindowProgram::~WindowProgram() {
  stop();
}

bool WindowProgram::exited() {
  return reap_if_exited(pid_, status_);
}

std::string WindowProgram::exit_text() const {
  if (WIFSIGNALED(status_))
    return "zakończony sygnałem " + std::to_string(WTERMSIG(status_));
  return "kod wyjścia " + std::to_string(WEXITSTATUS(status_));
}

bool WindowProgram::succeeded() const {
  return WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
}

void WindowProgram::stop() {
  stop_child(pid_, status_, kStopGrace);
}

}  // namespace drovane::demo
