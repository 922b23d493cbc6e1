#include "support/haproxy_deployment.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "relay/operator_keys.hpp"
#include "support/relay_fixture.hpp"
#include "support/zip_fixture.hpp"

extern char** environ;

namespace drovane::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A port nothing listens on right now, for HAProxy's front.
std::uint16_t free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  const bool bound = fd >= 0 &&
                     bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  if (fd >= 0)
    close(fd);
  if (!bound)
    throw std::runtime_error("no free port on 127.0.0.1");
  return ntohs(address.sin_port);
}

// One command on HAProxy's admin socket; its whole answer.
std::string admin_command(const fs::path& socket_path, std::string_view command) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return {};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socket_path.string().copy(address.sun_path, sizeof address.sun_path - 1);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      write(fd, command.data(), command.size()) == static_cast<ssize_t>(command.size())) {
    char chunk[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0)
        break;
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0)
        break;
      answer.append(chunk, static_cast<std::size_t>(n));
    }
  }
  close(fd);
  return answer;
}

}  // namespace

// The launcher as a child with its standard output on a pipe, in a process group of its own.
class HaproxyDeployment::Launcher {
 public:
  explicit Launcher(std::vector<std::string> args) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(out[1]);
    out_ = out[0];
    if (rc != 0) {
      close(out_);
      throw std::runtime_error("cannot start " + args[0]);
    }
  }

  ~Launcher() {
    if (running()) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
  }

  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return status_ < 0; }

  // The next line of its output; nothing when the output ends or `limit` passes.
  std::optional<std::string> line(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string text = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return text;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return std::nullopt;
      char chunk[4096];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0)
        return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  std::optional<int> wait(std::chrono::milliseconds limit) {
    if (running()) {
      const auto deadline = Clock::now() + limit;
      int status = 0;
      while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline)
          return std::nullopt;
        std::this_thread::sleep_for(20ms);
      }
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int status_ = -1;
  std::string buffer_;
};

std::optional<fs::path> haproxy_program() {
  for (const char* dir : {"/usr/sbin", "/usr/local/sbin", "/usr/bin", "/usr/local/bin"}) {
    const fs::path candidate = fs::path(dir) / "haproxy";
    if (access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

HaproxyDeployment::HaproxyDeployment(Options options)
    : folder_(std::make_unique<TempDir>("drovane-haproxy-")),
      certificates_(make_test_certificates(folder_->path())) {
  const auto pem = *folder_ / "front.pem";
  write_file(pem, read_file(certificates_.cert_file) + read_file(certificates_.key_file));
  const auto keys = *folder_ / "operator-keys.txt";
  write_file(keys, keys_file_line(kTestOperatorKey, "test") + "\n");
  // A port free a moment ago can be taken before HAProxy binds it: try another one then.
  for (int attempt = 0; attempt < 3 && !launcher_; ++attempt) {
    port_ = free_port();
    std::vector<std::string> args = {(options.scripts / "run-relays").string(),
                                     "--instances",
                                     std::to_string(options.instances),
                                     "--pem",
                                     pem.string(),
                                     "--operator-keys",
                                     keys.string(),
                                     "--listen",
                                     "127.0.0.1:" + std::to_string(port_),
                                     "--relay",
                                     options.program.string(),
                                     "--work",
                                     work().string(),
                                     "--check-interval",
                                     std::to_string(options.check_interval.count())};
    if (options.threads > 0) {
      args.push_back("--threads");
      args.push_back(std::to_string(options.threads));
    }
    for (const auto& [flag, value] :
         {std::pair("--connections-per-address", options.connections_per_address),
          std::pair("--connection-rate", options.connection_rate)}) {
      if (value > 0) {
        args.push_back(flag);
        args.push_back(std::to_string(value));
      }
    }
    args.push_back("--");
    args.insert(args.end(), options.relay_options.begin(), options.relay_options.end());
    auto launcher = std::make_unique<Launcher>(std::move(args));
    if (read_start(*launcher, options.instances))
      launcher_ = std::move(launcher);
  }
  if (!launcher_)
    throw std::runtime_error("the launcher did not report its relays and HAProxy up");
}

HaproxyDeployment::~HaproxyDeployment() {
  stop(SIGTERM);
}

bool HaproxyDeployment::read_start(Launcher& launcher, int instances) {
  const std::regex relay_line(R"(relay ([0-9A-F]) 127\.0\.0\.1:\d+ pid (\d+))");
  const std::regex haproxy_line(R"(haproxy https://127\.0\.0\.1:\d+/remote/ pid (\d+))");
  relays_.clear();
  while (auto line = launcher.line(30s)) {
    std::smatch m;
    if (std::regex_match(*line, m, relay_line)) {
      relays_[m[1].str()[0]] = std::stoi(m[2].str());
    } else if (std::regex_match(*line, m, haproxy_line)) {
      haproxy_ = std::stoi(m[1].str());
    } else if (line->starts_with("ready ")) {
      return static_cast<int>(relays_.size()) == instances && haproxy_ > 0;
    }
  }
  launcher.wait(20s);
  return false;
}

std::string HaproxyDeployment::base_url() const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/remote/";
}

fs::path HaproxyDeployment::work() const {
  return *folder_ / "work";
}

std::vector<char> HaproxyDeployment::prefixes() const {
  std::vector<char> all;
  for (const auto& entry : relays_)
    all.push_back(entry.first);
  return all;
}

std::optional<int> HaproxyDeployment::stop(int sig) {
  if (launcher_->running())
    kill(launcher_->pid(), sig);
  return launcher_->wait(20s);
}

std::optional<int> HaproxyDeployment::wait(std::chrono::milliseconds limit) {
  return launcher_->wait(limit);
}

std::vector<AuditEvent> HaproxyDeployment::audit(char prefix) const {
  std::vector<AuditEvent> events;
  std::ifstream in(work() / (std::string("relay-") + prefix + ".audit"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string time;
    std::string word;
    AuditEvent event;
    words >> time >> event.event;
    while (words >> word) {
      if (const auto eq = word.find('='); eq != std::string::npos)
        event.fields[word.substr(0, eq)] = word.substr(eq + 1);
    }
    events.push_back(std::move(event));
  }
  return events;
}

std::string HaproxyDeployment::server_status(char prefix) const {
  const std::string answer = admin_command(work() / "haproxy.sock", "show stat\n");
  // CSV: proxy, server, ..., the status in the 18th column.
  const std::string row = std::string("relay_any,relay_") + prefix + ",";
  std::istringstream lines(answer);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(row))
      continue;
    std::istringstream cells(line);
    std::string cell;
    for (int i = 0; i < 18 && std::getline(cells, cell, ','); ++i) {
    }
    return cell;
  }
  return {};
}

}  // namespace drovane::testing
