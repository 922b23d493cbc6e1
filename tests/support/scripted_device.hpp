#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/async.hpp"
#include "common/json.hpp"
#include "device/device.hpp"

namespace drovane::testing {

// A device bridge for unit tests, scripted in two ways that mix:
//   - steps expected in order, with exact argument vectors and deadlines (`expect…`), each
//     answered with an output, a failure with an exit status, a delay or a hang until cancelled;
//   - a table of command lines (the arguments joined by single spaces) answered whenever they
//     come (`answer`, `fail`, `hang`); at first it answers the detection and the information
//     read of one attached base, kSerial.
// The next expected step is tried first. A command that neither knows fails with
// OperationError, and also fails the test once the table is empty (after `select`).
class ScriptedDevice : public Device {
 public:
  static constexpr char kSerial[] = "SER123";

  struct Step {
    std::vector<std::string> args;
    double timeout = 0;
    std::string out;
    int status = 0;  // non-zero: fails as the real bridge does, with `err` or "Błąd USB"
    std::string err;
    Clock::duration delay{};
    bool hang = false;
    std::function<void()> on_start;  // called as the command starts
  };

  ScriptedDevice();

  // Selects a base the way a session does: runs `detect` against canned steps. The table is
  // emptied, so that everything after it must be expected.
  void select(const std::string& serial);

  static Step command(std::vector<std::string> args, double timeout, std::string out = "");
  // A shell line on the selected base.
  Step shell_line(const std::string& line, double timeout, std::string out = "") const;

  // Appends a step; returns it for further settings.
  Step& expect(Step step);
  Step& expect(std::vector<std::string> args, double timeout, std::string out = "");
  Step& expect_shell(const std::string& line, double timeout, std::string out = "");

  void answer(const std::string& line, std::string output);
  void fail(const std::string& line, std::string message);
  void hang(const std::string& line);

  // The information record the table gives at first.
  static Json info_record();

  Task<std::string> run(std::vector<std::string> args, double timeout_seconds) override;

  // Steps still waiting for their command.
  std::size_t pending() const;
  // The commands that started, in order.
  std::vector<std::vector<std::string>> calls() const;
  // How many expected steps ran to their end (answered or failed, not cut short).
  std::size_t finished() const;
  // A hanging line of the table was cancelled (and so its child would have been killed).
  bool hang_cancelled() const;
  // Called, on the session's thread, when a hanging line of the table begins.
  std::function<void()> on_hang;

 private:
  struct Reply {
    enum class Kind { output, failure, hang } kind = Kind::output;
    std::string text;
  };

  Task<std::string> play(Step step, const std::vector<std::string>& args, double timeout_seconds);
  Task<std::string> reply(Reply reply);

  mutable std::mutex mutex_;
  std::deque<Step> steps_;
  std::map<std::string, Reply> table_;
  std::vector<std::vector<std::string>> calls_;
  std::size_t finished_ = 0;
  bool hang_cancelled_ = false;
};

}  // namespace drovane::testing
