/*
 * Keeps a list of SHA-256 digests of operator keys, looks presented keys up in it, and produces
 * the lines such a list is made of. load() feeds a file to parse(), which fills the entries;
 * match() then hashes a key and compares it with them. On the other side, key_from_key_file()
 * extracts a clear key and keys_file_line() hashes it. Both sides must hash the same bytes: the
 * extracted key is trimmed, while match() hashes exactly what it is given.
 */
#include "relay/operator_keys.hpp"

#include <fstream>
#include <sstream>

#include "common/errors.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "relay/secrets.hpp"

namespace drovane {

namespace {

constexpr std::string_view kKeyPrefix = "OPERATOR_KEY=";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::size_t kMinKey = 40;
constexpr std::size_t kMaxKey = 256;

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Touches A to F only, which is enough for digests that is_hex() has already passed.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'F')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Ends a line at LF, CR or CRLF, the pair counting once: "a\r\nb\n" gives "a", "b" and a last
// empty line. The views point into `text`, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n' || text[i] == '\r') {
      lines.push_back(text.substr(start, i - start));
      if (i + 1 < text.size() && text[i] == '\r' && text[i + 1] == '\n')
        ++i;
      start = i + 1;
    }
  }
  return lines;
}

}  // namespace

OperatorKeys OperatorKeys::parse(std::string_view text) {
  OperatorKeys keys;
  if (text.starts_with(kByteOrderMark))
    text.remove_prefix(kByteOrderMark.size());
  const auto lines = lines_of(text);
  // Counts blank and comment lines too, so that n + 1 in the error is the line number an editor
  // shows.
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string line = strip(decode_utf8(lines[n]));
    if (line.empty() || line.front() == '#')
      continue;
    // A line without a label yields npos; capping it at the line's size makes the later
    // substr(end) an empty label instead of an exception.
    const std::size_t end = std::min(line.find_first_of(" \t"), line.size());
    const std::string_view digest = std::string_view(line).substr(0, end);
    bool valid = digest.size() == 64;
    for (char c : digest)
      valid = valid && is_hex(c);
    if (!valid) {
      throw ValidationError("Plik kluczy operatorów, wiersz " + std::to_string(n + 1) +
                            ": oczekiwano skrótu SHA-256 klucza (64 znaki szesnastkowe) i "
                            "opcjonalnej etykiety; klucza jawnym tekstem nie wpisuje się.");
    }
    Entry entry{lower(digest), strip(std::string_view(line).substr(end))};
    if (entry.name.empty())
      entry.name = "sha256:" + entry.digest.substr(0, 8);
    keys.entries_.push_back(std::move(entry));
  }
  if (keys.entries_.empty()) {
    throw ValidationError("Plik kluczy operatorów nie zawiera żadnego klucza.");
  }
  return keys;
}

OperatorKeys OperatorKeys::load(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  // A failed open shows up here. An empty file does not: it passes and is refused by parse() for
  // having no key.
  if (!in || in.bad()) {
    throw LocalIoError("Nie można odczytać pliku kluczy operatorów: " + file.string());
  }
  return parse(content.str());
}

std::optional<std::string> OperatorKeys::match(std::string_view key) const {
  const std::string digest = sha256_hex(key);
  const Entry* found = nullptr;
  for (const Entry& entry : entries_) {
    // The comparison stands first so that it runs even after a hit; with the operands swapped, the
    // time taken would depend on the position of the match. If a digest is listed twice, the first
    // name wins.
    if (constant_time_equal(entry.digest, digest) && !found)
      found = &entry;
  }
  if (!found)
    return std::nullopt;
  return found->name;
}

std::optional<std::string> key_from_key_file(std::string_view content) {
  // Valid text comes through decoding unchanged, so any difference means broken UTF-8.
  if (decode_utf8(content) != content)
    return std::nullopt;
  if (content.starts_with(kByteOrderMark))
    content.remove_prefix(kByteOrderMark.size());
  const std::string text = strip(content);
  std::string key = text;
  for (std::string_view line : lines_of(text)) {
    if (line.starts_with(kKeyPrefix)) {
      key = strip(line.substr(kKeyPrefix.size()));
      break;
    }
  }
  // Counted in characters, not bytes: 40 two-byte letters take 80 bytes and just reach the
  // minimum.
  const std::size_t length = code_points(key);
  if (length < kMinKey || length > kMaxKey)
    return std::nullopt;
  // Line breaks count as white space, so a file of several lines without the prefix is refused
  // here.
  for (char32_t c : to_u32(key)) {
    if (is_space(c))
      return std::nullopt;
  }
  return key;
}

std::string keys_file_line(std::string_view key, std::string_view label) {
  std::string line = sha256_hex(key);
  const std::string name = strip(label);
  if (!name.empty())
    line += " " + name;
  return line;
}

}  // namespace drovane
