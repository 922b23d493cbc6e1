#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/async.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"

namespace drovane {

// A non-zero exit status of the device tool, as `Device::run` reports it.
class ToolFailure : public OperationError {
 public:
  ToolFailure(const std::string& message, int exit_status, bool silent)
      : OperationError(message, exit_status), silent_(silent) {}
  // Nothing but white space on either output: the tool answered by its status alone.
  bool silent() const { return silent_; }

 private:
  bool silent_;
};

// The text of a device command's passed deadline: what the command was for and how long it was
// given.
std::string timeout_text(const std::vector<std::string>& args, double timeout_seconds);

// The application's only way to the base: the device tool run as a child process per step.
class Device {
 public:
  static constexpr double kDefaultTimeout = 15.0;

  // The bundled tool from the resource folder.
  Device();
  explicit Device(std::filesystem::path adb);
  virtual ~Device() = default;

  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Runs the tool with `args` in order; trimmed standard output on exit status 0. A non-zero
  // status fails with ToolFailure (stripped standard error without the tool's own server
  // start lines, else the tool's "adb: error: " lines from standard output, where it reports a
  // failed push or pull; first 500 characters, or "Błąd USB") carrying the status; the deadline
  // fails with TimeoutExpired.
  virtual Task<std::string> run(std::vector<std::string> args,
                                double timeout_seconds = kDefaultTimeout);

  // Runs a `pm path` query through run(): a package that is not installed gives an empty text,
  // as the base answers it with status 1 and no output at all. Other failures are run()'s.
  Task<std::string> package_paths(std::vector<std::string> args,
                                  double timeout_seconds = kDefaultTimeout);

  // Finds the one base attached over USB, selects it and returns its information record.
  Task<Json> detect();

  // The information record of the selected base: serial, model, android, manufacturer, storage.
  Task<Json> info();

  const std::filesystem::path& adb() const { return adb_; }
  const std::optional<std::string>& serial() const { return serial_; }

 private:
  std::filesystem::path adb_;
  std::optional<std::string> serial_;
};

}  // namespace drovane
