#include "common/json.hpp"

#include <cstdint>
#include <cstring>

#include <simdjson.h>

#include "common/buffers.hpp"

namespace drovane {

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101;
constexpr std::uint64_t kHigh = 0x8080808080808080;

// The high bit of each of the eight bytes that needs escaping: below 0x20, above 0x7e (nlohmann
// escapes DEL when writing ASCII), a quote or a backslash; the usual bit tricks, exact for these
// limits.
constexpr std::uint64_t escapes(std::uint64_t x) {
  const std::uint64_t quote = x ^ (kOnes * '"');
  const std::uint64_t backslash = x ^ (kOnes * '\\');
  return (((x - kOnes * 0x20) & ~x) | (x + kOnes) | x | ((quote - kOnes) & ~quote) |
          ((backslash - kOnes) & ~backslash)) &
         kHigh;
}

// True when the text stands in JSON output as it is, in both forms; eight bytes at a time.
bool is_plain(const std::string& text) {
  const char* p = text.data();
  const std::size_t n = text.size();
  std::uint64_t found = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, sizeof word);
    found |= escapes(word);
  }
  std::uint64_t last = kOnes * 'a';
  std::memcpy(&last, p + i, n - i);
  return (found | escapes(last)) == 0;
}

// The same text as nlohmann's compact dump, without its byte-at-a-time escaping of long plain
// strings (the Base64 data of a map chunk is a third of a megabyte). Anything that needs escaping,
// and every scalar, is still written by nlohmann.
class Writer {
 public:
  Writer(bool ascii, std::size_t expected) : ascii_(ascii), out_(reusable_buffer(expected)) {}

  void value(const Json& v) {
    switch (v.type()) {
      case Json::value_t::object: {
        out_ += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!first)
            out_ += ',';
          first = false;
          string(it.key());
          out_ += ':';
          value(it.value());
        }
        out_ += '}';
        return;
      }
      case Json::value_t::array: {
        out_ += '[';
        bool first = true;
        for (const auto& item : v) {
          if (!first)
            out_ += ',';
          first = false;
          value(item);
        }
        out_ += ']';
        return;
      }
      case Json::value_t::string:
        string(v.get_ref<const std::string&>());
        return;
      default:
        out_ += v.dump(-1, ' ', ascii_, Json::error_handler_t::replace);
    }
  }

  std::string take() { return std::move(out_); }

 private:
  void string(const std::string& text) {
    if (is_plain(text)) {
      out_ += '"';
      out_ += text;
      out_ += '"';
      return;
    }
    out_ += Json(text).dump(-1, ' ', ascii_, Json::error_handler_t::replace);
  }

  bool ascii_;
  std::string out_;
};

// About the length of the compact text: enough to write a chunk's frame without growing its buffer
// step by step.
std::size_t expected_length(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      std::size_t n = 2;
      for (auto it = value.begin(); it != value.end(); ++it)
        n += it.key().size() + 4 + expected_length(it.value());
      return n;
    }
    case Json::value_t::array: {
      std::size_t n = 2;
      for (const auto& item : value)
        n += 1 + expected_length(item);
      return n;
    }
    case Json::value_t::string:
      return value.get_ref<const std::string&>().size() + 2;
    default:
      return 24;
  }
}

std::string dump(const Json& value, bool ascii) {
  Writer writer(ascii, expected_length(value));
  writer.value(value);
  return writer.take();
}

// simdjson's tree into ours. Integers keep nlohmann's kinds: unsigned unless negative.
void convert(simdjson::dom::element from, Json& to) {
  using Type = simdjson::dom::element_type;
  switch (from.type()) {
    case Type::OBJECT:
      to = Json::object();
      for (const auto field : simdjson::dom::object(from)) {
        // A repeated key keeps its first place and its last value, as nlohmann's parser does.
        convert(field.value, to[std::string(field.key)]);
      }
      return;
    case Type::ARRAY:
      to = Json::array();
      for (const auto item : simdjson::dom::array(from))
        convert(item, to.emplace_back());
      return;
    case Type::STRING: {
      const std::string_view view(from);
      std::string text = reusable_buffer(view.size());
      text.assign(view);
      to = std::move(text);
      return;
    }
    case Type::INT64: {
      const auto n = std::int64_t(from);
      if (n >= 0)
        to = static_cast<std::uint64_t>(n);
      else
        to = n;
      return;
    }
    case Type::UINT64:
      to = std::uint64_t(from);
      return;
    case Type::DOUBLE:
      to = double(from);
      return;
    case Type::BOOL:
      to = bool(from);
      return;
    case Type::NULL_VALUE:
      to = nullptr;
      return;
  }
}

}  // namespace

std::string dump_ascii(const Json& value) {
  return dump(value, true);
}

std::string dump_utf8(const Json& value) {
  return dump(value, false);
}

std::optional<Json> parse_json(std::string_view text) {
  // simdjson reads a chunk request some thirty times faster than nlohmann. Text nested deeper
  // than its limit (1024) is refused: values that deep would overflow the stack of whoever walks
  // them recursively, and no message of ours comes near. What else it refuses (malformed text, but
  // also integers beyond 64 bits) goes to nlohmann, whose verdict stands.
  thread_local simdjson::dom::parser parser;
  simdjson::dom::element root;
  const auto error = parser.parse(text.data(), text.size()).get(root);
  if (error == simdjson::SUCCESS) {
    Json value;
    convert(root, value);
    return value;
  }
  if (error == simdjson::DEPTH_ERROR)
    return std::nullopt;
  Json value = Json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded())
    return std::nullopt;
  return value;
}

bool is_whole(const Json& value) {
  return value.is_number_integer();
}

std::optional<std::int64_t> whole_number(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX))
      return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer())
    return value.get<std::int64_t>();
  return std::nullopt;
}

std::string json_text(const Json& value) {
  if (value.is_string())
    return value.get<std::string>();
  return dump_utf8(value);
}

void reuse_strings(Json& value) {
  if (value.is_string()) {
    reuse(std::move(value.get_ref<std::string&>()));
  } else if (value.is_structured()) {
    for (auto& item : value)
      reuse_strings(item);
  }
}

const Json& member(const Json& data, const char* key) {
  static const Json absent;
  if (!data.is_object())
    return absent;
  const auto it = data.find(key);
  return it == data.end() ? absent : *it;
}

}  // namespace drovane
