#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace drovane {

// The code as the audit log shows it: the first three characters, the rest masked.
std::string mask_code(std::string_view code);

// One line per event: UTC time, the event, then key=value fields. Callers never pass a token, a
// key or a whole code.
class AuditLog {
 public:
  using Sink = std::function<void(std::string_view line)>;
  using Field = std::pair<std::string_view, std::string>;

  // An empty sink writes to standard error.
  explicit AuditLog(Sink sink);

  void write(std::string_view event, std::initializer_list<Field> fields);

 private:
  Sink sink_;
};

}  // namespace drovane
