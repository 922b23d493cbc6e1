#include "common/text.hpp"

#include <cstdlib>
#include <memory>

#include <utf8proc.h>

namespace drovane {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

bool is_continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Length of the sequence a lead byte starts (0: not a lead byte) and the allowed range of the
// second byte, which rules out overlong forms, surrogates and code points past U+10FFFF.
struct Lead {
  int length;
  unsigned char low, high;
};

Lead lead_of(unsigned char c) {
  if (c < 0x80)
    return {1, 0, 0};
  if (c >= 0xC2 && c <= 0xDF)
    return {2, 0x80, 0xBF};
  if (c == 0xE0)
    return {3, 0xA0, 0xBF};
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
    return {3, 0x80, 0xBF};
  if (c == 0xED)
    return {3, 0x80, 0x9F};
  if (c == 0xF0)
    return {4, 0x90, 0xBF};
  if (c >= 0xF1 && c <= 0xF3)
    return {4, 0x80, 0xBF};
  if (c == 0xF4)
    return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// Length of the valid sequence at `i`, or the negative length of the maximal invalid subpart.
int sequence_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  const Lead lead = lead_of(c);
  if (lead.length == 0)
    return -1;
  if (lead.length == 1)
    return 1;
  std::size_t j = i + 1;
  for (int k = 1; k < lead.length; ++k, ++j) {
    if (j >= s.size())
      return -static_cast<int>(j - i);
    const auto b = static_cast<unsigned char>(s[j]);
    const bool ok = k == 1 ? (b >= lead.low && b <= lead.high) : is_continuation(b);
    if (!ok)
      return -static_cast<int>(j - i);
  }
  return lead.length;
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

std::string map_utf8proc(std::string_view text, utf8proc_option_t options) {
  const std::string valid = decode_utf8(text);
  utf8proc_uint8_t* out = nullptr;
  const auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                              static_cast<utf8proc_ssize_t>(valid.size()), &out, options);
  std::unique_ptr<utf8proc_uint8_t, FreeDeleter> owner(out);
  if (n < 0)
    return valid;
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

}  // namespace

std::string decode_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const int n = sequence_at(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out += kReplacement;
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const int n = sequence_at(bytes, i);
    if (n < 0)
      return i;
    i += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

std::size_t code_points(std::string_view text) {
  // Without a branch, so that the compiler counts many bytes at a time.
  std::size_t n = 0;
  for (const char c : text)
    n += static_cast<std::size_t>(!is_continuation(static_cast<unsigned char>(c)));
  return n;
}

std::string cut(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_continuation(static_cast<unsigned char>(text[i]))) {
      if (count == limit)
        return std::string(text.substr(0, i));
      ++count;
    }
  }
  return std::string(text);
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::u32string to_u32(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const int n = sequence_at(text, i);
    if (n <= 0) {
      out += U'\uFFFD';
      i += static_cast<std::size_t>(-n);
      continue;
    }
    const auto c0 = static_cast<unsigned char>(text[i]);
    char32_t c = n == 1 ? c0 : n == 2 ? (c0 & 0x1F) : n == 3 ? (c0 & 0x0F) : (c0 & 0x07);
    for (int k = 1; k < n; ++k)
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out += c;
    i += static_cast<std::size_t>(n);
  }
  return out;
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text)
    append_utf8(out, c);
  return out;
}

std::string strip(std::string_view text) {
  const std::u32string u = to_u32(text);
  std::size_t b = 0;
  std::size_t e = u.size();
  while (b < e && is_space(u[b]))
    ++b;
  while (e > b && is_space(u[e - 1]))
    --e;
  return to_utf8(std::u32string_view(u).substr(b, e - b));
}

std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> words;
  std::u32string word;
  for (char32_t c : to_u32(text)) {
    if (is_space(c)) {
      if (!word.empty())
        words.push_back(to_utf8(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty())
    words.push_back(to_utf8(word));
  return words;
}

std::string remove_space(std::string_view text) {
  std::u32string kept;
  for (char32_t c : to_u32(text)) {
    if (!is_space(c))
      kept += c;
  }
  return to_utf8(kept);
}

std::string nfc(std::string_view text) {
  return map_utf8proc(text, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
}

std::string casefold(std::string_view text) {
  return map_utf8proc(text, UTF8PROC_CASEFOLD);
}

std::vector<std::string> output_lines(std::string_view output) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos)
      end = output.size();
    std::string_view line = output.substr(start, end - start);
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    out.emplace_back(line);
    start = end + 1;
  }
  return out;
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace drovane
