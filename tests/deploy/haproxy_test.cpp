// The shipped HAProxy deployment (deploy/haproxy): its launcher starts four relays and HAProxy in
// front of them on 127.0.0.1, and whole sessions of the product's own Connection run through it.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "raw_connection.hpp"
#include "relay_client.hpp"
#include "session/connection.hpp"
#include "session_harness.hpp"
#include "support/haproxy_deployment.hpp"
#include "support/processes.hpp"
#include "support/relay_fixture.hpp"
#include "support/scripted_device.hpp"
#include "support/test_certificates.hpp"
#include "support/zip_fixture.hpp"

namespace drovane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The deployment with `instances` relays, each given `relay_options`.
HaproxyDeployment::Options deployment(int instances, std::vector<std::string> relay_options) {
  HaproxyDeployment::Options options;
  options.program = DROVANE_RELAY_EXE;
  options.scripts = DROVANE_HAPROXY_DIR;
  options.instances = instances;
  options.relay_options = std::move(relay_options);
  // Every test peer but a few comes from 127.0.0.1.
  options.connections_per_address = 100000;
  options.connection_rate = 100000;
  return options;
}

#define SKIP_WITHOUT_HAPROXY() \
  if (!haproxy_program())      \
  GTEST_SKIP() << "haproxy is not installed (scripts/setup installs Debian's package)"

// Polls `done` every 20 ms until it holds or `limit` passes; true when it held.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Trusts the deployment's certificate for the Connections of this test.
class TrustedCa {
 public:
  explicit TrustedCa(const fs::path& ca) {
    if (const char* old = std::getenv("SSL_CERT_FILE"))
      previous_ = old;
    setenv("SSL_CERT_FILE", ca.c_str(), 1);
  }
  ~TrustedCa() {
    if (previous_) {
      setenv("SSL_CERT_FILE", previous_->c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
  }

 private:
  std::optional<std::string> previous_;
};

std::size_t count_of(const Events& events, const std::string& kind) {
  return static_cast<std::size_t>(
      std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.first == kind; }));
}

// A client and an operator meeting through the deployment, each session on a thread of its own.
// The operator's first ping goes out on "ready"; with `stop_after_ping` its answer stops the
// session, otherwise the pair stays until stop().
class Pair {
 public:
  Pair(const std::string& base_url, bool stop_after_ping) : stop_after_ping_(stop_after_ping) {
    client_ = std::make_unique<Connection>("client", client_log.emitter(),
                                           std::make_shared<ScriptedDevice>(), base_url,
                                           quick_settings());
    op_ = std::make_unique<Connection>("operator", operator_log.emitter(), nullptr, base_url,
                                       quick_settings());
    client_log.react = [this](const std::string& kind, const Json& data) {
      if (kind == "code") {
        {
          std::lock_guard lock(mutex_);
          code_ = data.get<std::string>();
        }
        const std::string typed = code_.substr(0, 5) + "-" + code_.substr(5);
        operator_started_ = true;
        operator_thread_ = std::thread([this, typed] {
          run_session(*op_, typed, std::string(kTestOperatorKey), 90s);
          operator_done_ = true;
        });
      }
      if (kind == "consent")
        client_->submit("accept");
    };
    operator_log.react = [this](const std::string& kind, const Json&) {
      if (kind == "ready")
        op_->submit("ping");
      if (kind == "result" && stop_after_ping_)
        op_->submit("stop");
    };
    client_thread_ = std::thread([this] {
      run_session(*client_, "", "", 90s);
      client_done_ = true;
    });
  }

  ~Pair() {
    stop();
    join();
  }

  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;

  std::string code() const {
    std::lock_guard lock(mutex_);
    return code_;
  }
  char instance() const {
    const std::string c = code();
    return c.empty() ? '?' : c[0];
  }
  std::size_t round_trips() const { return count_of(operator_log.events(), "result"); }
  bool ready() const { return round_trips() >= 1; }
  bool ended() const { return client_done_ && (!operator_started_ || operator_done_); }
  void ping() { op_->submit("ping"); }
  void stop() {
    if (op_)
      op_->submit("stop");
  }
  void join() {
    if (client_thread_.joinable())
      client_thread_.join();
    if (operator_thread_.joinable())
      operator_thread_.join();
  }

  EventLog client_log;
  EventLog operator_log;

 private:
  bool stop_after_ping_;
  mutable std::mutex mutex_;
  std::string code_;
  std::unique_ptr<Connection> client_;
  std::unique_ptr<Connection> op_;
  std::thread client_thread_;
  std::thread operator_thread_;
  std::atomic<bool> client_done_{false};
  std::atomic<bool> operator_started_{false};
  std::atomic<bool> operator_done_{false};
};

