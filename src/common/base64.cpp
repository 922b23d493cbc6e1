#include "common/base64.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "common/errors.hpp"

namespace drovane {

namespace {

// Map chunks go through here a quarter of a megabyte at a time, so both directions work on whole
// groups with tables: two characters per lookup when encoding, pre-shifted sextets when decoding.

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> make_table() {
  std::array<int, 256> t{};
  for (auto& v : t)
    v = -1;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}

constexpr auto kTable = make_table();

// The two characters of every 12-bit value, first character in the first byte.
constexpr std::array<std::array<char, 2>, 4096> make_pairs() {
  std::array<std::array<char, 2>, 4096> pairs{};
  for (int v = 0; v < 4096; ++v)
    pairs[v] = {kAlphabet[v >> 6], kAlphabet[v & 63]};
  return pairs;
}

constexpr auto kPairs = make_pairs();

// A character's sextet already in its place of the 24-bit group; outside the alphabet, a value
// with bits above the group, so that one test per group finds any of its four.
constexpr std::uint32_t kBad = 0x01000000;

constexpr std::array<std::uint32_t, 256> make_shifted(int shift) {
  std::array<std::uint32_t, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = kTable[c] < 0 ? kBad : static_cast<std::uint32_t>(kTable[c]) << shift;
  return t;
}

constexpr auto kFirst = make_shifted(18);
constexpr auto kSecond = make_shifted(12);
constexpr auto kThird = make_shifted(6);
constexpr auto kFourth = make_shifted(0);

[[noreturn]] void refuse_character(char c) {
  throw ValidationError(c == '=' ? "Nieprawidłowe dane Base64: znak dopełnienia w środku tekstu."
                                 : "Nieprawidłowe dane Base64: znak spoza alfabetu.");
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  char* to = out.data();
  const auto* from = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t whole = bytes.size() / 3 * 3;
  for (std::size_t i = 0; i < whole; i += 3) {
    const unsigned v = (from[i] << 16) | (from[i + 1] << 8) | from[i + 2];
    std::memcpy(to, kPairs[v >> 12].data(), 2);
    std::memcpy(to + 2, kPairs[v & 0xFFF].data(), 2);
    to += 4;
  }
  const std::size_t rest = bytes.size() - whole;
  if (rest > 0) {
    unsigned v = from[whole] << 16;
    if (rest == 2)
      v |= from[whole + 1] << 8;
    to[0] = kAlphabet[(v >> 18) & 63];
    to[1] = kAlphabet[(v >> 12) & 63];
    to[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    to[3] = '=';
  }
  return out;
}

std::string base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    throw ValidationError("Nieprawidłowe dane Base64: długość nie jest wielokrotnością 4.");
  }
  if (text.empty())
    return {};
  std::size_t padding = 0;
  if (text.back() == '=')
    ++padding;
  if (text[text.size() - 2] == '=')
    ++padding;
  std::string out(text.size() / 4 * 3 - padding, '\0');
  char* to = out.data();
  const auto* from = reinterpret_cast<const unsigned char*>(text.data());
  // Every group but the last has no padding.
  const std::size_t last = text.size() - 4;
  for (std::size_t i = 0; i < last; i += 4) {
    const std::uint32_t v =
        kFirst[from[i]] | kSecond[from[i + 1]] | kThird[from[i + 2]] | kFourth[from[i + 3]];
    if (v >= kBad) {
      for (std::size_t k = 0; k < 4; ++k) {
        if (kTable[from[i + k]] < 0)
          refuse_character(text[i + k]);
      }
    }
    to[0] = static_cast<char>(v >> 16);
    to[1] = static_cast<char>(v >> 8);
    to[2] = static_cast<char>(v);
    to += 3;
  }
  unsigned v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const char c = text[last + k];
    int d = kTable[static_cast<unsigned char>(c)];
    if (c == '=' && k >= 4 - padding) {
      d = 0;
    } else if (d < 0) {
      refuse_character(c);
    }
    v = (v << 6) | static_cast<unsigned>(d);
  }
  // Bits hidden under the padding must be zero, or two texts would decode alike.
  if ((padding == 1 && (v & 0xFF) != 0) || (padding == 2 && (v & 0xFFFF) != 0)) {
    throw ValidationError("Nieprawidłowe dane Base64: niezerowe bity przed dopełnieniem.");
  }
  to[0] = static_cast<char>((v >> 16) & 0xFF);
  if (padding < 2)
    to[1] = static_cast<char>((v >> 8) & 0xFF);
  if (padding < 1)
    to[2] = static_cast<char>(v & 0xFF);
  return out;
}

}  // namespace drovane
