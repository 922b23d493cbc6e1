#include "relay/audit.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace drovane {

namespace {

constexpr std::size_t kShownCodeCharacters = 3;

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

}  // namespace

std::string mask_code(std::string_view code) {
  if (code.size() <= kShownCodeCharacters)
    return std::string(code.size(), '*');
  return std::string(code.substr(0, kShownCodeCharacters)) +
         std::string(code.size() - kShownCodeCharacters, '*');
}

AuditLog::AuditLog(Sink sink) : sink_(std::move(sink)) {
  if (!sink_) {
    sink_ = [](std::string_view line) {
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fputc('\n', stderr);
      std::fflush(stderr);
    };
  }
}

void AuditLog::write(std::string_view event, std::initializer_list<Field> fields) {
  std::string line = utc_now();
  line += ' ';
  line += event;
  for (const auto& [key, value] : fields) {
    line += ' ';
    line += key;
    line += '=';
    line += field_value(value);
  }
  sink_(line);
}

}  // namespace drovane
