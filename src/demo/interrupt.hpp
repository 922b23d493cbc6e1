#pragma once

namespace drovane::demo {

// Ctrl+C, SIGTERM and SIGHUP end the demo through its normal clean-up instead of killing it on
// the spot; SIGPIPE (its output closed early) is caught so that it cannot skip the clean-up either.
// Handlers, not an ignored disposition: children started later get the defaults back at exec.
void catch_stop_signals();

// The signal that asked the demo to stop; 0 while none has.
int stop_signal();

// Thrown by the demo's waits once a stop signal has arrived.
struct Interrupted {
  int signal = 0;
};

void throw_if_interrupted();

}  // namespace drovane::demo
