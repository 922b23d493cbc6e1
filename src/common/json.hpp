#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace drovane {

using Json = nlohmann::ordered_json;

// Requests and progress events: every non-ASCII character escaped as \u.
std::string dump_ascii(const Json& value);

// Replies: non-ASCII characters written as UTF-8.
std::string dump_utf8(const Json& value);

// Parses JSON text; nothing on malformed input.
std::optional<Json> parse_json(std::string_view text);

// A whole number is a JSON integer: never a bool, never 1.0 or 1e0.
bool is_whole(const Json& value);
std::optional<std::int64_t> whole_number(const Json& value);

// The member `key` of an object; a null value when `data` is no object or has no such member.
const Json& member(const Json& data, const char* key);

// Gives the memory of the value's big texts (a chunk's Base64 data) to the next chunk; the texts
// are left empty.
void reuse_strings(Json& value);

// The value as text: a string as it is, anything else as compact JSON.
std::string json_text(const Json& value);

}  // namespace drovane
