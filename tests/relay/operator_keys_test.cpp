#include <gtest/gtest.h>

#include <string>

#include "common/errors.hpp"
#include "common/sha256.hpp"
#include "relay/operator_keys.hpp"

namespace drovane {
namespace {

using namespace std::string_literals;

const std::string kKey = "k3Y-for-tests-0123456789abcdefghijklmnopqrstuv";  // 46 characters

TEST(OperatorKeysTest, AcceptsListedDigestsAndNamesThem) {
  const std::string other = "another-key-0123456789-0123456789-0123456789";
  std::string upper = sha256_hex(other);
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string text = "\xEF\xBB\xBF# service keys\r\n\r\n"s +
                           keys_file_line(kKey, "Jan Nowak") + "\r\n   \n" + upper + "\n";
  const OperatorKeys keys = OperatorKeys::parse(text);
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys.match(kKey), "Jan Nowak");
  EXPECT_EQ(keys.match(other), "sha256:"s + sha256_hex(other).substr(0, 8));
  EXPECT_EQ(keys.match(kKey + "x"), std::nullopt);
  EXPECT_EQ(keys.match(""), std::nullopt);
  // The digest itself is no key.
  EXPECT_EQ(keys.match(sha256_hex(kKey)), std::nullopt);
}

TEST(OperatorKeysTest, RefusesLinesThatAreNotDigestsWithoutEchoingThem) {
  const std::string digest = sha256_hex(kKey);
  struct Case {
    std::string text;
    std::string line;  // the line the message must name; empty: no keys at all
  };
  const Case cases[] = {
      {kKey + "\n", "1"},
      {"OPERATOR_KEY="s + kKey + "\n", "1"},
      {digest + "\n" + digest.substr(1) + "\n", "2"},
      {"# ok\n"s + digest + "0 label\n", "2"},
      {digest.substr(0, 63) + "g\n", "1"},
      {"", ""},
      {"# only a comment\n\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      OperatorKeys::parse(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const ValidationError& e) {
      const std::string message = e.what();
      if (c.line.empty()) {
        EXPECT_NE(message.find("nie zawiera"), std::string::npos) << message;
      } else {
        EXPECT_NE(message.find("wiersz "s + c.line + ":"), std::string::npos) << message;
      }
      EXPECT_EQ(message.find(kKey), std::string::npos) << message;
    }
  }
}

TEST(OperatorKeysTest, MissingFileIsALocalIoError) {
  EXPECT_THROW(OperatorKeys::load("/nonexistent/drovane/keys.txt"), LocalIoError);
}

TEST(KeyFromKeyFileTest, FollowsThePanelsRules) {
  const std::string k40(40, 'a');
  const std::string k256(256, 'b');
  const std::string a15(15, 'a');
  const std::string a20(20, 'a');
  const std::string ogonki = "\xC4\x85\xC4\x85\xC4\x85\xC4\x85\xC4\x85";  // five ą
  struct Case {
    std::string content;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {k40, k40},
      {"  \n"s + k40 + "\n\n", k40},
      {"OPERATOR_KEY="s + k40 + "\n", k40},
      {"\xEF\xBB\xBFOPERATOR_KEY="s + k40, k40},
      {"OPERATOR_KEY=  "s + k40 + "  \r\nOTHER=1\r\n", k40},
      {"# comment\nOPERATOR_KEY="s + k40 + "\nOPERATOR_KEY=" + k256 + "\n", k40},
      {k256, k256},
      {std::string(39, 'a'), std::nullopt},
      {std::string(257, 'a'), std::nullopt},
      {"OPERATOR_KEY="s + std::string(39, 'a'), std::nullopt},
      {a20 + " " + a20, std::nullopt},
      {a20 + "\xC2\xA0" + a20, std::nullopt},
      // Not recognised as the key line, so the whole content counts and holds blanks.
      {"OPERATOR_KEY = "s + k40, std::nullopt},
      {"x=1\n OPERATOR_KEY="s + k40, std::nullopt},
      // Forty characters, not forty bytes.
      {a20 + ogonki + a15, a20 + ogonki + a15},
      {k40 + "\xFF", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(key_from_key_file(c.content), c.key);
  }
}

TEST(KeyFromKeyFileTest, LineMadeFromAKeyFileIsAccepted) {
  const auto key = key_from_key_file("OPERATOR_KEY="s + kKey + "\n");
  ASSERT_TRUE(key);
  const OperatorKeys keys = OperatorKeys::parse(keys_file_line(*key, "  desk 2  ") + "\n");
  EXPECT_EQ(keys.match(kKey), "desk 2");
  EXPECT_EQ(keys_file_line(kKey, ""), sha256_hex(kKey));
}

}  // namespace
}  // namespace drovane
