#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drovane {

// Decodes bytes as UTF-8; every invalid sequence becomes U+FFFD. The result is valid UTF-8.
std::string decode_utf8(std::string_view bytes);

// Byte offset of the first sequence that is not valid UTF-8; absent when all of it is valid.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes);

// Number of code points in valid UTF-8.
std::size_t code_points(std::string_view text);

// The first `limit` code points of valid UTF-8 (never splits a sequence).
std::string cut(std::string_view text, std::size_t limit = 500);

// White space as the product's original runtime defines it (str.isspace).
bool is_space(char32_t c);

// Leading and trailing white space removed.
std::string strip(std::string_view text);

// Split on runs of white space, no empty words.
std::vector<std::string> split(std::string_view text);

// Every white-space character removed.
std::string remove_space(std::string_view text);

// The lines of a command's output, split at line feeds, a carriage return before each dropped.
// Empty text is one empty line.
std::vector<std::string> output_lines(std::string_view output);

// ASCII letters A-Z in lower case; every other byte as it is.
std::string ascii_lower(std::string text);

// Unicode NFC normalisation and full case folding; invalid input is decoded first.
std::string nfc(std::string_view text);
std::string casefold(std::string_view text);

// UTF-8 <-> UTF-32 for code-point level work; the input must be valid UTF-8.
std::u32string to_u32(std::string_view text);
std::string to_utf8(std::u32string_view text);

}  // namespace drovane
