#pragma once

#include <stdexcept>
#include <string>

namespace drovane::demo {

// A step of the demo that failed or did not verify; the message is a Polish sentence for the
// person watching.
class DemoError : public std::runtime_error {
 public:
  explicit DemoError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace drovane::demo
