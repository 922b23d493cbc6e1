#include "common/base64.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "common/buffers.hpp"
#include "common/errors.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define DROVANE_BASE64_AVX2 1
#endif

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

#ifdef DROVANE_BASE64_AVX2

// Decodes `blocks` blocks of 32 characters into 24 bytes each, 32 bytes written per block (8 of
// them overwritten by the next one or left for the caller to write). Stops before the first block
// with a character outside the alphabet, so that the scalar loop names it. Returns the characters
// decoded. The nibble tables classify and translate each character at once (Muła and Lemire).
__attribute__((target("avx2"))) std::size_t decode_blocks_avx2(const unsigned char* from,
                                                               std::size_t blocks, char* to) {
  const __m256i lut_lo =
      _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B,
                       0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                       0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi =
      _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lut_roll =
      _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                       -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask_2f = _mm256_set1_epi8(0x2f);
  const __m256i pack_pairs = _mm256_set1_epi32(0x01400140);
  const __m256i pack_quads = _mm256_set1_epi32(0x00011000);
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2,
                                         1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i gather = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  std::size_t done = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + done));
    const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(text, 4), mask_2f);
    const __m256i lo_nibbles = _mm256_and_si256(text, mask_2f);
    const __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nibbles);
    const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
    if (!_mm256_testz_si256(lo, hi))
      break;
    const __m256i slash = _mm256_cmpeq_epi8(text, mask_2f);
    text = _mm256_add_epi8(text, _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(slash, hi_nibbles)));
    __m256i bytes = _mm256_madd_epi16(_mm256_maddubs_epi16(text, pack_pairs), pack_quads);
    bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(bytes, order), gather);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), bytes);
    to += 24;
    done += 32;
  }
  return done;
}

// Encodes `blocks` blocks of 24 bytes into 32 characters each. Each block is read from four bytes
// before its start, so that its two halves fall into the two 128-bit lanes: `from` must have four
// readable bytes before it, and the last block four after its end.
__attribute__((target("avx2"))) void encode_blocks_avx2(const unsigned char* from,
                                                        std::size_t blocks, char* to) {
  const __m256i spread = _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1, 14, 15,
                                         13, 14, 11, 12, 10, 11, 8, 9, 7, 8, 5, 6, 4, 5);
  // Offsets from a sextet to its character, by range: A-Z, a-z, 0-9 (ten entries), +, /.
  const __m256i offsets =
      _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0, 65, 71, -4,
                       -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  for (std::size_t b = 0; b < blocks; ++b) {
    __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from - 4));
    in = _mm256_shuffle_epi8(in, spread);
    const __m256i high = _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0FC0FC00)),
                                            _mm256_set1_epi32(0x04000040));
    const __m256i low = _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003F03F0)),
                                           _mm256_set1_epi32(0x01000010));
    const __m256i sextets = _mm256_or_si256(high, low);
    __m256i range = _mm256_subs_epu8(sextets, _mm256_set1_epi8(51));
    range = _mm256_sub_epi8(range, _mm256_cmpgt_epi8(sextets, _mm256_set1_epi8(25)));
    const __m256i text = _mm256_add_epi8(sextets, _mm256_shuffle_epi8(offsets, range));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), text);
    from += 24;
    to += 32;
  }
}

bool has_avx2() {
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
}

#endif

[[noreturn]] void refuse_character(char c) {
  throw ValidationError(c == '=' ? "Nieprawidłowe dane Base64: znak dopełnienia w środku tekstu."
                                 : "Nieprawidłowe dane Base64: znak spoza alfabetu.");
}

// A block of `size` bytes to be overwritten whole; a chunk's comes from the reused buffers.
std::string output(std::size_t size) {
  std::string out = reusable_buffer(size);
  out.resize(size);
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out = output((bytes.size() + 2) / 3 * 4);
  char* to = out.data();
  const auto* from = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t whole = bytes.size() / 3 * 3;
  const auto groups = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; i += 3) {
      const unsigned v = (from[i] << 16) | (from[i + 1] << 8) | from[i + 2];
      std::memcpy(to, kPairs[v >> 12].data(), 2);
      std::memcpy(to + 2, kPairs[v & 0xFFF].data(), 2);
      to += 4;
    }
  };
  std::size_t done = 0;
#ifdef DROVANE_BASE64_AVX2
  // Two groups first, so that the blocks have four bytes before them; the blocks then stop four
  // bytes before the end.
  if (bytes.size() >= 64 && has_avx2()) {
    groups(0, 6);
    const std::size_t blocks = (bytes.size() - 34) / 24 + 1;
    encode_blocks_avx2(from + 6, blocks, to);
    to += blocks * 32;
    done = 6 + blocks * 24;
  }
#endif
  groups(done, whole);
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
  std::string out = output(text.size() / 4 * 3 - padding);
  char* to = out.data();
  const auto* from = reinterpret_cast<const unsigned char*>(text.data());
  // Every group but the last has no padding.
  const std::size_t last = text.size() - 4;
  std::size_t i = 0;
#ifdef DROVANE_BASE64_AVX2
  // At least 16 characters stay for the loop below: the last group, and room in `out` for the
  // 8 bytes each block writes beyond its own 24.
  if (text.size() >= 48 && has_avx2()) {
    i = decode_blocks_avx2(from, (text.size() - 16) / 32, to);
    to += i / 4 * 3;
  }
#endif
  for (; i < last; i += 4) {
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
