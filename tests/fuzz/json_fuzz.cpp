// The JSON reader takes simdjson's fast path and falls back to nlohmann on what simdjson refuses:
// both must agree with nlohmann alone on accept, reject and value.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "common/json.hpp"

namespace {

// simdjson refuses text nested deeper than this, on purpose.
constexpr int kMaxDepth = 1024;

int depth_of(const drovane::Json& value) {
  int deepest = 0;
  if (value.is_structured()) {
    for (const auto& item : value)
      deepest = std::max(deepest, depth_of(item));
    return deepest + 1;
  }
  return 0;
}

// Equal values with equal kinds: nlohmann's == takes 1 and 1.0 for the same number.
bool same(const drovane::Json& a, const drovane::Json& b) {
  if (a.is_number_float() != b.is_number_float() || a.is_number_integer() != b.is_number_integer())
    return false;
  if (a.is_object()) {
    if (!b.is_object() || a.size() != b.size())
      return false;
    auto j = b.begin();
    for (auto i = a.begin(); i != a.end(); ++i, ++j) {
      if (i.key() != j.key() || !same(i.value(), j.value()))
        return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (!b.is_array() || a.size() != b.size())
      return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
      if (!same(a[k], b[k]))
        return false;
    }
    return true;
  }
  return a == b;
}

[[noreturn]] void disagree(const char* what) {
  std::fprintf(stderr, "parse_json and nlohmann disagree: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto ours = drovane::parse_json(text);
  const auto reference = drovane::Json::parse(text.begin(), text.end(), nullptr, false);
  if (reference.is_discarded()) {
    if (ours)
      disagree("accepted what nlohmann refuses");
    return 0;
  }
  if (!ours) {
    if (depth_of(reference) <= kMaxDepth)
      disagree("refused what nlohmann accepts");
    return 0;
  }
  if (!same(*ours, reference))
    disagree("different values");
  // What we write, we read back as the same value.
  const auto again = drovane::parse_json(drovane::dump_ascii(*ours));
  if (!again || !same(*again, *ours))
    disagree("dump_ascii does not read back");
  const auto utf8 = drovane::parse_json(drovane::dump_utf8(*ours));
  if (!utf8 || !same(*utf8, *ours))
    disagree("dump_utf8 does not read back");
  return 0;
}
