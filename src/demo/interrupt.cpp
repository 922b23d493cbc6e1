#include "demo/interrupt.hpp"

#include <atomic>
#include <csignal>

namespace drovane::demo {

namespace {

// Written by the handler on whichever thread takes the signal, read by the main thread.
std::atomic<int> received{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_stop_signal(int signal) {
  int none = 0;
  received.compare_exchange_strong(none, signal);
}

extern "C" void on_broken_pipe(int) {}

void handle(int signal, void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(signal, &action, nullptr);
}

}  // namespace

void catch_stop_signals() {
  handle(SIGINT, on_stop_signal);
  handle(SIGTERM, on_stop_signal);
  handle(SIGHUP, on_stop_signal);
  handle(SIGPIPE, on_broken_pipe);
}

int stop_signal() {
  return received.load();
}

void throw_if_interrupted() {
  if (const int signal = stop_signal(); signal != 0)
    throw Interrupted{signal};
}

}  // namespace drovane::demo