// Neither role saw an error, both were ready, the operator got its link test answered, and
// "ended" came last on both sides.
void expect_whole_session(const Pair& pair) {
  const Events client = pair.client_log.events();
  const Events op = pair.operator_log.events();
  EXPECT_EQ(count_of(client, "error"), 0u) << pair.code();
  EXPECT_EQ(count_of(op, "error"), 0u) << pair.code();
  EXPECT_EQ(count_of(client, "ready"), 1u) << pair.code();
  EXPECT_EQ(count_of(op, "ready"), 1u) << pair.code();
  ASSERT_FALSE(op.empty());
  ASSERT_FALSE(client.empty());
  EXPECT_EQ(client.back().first, "ended");
  EXPECT_EQ(op.back().first, "ended");
  bool answered = false;
  for (const auto& [kind, data] : op) {
    if (kind == "result")
      answered = data["result"] == Json{{"connection", "ok"}};
  }
  EXPECT_TRUE(answered) << pair.code();
}

// Switches off the limits that would stop one loopback address from opening this many sessions.
const std::vector<std::string> kManySessionsFromOneAddress = {"--session-rate", "0",
                                                              "--pending-per-address", "0"};

std::map<char, std::size_t> events_per_relay(const HaproxyDeployment& d, const std::string& event) {
  std::map<char, std::size_t> counts;
  for (const char prefix : d.prefixes()) {
    for (const auto& e : d.audit(prefix))
      counts[prefix] += e.event == event;
  }
  return counts;
}

TEST(HAProxy, TwoHundredPairsEachMeetOnTheRelayTheirCodeNames) {
  SKIP_WITHOUT_HAPROXY();
  HaproxyDeployment d(deployment(4, kManySessionsFromOneAddress));
  TrustedCa trust(d.ca_file());
  constexpr int kPairs = 200;
  constexpr int kAtOnce = 20;
  std::map<char, std::size_t> codes_per_relay;
  std::set<std::string> codes;
  for (int wave = 0; wave < kPairs / kAtOnce; ++wave) {
    std::vector<std::unique_ptr<Pair>> pairs;
    for (int i = 0; i < kAtOnce; ++i)
      pairs.push_back(std::make_unique<Pair>(d.base_url(), true));
    for (auto& pair : pairs) {
      pair->join();
      expect_whole_session(*pair);
      ++codes_per_relay[pair->instance()];
      codes.insert(pair->code());
    }
  }
  EXPECT_EQ(codes.size(), static_cast<std::size_t>(kPairs));
  // Sessions are spread round robin: each relay issued its share of the codes...
  ASSERT_EQ(codes_per_relay.size(), 4u);
  for (const char prefix : d.prefixes())
    EXPECT_GE(codes_per_relay[prefix], static_cast<std::size_t>(kPairs / 4 / 2)) << prefix;
  // ...and both roles of each code met on the relay that issued it.
  EXPECT_EQ(events_per_relay(d, "created"), codes_per_relay);
  EXPECT_EQ(events_per_relay(d, "ready"), codes_per_relay);
  std::map<char, std::size_t> connected;
  for (auto& [prefix, n] : codes_per_relay)
    connected[prefix] = 2 * n;
  EXPECT_EQ(events_per_relay(d, "connected"), connected);
}

