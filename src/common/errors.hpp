#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace drovane {

// The error categories of the product. Every failure leaves a module as one of these, with a
// finished, user-facing message.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

class ValidationError : public Error {
 public:
  using Error::Error;
};

class OperationError : public Error {
 public:
  explicit OperationError(const std::string& message, std::optional<int> exit_status = std::nullopt)
      : Error(message), exit_status_(exit_status) {}
  // The device tool's exit status when the failure comes from a device command.
  std::optional<int> exit_status() const { return exit_status_; }

 private:
  std::optional<int> exit_status_;
};

class LocalIoError : public Error {
 public:
  using Error::Error;
};

class BadArchive : public Error {
 public:
  using Error::Error;
};

class BadImage : public Error {
 public:
  using Error::Error;
};

class TimeoutExpired : public Error {
 public:
  TimeoutExpired() : Error("") {}
  // With a text for the operator: what was waited for, and how long.
  explicit TimeoutExpired(const std::string& message) : Error(message) {}
};

class ConnectionLost : public Error {
 public:
  using Error::Error;
};

class HttpStatusError : public Error {
 public:
  explicit HttpStatusError(int status) : Error("HTTP " + std::to_string(status)), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

class Cancelled : public Error {
 public:
  Cancelled() : Error("Anulowano.") {}
};

}  // namespace drovane
