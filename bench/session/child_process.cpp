#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace drovane::bench {

volatile std::sig_atomic_t interrupted = 0;

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void system_failure(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::string status_text(int status) {
  if (WIFSIGNALED(status))
    return "killed by signal " + std::to_string(WTERMSIG(status));
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

// The end of a child's standard error, for the failure message.
std::string log_tail(const std::filesystem::path& log) {
  std::ifstream in(log);
  std::string text(std::istreambuf_iterator<char>(in), {});
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  constexpr std::size_t kTail = 2000;
  if (text.size() > kTail)
    text = "…" + text.substr(text.size() - kTail);
  return text.empty() ? "(nothing on its standard error)" : text;
}

}  // namespace

ChildProcess::ChildProcess(std::string name, const std::filesystem::path& program,
                           const std::vector<std::string>& args, std::filesystem::path log)
    : name_(std::move(name)), log_(std::move(log)) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
    system_failure("pipe");
  std::vector<std::string> all = {program.filename().string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  const int started =
      posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (started != 0) {
    ::close(pipe_fds[0]);
    pid_ = -1;
    errno = started;
    system_failure("cannot start " + program.string());
  }
  out_ = pipe_fds[0];
}

ChildProcess::~ChildProcess() {
  kill_and_reap();
  if (out_ >= 0)
    ::close(out_);
}

void ChildProcess::kill_and_reap() {
  if (status_ || pid_ <= 0)
    return;
  // The whole group: the child and whatever it started (the simulated base's tools).
  ::kill(-pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
}

bool ChildProcess::exited() {
  if (status_)
    return true;
  siginfo_t info{};
  // WNOWAIT: the child stays a zombie, which keeps its group's id from being reused until the
  // rest of the group has been killed.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 &&
      errno != EINTR) {
    system_failure("waitid");
  }
  if (info.si_pid == 0)
    return false;
  kill_and_reap();
  return true;
}

void ChildProcess::check() {
  if (exited() && *status_ != 0) {
    throw std::runtime_error(name_ + " failed (" + status_text(*status_) + "): " + log_tail(log_));
  }
}

void ChildProcess::read_output() {
  if (out_ < 0)
    return;
  char buffer[4096];
  const ssize_t n = ::read(out_, buffer, sizeof buffer);
  if (n < 0 && errno == EINTR)
    return;
  if (n <= 0) {
    ::close(out_);
    out_ = -1;
    return;
  }
  pending_.append(buffer, static_cast<std::size_t>(n));
  for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
    lines_.push_back(pending_.substr(0, end));
    pending_.erase(0, end + 1);
  }
}

std::string ChildProcess::wait_for_line(std::string_view prefix,
                                        const std::vector<ChildProcess*>& watched,
                                        Clock::time_point deadline) {
  for (;;) {
    while (!lines_.empty()) {
      std::string line = std::move(lines_.front());
      lines_.pop_front();
      if (line.starts_with(prefix))
        return line.substr(prefix.size());
      std::fprintf(stderr, "%s: %s\n", name_.c_str(), line.c_str());
    }
    for (ChildProcess* other : watched)
      other->check();
    check();
    if (out_ < 0 && exited()) {
      throw std::runtime_error(name_ + " ended without its \"" + std::string(prefix) +
                               "\" line: " + log_tail(log_));
    }
    if (interrupted)
      throw std::runtime_error("interrupted");
    if (Clock::now() >= deadline)
      throw std::runtime_error("no \"" + std::string(prefix) + "\" line from " + name_ +
                               " in time");
    std::vector<pollfd> fds;
    std::vector<ChildProcess*> owners;
    for (ChildProcess* child : watched) {
      if (child != this && child->out_ >= 0) {
        fds.push_back(pollfd{child->out_, POLLIN, 0});
        owners.push_back(child);
      }
    }
    if (out_ >= 0) {
      fds.push_back(pollfd{out_, POLLIN, 0});
      owners.push_back(this);
    }
    if (::poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR)
      system_failure("poll");
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents != 0)
        owners[i]->read_output();
    }
  }
}

void ChildProcess::wait_for_exit(Clock::time_point deadline) {
  while (!exited()) {
    if (interrupted)
      throw std::runtime_error("interrupted");
    if (Clock::now() >= deadline)
      throw std::runtime_error(name_ + " did not exit in time");
    // Its output is drained so that a last line can never block it.
    pollfd fd{out_, POLLIN, 0};
    if (out_ >= 0 && ::poll(&fd, 1, 50) > 0)
      read_output();
    else if (out_ < 0)
      ::usleep(50000);
  }
  check();
}

}  // namespace drovane::bench
