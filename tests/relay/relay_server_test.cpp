/*
 * Runs a relay inside the test process and checks over real loopback sockets what its peers see:
 * statuses, frames, close codes and audit lines. A test starts a RelayFixture with adjusted
 * options, connects RelayClient or RawConnection peers and brings a session as far as it needs,
 * from a code through consent to ready. The RelayServerTest cases run with TLS and without; the
 * connection limits use plain TCP, because they send raw bytes. Limits count per address, so tests
 * use different 127.0.0.x sources to act as separate peers. Sockets refer to their RelayClient,
 * which has to outlive them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "raw_connection.hpp"
#include "relay_client.hpp"
#include "support/relay_fixture.hpp"

namespace drovane::testing {
namespace {

using namespace std::chrono_literals;

// Notices are compared byte for byte, including the space after the colon, so a change in how the
// relay formats its JSON fails the tests.
constexpr std::string_view kConsentRequired = R"({"type": "consent_required"})";
constexpr std::string_view kReady = R"({"type": "ready"})";
constexpr std::string_view kError = R"({"type": "error"})";
// The largest frame that passes, 1 MiB; one byte more ends the session with 1009.
constexpr std::size_t kMaxFrame = 1048576;

const std::string kOperatorKey(kTestOperatorKey);

// Leaving `ca` empty makes the client speak plain HTTP, so the same test body fits both
// transports.
std::unique_ptr<RelayClient> client_of(const RelayFixture& relay,
                                       std::string source = "127.0.0.1") {
  std::optional<std::filesystem::path> ca;
  if (relay.tls())
    ca = relay.certificates().ca_file;
  return std::make_unique<RelayClient>(relay.port(), ca, std::move(source));
}

// Takes exactly one frame. An unexpected frame in between therefore fails here instead of being
// skipped, and the tests use this to prove that nothing extra was sent.
void expect_text(TestSocket& socket, std::string_view text) {
  const Frame frame = socket.read();
  EXPECT_EQ(frame.kind, Frame::Kind::text) << frame.data;
  EXPECT_EQ(frame.data, text);
}

void expect_binary(TestSocket& socket, const std::string& bytes) {
  const Frame frame = socket.read();
  EXPECT_EQ(frame.kind, Frame::Kind::binary);
  EXPECT_EQ(frame.data.size(), bytes.size());
  // Compared as a bool, so that a mismatch in a frame of a megabyte does not print both payloads.
  EXPECT_TRUE(frame.data == bytes);
}

// The relay closes this socket (after `notice`, when given) with `code` (0: any).
void expect_closed(TestSocket& socket, std::optional<std::string_view> notice = std::nullopt,
                   int code = 0) {
  // The notice has to come as a frame of its own before the close; without `notice`, any frame
  // before the close is a failure.
  if (notice)
    expect_text(socket, *notice);
  const Frame frame = socket.read();
  EXPECT_EQ(frame.kind, Frame::Kind::closed) << frame.data.substr(0, 100);
  if (code != 0) {
    EXPECT_EQ(frame.close_code, code);
  }
}

// Both sockets keep a reference to the RelayClient they came from, so a Pair must not outlive it.
struct Pair {
  RelayClient::NewSession session;
  std::unique_ptr<TestSocket> client;
  std::unique_ptr<TestSocket> op;
};

// Both roles connected and the client asked for consent.
Pair consent_pair(RelayClient& http) {
  Pair pair{http.create_session(), nullptr, nullptr};
  pair.client = http.open(pair.session.code, "client", pair.session.client_token);
  EXPECT_EQ(pair.client->status(), 101);
  pair.op = http.open(pair.session.code, "operator", kOperatorKey);
  EXPECT_EQ(pair.op->status(), 101);
  // Reading the request here also shows that the relay has paired the two, so an "accept" sent
  // afterwards counts as an answer to it.
  expect_text(*pair.client, kConsentRequired);
  return pair;
}

// Both ready notices are consumed, so the next frame either side reads belongs to the test.
Pair ready_pair(RelayClient& http) {
  Pair pair = consent_pair(http);
  pair.client->send_text("accept");
  expect_text(*pair.client, kReady);
  expect_text(*pair.op, kReady);
  return pair;
}

::testing::AssertionResult has_line(const RelayFixture& relay, const std::string& pattern) {
  // The pattern may match anywhere in a line, hence the leading spaces and escaped dots in the
  // callers' patterns. A failure prints all audit lines.
  const std::regex re(pattern);
  const auto lines = relay.audit_lines();
  if (std::any_of(lines.begin(), lines.end(),
                  [&](const std::string& line) { return std::regex_search(line, re); })) {
    return ::testing::AssertionSuccess();
  }
  auto failure = ::testing::AssertionFailure() << "no audit line matches " << pattern << " in:";
  for (const auto& line : lines)
    failure << "\n  " << line;
  return failure;
}

// Waits (bounded) for an audit line that comes from a timer of the relay.
::testing::AssertionResult line_comes(const RelayFixture& relay, const std::string& pattern) {
  // Ten seconds is the upper bound for a slow machine; a line that is already there returns at
  // once.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!has_line(relay, pattern) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  // Asked once more so that a failure carries the complete list of lines as its message.
  return has_line(relay, pattern);
}

// Audit lines kept beyond the relay's life, for the lines it writes as it stops.
struct AuditCapture {
  // Guards `lines`, which the relay's callback appends to while a test may be counting.
  std::mutex mutex;
  std::vector<std::string> lines;

  // The callback keeps a pointer to this object, so the capture must be declared before the relay
  // and stay in place until the relay has stopped.
  void attach(RelayOptions& o) {
    o.audit = [this](std::string_view line) {
      const std::lock_guard lock(mutex);
      lines.emplace_back(line);
    };
  }
  std::size_t count(const std::string& pattern) {
    const std::regex re(pattern);
    const std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const auto& l) { return std::regex_search(l, re); }));
  }
};

// The headers of a WebSocket opening, for openings sent as plain requests.
std::map<std::string, std::string> upgrade_headers(std::string forwarded_for = {}) {
  // With these headers a plain request gets past the 426 that the same target gives without them,
  // and the test sees the status of the opening itself.
  std::map<std::string, std::string> headers = {{"Connection", "Upgrade"},
                                                {"Upgrade", "websocket"},
                                                {"Sec-WebSocket-Version", "13"},
                                                {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  // Without an address the header is left out altogether, which is different from sending it
  // empty.
  if (!forwarded_for.empty())
    headers["X-Forwarded-For"] = std::move(forwarded_for);
  return headers;
}

// The fixture's options come with a certificate and key; clearing both gives plain TCP for
// RawConnection. `adjust` is called without a null check, unlike in RelayServerTest::start().
std::unique_ptr<RelayFixture> plain_relay(std::function<void(RelayOptions&)> adjust) {
  return std::make_unique<RelayFixture>([adjust](RelayOptions& o) {
    o.tls_cert.clear();
    o.tls_key.clear();
    adjust(o);
  });
}

// Since 131 is odd, 256 bytes in a row are all different, so lost or shifted bytes show up.
// Variant 7 begins 7, 138, 13: 2 * 131 + 7 = 269, less 256. Different variants keep frames apart.
std::string pattern_bytes(std::size_t size, unsigned variant) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 131 + variant) & 0xFF);
  return bytes;
}

// The parameter is true for TLS and false for plain HTTP.
class RelayServerTest : public ::testing::TestWithParam<bool> {
 protected:
  std::unique_ptr<RelayFixture> start(std::function<void(RelayOptions&)> adjust = nullptr) {
    const bool tls = GetParam();
    return std::make_unique<RelayFixture>([tls, adjust](RelayOptions& o) {
      if (!tls) {
        o.tls_cert.clear();
        o.tls_key.clear();
      }
      // Runs last, so a test's own settings win over those made here.
      if (adjust)
        adjust(o);
    });
  }
};

TEST_P(RelayServerTest, PairsThroughConsentToReadyAndForwardsFramesBothWays) {
  auto relay = start();
  auto http = client_of(*relay);

  const HttpReply created = http->request("POST", "sessions");
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.headers.at("content-type"), "application/json");
  EXPECT_EQ(created.headers.at("cache-control"), "no-store");
  const Json answer = *parse_json(created.body);
  const std::string code = answer.at("code").get<std::string>();
  const std::string token = answer.at("client_token").get<std::string>();
  EXPECT_TRUE(std::regex_match(code, std::regex("[0-9A-F]{10}"))) << code;
  EXPECT_TRUE(std::regex_match(token, std::regex("[A-Za-z0-9_-]{43,}"))) << token;
  // The default time to live in seconds; this test changes no option.
  EXPECT_EQ(answer.at("expires_in"), 300);
  EXPECT_EQ(relay->base_url(), std::string(GetParam() ? "https" : "http") +
                                   "://127.0.0.1:" + std::to_string(relay->port()) + "/remote/");

  auto client = http->open(code, "client", token);
  ASSERT_EQ(client->status(), 101);
  auto op = http->open(code, "operator", kOperatorKey);
  ASSERT_EQ(op->status(), 101);
  expect_text(*client, kConsentRequired);
  client->send_text("accept");
  expect_text(*client, kReady);
  expect_text(*op, kReady);

  // Text frames after ready are not data: only binary frames cross, unchanged and in order.
  client->send_text("hello");
  // One frame is empty and one has exactly the maximum size; both must cross as single frames.
  const std::string to_client[] = {"", "\x00\xFF", pattern_bytes(kMaxFrame, 7),
                                   pattern_bytes(300000, 9)};
  // Everything is sent before anything is read, so the relay has to hold back or queue frames
  // without losing their order.
  for (const auto& bytes : to_client)
    op->send_binary(bytes);
  for (const auto& bytes : to_client)
    expect_binary(*client, bytes);
  const std::string to_operator[] = {pattern_bytes(262144, 3), "{\"id\": \"x\"}", ""};
  for (const auto& bytes : to_operator)
    client->send_binary(bytes);
  for (const auto& bytes : to_operator)
    expect_binary(*op, bytes);

  client->close();
  expect_closed(*op);

  std::size_t down = 0;
  for (const auto& bytes : to_client)
    down += bytes.size();
  // Binary payload alone is counted. The texts "accept" and "hello" add nothing, so `up` is 262144
  // + 11 + 0 = 262155.
  std::size_t up = 0;
  for (const auto& bytes : to_operator)
    up += bytes.size();
  // Without a code prefix, nothing of the code shows.
  const std::string masked = "\\*{10}";
  EXPECT_TRUE(has_line(*relay, " created code=" + masked + " addr=127\\.0\\.0\\.1 expires_in=300"));
  EXPECT_TRUE(has_line(*relay, " connected code=" + masked + " role=client addr=127\\.0\\.0\\.1"));
  EXPECT_TRUE(has_line(*relay, " connected code=" + masked + " role=operator .*key=test-operator"));
  EXPECT_TRUE(has_line(*relay, " consent_required code=" + masked));
  EXPECT_TRUE(has_line(*relay, " consent code=" + masked + " answer=accept"));
  EXPECT_TRUE(has_line(*relay, " ready code=" + masked));
  EXPECT_TRUE(has_line(*relay, " closed code=" + masked +
                                   " reason=closed client_to_operator=" + std::to_string(up) +
                                   " operator_to_client=" + std::to_string(down)));
  // No line may hold the code, the token or the operator key, whichever event wrote it.
  for (const std::string& line : relay->audit_lines()) {
    EXPECT_EQ(line.find(code), std::string::npos) << line;
    EXPECT_EQ(line.find(token), std::string::npos) << line;
    EXPECT_EQ(line.find(kOperatorKey), std::string::npos) << line;
  }
}

TEST_P(RelayServerTest, DenyTellsTheOperatorAndEndsTheSession) {
  auto relay = start();
  auto http = client_of(*relay);
  Pair pair = consent_pair(*http);
  // The operator gets an error notice before the close, while the client, who gave the answer, is
  // closed without one.
  pair.client->send_text("deny");
  expect_closed(*pair.op, kError);
  expect_closed(*pair.client);
  // 410 rather than 404: with the right token, the relay still tells an ended code from an unknown
  // one.
  auto again = http->open(pair.session.code, "client", pair.session.client_token);
  EXPECT_EQ(again->status(), 410);
  EXPECT_TRUE(has_line(*relay, " consent code=\\S+ answer=deny"));
  EXPECT_TRUE(has_line(*relay, " closed code=\\S+ reason=denied"));
}

TEST_P(RelayServerTest, ReadyOnlyAnswersAnAcceptToTheConsentRequest) {
  auto relay = start();
  auto http = client_of(*relay);
  const auto session = http->create_session();
  auto client = http->open(session.code, "client", session.client_token);
  // An answer before the question, and a word that is no answer, change nothing.
  client->send_text("accept");
  auto op = http->open(session.code, "operator", kOperatorKey);
  // The early "accept" was not kept as consent: the question still comes, and the next frame the
  // client reads after it must be the one ready.
  expect_text(*client, kConsentRequired);
  client->send_text("maybe");
  client->send_text(R"({"type": "accept"})");
  client->send_text("accept");
  expect_text(*client, kReady);
  expect_text(*op, kReady);
  // A second accept sends no second ready.
  client->send_text("accept");
  client->send_binary("after");
  // If the second accept had caused another ready, the operator would read that first and this
  // check would fail.
  expect_binary(*op, "after");
}

TEST_P(RelayServerTest, RefusesBadOpeningsWithTheirStatus) {
  auto relay = start([](RelayOptions& o) {
    // All 17 rows come from one address and nearly all end in a refusal. Zero lifts these limits;
    // otherwise later rows would get 429 instead of their own status.
    o.failures_per_window = 0;
    o.sessions_per_window = 0;
    o.pending_per_address = 0;
    o.detailed_refusals = 0;
  });
  auto http = client_of(*relay);
  enum class Code { live, unknown, malformed, dead };
  // `other_role` presents a secret that is valid, but for the opposite role.
  enum class Credentials { right, wrong, none, other_role };
  struct Case {
    const char* name;
    std::string role;
    Code code;
    Credentials credentials;
    bool role_taken;
    int status;
  };
  const Case cases[] = {
      {"unknown code", "client", Code::unknown, Credentials::right, false, 404},
      {"unknown code, operator", "operator", Code::unknown, Credentials::right, false, 404},
      {"malformed code", "client", Code::malformed, Credentials::right, false, 404},
      {"unknown role", "admin", Code::live, Credentials::right, false, 404},
      {"no role", "", Code::live, Credentials::right, false, 404},
      {"path beyond the role", "client/x", Code::live, Credentials::right, false, 404},
      {"dead code", "client", Code::dead, Credentials::right, false, 410},
      {"dead code, operator", "operator", Code::dead, Credentials::right, false, 410},
      // A client without the code's token is told no more than about an unknown code.
      {"wrong token", "client", Code::live, Credentials::wrong, false, 404},
      {"operator key as client token", "client", Code::live, Credentials::other_role, false, 404},
      {"no token", "client", Code::live, Credentials::none, false, 404},
      {"wrong key", "operator", Code::live, Credentials::wrong, false, 403},
      {"client token as operator key", "operator", Code::live, Credentials::other_role, false, 403},
      {"no key", "operator", Code::live, Credentials::none, false, 401},
      {"wrong key, role taken", "operator", Code::live, Credentials::wrong, true, 403},
      {"client taken", "client", Code::live, Credentials::right, true, 409},
      {"operator taken", "operator", Code::live, Credentials::right, true, 409},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh session per row keeps a taken role or a dead code from leaking into the next row.
    auto session = http->create_session();
    std::unique_ptr<TestSocket> first;
    if (c.role_taken) {
      first = c.role == "client" ? http->open(session.code, "client", session.client_token)
                                 : http->open(session.code, "operator", kOperatorKey);
      ASSERT_EQ(first->status(), 101);
    }
    if (c.code == Code::dead) {
      // The relay closes a client that gives up, once the code is dead.
      auto ended = http->open(session.code, "client", session.client_token);
      ended->send_text("deny");
      // Waiting for the close makes sure that the code is dead before the opening under test is
      // sent.
      ASSERT_EQ(ended->read().kind, Frame::Kind::closed);
    }
    std::string code = session.code;
    // The live code is random and could be this very one, so there is a second choice.
    if (c.code == Code::unknown)
      code = code == "0123456789" ? "9876543210" : "0123456789";
    // The length stays ten, but G is no hexadecimal digit.
    if (c.code == Code::malformed)
      code = code.substr(0, 9) + "G";
    // Rows with an unknown or empty role count as not the client and so present the operator key.
    // Even a valid key does not turn their 404 into anything else.
    const bool as_client = c.role == "client";
    std::string credentials;
    switch (c.credentials) {
      case Credentials::right:
        credentials = as_client ? session.client_token : kOperatorKey;
        break;
      case Credentials::wrong:
        credentials = as_client ? session.client_token + "x" : kOperatorKey + "x";
        break;
      case Credentials::none:
        break;
      case Credentials::other_role:
        credentials = as_client ? kOperatorKey : session.client_token;
        break;
    }
    auto socket = http->open(code, c.role, credentials);
    EXPECT_EQ(socket->status(), c.status);
  }
  // The audit log names the true reason, bad_token, although the client was told 404 as for an
  // unknown code.
  EXPECT_TRUE(has_line(*relay, " refused status=404 reason=bad_token addr=127\\.0\\.0\\.1 code="));
  EXPECT_TRUE(has_line(*relay, " refused status=403 reason=bad_key addr=127\\.0\\.0\\.1"));
  EXPECT_TRUE(has_line(*relay, " refused status=409 reason=role_taken .* role=operator"));
}

TEST_P(RelayServerTest, AnswersOtherRequestsWithFittingStatus) {
  auto relay = start();
  auto http = client_of(*relay);
  struct Case {
    const char* method;
    const char* target;
    std::string body;
    int status;
  };
  // The 5000-byte body is refused by size, while a short body and a query string on the same
  // target are ignored and the session is created.
  const Case cases[] = {
      {"GET", "sessions", "", 405},
      {"POST", "session", "", 404},
      {"POST", "ws/0123456789/client", "", 426},
      {"GET", "ws/0123456789/client", "", 426},
      {"POST", "sessions", std::string(5000, 'x'), 413},
      {"POST", "sessions?x=1", "ignored", 201},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const HttpReply reply = http->request(c.method, c.target, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.headers.at("content-type"), "application/json");
    // A 405 answer has to name the permitted method in its Allow header.
    if (c.status == 405) {
      EXPECT_EQ(reply.headers.at("allow"), "POST");
    }
  }
}

TEST_P(RelayServerTest, CodeExpiresUnlessBothRolesConnect) {
  auto relay = start([](RelayOptions& o) { o.code_ttl = 300ms; });
  auto http = client_of(*relay);
  // This pair has to be complete within the 300 ms; from then on the code's expiry no longer
  // applies to it.
  Pair pair = consent_pair(*http);
  const auto unused = http->create_session();
  // 300 ms is told as 1 second, not cut down to 0, which would read as a code already expired.
  EXPECT_EQ(unused.answer.at("expires_in"), 1);
  const auto waiting = http->create_session();
  auto client = http->open(waiting.code, "client", waiting.client_token);
  ASSERT_EQ(client->status(), 101);
  // The lone client is told and closed when its code expires; the earlier code is gone as well.
  expect_closed(*client, kError);
  // This code is older than the one whose expiry was just seen, so its time has passed too,
  // although no client ever connected to it.
  EXPECT_EQ(http->open(unused.code, "client", unused.client_token)->status(), 410);
  EXPECT_EQ(http->open(waiting.code, "operator", kOperatorKey)->status(), 410);
  // The paired code outlived its time to live.
  pair.client->send_text("accept");
  expect_text(*pair.client, kReady);
  expect_text(*pair.op, kReady);
  EXPECT_TRUE(has_line(*relay, " closed code=\\S+ reason=expired"));
}

TEST_P(RelayServerTest, EitherSideEndingClosesTheOtherAndKillsTheCode) {
  // Each case tries the dead code twice: more refusals than the lockout allows.
  auto relay = start([](RelayOptions& o) { o.failures_per_window = 0; });
  auto http = client_of(*relay);
  struct Case {
    const char* name;
    bool client_ends;
    bool drop;
    bool ready;
  };
  // The rows vary who ends, whether by closing handshake or by just dropping TCP, and whether
  // consent had been given.
  const Case cases[] = {
      {"client closes", true, false, true},
      {"operator closes", false, false, true},
      {"client drops", true, true, true},
      {"operator drops", false, true, true},
      {"client drops during consent", true, true, false},
      {"operator closes during consent", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair = c.ready ? ready_pair(*http) : consent_pair(*http);
    TestSocket& ending = c.client_ends ? *pair.client : *pair.op;
    TestSocket& other = c.client_ends ? *pair.op : *pair.client;
    if (c.drop) {
      ending.drop();
    } else {
      ending.close();
    }
    // The other side sees a normal close with 1000 in each case, even when its partner vanished
    // without a handshake, and gets no error notice.
    expect_closed(other, std::nullopt, 1000);
    EXPECT_EQ(http->open(pair.session.code, "client", pair.session.client_token)->status(), 410);
    EXPECT_EQ(http->open(pair.session.code, "operator", kOperatorKey)->status(), 410);
  }
}

TEST_P(RelayServerTest, DataBeforeReadyEndsTheSessionUndelivered) {
  auto relay = start();
  auto http = client_of(*relay);
  {
    SCOPED_TRACE("client alone");
    const auto session = http->create_session();
    auto client = http->open(session.code, "client", session.client_token);
    client->send_binary("early");
    // 1008 is the WebSocket code for a policy violation. The sender gets no notice, while its
    // partner in the pairs below gets the error text first.
    expect_closed(*client, std::nullopt, 1008);
    EXPECT_EQ(http->open(session.code, "operator", kOperatorKey)->status(), 410);
  }
  for (const bool client_sends : {true, false}) {
    SCOPED_TRACE(client_sends ? "client during consent" : "operator during consent");
    Pair pair = consent_pair(*http);
    TestSocket& sender = client_sends ? *pair.client : *pair.op;
    TestSocket& other = client_sends ? *pair.op : *pair.client;
    sender.send_binary("early");
    expect_closed(sender, std::nullopt, 1008);
    // "early" must not arrive: the next frame the other side reads has to be the error notice.
    expect_closed(other, kError);
  }
  EXPECT_TRUE(has_line(*relay, " closed code=\\S+ reason=data_before_ready"));
}

TEST_P(RelayServerTest, FrameOverOneMebibyteEndsTheSession) {
  auto relay = start();
  auto http = client_of(*relay);
  for (const bool client_sends : {true, false}) {
    SCOPED_TRACE(client_sends ? "from the client" : "from the operator");
    Pair pair = ready_pair(*http);
    TestSocket& sender = client_sends ? *pair.client : *pair.op;
    TestSocket& other = client_sends ? *pair.op : *pair.client;
    // 1048577 bytes, one above the limit. The other side must not see any part of it, and the
    // audit line counts 0 bytes as forwarded.
    sender.send_binary(pattern_bytes(kMaxFrame + 1, 1));
    expect_closed(sender, std::nullopt, 1009);
    expect_closed(other, kError);
  }
  EXPECT_TRUE(has_line(*relay, " closed code=\\S+ reason=frame_too_big client_to_operator=0"));
}

TEST_P(RelayServerTest, PingsIdlePeersAndAnswersTheirPings) {
  auto relay = start([](RelayOptions& o) { o.ping_interval = 100ms; });
  auto http = client_of(*relay);
  Pair pair = ready_pair(*http);
  TestSocket& op = *pair.op;
  // Pongs go out only while a read is pending. Without this the operator would fall silent during
  // the client's reads and be dropped, as the next test shows for a client.
  op.answer_pings();
  // Each read below only ends when the operator's frame arrives, which it sends on the ping
  // (pong) the client sees while reading.
  pair.client->on_ping([&] { op.post_binary("pinged"); });
  expect_binary(*pair.client, "pinged");
  // The relay goes on pinging every 100 ms. Left in place, the callback could put another "pinged"
  // in front of the expected "ponged".
  pair.client->on_ping(nullptr);
  pair.client->on_pong([&] { op.post_binary("ponged"); });
  pair.client->ping();
  expect_binary(*pair.client, "ponged");
}

TEST_P(RelayServerTest, PeerThatStopsAnsweringIsDroppedAndTheOtherClosed) {
  auto relay = start([](RelayOptions& o) { o.ping_interval = 100ms; });
  auto http = client_of(*relay);
  Pair pair = ready_pair(*http);
  // The client reads nothing from here on, so it answers no ping.
  expect_closed(*pair.op, std::nullopt, 1000);
}

TEST_P(RelayServerTest, StopClosesEveryPeerAsGoingAway) {
  // Nobody reads while the relay stops, so the closing handshakes wait for the cut.
  auto relay = start([](RelayOptions& o) { o.shutdown_grace = 200ms; });
  auto http = client_of(*relay);
  Pair ready = ready_pair(*http);
  const auto session = http->create_session();
  auto lone = http->open(session.code, "client", session.client_token);
  // Destroys the fixture and thus stops the relay. The close frames are already in the peers'
  // sockets, so they can be read afterwards.
  relay.reset();
  expect_closed(*ready.client, std::nullopt, 1001);
  expect_closed(*ready.op, std::nullopt, 1001);
  // A client still waiting alone for its operator gets the same 1001, "going away", as a ready
  // pair.
  expect_closed(*lone, std::nullopt, 1001);
}

TEST_P(RelayServerTest, SessionCreationRateIsLimitedPerAddress) {
  auto relay = start([](RelayOptions& o) {
    o.sessions_per_window = 3;
    // Switched off so that the fourth request can fail on the rate alone.
    o.pending_per_address = 0;
  });
  auto here = client_of(*relay, "127.0.0.1");
  auto there = client_of(*relay, "127.0.0.2");
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(here->request("POST", "sessions").status, 201);
  const HttpReply limited = here->request("POST", "sessions");
  EXPECT_EQ(limited.status, 429);
  // The relay has to tell a refused client how many seconds to wait.
  EXPECT_EQ(limited.headers.at("retry-after"), "60");
  // The count belongs to the address: another loopback source still gets its code.
  EXPECT_EQ(there->request("POST", "sessions").status, 201);
  EXPECT_TRUE(
      has_line(*relay, " refused status=429 reason=session_rate addr=127\\.0\\.0\\.1 chain="));
}

TEST_P(RelayServerTest, RepeatedFailedOpeningsLockTheAddressOut) {
  auto relay = start();
  auto here = client_of(*relay, "127.0.0.1");
  auto there = client_of(*relay, "127.0.0.3");
  // Both codes are made before the failures, because a locked-out address gets no new ones.
  const auto session = here->create_session();
  const auto other = here->create_session();
  // Six failures reach the limit. Each of the six is still answered with its own 403; the lockout
  // applies from the seventh opening on.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(here->open(session.code, "operator", kOperatorKey + "x")->status(), 403);
  }
  // Locked out: even the right token is refused, no code is handed out that could not be used,
  // and from another address it still works.
  EXPECT_EQ(here->open(session.code, "client", session.client_token)->status(), 429);
  EXPECT_EQ(here->request("POST", "sessions").status, 429);
  // The code itself was not harmed by the failed guesses, so its client can still come in from
  // elsewhere.
  auto client = there->open(session.code, "client", session.client_token);
  EXPECT_EQ(client->status(), 101);
  // Operators need not share a code to share a lockout.
  EXPECT_EQ(here->open(other.code, "client", other.client_token)->status(), 429);
  EXPECT_TRUE(has_line(*relay, " locked_out addr=127\\.0\\.0\\.1 seconds=300"));
  EXPECT_TRUE(has_line(*relay, " refused status=429 reason=locked_out addr=127\\.0\\.0\\.1"));
}

TEST_P(RelayServerTest, GlobalCapsOnPendingCodesAndLiveSessions) {
  auto relay = start([](RelayOptions& o) {
    o.max_pending = 2;
    o.max_sessions = 3;
  });
  auto http = client_of(*relay);
  // The pending and live counts run through the whole test. After this line there are none pending
  // and one live.
  Pair first = consent_pair(*http);  // paired: live, no longer pending
  const auto second = http->create_session();
  const auto third = http->create_session();
  EXPECT_EQ(http->request("POST", "sessions").status, 429);  // two pending
  // Pairing the third code leaves one pending, so the next refusal can come only from the live
  // limit: first, second and third make three, codes that still wait included.
  Pair fourth{third, http->open(third.code, "client", third.client_token),
              http->open(third.code, "operator", kOperatorKey)};
  expect_text(*fourth.client, kConsentRequired);
  EXPECT_EQ(http->request("POST", "sessions").status, 429);  // three live
  first.client->close();
  // Waiting for the operator's close makes sure that the session has ended before the next request
  // asks for its place.
  expect_closed(*first.op);
  EXPECT_EQ(http->request("POST", "sessions").status, 201);
  EXPECT_TRUE(has_line(*relay, " refused status=429 reason=max_pending"));
  EXPECT_TRUE(has_line(*relay, " refused status=429 reason=max_sessions"));
  // The refusals in between did not cost the second code its validity.
  EXPECT_EQ(http->open(second.code, "client", second.client_token)->status(), 101);
}

TEST_P(RelayServerTest, ForwardedAddressCountsOnlyWhenTrusted) {
  for (const bool trusted : {false, true}) {
    SCOPED_TRACE(trusted ? "trusted" : "not trusted");
    auto relay = start([trusted](RelayOptions& o) {
      o.sessions_per_window = 1;
      o.trust_forwarded_for = trusted;
    });
    auto http = client_of(*relay);
    const auto from = [&](const char* forwarded) {
      return http->request("POST", "sessions", "", {{"X-Forwarded-For", forwarded}}).status;
    };
    EXPECT_EQ(from("198.51.100.7, 10.0.0.1"), 201);
    EXPECT_EQ(from("10.0.0.1"), 429);
    // A new last address gets its own allowance, even though the first entry repeats. Without
    // trust the header is ignored, and all three requests come from 127.0.0.1.
    EXPECT_EQ(from("198.51.100.7, 10.0.0.2"), trusted ? 201 : 429);
    // The audit line has to show the same address that the limit used.
    EXPECT_EQ(static_cast<bool>(has_line(*relay, " created code=\\S+ addr=10\\.0\\.0\\.2 ")),
              trusted);
  }
}

TEST_P(RelayServerTest, PendingCodesAreLimitedPerAddress) {
  auto relay = start([](RelayOptions& o) { o.pending_per_address = 2; });
  auto here = client_of(*relay, "127.0.0.1");
  auto there = client_of(*relay, "127.0.0.2");
  const auto first = here->create_session();
  here->create_session();
  const HttpReply limited = here->request("POST", "sessions");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.headers.at("retry-after"), "60");
  EXPECT_EQ(there->request("POST", "sessions").status, 201);
  // A code that pairs no longer waits, and makes room for the next.
  auto client = here->open(first.code, "client", first.client_token);
  auto op = here->open(first.code, "operator", kOperatorKey);
  // This text comes once the relay has paired the two, so the place is free before the next
  // request is made.
  expect_text(*client, kConsentRequired);
  EXPECT_EQ(here->request("POST", "sessions").status, 201);
  EXPECT_TRUE(
      has_line(*relay, " refused status=429 reason=pending_per_address addr=127\\.0\\.0\\.1"));
}

TEST_P(RelayServerTest, CodeWhoseClientNeverConnectsEndsEarly) {
  // Two limits are at work: the code may live 300 seconds, but its client has to connect within
  // 1.5.
  auto relay = start([](RelayOptions& o) { o.claim_ttl = 1500ms; });
  auto http = client_of(*relay);
  const auto claimed = http->create_session();
  auto client = http->open(claimed.code, "client", claimed.client_token);
  ASSERT_EQ(client->status(), 101);
  const auto unclaimed = http->create_session();
  EXPECT_EQ(unclaimed.answer.at("expires_in"), 300);
  // Sessions are numbered from 1 in order of creation, so session=2 is the unclaimed one and not
  // the one whose client connected.
  EXPECT_TRUE(line_comes(*relay, " closed code=\\S+ reason=unclaimed .* session=2 "));
  // The operator's valid key does not help: the code has ended for both roles.
  EXPECT_EQ(http->open(unclaimed.code, "operator", kOperatorKey)->status(), 410);
  // The code whose client came lives its whole time.
  auto op = http->open(claimed.code, "operator", kOperatorKey);
  ASSERT_EQ(op->status(), 101);
  expect_text(*client, kConsentRequired);
}

TEST_P(RelayServerTest, UnansweredConsentRequestEndsTheSessionForBoth) {
  auto relay = start([](RelayOptions& o) { o.consent_timeout = 300ms; });
  auto http = client_of(*relay);
  Pair answered = consent_pair(*http);
  answered.client->send_text("accept");
  expect_text(*answered.client, kReady);
  expect_text(*answered.op, kReady);
  Pair silent = consent_pair(*http);
  // This pair was asked after the first one, so when its time is up, the first pair's 300 ms are
  // over as well. The last check below relies on that.
  expect_closed(*silent.client, kError);
  expect_closed(*silent.op, kError);
  EXPECT_EQ(http->open(silent.session.code, "client", silent.session.client_token)->status(), 410);
  EXPECT_TRUE(has_line(*relay, " closed code=\\S+ reason=consent_timeout .* session=2 "));
  // A session that was answered is not timed any more.
  answered.op->send_binary("still here");
  expect_binary(*answered.client, "still here");
}

TEST_P(RelayServerTest, EveryKindOfRefusalCountsTowardsTheLockout) {
  auto relay = start([](RelayOptions& o) {
    // With both session limits off, the closing 429 of each case can come only from the lockout.
    o.pending_per_address = 0;
    o.sessions_per_window = 0;
  });
  auto http = client_of(*relay);
  const auto live = http->create_session();
  // Has to stay open to the end of the loop, or the "role taken" case would be let in.
  auto taken = http->open(live.code, "client", live.client_token);
  const auto ended = http->create_session();
  // The socket is gone right after sending, so its close cannot be read; the audit line is what
  // shows that the code is dead.
  http->open(ended.code, "client", ended.client_token)->send_text("deny");
  ASSERT_TRUE(line_comes(*relay, " closed code=\\S+ reason=denied"));
  struct Case {
    const char* name;
    std::function<int(RelayClient&)> refused;
    int status;
  };
  const Case cases[] = {
      {"unknown path", [](RelayClient& c) { return c.request("GET", "nothing").status; }, 404},
      {"not an upgrade",
       [&](RelayClient& c) { return c.request("GET", "ws/" + live.code + "/client").status; }, 426},
      {"wrong method", [](RelayClient& c) { return c.request("GET", "sessions").status; }, 405},
      {"dead code",
       [&](RelayClient& c) { return c.open(ended.code, "client", ended.client_token)->status(); },
       410},
      {"role taken",
       [&](RelayClient& c) { return c.open(live.code, "client", live.client_token)->status(); },
       409},
      {"unknown code", [](RelayClient& c) { return c.open("0123456789", "client", "x")->status(); },
       404},
  };
  int source = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto from = client_of(*relay, "127.0.0." + std::to_string(++source));
    for (int i = 0; i < 6; ++i)
      EXPECT_EQ(c.refused(*from), c.status);
    // A request that would otherwise succeed, so a 429 here proves the six refusals before it were
    // counted.
    EXPECT_EQ(from->request("POST", "sessions").status, 429);
  }
}

TEST_P(RelayServerTest, RepeatedRefusalsAreSummedUpPerAddress) {
  AuditCapture audit;
  auto relay = start([&](RelayOptions& o) {
    // Without the lockout, all five requests are refused for the same reason, not_found.
    o.failures_per_window = 0;
    o.detailed_refusals = 2;
    audit.attach(o);
  });
  auto here = client_of(*relay, "127.0.0.1");
  auto there = client_of(*relay, "127.0.0.2");
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(here->request("GET", "nothing").status, 404);
  EXPECT_EQ(there->request("GET", "nothing").status, 404);
  // The summary is due when the relay stops at the latest, so the lines are counted after that.
  relay.reset();
  EXPECT_EQ(audit.count(" refused status=404 reason=not_found addr=127\\.0\\.0\\.1 "), 2u);
  EXPECT_EQ(audit.count(" refused status=404 reason=not_found addr=127\\.0\\.0\\.2 "), 1u);
  // Five refusals, two written in full, leave 3 for the summary. The single refusal of the other
  // address is written in full and gets no summary.
  EXPECT_EQ(audit.count(" refused_repeated addr=127\\.0\\.0\\.1 count=3 "), 1u);
  EXPECT_EQ(audit.count(" refused_repeated addr=127\\.0\\.0\\.2 "), 0u);
}

TEST_P(RelayServerTest, LockoutCountsIpv6AddressesByTheirSlash64) {
  auto relay = start([](RelayOptions& o) { o.trust_forwarded_for = true; });
  auto http = client_of(*relay);
  const auto opening = [&](const std::string& from) {
    return http->request("GET", "ws/0123456789/client", "", upgrade_headers(from)).status;
  };
  // Six different addresses in one /64 are charged as one, since a single IPv6 host commonly has a
  // whole /64 to choose from.
  for (int i = 1; i <= 6; ++i)
    EXPECT_EQ(opening("2001:db8:1:2::" + std::to_string(i)), 404);
  // The far end of the same /64 is locked out, while the neighbouring 1:3 network and an IPv4
  // address still get the ordinary 404.
  EXPECT_EQ(opening("2001:db8:1:2:ffff:ffff:ffff:ffff"), 429);
  EXPECT_EQ(opening("2001:db8:1:3::1"), 404);
  EXPECT_EQ(opening("192.0.2.1"), 404);
  EXPECT_TRUE(has_line(*relay, " locked_out addr=2001:db8:1:2::/64 seconds=300"));
}

TEST_P(RelayServerTest, UnknownCodesHaveABudgetSharedByAllAddresses) {
  auto relay = start([](RelayOptions& o) {
    o.unknown_code_budget = 3;
    o.failures_per_window = 0;
  });
  // Each address guesses once, so no limit per address could stop them. The first three use up the
  // shared budget, and the fourth is refused with 429.
  for (int i = 1; i <= 4; ++i) {
    auto from = client_of(*relay, "127.0.0." + std::to_string(i));
    EXPECT_EQ(from->open("0123456789", "client", "guess")->status(), i <= 3 ? 404 : 429);
  }
  auto http = client_of(*relay, "127.0.0.5");
  const auto session = http->create_session();
  // A spent budget must not keep real clients out: a live code with its token is still admitted.
  EXPECT_EQ(http->open(session.code, "client", session.client_token)->status(), 101);
  EXPECT_TRUE(
      has_line(*relay, " refused status=429 reason=unknown_code_budget addr=127\\.0\\.0\\.4"));
}

TEST_P(RelayServerTest, MissingOrBadForwardedAddressIsRefusedAndChargedToNobody) {
  auto relay = start([](RelayOptions& o) { o.trust_forwarded_for = true; });
  auto http = client_of(*relay);
  // The rows are a missing header, plain text, a list whose last entry is empty although the first
  // is valid, and a number above 255.
  const std::map<std::string, std::string> bad[] = {{},
                                                    {{"X-Forwarded-For", "garbage"}},
                                                    {{"X-Forwarded-For", "198.51.100.7, "}},
                                                    {{"X-Forwarded-For", "300.1.1.1"}}};
  // Three rounds of four are 12 refusals, twice as many as would lock an address out.
  for (int round = 0; round < 3; ++round) {
    for (const auto& headers : bad)
      EXPECT_EQ(http->request("POST", "sessions", "", headers).status, 400);
  }
  EXPECT_EQ(http->request("POST", "sessions", "", {{"X-Forwarded-For", "198.51.100.7"}}).status,
            201);
  // The line can name just the connection's own address, since the header gave no usable one. That
  // address belongs to the proxy, and locking it out would shut out everybody behind it.
  EXPECT_TRUE(
      has_line(*relay, " refused status=400 reason=bad_forwarded_for addr=127\\.0\\.0\\.1"));
  EXPECT_FALSE(has_line(*relay, " locked_out "));
}

TEST_P(RelayServerTest, OnePrefixCharacterShowsAndTheRestOfTheCodeIsMasked) {
  auto relay = start([](RelayOptions& o) { o.code_prefix = "A"; });
  auto http = client_of(*relay);
  const auto session = http->create_session();
  EXPECT_TRUE(std::regex_match(session.code, std::regex("A[0-9A-F]{9}"))) << session.code;
  EXPECT_TRUE(has_line(*relay, " created code=A\\*{9} addr="));
  // Two characters are one too many, and the constructor must throw before anything is served. The
  // lambda serves to change one field of default options within the expression.
  EXPECT_THROW(RelayServer([](RelayOptions o) {
                 o.code_prefix = "AB";
                 return o;
               }(RelayOptions{})),
               std::runtime_error);
}

TEST(RelayConnectionLimitsTest, ErrorAnswerEndsTheConnection) {
  // The cases are refused one after another from the same address, so the lockout is turned off.
  auto relay = plain_relay([](RelayOptions& o) { o.failures_per_window = 0; });
  const std::string nothing = "GET /remote/nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Case {
    const char* name;
    std::string first;
  };
  const Case cases[] = {
      {"not found", nothing},
      {"malformed", "GARBAGE\r\n\r\n"},
      {"not an upgrade", "GET /remote/ws/0123456789/client HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection raw(relay->port());
    // Three requests go out in one piece. Exactly one status line may come back: after an error
    // the relay must not go on to parse what follows it as further requests.
    raw.send(c.first + nothing + nothing);
    EXPECT_TRUE(raw.read_to_end());
    EXPECT_EQ(occurrences(raw.received(), "HTTP/1.1 "), 1u) << raw.received();
  }
}

TEST(RelayConnectionLimitsTest, RequestsPerConnectionAreLimited) {
  auto relay = plain_relay([](RelayOptions& o) {
    o.requests_per_connection = 2;
    o.pending_per_address = 0;
  });
  RawConnection raw(relay->port());
  // Three pipelined requests meet a limit of two. The third gets no answer, and one of the two
  // answers announces the close.
  raw.send(raw_post_sessions() + raw_post_sessions() + raw_post_sessions());
  EXPECT_TRUE(raw.read_to_end());
  EXPECT_EQ(occurrences(raw.received(), "HTTP/1.1 201"), 2u) << raw.received();
  EXPECT_EQ(occurrences(raw.received(), "Connection: close"), 1u) << raw.received();
}

TEST(RelayConnectionLimitsTest, ConnectionsPerAddressAreLimited) {
  auto relay = plain_relay([](RelayOptions& o) { o.connections_per_address = 2; });
  RawConnection first(relay->port(), "127.0.0.1");
  RawConnection second(relay->port(), "127.0.0.1");
  // Both are held by the relay once it has answered on them.
  for (RawConnection* held : {&first, &second}) {
    held->send(raw_post_sessions());
    ASSERT_TRUE(held->read_until("\r\n\r\n"));
  }
  RawConnection third(relay->port(), "127.0.0.1");
  EXPECT_TRUE(third.read_to_end());
  // Closed without a single byte: the connection is refused before HTTP begins, which is why its
  // audit line has a reason but no status.
  EXPECT_EQ(third.received(), "");
  RawConnection elsewhere(relay->port(), "127.0.0.2");
  elsewhere.send(raw_post_sessions());
  EXPECT_TRUE(elsewhere.read_until("HTTP/1.1 201"));
  EXPECT_TRUE(has_line(*relay, " refused reason=connections_per_address addr=127\\.0\\.0\\.1"));
}

TEST(RelayConnectionLimitsTest, OldestIdleConnectionMakesRoomAtTheConnectionLimit) {
  auto relay = plain_relay([](RelayOptions& o) {
    o.max_connections = 3;
    o.pending_per_address = 0;
  });
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 1; i <= 3; ++i) {
    idle.push_back(std::make_unique<RawConnection>(relay->port(), "127.0.0." + std::to_string(i)));
    idle.back()->send(raw_post_sessions());
    // Waiting for each answer before opening the next connection fixes the order in which they
    // fall idle, so the first is the oldest.
    ASSERT_TRUE(idle.back()->read_until("\r\n\r\n"));
  }
  RawConnection fresh(relay->port(), "127.0.0.4");
  fresh.send(raw_post_sessions());
  EXPECT_TRUE(fresh.read_until("HTTP/1.1 201"));
  // Just the longest idle connection is given up for the fourth one; the second still gets an
  // answer below.
  EXPECT_TRUE(idle[0]->read_to_end());
  idle[1]->send(raw_post_sessions());
  EXPECT_TRUE(idle[1]->read_until("HTTP/1.1 201"));
}

TEST(RelayFixtureTest, DefaultTrustStoreAcceptsTheRelayWhileTheFixtureLives) {
  const char* before = std::getenv("SSL_CERT_FILE");
  // Copied into a string, because a pointer from getenv may become invalid when the variable is
  // changed.
  const std::optional<std::string> previous =
      before ? std::optional<std::string>(before) : std::nullopt;
  {
    RelayFixture relay;
    const char* now = std::getenv("SSL_CERT_FILE");
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(std::string(now), relay.certificates().ca_file.string());
    // An empty path means the default trust store, and OpenSSL looks for that in SSL_CERT_FILE.
    // The request succeeds only if the fixture has pointed the variable at its CA.
    RelayClient http(relay.port(), std::filesystem::path());
    EXPECT_EQ(http.request("POST", "sessions").status, 201);
  }
  const char* after = std::getenv("SSL_CERT_FILE");
  // An unset variable and an empty one compare as different, so the fixture has to restore exactly
  // what was there.
  EXPECT_EQ(after ? std::optional<std::string>(after) : std::nullopt, previous);
}

// Runs each TEST_P twice, with the suffix Tls or Plain. The plain TEST cases do not take part and
// run once.
INSTANTIATE_TEST_SUITE_P(Transport, RelayServerTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace drovane::testing
