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

// One line per event: UTC time, the event, then key=value fields, and last `chain=`:
// HMAC-SHA-256 under the relay's audit key over the previous line's chain value, a line feed and
// the line up to the chain field. The first line of a log, event `log_start`, begins the chain (it
// has no previous value); a later run that appends to the log goes on from its last value with
// `log_continued`; a run that stops in order ends with `log_end`. Without the key nobody can
// recompute the chain, so a changed, removed or reordered line breaks it from there on, and a log
// cut at its end lacks its `log_end`. Callers never pass a token, a key or a whole code.
class AuditLog {
 public:
  using Sink = std::function<void(std::string_view line)>;
  using Field = std::pair<std::string_view, std::string>;

  // An empty sink writes to standard error. Writes `log_start`, or `log_continued` when
  // `previous_chain` (the chain value of the log's last line) is given.
  AuditLog(Sink sink, std::string key, std::string previous_chain = {});
  // Writes `log_end`.
  ~AuditLog();
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  void write(std::string_view event, std::initializer_list<Field> fields);
  void write_fields(std::string_view event, const std::vector<Field>& fields);

 private:
  Sink sink_;
  std::string key_;
  std::string chain_;
};

// Lines longer than this are no lines of the relay's; reading stops keeping them there.
inline constexpr std::size_t kMaxAuditLine = 64 * 1024;

struct AuditLogCheck {
  enum class Fault {
    // The line does not follow from the ones before it: changed, or out of place because lines
    // before it were removed or reordered.
    changed,
    // No line of the relay's: cut short (the relay stopped while writing it) or too long.
    damaged,
    // A later run went on from a run that never wrote its end: it stopped without it, or lines
    // at its end were removed.
    unended_run,
  };
  struct Problem {
    std::size_t line = 0;  // from 1
    Fault fault = Fault::changed;
    bool operator==(const Problem&) const = default;
  };
  std::size_t lines = 0;
  std::vector<Problem> problems;
  // The last line is the `log_end` of a run: nothing was cut from the end.
  bool ended = false;

  bool intact() const { return lines > 0 && problems.empty() && ended; }
};

// Follows the chain through a whole log, under `key`. A damaged line is passed over, so that the
// lines the relay wrote after it are still checked.
AuditLogCheck check_audit_log(std::istream& in, std::string_view key);

// Where a run goes on with a log it appends to.
struct AuditLogTail {
  // The chain value of the log's last whole line; empty when there is no such file, or no line.
  std::string chain;
  // The file does not end with a line feed: the last run stopped in the middle of a line, and
  // the next line must begin on a fresh one.
  bool cut = false;
};
AuditLogTail audit_log_tail(const std::filesystem::path& file);

}  // namespace drovane
