// Operations through the real relay between an operator and a client on the simulated base: both
// sessions' events, the operator's files and the client's staging folders.

#include <atomic>
#include <mutex>
#include <thread>

#include <algorithm>

#include "common/sha256.hpp"
#include "maps/maps.hpp"
#include "meeting.hpp"
#include "support/relay_fixture.hpp"
#include "support/zip_fixture.hpp"
#include "sweep.hpp"

namespace drovane::sweep {
namespace {

const std::string kCache(CACHE);
constexpr char kName[] = "Mazury_zip1.zip";

std::string content(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 131 + 17) % 251);
  return bytes;
}

Json manage(const std::string& op, Json fields) {
  Json cmd = Json::object();
  cmd["action"] = "manage";
  cmd["op"] = op;
  cmd["fields"] = std::move(fields);
  return cmd;
}

// The names a folder holds, recursively.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& [path, entry] : snapshot(folder)) {
    if (!entry.starts_with("dir"))
      names.push_back(path);
  }
  return names;
}

bool ended_last_once(const testing::Events& events) {
  const auto ended =
      std::count_if(events.begin(), events.end(), [](const auto& e) { return e.first == "ended"; });
  return ended == 1 && !events.empty() && events.back().first == "ended";
}

int adb_count(const FakeBase& base) {
  int n = 0;
  for (const auto& entry : base.log())
    n += entry.source == "adb" ? 1 : 0;
  return n;
}

