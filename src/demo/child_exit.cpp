#include "demo/child_exit.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace drovane::demo {

pid_t start_child(char* const* argv, char* const* envp, int in_fd, int out_fd) {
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
    ::dup2(in_fd, STDIN_FILENO);
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(out_fd, STDERR_FILENO);
    if (envp)
      ::execve(argv[0], argv, envp);
    else
      ::execv(argv[0], argv);
    ::_exit(127);
  }
  return child;
}

bool reap_if_exited(pid_t& pid, int& status) {
  if (pid <= 0)
    return true;
  int reaped_status = 0;
  pid_t reaped = 0;
  do {
    reaped = ::waitpid(pid, &reaped_status, WNOHANG);
  } while (reaped < 0 && errno == EINTR);
  if (reaped == 0)
    return false;
  status = reaped_status;
  pid = -1;
  return true;
}

void stop_child(pid_t& pid, int& status, std::chrono::steady_clock::duration grace) {
  using Clock = std::chrono::steady_clock;
  if (reap_if_exited(pid, status))
    return;
  ::kill(pid, SIGTERM);
  const auto until = Clock::now() + grace;
  while (Clock::now() < until) {
    if (reap_if_exited(pid, status))
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  int killed_status = 0;
  while (::waitpid(pid, &killed_status, 0) < 0 && errno == EINTR) {
  }
  status = killed_status;
  pid = -1;
}

}  // namespace drovane::demo
