#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/sha256.hpp"
#include "relay/operator_keys.hpp"
#include "relay_client.hpp"
#include "support/test_certificates.hpp"

extern char** environ;

namespace drovane::testing {
namespace {

using namespace std::chrono_literals;

// The relay executable as a child with its three standard streams on pipes. The destructor kills
// and reaps a child that is still running.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> argv_text{DROVANE_RELAY_EXE};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("posix_spawn failed");
    }
  }

  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_}) {
      if (fd >= 0)
        close(fd);
    }
  }

  void write_stdin(std::string_view text) {
    // A child that refuses its arguments exits without reading: that ends the input, not the test.
    std::signal(SIGPIPE, SIG_IGN);
    while (!text.empty()) {
      const ssize_t n = write(in_, text.data(), text.size());
      if (n < 0 && errno == EPIPE)
        break;
      if (n <= 0)
        throw std::runtime_error("write to child");
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    close(in_);
    in_ = -1;
  }

  // Reads standard error until `pattern` matches what has arrived (or the stream ends).
  std::smatch stderr_until(const std::regex& pattern, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::smatch match;
    while (!std::regex_search(err_text_, match, pattern)) {
      if (!read_some(err_, err_text_, deadline))
        break;
    }
    return match;
  }

  // Reads both outputs to their end, then reaps the child: its exit status, or 128 + signal. A
  // child still running at the deadline is killed.
  int finish(std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (read_some(out_, out_text_, deadline)) {
    }
    while (read_some(err_, err_text_, deadline)) {
    }
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  void signal(int sig) { kill(pid_, sig); }
  const std::string& out() const { return out_text_; }
  const std::string& err() const { return err_text_; }

 private:
  static bool read_some(int fd, std::string& into, std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
      return false;
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0)
      return false;
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_text_, err_text_;
};

class RelayCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "drovane-cli-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  std::filesystem::path write(const std::string& name, const std::string& content) {
    std::ofstream(folder_ / name, std::ios::binary) << content;
    return folder_ / name;
  }

  std::filesystem::path folder_;
};

const std::string kKey = "cli-test-key-0123456789-abcdefghijklmnopqrstuvwxyz";

TEST_F(RelayCliTest, HashKeyPrintsTheKeysFileLine) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {{"hash-key", "Anna K."}, "OPERATOR_KEY=" + kKey + "\n", 0, sha256_hex(kKey) + " Anna K.\n"},
      {{"hash-key"}, "\xEF\xBB\xBF" + kKey + "\r\n", 0, sha256_hex(kKey) + "\n"},
      {{"hash-key"}, "OPERATOR_KEY=short\n", 1, ""},
      {{"hash-key"}, "", 1, ""},
      {{"hash-key", "a", "b"}, kKey, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Child child(c.args);
    child.write_stdin(c.input);
    EXPECT_EQ(child.finish(), c.status) << child.err();
    EXPECT_EQ(child.out(), c.out);
    EXPECT_EQ(child.err().find(kKey), std::string::npos);
  }
}

