#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "common/async.hpp"
#include "device/device.hpp"

namespace drovane::testing {

// A device bridge that expects exact argument vectors and deadlines, in order, and answers each
// with a given output, a failure with an exit status, a delay or a hang until cancelled.
class ScriptedDevice : public Device {
 public:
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

  // Selects a base the way a session does: runs `detect` against canned answers.
  void select(const std::string& serial);

  static Step command(std::vector<std::string> args, double timeout, std::string out = "");
  // A shell line on the selected base.
  Step shell_line(const std::string& line, double timeout, std::string out = "") const;

  // Appends a step; returns it for further settings.
  Step& expect(Step step);
  Step& expect(std::vector<std::string> args, double timeout, std::string out = "");
  Step& expect_shell(const std::string& line, double timeout, std::string out = "");

  Task<std::string> run(std::vector<std::string> args, double timeout_seconds) override;

  // Steps still waiting for their command.
  std::size_t pending() const { return steps_.size(); }
  // The commands that started, in order.
  const std::vector<std::vector<std::string>>& calls() const { return calls_; }
  // How many commands ran to their end (answered or failed, not cut short).
  std::size_t finished() const { return finished_; }

 private:
  std::deque<Step> steps_;
  std::vector<std::vector<std::string>> calls_;
  std::size_t finished_ = 0;
};

}  // namespace drovane::testing
