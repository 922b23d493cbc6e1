#include "relay/audit.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>

#include "common/sha256.hpp"

namespace drovane {

namespace {

constexpr std::string_view kChainField = " chain=";
constexpr std::string_view kStartEvent = "log_start";
constexpr std::string_view kContinuedEvent = "log_continued";
constexpr std::string_view kEndEvent = "log_end";
constexpr std::size_t kDigestLength = 64;

std::string utc_now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(millis));
  return text;
}

// Values are ours (reasons, numbers, addresses, masked codes) or key labels from the keys file;
// a label with blanks or quotes is quoted so that a line still splits into its fields.
std::string field_value(std::string_view value) {
  bool plain = !value.empty();
  for (char c : value) {
    if (c == ' ' || c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20)
      plain = false;
  }
  if (plain)
    return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\')
      out += '\\';
    out += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
  }
  out += '"';
  return out;
}

std::string chain_of(std::string_view key, std::string_view previous, std::string_view body) {
  std::string message(previous);
  message += '\n';
  message += body;
  return hmac_sha256_hex(key, message);
}

// The next line of `in` into `line`, at most kMaxAuditLine characters of it; false at the end.
// `whole` tells whether the line ended with a line feed within the bound.
bool bounded_line(std::istream& in, std::string& line, bool& whole) {
  line.clear();
  whole = false;
  std::streambuf& buffer = *in.rdbuf();
  bool any = false;
  for (int c = buffer.sbumpc(); c != std::char_traits<char>::eof(); c = buffer.sbumpc()) {
    any = true;
    if (c == '\n') {
      whole = line.size() <= kMaxAuditLine;
      return true;
    }
    if (line.size() <= kMaxAuditLine)
      line += static_cast<char>(c);
  }
  return any;
}

// The event of a line: the word after the time.
std::string_view event_of(std::string_view body) {
  const auto first = body.find(' ');
  if (first == std::string_view::npos)
    return {};
  body.remove_prefix(first + 1);
  return body.substr(0, body.find(' '));
}

struct ChainedLine {
  std::string_view body;
  std::string_view chain;
};

std::optional<ChainedLine> split_chain(std::string_view line) {
  if (line.size() < kChainField.size() + kDigestLength)
    return std::nullopt;
  const std::size_t at = line.size() - kChainField.size() - kDigestLength;
  if (line.substr(at, kChainField.size()) != kChainField)
    return std::nullopt;
  return ChainedLine{line.substr(0, at), line.substr(at + kChainField.size())};
}

}  // namespace

std::string mask_code(std::string_view code, std::size_t shown) {
  if (code.size() <= shown)
    return std::string(code.size(), '*');
  return std::string(code.substr(0, shown)) + std::string(code.size() - shown, '*');
}

AuditLog::AuditLog(Sink sink, std::string key, std::string previous_chain)
    : sink_(std::move(sink)), key_(std::move(key)), chain_(std::move(previous_chain)) {
  if (!sink_) {
    sink_ = [](std::string_view line) {
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fputc('\n', stderr);
      std::fflush(stderr);
    };
  }
  write(chain_.empty() ? kStartEvent : kContinuedEvent, {});
}

void AuditLog::write(std::string_view event, std::initializer_list<Field> fields) {
  write_fields(event, std::vector<Field>(fields));
}

AuditLog::~AuditLog() {
  write(kEndEvent, {});
}

void AuditLog::write_fields(std::string_view event, const std::vector<Field>& fields) {
  std::string line = utc_now();
  line += ' ';
  line += event;
  for (const auto& [key, value] : fields) {
    line += ' ';
    line += key;
    line += '=';
    line += field_value(value);
  }
  chain_ = chain_of(key_, chain_, line);
  line += kChainField;
  line += chain_;
  sink_(line);
}

AuditLogCheck check_audit_log(std::istream& in, std::string_view key) {
  AuditLogCheck check;
  std::string previous;
  std::string_view previous_event;
  std::string event;
  std::string line;
  bool whole = false;
  const auto fault = [&](AuditLogCheck::Fault f) { check.problems.push_back({check.lines, f}); };
  while (bounded_line(in, line, whole)) {
    ++check.lines;
    check.ended = false;
    const auto chained = whole ? split_chain(line) : std::nullopt;
    if (!chained) {
      fault(AuditLogCheck::Fault::damaged);
      continue;
    }
    event = std::string(event_of(chained->body));
    // Only the first line may begin the chain: a start further down would hide what was
    // removed before it.
    if ((check.lines == 1) != (event == kStartEvent) ||
        chain_of(key, previous, chained->body) != chained->chain) {
      fault(AuditLogCheck::Fault::changed);
    } else if (event == kContinuedEvent && previous_event != kEndEvent) {
      fault(AuditLogCheck::Fault::unended_run);
    }
    // A changed line still carries the value the relay wrote, which the next line follows from.
    previous = std::string(chained->chain);
    previous_event = event == kEndEvent ? kEndEvent : std::string_view();
    check.ended = event == kEndEvent;
  }
  return check;
}

AuditLogTail audit_log_tail(const std::filesystem::path& file) {
  // The last line is near the end; a log may be large.
  constexpr std::streamoff kTail = 2 * kMaxAuditLine;
  AuditLogTail tail;
  std::ifstream in(file, std::ios::binary);
  if (!in)
    return tail;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(std::max<std::streamoff>(0, size - kTail));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  tail.cut = !text.empty() && text.back() != '\n';
  // A cut line is no line; the chain goes on from the whole one before it.
  text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  std::string_view rest(text);
  while (!rest.empty()) {
    rest.remove_suffix(1);
    const std::size_t start = rest.rfind('\n');
    const std::string_view last = rest.substr(start == std::string_view::npos ? 0 : start + 1);
    if (const auto chained = split_chain(last)) {
      tail.chain = std::string(chained->chain);
      break;
    }
    rest = rest.substr(0, start == std::string_view::npos ? 0 : start + 1);
  }
  return tail;
}

}  // namespace drovane