TEST_F(RelayCliTest, RefusesUnusableConfiguration) {
  const auto keys = write("keys.txt", keys_file_line(kKey, "desk") + "\n");
  const auto clear_keys = write("clear.txt", "# keys\n" + kKey + "\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{"--listen", "127.0.0.1:0"}, 2, "--operator-keys"},
      {{"--operator-keys", keys.string(), "--bogus"}, 2, "Nieznana opcja: --bogus"},
      {{"--operator-keys", keys.string(), "--listen", "127.0.0.1"}, 2, "HOST:PORT"},
      {{"--operator-keys", keys.string(), "--listen", "127.0.0.1:70000"}, 2, "--listen"},
      {{"--operator-keys", keys.string(), "--code-ttl", "0"}, 2, "--code-ttl"},
      {{"--operator-keys", keys.string(), "--session-rate=-1"}, 2, "--session-rate"},
      {{"--operator-keys", clear_keys.string()}, 1, "wiersz 2:"},
      {{"--operator-keys", keys.string(), "--code-prefix", "7g"}, 1, "Prefiks kodów"},
      {{"--operator-keys", keys.string(), "--code-prefix", "1234"}, 1, "Prefiks kodów"},
      {{"--operator-keys", keys.string(), "--code-prefix", "12"}, 1, "najwyżej 1 znak"},
      {{"--operator-keys", keys.string(), "--consent-timeout", "0"}, 2, "--consent-timeout"},
      {{"--operator-keys", (folder_ / "missing.txt").string()}, 1, "missing.txt"},
      {{"--operator-keys", keys.string(), "--tls-cert", keys.string()}, 1, "razem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Child child(c.args);
    EXPECT_EQ(child.finish(), c.status);
    EXPECT_NE(child.err().find(c.message), std::string::npos) << child.err();
    EXPECT_EQ(child.err().find(kKey), std::string::npos);
  }
}

TEST_F(RelayCliTest, ServesOverTlsUntilTerminated) {
  const TestCertificates certs = make_test_certificates(folder_);
  const auto keys = write("keys.txt", "# desk\n" + keys_file_line(kKey, "desk 1") + "\n");
  const auto audit = folder_ / "audit.log";
  Child relay({"--listen", "127.0.0.1:0", "--tls-cert", certs.cert_file.string(), "--tls-key",
               certs.key_file.string(), "--operator-keys", keys.string(), "--code-ttl", "120",
               "--code-prefix", "7", "--audit-log", audit.string()});
  const auto listening =
      relay.stderr_until(std::regex("nasłuchuję na 127\\.0\\.0\\.1:(\\d+) \\(HTTPS\\)"));
  ASSERT_FALSE(listening.empty()) << relay.err();
  const auto port = static_cast<std::uint16_t>(std::stoi(listening[1].str()));

  RelayClient http(port, certs.ca_file);
  const auto session = http.create_session();
  EXPECT_EQ(session.answer.at("expires_in"), 120);
  EXPECT_EQ(session.code.front(), '7');
  EXPECT_EQ(http.open(session.code, "operator", kKey + "x")->status(), 403);
  auto client = http.open(session.code, "client", session.client_token);
  auto op = http.open(session.code, "operator", kKey);
  ASSERT_EQ(op->status(), 101);
  EXPECT_EQ(client->read().data, R"({"type": "consent_required"})");
  client->send_text("accept");
  EXPECT_EQ(client->read().data, R"({"type": "ready"})");
  EXPECT_EQ(op->read().data, R"({"type": "ready"})");
  op->send_binary("request");
  EXPECT_EQ(client->read().data, "request");

  relay.signal(SIGTERM);
  EXPECT_EQ(client->read().close_code, 1001);
  EXPECT_EQ(op->read().close_code, 1001);
  EXPECT_EQ(relay.finish(), 0) << relay.err();
  EXPECT_EQ(relay.err().find("HTTP;"), std::string::npos);

  std::ifstream in(audit);
  const std::string log((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(log.find(" ready code=7********* session="), std::string::npos) << log;
  EXPECT_NE(log.find("key=\"desk 1\""), std::string::npos) << log;
  EXPECT_NE(log.find("reason=shutdown client_to_operator=0 operator_to_client=7"),
            std::string::npos)
      << log;
  for (const std::string& secret : {session.code, session.client_token, kKey}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
  }
}

std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

TEST_F(RelayCliTest, VerifyLogFindsTheFirstTamperedLine) {
  const auto keys = write("keys.txt", keys_file_line(kKey, "desk") + "\n");
  const auto audit = folder_ / "audit.log";
  const auto audit_key = folder_ / "audit-key";
  std::vector<std::string> secrets;
  const auto serve_once = [&](bool in_order) {
    Child relay({"--listen", "127.0.0.1:0", "--operator-keys", keys.string(), "--audit-log",
                 audit.string()});
    const auto listening = relay.stderr_until(std::regex("127\\.0\\.0\\.1:(\\d+) \\(HTTP\\)"));
    ASSERT_FALSE(listening.empty()) << relay.err();
    RelayClient http(static_cast<std::uint16_t>(std::stoi(listening[1].str())), std::nullopt);
    const auto session = http.create_session();
    secrets.push_back(session.code);
    secrets.push_back(session.client_token);
    EXPECT_EQ(http.open(session.code, "operator", kKey + "x")->status(), 403);
    relay.signal(in_order ? SIGTERM : SIGKILL);
    if (in_order)
      EXPECT_EQ(relay.finish(), 0) << relay.err();
    else
      relay.finish();
  };
  const auto verify = [&](const std::filesystem::path& log, int status) {
    Child child({"verify-log", "--audit-key", audit_key.string(), log.string()});
    EXPECT_EQ(child.finish(), status) << child.out();
    return child.out();
  };
  // Two runs append to one log; the second goes on with the first one's chain. The first
  // created the key beside the operator keys, for its owner only.
  serve_once(true);
  ASSERT_TRUE(std::filesystem::exists(audit_key));
  EXPECT_EQ(std::filesystem::status(audit_key).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  serve_once(true);
  const std::vector<std::string> intact = lines_of(audit);
  ASSERT_GE(intact.size(), 10u);
  EXPECT_NE(intact[0].find(" log_start chain="), std::string::npos) << intact[0];
  EXPECT_NE(intact.back().find(" log_end chain="), std::string::npos) << intact.back();
  EXPECT_EQ(std::count_if(intact.begin(), intact.end(),
                          [](const std::string& line) {
                            return line.find(" log_continued chain=") != std::string::npos;
                          }),
            1);
  std::ifstream key_in(audit_key);
  std::string key_text;
  std::getline(key_in, key_text);
  ASSERT_GE(key_text.size(), 32u);
  for (const auto& line : intact) {
    for (const auto& secret : secrets)
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    EXPECT_EQ(line.find(kKey), std::string::npos) << line;
    EXPECT_EQ(line.find(key_text), std::string::npos) << line;
  }
  EXPECT_NE(verify(audit, 0).find("nienaruszony (" + std::to_string(intact.size()) + " wierszy)"),
            std::string::npos);

  struct Case {
    const char* name;
    std::function<void(std::vector<std::string>&)> tamper;
    std::string shown;
  };
  const Case cases[] = {
      {"one character edited", [](auto& l) { l[2][l[2].find("addr=") + 5] = '8'; }, "wiersz 3:"},
      {"one line removed", [](auto& l) { l.erase(l.begin() + 1); }, "wiersz 2:"},
      {"two lines swapped", [](auto& l) { std::swap(l[3], l[4]); }, "wiersz 4:"},
      {"the last line removed", [](auto& l) { l.pop_back(); }, "brak znacznika końca"},
      {"all but the first line removed", [](auto& l) { l.resize(1); }, "brak znacznika końca"},
      {"nothing left", [](auto& l) { l.clear(); }, "dziennik jest pusty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines = intact;
    c.tamper(lines);
    std::string text;
    for (const auto& line : lines)
      text += line + "\n";
    EXPECT_NE(verify(write("tampered.log", text), 1).find(c.shown), std::string::npos);
  }
  {
    SCOPED_TRACE("another key");
    const auto other_key = write("other-key", std::string(40, 'k') + "\n");
    Child child({"verify-log", "--audit-key", other_key.string(), audit.string()});
    EXPECT_EQ(child.finish(), 1);
    EXPECT_NE(child.out().find("wiersz 1:"), std::string::npos) << child.out();
  }

  // A run killed in the middle of its last line: the next run begins on a fresh line, and the
  // check finds the cut line and the run without an end, and nothing else.
  serve_once(false);
  {
    std::string text;
    for (const auto& line : lines_of(audit))
      text += line + "\n";
    text += "2027-01-01T00:00:00.000Z refused status=4";
    std::ofstream(audit, std::ios::binary | std::ios::trunc) << text;
  }
  const std::size_t cut_line = lines_of(audit).size();
  serve_once(true);
  const std::string report = verify(audit, 1);
  EXPECT_NE(report.find("wiersz " + std::to_string(cut_line) + ": wiersz uszkodzony"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("wiersz " + std::to_string(cut_line + 1) + ": poprzedni przebieg"),
            std::string::npos)
      << report;
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 2) << report;

  Child missing(
      {"verify-log", "--audit-key", audit_key.string(), (folder_ / "missing.log").string()});
  EXPECT_EQ(missing.finish(), 1);
  Child no_key({"verify-log", audit.string()});
  EXPECT_EQ(no_key.finish(), 2);
  Child no_file({"verify-log"});
  EXPECT_EQ(no_file.finish(), 2);
}

TEST_F(RelayCliTest, PlainHttpSaysSoAtStart) {
  const auto keys = write("keys.txt", keys_file_line(kKey, "") + "\n");
  Child relay({"--listen", "127.0.0.1:0", "--operator-keys", keys.string(), "--prefix", "relay"});
  const auto listening =
      relay.stderr_until(std::regex("127\\.0\\.0\\.1:(\\d+) \\(HTTP\\), prefiks /relay/"));
  ASSERT_FALSE(listening.empty()) << relay.err();
  RelayClient http(static_cast<std::uint16_t>(std::stoi(listening[1].str())), std::nullopt,
                   "127.0.0.1", "/relay/");
  EXPECT_EQ(http.request("POST", "sessions").status, 201);
  relay.signal(SIGINT);
  EXPECT_EQ(relay.finish(), 0);
  EXPECT_NE(relay.err().find("zwykłym HTTP"), std::string::npos) << relay.err();
  EXPECT_NE(relay.err().find(" created code="), std::string::npos) << relay.err();
}

}  // namespace
}  // namespace drovane::testing