TEST(HAProxy, ALostRelayEndsOnlyItsOwnSessionsAndTheOthersIssueTheNewOnes) {
  SKIP_WITHOUT_HAPROXY();
  HaproxyDeployment d(deployment(4, kManySessionsFromOneAddress));
  TrustedCa trust(d.ca_file());
  std::vector<std::unique_ptr<Pair>> pairs;
  for (int i = 0; i < 12; ++i)
    pairs.push_back(std::make_unique<Pair>(d.base_url(), false));
  for (auto& pair : pairs)
    ASSERT_TRUE(eventually([&] { return pair->ready() || pair->ended(); }, 30s));
  for (auto& pair : pairs)
    ASSERT_TRUE(pair->ready()) << pair->code();

  const char lost = pairs.front()->instance();
  std::vector<Pair*> on_lost, on_others;
  for (auto& pair : pairs)
    (pair->instance() == lost ? on_lost : on_others).push_back(pair.get());
  ASSERT_FALSE(on_others.empty());
  kill(d.relay_pid(lost), SIGKILL);

  for (Pair* pair : on_lost) {
    EXPECT_TRUE(eventually([&] { return pair->ended(); })) << pair->code();
    EXPECT_EQ(pair->client_log.events().back().first, "ended");
    EXPECT_EQ(pair->operator_log.events().back().first, "ended");
  }
  for (Pair* pair : on_others) {
    pair->ping();
    EXPECT_TRUE(eventually([&] { return pair->round_trips() == 2 || pair->ended(); }));
    EXPECT_EQ(pair->round_trips(), 2u) << pair->code();
    EXPECT_FALSE(pair->ended()) << pair->code();
  }

  ASSERT_TRUE(eventually([&] { return d.server_status(lost) == "DOWN"; })) << d.server_status(lost);
  for (const char prefix : d.prefixes()) {
    if (prefix != lost)
      EXPECT_TRUE(d.server_status(prefix).starts_with("UP")) << prefix;
  }
  RelayClient http(d.port(), d.ca_file());
  std::set<char> issuers;
  for (int i = 0; i < 12; ++i) {
    const auto session = http.create_session();
    issuers.insert(session.code[0]);
  }
  std::set<char> others;
  for (const char prefix : d.prefixes()) {
    if (prefix != lost)
      others.insert(prefix);
  }
  EXPECT_EQ(issuers, others);

  for (Pair* pair : on_others)
    pair->stop();
  for (Pair* pair : on_others) {
    pair->join();
    expect_whole_session(*pair);
  }
}

TEST(HAProxy, TheRelaysLockOutTheClientsOwnAddressNotTheProxys) {
  SKIP_WITHOUT_HAPROXY();
  HaproxyDeployment d(deployment(4, {"--max-failures", "3"}));
  RelayClient guesser(d.port(), d.ca_file(), "127.0.0.21");
  RelayClient customer(d.port(), d.ca_file(), "127.0.0.22");
  // Three wrong keys on every relay: the guesser is locked out everywhere.
  for (const char prefix : d.prefixes()) {
    for (int i = 0; i < 3; ++i) {
      const auto socket = guesser.open(std::string(1, prefix) + "000000000", "operator",
                                       "not-the-service-key-0123456789abcdefghijklmnop");
      EXPECT_EQ(socket->status(), 403);
    }
  }
  // Round robin: four requests reach every relay. Naming another address changes nothing.
  for (int i = 0; i < 4; ++i) {
    for (const auto& headers :
         {std::map<std::string, std::string>{},
          std::map<std::string, std::string>{{"X-Forwarded-For", "127.0.0.22"}}}) {
      const HttpReply reply = guesser.request("POST", "sessions", "", headers);
      EXPECT_EQ(reply.status, 429);
      ASSERT_TRUE(reply.headers.contains("retry-after"));
      const int left = std::stoi(reply.headers.at("retry-after"));
      EXPECT_GT(left, 0);
      EXPECT_LE(left, 300);
    }
  }
  // Another customer behind the same proxy still pairs, on every relay.
  std::set<char> paired;
  for (int i = 0; i < 4; ++i) {
    const auto session = customer.create_session();
    const auto client = customer.open(session.code, "client", session.client_token);
    ASSERT_EQ(client->status(), 101);
    const auto op = customer.open(session.code, "operator", kTestOperatorKey);
    ASSERT_EQ(op->status(), 101);
    EXPECT_EQ(client->read().data, R"({"type": "consent_required"})");
    client->send_text("accept");
    EXPECT_EQ(client->read().data, R"({"type": "ready"})");
    EXPECT_EQ(op->read().data, R"({"type": "ready"})");
    paired.insert(session.code[0]);
  }
  EXPECT_EQ(paired.size(), 4u);
  for (const char prefix : d.prefixes()) {
    std::vector<std::string> locked;
    for (const auto& e : d.audit(prefix)) {
      if (e.event == "locked_out")
        locked.push_back(e.fields.at("addr"));
    }
    EXPECT_EQ(locked, std::vector<std::string>{"127.0.0.21"}) << prefix;
  }
}

