#include "common/text.hpp"

#include <gtest/gtest.h>

#include "common/quote.hpp"

namespace drovane {
namespace {

struct Case {
  std::string input;
  std::string expected;
};

TEST(ShellQuote, FollowsThePosixRule) {
  const Case cases[] = {
      {"", "''"},
      {"plain", "plain"},
      {"a@b%c+d=e:f,g.h/i-j_k", "a@b%c+d=e:f,g.h/i-j_k"},
      {"with space", "'with space'"},
      {"it's", "'it'\"'\"'s'"},
      {"'", "''\"'\"''"},
      {"$HOME", "'$HOME'"},
      {"a*b", "'a*b'"},
      {"`id`", "'`id`'"},
      {"semi;colon", "'semi;colon'"},
      {"tab\there", "'tab\there'"},
      {"Mapa Łódź", "'Mapa Łódź'"},
      {"zażółć", "'zażółć'"},
      {"back\\slash", "'back\\slash'"},
      {"double\"quote", "'double\"quote'"},
      {"-n", "-n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell_quote(c.input), c.expected) << c.input;
  }
}

TEST(DecodeUtf8, ReplacesEachInvalidSequence) {
  const Case cases[] = {
      {"plain", "plain"},
      {"zażółć gęślą jaźń", "zażółć gęślą jaźń"},
      {"a\xFF"
       "b",
       "a\uFFFD"
       "b"},
      {"\xC3", "\uFFFD"},                                // truncated two-byte sequence
      {"\xE2\x82", "\uFFFD"},                            // truncated three-byte sequence: one mark
      {"\xC0\xAF", "\uFFFD\uFFFD"},                      // overlong form
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},            // surrogate
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
      {"\xF0\x9F\x98\x80", "\U0001F600"},
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8(c.input), c.expected) << c.input;
  }
}

TEST(Cut, CountsCodePointsNotBytes) {
  std::string polish;
  for (int i = 0; i < 600; ++i)
    polish += "ż";  // two bytes each
  const std::string cut500 = cut(polish);
  EXPECT_EQ(code_points(cut500), 500u);
  EXPECT_EQ(cut500.size(), 1000u);
  EXPECT_EQ(cut("krótki"), "krótki");
  EXPECT_EQ(cut("ąęś", 2), "ąę");
  EXPECT_EQ(cut("\U0001F600x", 1), "\U0001F600");
  EXPECT_EQ(cut("", 500), "");
}

TEST(Strip, UsesTheUnicodeWhiteSpaceSet) {
  const Case cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\rx\r\n", "x"},
      {"\x1c\x1d\x1e\x1fx", "x"},
      {"\u00a0x\u00a0", "x"},
      {"\u0085x\u2028\u2029", "x"},
      {"\u3000x\u202f\u205f\u1680", "x"},
      {"\u2000\u200ax", "x"},
      {"\u200bx", "\u200bx"},  // zero-width space is not white space
      {"line1\nline2\n", "line1\nline2"},
      {"   ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip(c.input), c.expected) << c.input;
  }
}

TEST(Split, DropsEmptyWords) {
  EXPECT_EQ(split("  a \u00a0b\n\nc "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(split(" \t ").empty());
  EXPECT_EQ(remove_space("ab cd-\u3000ef"), "abcd-ef");
}

TEST(Normalise, ComposesAndFolds) {
  EXPECT_EQ(nfc("e\u0301"), "\u00e9");
  EXPECT_EQ(nfc("Z\u0307"), "\u017b");
  EXPECT_EQ(nfc("\u00e9"), "\u00e9");
  EXPECT_EQ(casefold("ŁÓDŹ"), "łódź");
  EXPECT_EQ(casefold("Straße"), "strasse");
  EXPECT_EQ(nfc("bad\xFF"), "bad\uFFFD");
}

}  // namespace
}  // namespace drovane
