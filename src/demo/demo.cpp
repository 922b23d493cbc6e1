#include "demo/demo.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "common/text.hpp"
#include "demo/demo_error.hpp"
#include "demo/harness.hpp"
#include "demo/interrupt.hpp"
#include "demo/progress_bar.hpp"

namespace drovane::demo {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kStopDeadline = 30s;
// After the relay is gone a session has lost its socket and ends at once.
constexpr auto kStopAfterRelay = 15s;
constexpr auto kFailureReason = 5s;

std::string capitalised_side(const std::string& side) {
  return side == "client" ? "Klient" : "Operator";
}

std::string signal_name(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT (Ctrl+C)";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return std::to_string(signal);
  }
}

}  // namespace

std::string side_name(const std::string& side) {
  return side == "client" ? "klient" : "operator";
}

std::string seconds_text(Clock::duration d) {
  return decimal(std::chrono::duration<double>(d).count(), 1) + " s";
}

void Harness::run() {
  out_ << "Demo Drovane: serwer pośredniczący, symulowana baza eRUVO, klient i operator na "
          "127.0.0.1.\n";
  prepare();
  start_relay();
  build_base();
  connect();
  link_test();
  device_read();
  if (options_.upload) {
    upload_map();
    list_maps();
    rename_map();
    download_map();
    delete_map();
    personalize();
  }
  maps_application();
}

void Harness::begin_step(const std::string& title) {
  throw_if_interrupted();
  steps_.push_back(Step{title, "", false});
  const std::size_t total = options_.upload ? 13 : 7;
  out_ << "[" << steps_.size() << "/" << total << "] " << title << '\n' << std::flush;
}

void Harness::pass_step(const std::string& detail) {
  steps_.back().detail = detail;
  steps_.back().passed = true;
  out_ << kIndent << "✔ " << detail << '\n' << std::flush;
}

void Harness::wait_for(const Handler& handler, Clock::time_point deadline,
                       const std::string& what) {
  for (;;) {
    const std::optional<Event> event = hub_.next(deadline);
    if (!event) {
      throw DemoError("Przekroczono czas oczekiwania: " + what + ".");
    }
    if (event->kind == "error") {
      throw DemoError(capitalised_side(event->side) + " zgłosił błąd: " + json_text(event->data));
    }
    if (event->kind == "ended") {
      ended_seen_.insert(event->side);
      fail(capitalised_side(event->side) +
           " zakończył sesję przed czasem: " + json_text(event->data));
    }
    if (handler(*event))
      return;
  }
}

void Harness::fail(const std::string& message) {
  // A session reports its failure just before its `ended`, but the other side may see the
  // connection drop and end first: the reason is still on its way.
  const auto deadline = Clock::now() + kFailureReason;
  const auto all_ended = [this] {
    return (!client_ || ended_seen_.contains("client")) &&
           (!operator_ || ended_seen_.contains("operator"));
  };
  while (!all_ended()) {
    const auto event = hub_.next(deadline);
    if (!event)
      break;
    if (event->kind == "error") {
      throw DemoError(capitalised_side(event->side) + " zgłosił błąd: " + json_text(event->data));
    }
    if (event->kind == "ended")
      ended_seen_.insert(event->side);
  }
  throw DemoError(message);
}

void Harness::show(const Event& event) {
  if (event.kind == "status" && (event.side == "operator" || show_client_status_)) {
    line(side_name(event.side) + ": " + json_text(event.data));
  }
}

void Harness::operator_command(const Json& cmd, Clock::duration deadline, const std::string& what,
                               const Handler& handler) {
  operator_->submit(cmd);
  wait_for(
      [&](const Event& event) {
        if (event.side == "operator" && event.kind == "busy" && event.data == false)
          return true;
        if (!handler(event))
          show(event);
        return false;
      },
      Clock::now() + deadline, what);
}

bool Harness::stop_sessions(Clock::duration deadline) {
  for (SessionThread* session : {operator_.get(), client_.get()}) {
    if (session)
      session->submit("stop");
  }
  bool all = true;
  for (auto* session : {&operator_, &client_}) {
    if (!*session)
      continue;
    if ((*session)->stop(deadline)) {
      session->reset();
    } else {
      all = false;
    }
  }
  return all;
}

void Harness::shut_down() {
  if (shut_down_)
    return;
  shut_down_ = true;
  bar_.finish();
  const bool had_sessions = client_ || operator_;
  const pid_t relay_pid = relay_ ? relay_->pid() : -1;
  if (!stop_sessions(kStopDeadline)) {
    // Without the relay a session has lost its socket: it ends on its own at once.
    if (relay_)
      relay_->stop();
    if (!stop_sessions(kStopAfterRelay)) {
      // A session thread still runs and its Connection must not be destroyed under it: remove
      // what can be removed and leave without the destructors.
      out_ << "Sesja nie zakończyła się mimo zatrzymania; kończę awaryjnie.\n" << std::flush;
      std::error_code ec;
      if (base_)
        fs::remove_all(base_->folder(), ec);
      if (folder_)
        fs::remove_all(folder_->path(), ec);
      std::_Exit(1);
    }
  }
  std::vector<std::string> done;
  if (had_sessions)
    done.push_back("sesje zakończone");
  if (relay_) {
    done.push_back("serwer" +
                   (relay_pid > 0 ? " (PID " + std::to_string(relay_pid) + ")" : std::string()) +
                   " zatrzymany");
    relay_.reset();
  }
  if (base_) {
    done.push_back("symulowana baza usunięta");
    base_.reset();
  }
  if (folder_) {
    done.push_back("folder roboczy usunięty");
    folder_.reset();
  }
  if (done.empty())
    return;
  std::string text;
  for (const auto& part : done)
    text += (text.empty() ? "" : ", ") + part;
  out_ << "Sprzątanie: " << text << ".\n" << std::flush;
}

void Harness::print_summary(const std::optional<std::string>& failure) const {
  out_ << "\nPodsumowanie:\n";
  for (const auto& step : steps_) {
    if (step.passed) {
      out_ << "  ✔ " << step.title << " — " << step.detail << '\n';
    } else {
      out_ << "  ✘ " << step.title << " — " << failure.value_or("") << '\n';
    }
  }
  if (!options_.upload)
    out_ << "  – wysyłanie mapy i kroki na paczkach w bazie pominięte (--without-upload)\n";
  if (failure) {
    out_ << "Demo nie powiodło się: " << *failure << '\n';
  } else {
    out_ << "Wszystkie kroki sprawdzone (" << seconds_text(Clock::now() - started_) << ").\n";
  }
  out_ << std::flush;
}

int run_demo(const DemoOptions& options) {
  catch_stop_signals();
  Harness harness(options, std::cout, ::isatty(STDOUT_FILENO) == 1);
  std::optional<std::string> failure;
  int status = 0;
  try {
    harness.run();
  } catch (const Interrupted& stop) {
    failure = "przerwano sygnałem " + signal_name(stop.signal) + ".";
    status = 128 + stop.signal;
  } catch (const DemoError& e) {
    failure = e.what();
    status = 1;
  } catch (const std::exception& e) {
    failure = "nieoczekiwany błąd: " + std::string(e.what());
    status = 1;
  }
  harness.shut_down();
  harness.print_summary(failure);
  return status;
}

}  // namespace drovane::demo