// Runs the meeting; with `stop_at`, stops the client while the adb command of that number runs
// (a watch bounded by 30 s).
void run_meeting(testing::Meeting& m, FakeBase& base, std::optional<int> stop_at,
                 std::atomic<bool>& stopped) {
  std::atomic<bool> over{false};
  std::thread watch;
  if (stop_at) {
    watch = std::thread([&] {
      for (int i = 0; i < 3000 && !over; ++i) {
        if (base.fault_matches(0) >= *stop_at) {
          stopped = true;
          m.client->submit("stop");
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  m.run();
  over = true;
  if (watch.joinable())
    watch.join();
}

class DownloadScenario : public Scenario {
 public:
  FakeBase& base() override { return base_; }

  void prepare() override {
    base_.write_file(kCache + "/" + kName, bytes_);
    base_.write_file(kCache + "/Inna_zip1.zip", content(1000));
    before_ = base_snapshot(base_);
  }

  int commands_before() const override { return before_download_; }

  Outcome run(std::optional<int> stop_at) override {
    Outcome outcome;
    testing::Meeting m(relay_, std::make_shared<CappedDevice>(base_.adb()));
    const fs::path destination = downloads_ / "pobrana.zip";
    destination_ = destination;
    bool listed = false, submitted = false;
    m.operator_log.react = [&](const std::string& kind, const Json& data) {
      if (kind == "ready")
        m.op->submit(manage("map_list", Json{{"storage", "internal"}}));
      if (kind == "action_result" && data.value("op", "") == "map_list") {
        listed = true;
        before_download_ = adb_count(base_);
        for (const auto& row : data["result"]["maps"]) {
          if (row["name"] == kName)
            entry_ = row["id"];
        }
      }
      if ((kind == "action_result" && data.value("op", "") == "map_download") ||
          kind == "action_error") {
        std::lock_guard lock(mutex_);
        staging_at_outcome_ = names_in(local_.temp());
      }
      if (kind != "busy" || data != false)
        return;
      if (listed && !submitted) {
        submitted = true;
        Json cmd = manage("map_download", Json{{"entry_id", entry_}});
        cmd["destination"] = destination.string();
        cmd["size"] = bytes_.size();
        m.op->submit(cmd);
      } else {
        m.op->submit("stop");
      }
    };
    std::atomic<bool> stopped{false};
    run_meeting(m, base_, stop_at, stopped);
    client_events_ = m.client_log.events();
    operator_events_ = m.operator_log.events();
    outcome.events = operator_events_;
    for (const auto& [kind, data] : operator_events_) {
      if (kind == "action_result" && data.value("op", "") == "map_download") {
        outcome.ok = true;
        outcome.result = data["result"];
      } else if (kind == "action_error") {
        outcome.category = "action_error";
        outcome.message = data.get<std::string>();
      }
    }
    if (!outcome.ok && outcome.category.empty())
      outcome.category = "Cancelled";  // the session ended before the download did
    outcome.stopped = stopped;
    return outcome;
  }

  void check(const Outcome& outcome, Kind, Violations& v) override {
    v.expect(ended_last_once(client_events_), "the client's `ended` is not once and last");
    v.expect(ended_last_once(operator_events_), "the operator's `ended` is not once and last");
    v.expect(changed(before_, base_snapshot(base_)).empty(), "the download changed the base");
    const auto folder = names_in(downloads_.path());
    if (outcome.ok) {
      v.expect(folder == std::vector<std::string>{"/pobrana.zip"},
               "the download folder holds more than the package");
      v.expect(sha256_file(destination_) == sha256_hex(bytes_),
               "reported downloaded, but the file differs");
    } else {
      v.expect(folder.empty(), "a failed download left files: " +
                                   (folder.empty() ? std::string() : folder.front()));
    }
    if (outcome.category == "action_error") {
      const bool client_error = std::any_of(client_events_.begin(), client_events_.end(),
                                            [](const auto& e) { return e.first == "error"; });
      v.expect(client_error, "the client did not report the failed request");
    }
    {
      std::lock_guard lock(mutex_);
      v.expect(staging_at_outcome_.empty(),
               "the client kept its copy after the outcome: " +
                   (staging_at_outcome_.empty() ? std::string() : staging_at_outcome_.front()));
    }
    v.expect(names_in(local_.temp()).empty(), "the client left local files");
  }

 private:
  FakeBase base_;
  testing::TempDir downloads_;
  testing::RelayFixture relay_;
  OwnLocalFolders local_;
  const std::string bytes_ = content(2 * CHUNK + 12345);
  fs::path destination_;
  std::string entry_;
  int before_download_ = 0;
  Snapshot before_;
  std::mutex mutex_;
  std::vector<std::string> staging_at_outcome_;
  testing::Events client_events_, operator_events_;
};

// The operator's upload of one map file, begun and committed by the client's map receiver. Any
// failure of an upload ends both sessions.
class UploadScenario : public Scenario {
 public:
  FakeBase& base() override { return base_; }

  void prepare() override {
    testing::write_file(picked_, bytes_);
    base_.write_file(kCache + "/Inna_zip1.zip", content(1000));
    before_ = base_snapshot(base_);
  }

  int commands_before() const override { return before_upload_; }

  Outcome run(std::optional<int> stop_at) override {
    Outcome outcome;
    testing::Meeting m(relay_, std::make_shared<CappedDevice>(base_.adb()));
    bool complete = false;
    m.operator_log.react = [&](const std::string& kind, const Json& data) {
      if (kind == "ready") {
        before_upload_ = adb_count(base_);
        Json cmd = Json::object();
        cmd["action"] = "upload";
        cmd["name"] = "Mazury";
        cmd["storage"] = "internal";
        cmd["files"] = Json::array({picked_.string()});
        m.op->submit(cmd);
      }
      if (kind == "upload_complete")
        complete = true;
      if (kind == "busy" && data == false && complete)
        m.op->submit("stop");
    };
    std::atomic<bool> stopped{false};
    run_meeting(m, base_, stop_at, stopped);
    client_events_ = m.client_log.events();
    operator_events_ = m.operator_log.events();
    outcome.events = operator_events_;
    for (const auto& [kind, data] : operator_events_) {
      if (kind == "upload_complete") {
        outcome.ok = true;
      } else if (kind == "error") {
        outcome.category = "error";
        outcome.message = data.get<std::string>();
      }
    }
    if (!outcome.ok && outcome.category.empty())
      outcome.category = "Cancelled";  // the session ended before the upload did
    outcome.stopped = stopped;
    return outcome;
  }

  void check(const Outcome& outcome, Kind, Violations& v) override {
    v.expect(ended_last_once(client_events_), "the client's `ended` is not once and last");
    v.expect(ended_last_once(operator_events_), "the operator's `ended` is not once and last");
    const auto errors = std::count_if(operator_events_.begin(), operator_events_.end(),
                                      [](const auto& e) { return e.first == "error"; });
    v.expect(errors <= 1, "the operator reported more than one error");
    int packages = 0;
    for (const auto& path : changed(before_, base_snapshot(base_))) {
      const std::string name = fs::path(path).filename().string();
      v.expect(!name.starts_with("."), "a hidden file was left on the base: " + path);
      const auto held = base_.read_file(path);
      v.expect(held == bytes_, "a package on the base differs from the picked file: " + path);
      ++packages;
    }
    v.expect(packages <= 1, "more than one package was written");
    if (outcome.ok)
      v.expect(packages == 1, "reported uploaded, but no package is on the base");
    v.expect(names_in(local_.temp()).empty(), "the client left local files");
  }

 private:
  FakeBase base_;
  testing::TempDir folder_;
  testing::RelayFixture relay_;
  OwnLocalFolders local_;
  const fs::path picked_ = folder_ / "Mazury.zip";
  const std::string bytes_ =
      testing::zip_bytes({{"12/2290_1380.png", testing::tile_data(2 * CHUNK + 4000)},
                          {"12/2290_1381.png", testing::tile_data(3000, 2)}});
  int before_upload_ = 0;
  Snapshot before_;
  testing::Events client_events_, operator_events_;
};

}  // namespace

std::vector<Row> session_rows() {
  return {{"map download", [] { return std::make_unique<DownloadScenario>(); }},
          {"map upload (session)", [] { return std::make_unique<UploadScenario>(); }}};
}

}  // namespace drovane::sweep
