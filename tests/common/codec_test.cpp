#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <vector>

#include "common/base64.hpp"
#include "common/errors.hpp"
#include "common/ids.hpp"
#include "common/json.hpp"
#include "common/resource.hpp"
#include "common/sha256.hpp"

namespace drovane {
namespace {

TEST(Base64, RoundTripsEveryLength) {
  const std::pair<std::string, std::string> known[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [raw, text] : known) {
    EXPECT_EQ(base64_encode(raw), text);
    EXPECT_EQ(base64_decode(text), raw);
  }
  std::string all;
  for (int i = 0; i < 256; ++i)
    all += static_cast<char>(i);
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
}

TEST(Base64, RefusesWhatIsNotStrict) {
  const char* refused[] = {
      "Zg",        // no padding
      "Zg=",       // bad length
      "Zm9v\n",    // line break
      "Zm 9v",     // blank
      "Zm9-",      // URL-safe alphabet
      "Zm9_",      //
      "Z===",      // too much padding
      "=Zm9",      // padding first
      "Zm==Zm9v",  // padding in the middle
      "Zh==",      // bits under the padding
      "Zm9=",      // bits under the padding
      "Zm9vé===",
  };
  for (const char* text : refused) {
    EXPECT_THROW(base64_decode(text), ValidationError) << text;
  }
  try {
    base64_decode("Zm9v!");
    FAIL();
  } catch (const ValidationError& e) {
    EXPECT_FALSE(std::string(e.what()).empty());
  }
}

TEST(Base64, LongTextsRoundTripAndNameTheirFirstFault) {
  std::string chunk(262144 + 2, '\0');
  std::uint32_t state = 12345;
  for (char& c : chunk) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  const std::string text = base64_encode(chunk);
  ASSERT_EQ(text.size(), (chunk.size() + 2) / 3 * 4);
  EXPECT_EQ(base64_decode(text), chunk);

  const std::string alphabet = "Nieprawidłowe dane Base64: znak spoza alfabetu.";
  const std::string padding = "Nieprawidłowe dane Base64: znak dopełnienia w środku tekstu.";
  const std::pair<std::size_t, char> faults[] = {
      {0, '!'},
      {4097, '-'},
      {text.size() / 2, '='},
      {text.size() - 5, '\n'},
      {text.size() - 4, '='},
  };
  for (const auto& [at, c] : faults) {
    std::string bad = text;
    bad[at] = c;
    try {
      base64_decode(bad);
      ADD_FAILURE() << at;
    } catch (const ValidationError& e) {
      EXPECT_EQ(e.what(), c == '=' ? padding : alphabet) << at;
    }
  }
}

// A plainly written strict decoder to hold the fast one against: nothing for any fault.
std::optional<std::string> reference_decode(std::string_view text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0)
    return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const int padding = !last ? 0 : text[i + 3] != '=' ? 0 : text[i + 2] != '=' ? 1 : 2;
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      const auto at = alphabet.find(text[i + k]);
      if (k >= 4 - padding) {
        v <<= 6;
      } else if (at == std::string::npos) {
        return std::nullopt;
      } else {
        v = (v << 6) | static_cast<unsigned>(at);
      }
    }
    if ((padding == 1 && (v & 0xFF) != 0) || (padding == 2 && (v & 0xFFFF) != 0))
      return std::nullopt;
    out += static_cast<char>(v >> 16);
    if (padding < 2)
      out += static_cast<char>((v >> 8) & 0xFF);
    if (padding < 1)
      out += static_cast<char>(v & 0xFF);
  }
  return out;
}

TEST(Base64, DecodesAndRefusesExactlyAsAPlainDecoder) {
  std::uint32_t state = 20240601;
  const auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 120; ++n)
    lengths.push_back(n);
  for (std::size_t n : {191u, 192u, 193u, 767u, 1000u, 3072u, 262144u})
    lengths.push_back(n);
  for (const std::size_t n : lengths) {
    std::string raw(n, '\0');
    for (char& c : raw)
      c = static_cast<char>(next());
    const std::string text = base64_encode(raw);
    std::vector<std::string> variants = {text};
    // One character replaced by any byte, at any place, the padding included.
    for (int m = 0; m < 6 && !text.empty(); ++m) {
      std::string bad = text;
      bad[next() % bad.size()] = static_cast<char>(next());
      variants.push_back(bad);
    }
    for (const auto& variant : variants) {
      std::optional<std::string> ours;
      try {
        ours = base64_decode(variant);
      } catch (const ValidationError&) {
      }
      ASSERT_EQ(ours, reference_decode(variant)) << "length " << n;
    }
    EXPECT_EQ(base64_decode(text), raw);
  }
}

