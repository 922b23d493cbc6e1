#include "app/key_file.hpp"

#include <vector>

#include "common/text.hpp"

namespace drovane {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::u32string_view kKeyPrefix = U"OPERATOR_KEY=";
constexpr std::size_t kMinKey = 40;
constexpr std::size_t kMaxKey = 256;

// The line boundaries of the original runtime's splitlines(): \r\n counts as one.
bool is_line_break(char32_t c) {
  switch (c) {
    case U'\n':
    case U'\r':
    case U'\v':
    case U'\f':
    case U'\x1c':
    case U'\x1d':
    case U'\x1e':
    case U'\x85':
    case U'\u2028':
    case U'\u2029':
      return true;
    default:
      return false;
  }
}

std::vector<std::u32string_view> split_lines(std::u32string_view text) {
  std::vector<std::u32string_view> lines;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_line_break(text[i]))
      continue;
    lines.push_back(text.substr(begin, i - begin));
    if (text[i] == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n')
      ++i;
    begin = i + 1;
  }
  if (begin < text.size())
    lines.push_back(text.substr(begin));
  return lines;
}

bool valid_key(std::u32string_view key) {
  if (key.size() < kMinKey || key.size() > kMaxKey)
    return false;
  for (char32_t c : key) {
    if (is_space(c))
      return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> parse_key_file(std::string_view bytes) {
  if (decode_utf8(bytes) != bytes)
    return std::nullopt;
  if (bytes.starts_with(kBom))
    bytes.remove_prefix(kBom.size());
  const std::u32string content = to_u32(strip(bytes));
  std::u32string key = content;
  for (std::u32string_view line : split_lines(content)) {
    if (line.starts_with(kKeyPrefix)) {
      key = to_u32(strip(to_utf8(line.substr(kKeyPrefix.size()))));
      break;
    }
  }
  if (!valid_key(key))
    return std::nullopt;
  return to_utf8(key);
}

}  // namespace drovane
