// One whole session of the Windows client under Wine: the real drovane-remote.exe on Xvfb, this
// build's relay and an operator on it, and the simulated base, which the client reaches through
// the adb.exe of its resource folder (the stand-in from the Windows build). The customer's clicks
// are mouse clicks where the client's event log puts its buttons. scripts/test-windows runs it:
//   DROVANE_WINDOWS_CLIENT  the packaged drovane-remote.exe (Qt's DLLs beside it)
//   DROVANE_WINDOWS_ADB     the stand-in adb.exe
//   DROVANE_WINE            the wine program; WINEPREFIX a prefix set up before

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/async.hpp"
#include "common/json.hpp"
#include "device/device.hpp"
#include "fakebase/fake_base.hpp"
#include "maps/maps.hpp"
#include "session/connection.hpp"
#include "session_harness.hpp"
#include "support/relay_fixture.hpp"
#include "support/zip_fixture.hpp"

extern char** environ;

namespace drovane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kCard[] = "1234-ABCD";
constexpr std::int64_t kGiB = 1024 * 1024;  // in KiB, as the base reports space
constexpr char kPackage[] = "Mazury_zip1.zip";
constexpr auto kStepLimit = 90s;

std::string required_environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The Linux path as the Windows program sees it: on Wine's drive Z:.
std::string on_drive_z(const fs::path& path) {
  std::string text = "Z:" + path.string();
  for (char& c : text) {
    if (c == '/')
      c = '\\';
  }
  return text;
}

// The client under Wine, ended by the destructor if it is still running.
class WineProgram {
 public:
  WineProgram(const std::string& wine, const fs::path& exe, const std::vector<std::string>& extra,
              const fs::path& output) {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e)
      environment.emplace_back(*e);
    environment.insert(environment.end(), extra.begin(), extra.end());
    std::vector<char*> envp;
    for (auto& e : environment)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = wine;
    std::string target = exe.string();
    char* argv[] = {program.data(), target.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~WineProgram() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  WineProgram(const WineProgram&) = delete;
  WineProgram& operator=(const WineProgram&) = delete;

  bool started() const { return pid_ > 0; }
  bool running() {
    if (pid_ <= 0 || status_)
      return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
      return false;
    }
    return true;
  }
  // The exit status once the program has ended within `limit`; -1 otherwise.
  int wait(std::chrono::seconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit;
         running() && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(100ms);
    return !running() && status_ && WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The complete lines of the client's event log, read as they arrive.
class EventLogFile {
 public:
  explicit EventLogFile(fs::path path) : path_(std::move(path)) {}

  // Waits until a line satisfies `match` (lines seen before included); nullopt after `limit`.
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& match,
                               std::chrono::seconds limit = kStepLimit) {
    for (auto end = std::chrono::steady_clock::now() + limit;;) {
      read_new();
      for (std::size_t i = next_; i < lines_.size(); ++i) {
        if (match(lines_[i])) {
          next_ = i + 1;
          return lines_[i];
        }
      }
      if (std::chrono::steady_clock::now() >= end)
        return std::nullopt;
      std::this_thread::sleep_for(100ms);
    }
  }
  std::optional<Json> wait_for_kind(const std::string& kind) {
    return wait_for([&](const Json& line) { return line.value("kind", "") == kind; });
  }
  // The latest "window" line's centre of the button `label`.
  std::optional<std::pair<int, int>> button(const std::string& label) {
    read_new();
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
      if (it->value("kind", "") != "window")
        continue;
      const Json& where = (*it)["data"]["buttons"];
      if (!where.contains(label))
        return std::nullopt;
      return std::pair<int, int>(where[label][0].get<int>(), where[label][1].get<int>());
    }
    return std::nullopt;
  }
  const std::vector<Json>& lines() {
    read_new();
    return lines_;
  }
  // Every line so far, for a failure's message.
  std::string text() {
    std::string all;
    for (const Json& line : lines())
      all += line.dump() + "\n";
    return all;
  }

 private:
  void read_new() {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(read_));
    for (std::string line; std::getline(in, line) && !in.eof();) {
      read_ += line.size() + 1;
      Json parsed = Json::parse(line, nullptr, false);
      if (parsed.is_object())
        lines_.push_back(std::move(parsed));
    }
  }

  fs::path path_;
  std::size_t read_ = 0;
  std::size_t next_ = 0;
  std::vector<Json> lines_;
};