// Every way the launcher can end, and nothing it started outlives it.
TEST(HAProxy, TheLauncherStopsEverythingItStartedOnEveryWayOut) {
  SKIP_WITHOUT_HAPROXY();
  struct Case {
    const char* name;
    std::function<void(HaproxyDeployment&)> end;
  };
  const std::vector<Case> cases = {
      {"SIGTERM", [](HaproxyDeployment& d) { d.stop(SIGTERM); }},
      {"SIGINT", [](HaproxyDeployment& d) { d.stop(SIGINT); }},
      {"HAProxy ends",
       [](HaproxyDeployment& d) {
         kill(d.haproxy_pid(), SIGKILL);
         d.wait(20s);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HaproxyDeployment d(deployment(2, {}));
    const std::string work = d.work().string();
    for (const pid_t pid : {d.relay_pid('0'), d.relay_pid('1'), d.haproxy_pid()})
      ASSERT_EQ(kill(pid, 0), 0);
    c.end(d);
    EXPECT_TRUE(d.wait(0ms).has_value());
    EXPECT_EQ(processes_mentioning(work), std::vector<std::string>{});
  }
}

// The relays behind the proxy see every connection come from it, so the proxy keeps what they
// cannot: connections per address and their rate, and the relays' size limits on requests.
TEST(HAProxy, TheProxyLimitsEachAddressesConnectionsAndRequestSizesAsTheRelaysWould) {
  SKIP_WITHOUT_HAPROXY();
  HaproxyDeployment::Options shipped = deployment(2, {});
  shipped.connections_per_address = 0;
  shipped.connection_rate = 0;
  HaproxyDeployment d(std::move(shipped));
  {
    SCOPED_TRACE("open connections");
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 32; ++i)
      idle.push_back(std::make_unique<RawConnection>(d.port(), "127.0.0.41"));
    // Each one is there: it is not closed while it waits for its handshake.
    EXPECT_FALSE(idle.back()->read_to_end(300ms));
    RawConnection one_more(d.port(), "127.0.0.41");
    EXPECT_TRUE(one_more.read_to_end(5s));
    RelayClient customer(d.port(), d.ca_file(), "127.0.0.42");
    EXPECT_EQ(customer.request("POST", "sessions").status, 201);
  }
  {
    SCOPED_TRACE("connection rate");
    // HAProxy's rate is an estimate over a sliding period: the first refusal comes after 100
    // connections, and soon after.
    int refused_at = 0;
    for (int i = 1; i <= 400 && refused_at == 0; ++i) {
      RawConnection connection(d.port(), "127.0.0.43");
      if (connection.read_to_end(20ms))
        refused_at = i;
    }
    EXPECT_GT(refused_at, 100);
  }
  {
    SCOPED_TRACE("request sizes");
    RelayClient sender(d.port(), d.ca_file(), "127.0.0.44");
    const HttpReply header =
        sender.request("POST", "sessions", "", {{"X-Padding", std::string(15000, 'p')}});
    EXPECT_EQ(header.status, 431);
    EXPECT_EQ(header.body, R"({"error": "bad_request"})");
    EXPECT_EQ(sender.request("POST", "sessions", std::string(5000, 'b')).status, 413);
  }
  for (const char prefix : d.prefixes()) {
    for (const auto& e : d.audit(prefix)) {
      EXPECT_FALSE(e.event == "refused" && e.fields.at("reason") == "bad_request")
          << e.fields.at("addr");
    }
  }
}

TEST(HAProxy, TheGeneratedConfigurationPassesHAProxysOwnCheckForSixteenRelays) {
  SKIP_WITHOUT_HAPROXY();
  const TempDir folder("drovane-haproxy-config-");
  const auto certificates = make_test_certificates(folder.path());
  const auto pem = folder / "front.pem";
  write_file(pem, read_file(certificates.cert_file) + read_file(certificates.key_file));
  const auto config = folder / "haproxy.cfg";
  std::string relays;
  for (const char c : std::string("0123456789ABCDEF"))
    relays += std::string(" ") + c + "=127.0.0.1:" + std::to_string(40000 + (c % 32));
  const fs::path scripts = DROVANE_HAPROXY_DIR;
  const std::string generate = (scripts / "haproxy-config").string() + " --pem " + pem.string() +
                               relays + " > " + config.string();
  ASSERT_EQ(std::system(generate.c_str()), 0);
  const std::string check = haproxy_program()->string() + " -c -q -f " + config.string();
  EXPECT_EQ(std::system(check.c_str()), 0) << read_file(config);
  const std::string text = read_file(config);
  EXPECT_NE(text.find("use_backend relay_F if { path_beg /remote/ws/F }"), std::string::npos);
  EXPECT_NE(text.find("option forwardfor"), std::string::npos);
  EXPECT_NE(text.find("reject if { sc0_conn_cur gt 32 }"), std::string::npos);
  // A seventeenth relay would have no character of its own.
  const std::string too_many = (scripts / "haproxy-config").string() + " --pem " + pem.string() +
                               relays + " 0=127.0.0.1:1 > /dev/null 2>&1";
  EXPECT_NE(std::system(too_many.c_str()), 0);
}

}  // namespace
}  // namespace drovane::testing
