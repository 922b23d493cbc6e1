#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/async.hpp"
#include "common/json.hpp"

namespace drovane {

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
  // status fails with OperationError (stripped standard error, first 500 characters, or
  // "Błąd USB") carrying the status; the deadline fails with TimeoutExpired.
  virtual Task<std::string> run(std::vector<std::string> args,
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