void click(const std::pair<int, int>& at) {
  const std::string command = "xdotool mousemove " + std::to_string(at.first) + " " +
                              std::to_string(at.second) + " click 1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

TEST(WindowsClientUnderWine, ConsentDeviceReadMapUploadAndEnd) {
  const std::string exe = required_environment("DROVANE_WINDOWS_CLIENT");
  const std::string adb = required_environment("DROVANE_WINDOWS_ADB");
  const std::string wine = required_environment("DROVANE_WINE");
  ASSERT_FALSE(exe.empty() || adb.empty() || wine.empty() || !std::getenv("DISPLAY"))
      << "scripts/test-windows runs this test (a Windows build, Wine and a display)";

  FakeBase base;
  base.insert_sd(kCard, {32 * kGiB, kGiB, 31 * kGiB});
  Device probe(base.adb());
  const Json device_record = run_blocking(probe.detect());
  RelayFixture relay;

  // The client's resource folder: the package's assets and Polish texts, the stand-in as its
  // adb.exe, which runs the simulated base's adb.
  TempDir folder("drovane-wine-session-");
  const fs::path resources = folder / "resources";
  const fs::path shipped = fs::path(exe).parent_path() / "resources";
  fs::create_directories(resources / "tools");
  fs::create_directory_symlink(shipped / "assets", resources / "assets");
  fs::create_directory_symlink(shipped / "translations", resources / "translations");
  fs::copy_file(adb, resources / "tools" / "adb.exe");

  const std::string package = zip_bytes({{"12/", "", true},
                                         {"12/2290_1380.png", tile_data(190000, 1)},
                                         {"12/2290_1381.png", tile_data(190000, 2)},
                                         {"12/2290_1382.png", tile_data(190000, 3)}});
  write_file(folder / "part1.zip", package);

  const fs::path log_path = folder / "events.jsonl";
  WineProgram client(
      wine, exe,
      {"DROVANE_RELAY_URL=" + relay.base_url(), "DROVANE_RESOURCES=" + on_drive_z(resources),
       "DROVANE_EVENT_LOG=" + on_drive_z(log_path), "DROVANE_FORWARD_ADB=" + base.adb().string()},
      folder / "client.log");
  ASSERT_TRUE(client.started());
  EventLogFile log(log_path);

  ASSERT_TRUE(log.wait_for_kind("window")) << read_file(folder / "client.log");
  const auto start = log.button("Rozpocznij");
  ASSERT_TRUE(start);
  click(*start);

  const auto device = log.wait_for_kind("device");
  ASSERT_TRUE(device) << "no base through adb.exe:\n" << log.text();
  EXPECT_EQ((*device)["data"], device_record);
  const auto code = log.wait_for_kind("code");
  ASSERT_TRUE(code);
  const std::string text = json_text((*code)["data"]);

  // The operator, from the code shown to the customer to the committed map, then the end.
  EventLog operator_log;
  Connection op("operator", operator_log.emitter(), nullptr, relay.base_url(), quick_settings());
  bool complete = false;
  operator_log.react = [&](const std::string& kind, const Json& data) {
    if (kind == "ready") {
      Json cmd = Json::object();
      cmd["action"] = "upload";
      cmd["name"] = "Mazury";
      cmd["storage"] = "internal";
      cmd["files"] = Json::array({(folder / "part1.zip").string()});
      op.submit(cmd);
    }
    if (kind == "upload_complete")
      complete = true;
    if (kind == "busy" && data == false && complete)
      op.submit("stop");
  };
  std::thread operator_thread([&] {
    run_session(op, text.substr(0, 5) + "-" + text.substr(5), std::string(kTestOperatorKey),
                std::chrono::milliseconds(180s));
  });

  const auto consent = log.wait_for_kind("consent");
  ASSERT_TRUE(consent) << "no consent request:\n" << log.text();
  EXPECT_EQ(json_text((*consent)["data"]), kConsentText);
  ASSERT_TRUE(log.wait_for_kind("window"));
  const auto allow = log.button("Zezwól");
  ASSERT_TRUE(allow);
  click(*allow);

  const auto ended = log.wait_for_kind("ended");
  operator_thread.join();
  ASSERT_TRUE(ended) << "the client's session did not end:\n" << log.text();
  EXPECT_EQ(json_text((*ended)["data"]), kEnded);

  const Events events = operator_log.events();
  const auto has = [&](const std::string& kind, const Json& data) {
    return std::find(events.begin(), events.end(), Event{kind, data}) != events.end();
  };
  EXPECT_TRUE(has("ready", "Połączono z klientem."));
  EXPECT_TRUE(has("status", "Zapisano i zweryfikowano mapę: " + std::string(kPackage)));
  EXPECT_TRUE(has("upload_complete", 1));
  EXPECT_TRUE(has("ended", kEnded));
  EXPECT_EQ(base.read_file(std::string(CACHE) + "/" + kPackage).value_or(""), package);
  std::vector<std::string> client_kinds;
  for (const Json& line : log.lines())
    client_kinds.push_back(line.value("kind", ""));
  EXPECT_NE(std::find(client_kinds.begin(), client_kinds.end(), "ready"), client_kinds.end());

  // The window is asked to close (taskkill without /f sends it WM_CLOSE, as its close button
  // does): with the session over the program ends by itself, with status 0.
  const std::string close = "'" + wine + "' taskkill /im drovane-remote.exe >/dev/null 2>&1";
  ASSERT_EQ(std::system(close.c_str()), 0);
  EXPECT_EQ(client.wait(30s), 0) << read_file(folder / "client.log");
}

}  // namespace
}  // namespace drovane::testing