TEST(Sha256, MatchesKnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 streamed;
  streamed.update("a");
  streamed.update("bc");
  EXPECT_EQ(streamed.hex_digest(), sha256_hex("abc"));

  const auto path = std::filesystem::temp_directory_path() / ("drovane-sha-" + new_id());
  std::ofstream(path, std::ios::binary) << std::string(3 << 20, 'x');
  EXPECT_EQ(sha256_file(path), sha256_hex(std::string(3 << 20, 'x')));
  std::filesystem::remove(path);
  EXPECT_THROW(sha256_file(path), LocalIoError);

  EXPECT_TRUE(is_digest(sha256_hex("abc")));
  EXPECT_FALSE(is_digest("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));
  EXPECT_FALSE(is_digest(sha256_hex("abc").substr(1)));
}

// RFC 4231, test cases 1 and 2.
TEST(Sha256, HmacMatchesKnownValues) {
  EXPECT_EQ(hmac_sha256_hex(std::string(20, '\x0b'), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Ids, AreFreshVersionFourUuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = new_id();
    ASSERT_TRUE(is_id(id)) << id;
    EXPECT_EQ(id[12], '4');                                          // version
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos);  // variant
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_FALSE(is_id("0123456789ABCDEF0123456789abcdef"));
}

TEST(Json, WholeNumbersAreIntegersOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"0", true},      {"-5", true},     {"18446744073709551615", false},
      {"1.0", false},   {"1e0", false},   {"true", false},
      {"false", false}, {"\"1\"", false}, {"null", false},
  };
  for (const auto& [text, whole] : cases) {
    const Json v = Json::parse(text);
    EXPECT_EQ(whole_number(v).has_value(), whole) << text;
  }
  EXPECT_EQ(whole_number(Json::parse("9007199254740993")), 9007199254740993LL);
  EXPECT_TRUE(is_whole(Json::parse("3")));
  EXPECT_FALSE(is_whole(Json::parse("3.5")));
}

TEST(Json, TwoWireEncodings) {
  Json v = Json::object();
  v["id"] = "x";
  v["text"] = "Mapa Łódź – ok";
  EXPECT_EQ(dump_ascii(v), R"({"id":"x","text":"Mapa \u0141\u00f3d\u017a \u2013 ok"})");
  EXPECT_EQ(dump_utf8(v), R"({"id":"x","text":"Mapa Łódź – ok"})");
  Json invalid = Json::object();
  invalid["t"] = std::string("a\xFF");
  EXPECT_EQ(dump_utf8(invalid), "{\"t\":\"a\uFFFD\"}");  // never throws on device bytes
}

TEST(Json, KeepsKeyOrderAndParsesSafely) {
  const auto v = parse_json(R"({"z":1,"a":2,"m":3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->dump(), R"({"z":1,"a":2,"m":3})");
  EXPECT_FALSE(parse_json("{bad"));
  EXPECT_FALSE(parse_json(""));
  EXPECT_EQ(json_text(Json("tekst")), "tekst");
  EXPECT_EQ(json_text(Json::parse("[1,2]")), "[1,2]");
}

// The kinds of a value's parts, so that 1 read as unsigned and 1 read as signed differ.
std::string kinds(const Json& v) {
  std::string out = v.type_name();
  if (v.is_number_unsigned())
    out += "+";
  else if (v.is_number_integer())
    out += "-";
  if (v.is_structured()) {
    out += "(";
    for (const auto& item : v)
      out += kinds(item) + " ";
    out += ")";
  }
  return out;
}

TEST(Json, ParsesExactlyAsNlohmannDoes) {
  const std::string deep = std::string(500, '[') + std::string(500, ']');
  const std::string accepted[] = {
      R"({"op":"map_chunk","id":"7","data":{"upload_id":"u","offset":262144,"data":"QUJD"}})",
      "[]",
      "{}",
      "[[],{},[{}],\"\"]",
      R"({"a":1,"b":2,"a":3})",
      R"("\u0141\u00f3d\u017a \ud83d\ude00 \" \\ \/ \b\f\n\r\t")",
      "\"Łódź\"",
      R"("a\u0000b")",
      "-5",
      "0",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "1.5e300",
      "1e-400",
      "0.1",
      "1E2",
      "-0.0",
      "true",
      "false",
      "null",
      " \t\n{ \"a\" : [ 1 , 2.5 , \"x\" ] }\r\n",
      deep,
  };
  for (const auto& text : accepted) {
    const Json reference = Json::parse(text);
    const auto ours = parse_json(text);
    ASSERT_TRUE(ours) << text.substr(0, 80);
    EXPECT_EQ(ours->dump(), reference.dump()) << text.substr(0, 80);
    EXPECT_EQ(kinds(*ours), kinds(reference)) << text.substr(0, 80);
  }
  // The one difference: minus zero reads as the unsigned 0, the same whole number.
  EXPECT_EQ(whole_number(*parse_json("-0")), 0);

  const std::string refused[] = {
      "",         "{bad",     "[1,]",   R"({"a":1,})", "\"a\nb\"", R"("\ud800")", R"("\udc00")",
      "\"\xff\"", "\"\xc5\"", "1 2",    "01",          "NaN",      "1e400",       R"({"a" 1})",
      "'x'",      "[1]x",     "/*c*/1", "{\"a\":1}}",
  };
  for (const auto& text : refused) {
    EXPECT_FALSE(parse_json(text)) << text;
  }
  // Nesting that deep only serves to overflow a recursive walk: refused, though nlohmann reads it.
  EXPECT_FALSE(parse_json(std::string(1025, '[') + std::string(1025, ']')));
  EXPECT_TRUE(parse_json(std::string(1024, '[') + std::string(1024, ']')));
}

TEST(Json, DumpsExactlyAsNlohmannDoes) {
  Json nested = Json::object();
  nested["z"] = Json::array({1, -2, 3.25, true, nullptr, Json::object(), Json::array()});
  nested["ą\"\\\x01"] = "klucz";
  nested["a"] = Json::object({{"b", Json::object({{"c", "d"}})}});
  const Json values[] = {
      nested,
      Json::object(),
      Json::array(),
      Json("plain text with / and ~ and \x7f"),
      Json(std::string(300000, 'A')),
      Json("quote \" backslash \\ tab \t line \n nul " + std::string(1, '\0')),
      Json("Mapa Łódź – ok 😀"),
      Json(std::string("bad \xff byte")),
      Json(std::string("cut \xc5")),
      Json(std::string("overlong \xc0\xaf")),
      Json(std::string("lone surrogate \xed\xa0\x80")),
      Json(0.1),
      Json(1e300),
      Json(-0.0),
      Json(std::numeric_limits<double>::quiet_NaN()),
      Json(std::numeric_limits<std::uint64_t>::max()),
      Json(std::numeric_limits<std::int64_t>::min()),
      Json(false),
      Json(nullptr),
  };
  for (const auto& v : values) {
    const std::string label = v.dump(-1, ' ', true, Json::error_handler_t::replace).substr(0, 60);
    EXPECT_EQ(dump_ascii(v), v.dump(-1, ' ', true, Json::error_handler_t::replace)) << label;
    EXPECT_EQ(dump_utf8(v), v.dump(-1, ' ', false, Json::error_handler_t::replace)) << label;
  }
}

TEST(Json, EscapesACharacterAtAnyPlaceOfAPlainText) {
  const std::string special[] = {"\x1f", "\x7f", "\"", "\\",
                                 "\x80", "\xff", "ł",  std::string(1, '\0')};
  for (const auto& c : special) {
    for (std::size_t at = 0; at < 18; ++at) {
      std::string text(17, 'x');
      text.insert(at, c);
      const Json v(text);
      EXPECT_EQ(dump_ascii(v), v.dump(-1, ' ', true, Json::error_handler_t::replace)) << at;
      EXPECT_EQ(dump_utf8(v), v.dump(-1, ' ', false, Json::error_handler_t::replace)) << at;
    }
  }
}

TEST(Resource, JoinsTheRootWithForwardSlashNames) {
  set_resource_root("/opt/drovane/res");
  EXPECT_EQ(resource("tools/adb"), std::filesystem::path("/opt/drovane/res/tools/adb"));
  EXPECT_EQ(resource("/assets/x.png"), std::filesystem::path("/opt/drovane/res/assets/x.png"));
  set_resource_root({});
  EXPECT_FALSE(resource("assets/drovane_logo.png").empty());
}

}  // namespace
}  // namespace drovane
