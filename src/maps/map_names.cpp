#include "maps/map_names.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace drovane {

namespace {

constexpr std::size_t kStemBytes = 200;
constexpr char kBadNumbers[] =
    "Powtórzone lub nieprawidłowe numery części. Wybierz paczki jednej mapy.";
constexpr char kNotANumber[] = "Numer części paczki mapy musi być liczbą całkowitą.";

// Characters no file name on the customer's Windows computer may hold.
bool is_forbidden(char32_t c) {
  return c < 0x20 || std::u32string_view(U"<>:\"/\\|?*").find(c) != std::u32string_view::npos;
}

char lower_ascii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower_ascii(x) == y; });
}

bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

bool iends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && iequals(s.substr(s.size() - suffix.size()), suffix);
}

// "part" with at most one separator in front of `rest`, which must be all digits.
bool is_part_body(std::string_view body) {
  if (!istarts_with(body, "part"))
    return false;
  std::string_view rest = body.substr(4);
  if (!rest.empty() && (rest[0] == '_' || rest[0] == ' ' || rest[0] == '-'))
    rest.remove_prefix(1);
  return all_digits(rest);
}

// The part number a file name states: the digits of "part[_ -]?N.zip" (the whole name) or of a
// name ending in "_zip", optional white space, "N.zip"; letter case ignored.
std::optional<std::string> stated_digits(std::string_view name) {
  if (!iends_with(name, ".zip"))
    return std::nullopt;
  const std::string_view body = name.substr(0, name.size() - 4);
  std::size_t start = body.size();
  while (start > 0 && is_digit(body[start - 1]))
    --start;
  if (start == body.size())
    return std::nullopt;
  const std::string digits(body.substr(start));
  if (is_part_body(body))
    return digits;
  // Whatever stands between "_zip" and the digits must be white space.
  const std::u32string head = to_u32(body.substr(0, start));
  std::size_t end = head.size();
  while (end > 0 && is_space(head[end - 1]))
    --end;
  if (end >= 4 && iequals(to_utf8(std::u32string_view(head).substr(end - 4, 4)), "_zip")) {
    return digits;
  }
  return std::nullopt;
}

// Decimal digits, an optional sign before them, as a number; nothing when it does not fit.
std::optional<std::int64_t> parse_decimal(std::string_view text, bool& well_formed) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  well_formed = all_digits(text);
  if (!well_formed)
    return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    const int d = c - '0';
    if (value > (std::numeric_limits<std::int64_t>::max() - d) / 10)
      return std::nullopt;
    value = value * 10 + d;
  }
  return negative ? -value : value;
}

std::int64_t digits_value(std::string_view digits) {
  bool well_formed = false;
  const auto value = parse_decimal(digits, well_formed);
  if (!value)
    throw ValidationError(kBadNumbers);
  return *value;
}

// The number the caller gave, when it counts: absent, zero and empty text do not.
std::optional<std::int64_t> given_number(const Json& item) {
  const auto it = item.find("part_no");
  if (it == item.end() || it->is_null())
    return std::nullopt;
  const Json& value = *it;
  std::optional<std::int64_t> number;
  if (value.is_number_integer()) {
    number = whole_number(value);
    if (!number)
      throw ValidationError(kBadNumbers);
  } else if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty())
      return std::nullopt;
    bool well_formed = false;
    number = parse_decimal(strip(text), well_formed);
    if (!well_formed)
      throw ValidationError(kNotANumber);
    if (!number)
      throw ValidationError(kBadNumbers);
  } else {
    throw ValidationError(kNotANumber);
  }
  if (*number == 0)
    return std::nullopt;
  return number;
}

std::string text_field(const Json& item, const char* key) {
  const auto it = item.find(key);
  if (it == item.end() || !it->is_string())
    return {};
  return it->get<std::string>();
}

// The file's own name: `file_name`, else `name`, else the last component of `local_path`.
std::string own_name(const Json& item) {
  for (const char* key : {"file_name", "name"}) {
    std::string value = text_field(item, key);
    if (!value.empty())
      return value;
  }
  const std::string local = text_field(item, "local_path");
  if (local.empty())
    return {};
  return std::filesystem::path(local).filename().string();
}

}  // namespace

std::string safe_map_name(std::string_view name) {
  std::u32string text = to_u32(strip(nfc(name)));
  for (char32_t& c : text) {
    if (is_forbidden(c))
      c = U'_';
  }
  const auto trimmed = [](char32_t c) { return c == U' ' || c == U'.'; };
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && trimmed(text[b]))
    ++b;
  while (e > b && trimmed(text[e - 1]))
    --e;
  if (b == e)
    throw ValidationError("Podaj nazwę mapy.");
  std::string out = to_utf8(std::u32string_view(text).substr(b, e - b));
  // Whole code points only, and nothing trimmed afterwards.
  while (out.size() > kStemBytes) {
    while ((static_cast<unsigned char>(out.back()) & 0xC0) == 0x80)
      out.pop_back();
    out.pop_back();
  }
  return out;
}

bool is_generic_package(std::string_view name) {
  return iends_with(name, ".zip") && is_part_body(name.substr(0, name.size() - 4));
}

std::vector<Json> named_map_files(const std::vector<Json>& files, std::string_view project_name) {
  const std::string stem = safe_map_name(project_name);
  std::vector<Json> out;
  out.reserve(files.size());
  std::set<std::int64_t> taken;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const Json& item = files[i];
    if (!item.is_object())
      throw ValidationError("Nieprawidłowy opis paczki mapy.");
    std::optional<std::int64_t> number = given_number(item);
    if (!number) {
      if (const auto digits = stated_digits(own_name(item)))
        number = digits_value(*digits);
    }
    if (!number)
      number = static_cast<std::int64_t>(i + 1);
    if (*number <= 0 || !taken.insert(*number).second)
      throw ValidationError(kBadNumbers);
    Json named = item;
    named["file_name"] = stem + "_zip" + std::to_string(*number) + ".zip";
    named["part_no"] = *number;
    out.push_back(std::move(named));
  }
  std::stable_sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
    return a["part_no"].get<std::int64_t>() < b["part_no"].get<std::int64_t>();
  });
  return out;
}

}  // namespace drovane
