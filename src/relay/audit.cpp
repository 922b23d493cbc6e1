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

std::string chain_of(std::string_view previous, std::string_view body) {
  Sha256 hash;
  hash.update(previous);
  hash.update("\n");
  hash.update(body);
  return hash.hex_digest();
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

AuditLog::AuditLog(Sink sink, std::string previous_chain)
    : sink_(std::move(sink)), chain_(std::move(previous_chain)) {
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
  chain_ = chain_of(chain_, line);
  line += kChainField;
  line += chain_;
  sink_(line);
}

AuditLogCheck check_audit_log(std::istream& in) {
  AuditLogCheck check;
  std::string previous;
  for (std::string line; std::getline(in, line);) {
    ++check.lines;
    const auto chained = split_chain(line);
    // Only the first line may begin the chain: a start further down would hide what was
    // removed before it.
    if (!chained || (check.lines == 1) != (event_of(chained->body) == kStartEvent) ||
        chain_of(previous, chained->body) != chained->chain) {
      check.broken_line = check.lines;
      return check;
    }
    previous = std::string(chained->chain);
  }
  return check;
}

std::string last_audit_chain(const std::filesystem::path& file) {
  // The last line is near the end; a log may be large.
  constexpr std::streamoff kTail = 64 * 1024;
  std::ifstream in(file, std::ios::binary);
  if (!in)
    return {};
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(std::max<std::streamoff>(0, size - kTail));
  std::string tail((std::istreambuf_iterator<char>(in)), {});
  while (!tail.empty() && tail.back() == '\n')
    tail.pop_back();
  const std::size_t start = tail.rfind('\n');
  const auto chained =
      split_chain(std::string_view(tail).substr(start == std::string::npos ? 0 : start + 1));
  return chained ? std::string(chained->chain) : std::string();
}

}  // namespace drovane
