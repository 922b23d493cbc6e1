#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "device/device.hpp"

namespace drovane::testing {

// A base that answers the device tool's command lines from a table: detection and the
// information read of one attached base by default. A line can be made to fail or to hang until
// it is cancelled.
class ScriptedDevice : public Device {
 public:
  static constexpr char kSerial[] = "SER123";

  ScriptedDevice();

  Task<std::string> run(std::vector<std::string> args, double timeout_seconds) override;

  // `line` is the arguments joined by single spaces.
  void answer(const std::string& line, std::string output);
  void fail(const std::string& line, std::string message);
  void hang(const std::string& line);

  // The information record the default table gives.
  static Json info_record();

  std::vector<std::string> calls() const;
  // A hanging line was cancelled (and so its child would have been killed).
  bool hang_cancelled() const;
  // Called, on the session's thread, when a hanging line begins.
  std::function<void()> on_hang;

 private:
  struct Reply {
    enum class Kind { output, failure, hang } kind = Kind::output;
    std::string text;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Reply> table_;
  std::vector<std::string> calls_;
  bool hang_cancelled_ = false;
};

}  // namespace drovane::testing
