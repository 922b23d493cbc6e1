#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace drovane {

// The code as the audit log shows it: the first `shown` characters (the relay's own prefix, which
// every code of it shares), the rest masked.
std::string mask_code(std::string_view code, std::size_t shown);

// One line per event: UTC time, the event, then key=value fields, and last `chain=`: SHA-256
// over the previous line's chain value, a line feed and the line up to the chain field. The
// first line of a log, event `log_start`, begins the chain (it has no previous value); a later
// run that appends to the log goes on from its last value with `log_continued`. So a changed,
// removed or reordered line breaks the chain from there on. Callers never pass a token, a key
// or a whole code.
class AuditLog {
 public:
  using Sink = std::function<void(std::string_view line)>;
  using Field = std::pair<std::string_view, std::string>;

  // An empty sink writes to standard error. Writes `log_start`, or `log_continued` when
  // `previous_chain` (the chain value of the log's last line) is given.
  explicit AuditLog(Sink sink, std::string previous_chain = {});

  void write(std::string_view event, std::initializer_list<Field> fields);
  void write_fields(std::string_view event, const std::vector<Field>& fields);

 private:
  Sink sink_;
  std::string chain_;
};

struct AuditLogCheck {
  std::size_t lines = 0;
  // The first line (from 1) that does not follow from the ones before it: changed, or out of
  // place because lines before it were removed or reordered.
  std::optional<std::size_t> broken_line;
};

// Follows the chain through a whole log.
AuditLogCheck check_audit_log(std::istream& in);

// The chain value of the last line of the log in `file`; empty when there is no such file, or
// its last line has none.
std::string last_audit_chain(const std::filesystem::path& file);

}  // namespace drovane
