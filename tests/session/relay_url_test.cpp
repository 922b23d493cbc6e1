#include <gtest/gtest.h>

#include "session/controller.hpp"
#include "session/relay_url.hpp"

namespace drovane {
namespace {

TEST(SessionUrl, TurnsTheSchemeIntoItsWebSocketForm) {
  EXPECT_EQ(websocket_base("https://relay.example/remote/"), "wss://relay.example/remote/");
  EXPECT_EQ(websocket_base("http://127.0.0.1:8080/remote/"), "ws://127.0.0.1:8080/remote/");
}

TEST(SessionUrl, ReadsSchemeHostPortAndPath) {
  struct Case {
    const char* url;
    bool secure;
    const char* host;
    const char* port;
    const char* path;
    const char* host_header;
  };
  const Case cases[] = {
      {"https://relay.example/remote/", true, "relay.example", "443", "/remote/", "relay.example"},
      {"wss://relay.example:8443/a/", true, "relay.example", "8443", "/a/", "relay.example:8443"},
      {"http://127.0.0.1:80/remote/", false, "127.0.0.1", "80", "/remote/", "127.0.0.1"},
      {"ws://[::1]:9000/x/", false, "::1", "9000", "/x/", "[::1]:9000"},
      {"HTTPS://relay.example", true, "relay.example", "443", "/", "relay.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto ep = parse_endpoint(c.url);
    ASSERT_TRUE(ep.has_value());
    EXPECT_EQ(ep->secure, c.secure);
    EXPECT_EQ(ep->host, c.host);
    EXPECT_EQ(ep->port, c.port);
    EXPECT_EQ(ep->path, c.path);
    EXPECT_EQ(ep->host_header, c.host_header);
  }
}

TEST(SessionUrl, RefusesWhatIsNoRelayAddress) {
  for (const char* url :
       {"", "relay.example/remote/", "ftp://relay.example/", "https:///remote/",
        "https://user@relay.example/", "https://relay.example:/", "https://relay.example:99999/",
        "https://relay.example:8a/", "https://relay.example/remote/?x=1",
        "https://relay.example/re mote/", "https://[::1/remote/", "https://[relay]/remote/"}) {
    EXPECT_FALSE(parse_endpoint(url).has_value()) << url;
  }
}

TEST(SessionUrl, KeepsACodeAndEncodesEverythingThatCouldMoveThePath) {
  EXPECT_EQ(path_segment("ABCDE12345"), "ABCDE12345");
  EXPECT_EQ(path_segment("../x"), "%2E%2E%2Fx");
  EXPECT_EQ(path_segment("a b?c#d"), "a%20b%3Fc%23d");
  EXPECT_EQ(path_segment("\r\n"), "%0D%0A");
  EXPECT_EQ(path_segment("ż"), "%C5%BC");
}

TEST(SessionCode, AcceptsTheTypedFormsOfOneCode) {
  for (const char* typed : {"ABCDE12345", "abcde-12345", "a b c d e 1 2 3 4 5", " abcde\t12345\n",
                            "AB-CD-E1-23-45", "abcde\u300012345"}) {
    EXPECT_EQ(normalize_code(typed), "ABCDE12345") << typed;
  }
}

TEST(SessionCode, RefusesAnyOtherLengthOrLetter) {
  for (const char* typed : {"", "ABCDE1234", "ABCDE123456", "ABCDG12345", "ABCDE_2345",
                            "ABCDE1234\u0105", "\xff\xfe"}) {
    EXPECT_FALSE(normalize_code(typed).has_value()) << typed;
  }
}

}  // namespace
}  // namespace drovane
