#pragma once

// A product session as the window runs it, seen by a benchmark child: its events tapped on the
// session's thread, waits on the rest, and the moments that the events mark.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/json.hpp"
#include "demo/session_thread.hpp"
#include "figures.hpp"

namespace drovane::bench {

inline constexpr auto kReadyDeadline = std::chrono::seconds(60);
inline constexpr auto kStopDeadline = std::chrono::seconds(30);

inline Clock::time_point after(double seconds) {
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

struct Event {
  std::string kind;
  Json data;
};

// One session as the window runs it (the demo's session thread). `tap` sees every event first, on
// the session's thread, so that its time stamps are the events' own; it returns true for those it
// has dealt with, and the rest are queued for next().
class TappedSession {
 public:
  using Tap = std::function<bool(const std::string& kind, const Json& data)>;

  TappedSession(const std::string& role, std::shared_ptr<Device> device,
                const std::string& base_url, Tap tap)
      : tap_(std::move(tap)),
        session_(
            role, [this](const std::string& kind, const Json& data) { arrived(kind, data); },
            std::move(device), base_url) {}

  // A session that will not end leaves no safe way to destroy it: the process ends instead.
  ~TappedSession() {
    if (!session_.stop(kStopDeadline)) {
      std::fputs("session_bench: the session did not end after stop\n", stderr);
      std::_Exit(1);
    }
  }

  TappedSession(const TappedSession&) = delete;
  TappedSession& operator=(const TappedSession&) = delete;

  void start(std::string code = "", std::string key = "") {
    session_.start(std::move(code), std::move(key));
  }
  void submit(const Json& cmd) { session_.submit(cmd); }

  // The next queued event; fails when `deadline` passes first.
  Event next(Clock::time_point deadline, const std::string& what) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_until(lock, deadline, [this] { return !events_.empty(); }))
      throw std::runtime_error("no " + what + " in time");
    Event event = std::move(events_.front());
    events_.pop_front();
    return event;
  }

 private:
  void arrived(const std::string& kind, const Json& data) {
    if (tap_ && tap_(kind, data))
      return;
    const std::lock_guard lock(mutex_);
    events_.push_back(Event{kind, data});
    arrived_.notify_one();
  }

  Tap tap_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Event> events_;
  demo::SessionThread session_;  // last: its thread has ended before the queue goes
};

// Takes events until `done` says the wait is over; an `error` or an early `ended` fails it.
inline void wait_for(TappedSession& session, Clock::time_point deadline, const std::string& what,
                     const std::function<bool(const Event&)>& done) {
  for (;;) {
    const Event event = session.next(deadline, what);
    if (event.kind == "error")
      throw std::runtime_error("session error: " + json_text(event.data));
    if (done(event))
      return;
    if (event.kind == "ended")
      throw std::runtime_error("the session ended before " + what);
  }
}

// Moments of the upload as the operator's events mark them; the first mark of a name counts.
class Timeline {
 public:
  void mark(const std::string& name) {
    const auto now = Clock::now();
    const std::lock_guard lock(mutex_);
    marks_.emplace(name, now);
  }
  // Seconds from one mark to another; fails when either is missing.
  double seconds(const std::string& from, const std::string& to) const {
    const std::lock_guard lock(mutex_);
    const auto a = marks_.find(from);
    const auto b = marks_.find(to);
    if (a == marks_.end() || b == marks_.end())
      throw std::runtime_error("the upload did not show " + (a == marks_.end() ? from : to));
    return std::chrono::duration<double>(b->second - a->second).count();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Clock::time_point> marks_;
};

}  // namespace drovane::bench
