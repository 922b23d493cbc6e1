// The approved protection-app package on the simulated base: its commit with the first restart
// and the shortcut fix, then the finish with the second restart and the confirmation; alone, and
// with a wallpaper committed in between and finished together with it.

#include <algorithm>
#include <set>

#include "common/base64.hpp"
#include "common/sha256.hpp"
#include "maps/maps.hpp"
#include "personalization/asset_fixtures.hpp"
#include "personalization/welmira_fixture.hpp"
#include "personalization/welmira_receiver.hpp"
#include "sweep.hpp"

namespace drovane::sweep {
namespace {

constexpr char kApp[] = "pl.drovane.welmira";
constexpr char kAppData[] = "/data/data/pl.drovane.welmira/shared_prefs/sos.xml";
constexpr char kAppDataContent[] = "<numer>112</numer>";
constexpr char kStage[] = "/data/local/tmp/drovane-welmira-icon";
constexpr char kStagedApk[] = "/data/local/tmp/drovane-welmira-icon/welmira.apk";
constexpr char kStagedJar[] = "/data/local/tmp/drovane-welmira-icon/shortcut-fix.jar";
constexpr char kWallpaper[] = "/data/system/users/0/wallpaper";

// Rooted, but adbd comes back without root after a restart, and the base is back at once, so
// that the wait for it always asks the same commands.
FakeBase::Options rooted_until_restart() {
  FakeBase::Options options;
  options.root = true;
  options.root_at_boot = false;
  options.reboot_offline_seconds = 0;
  options.boot_complete_seconds = 0;
  return options;
}

RestartTimings quick_restart() {
  RestartTimings timings;
  timings.deadline = std::chrono::seconds(10);
  timings.poll = std::chrono::milliseconds(50);
  timings.root_deadline = std::chrono::seconds(6);
  return timings;
}

// Every run of the shortcut tool was preceded, since the last restart, by a read-back of both
// staged files: the only way the receiver learns that they are still the approved ones. A
// read-back that the sweep made fail or hang must end the operation before the tool.
bool tool_runs_verified(const FakeBase& base) {
  std::set<std::string> read_back;
  for (const auto& entry : base.log()) {
    if (entry.source == "adb" && entry.args.size() > 2 && entry.args[2] == "reboot")
      read_back.clear();
    if (entry.source == "adb" && entry.line.starts_with("sha256sum "))
      read_back.insert(entry.line.substr(std::string_view("sha256sum ").size()));
    if (entry.source == "tool" && !entry.args.empty() && entry.args[0] == "app_process" &&
        (!read_back.contains(kStagedApk) || !read_back.contains(kStagedJar))) {
      return false;
    }
  }
  return true;
}

// The finish came as far as removing the staged files: the confirmation had succeeded.
bool removal_reached(const FakeBase& base) {
  const auto lines = base.shell_lines();
  return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("rm -f ") && line.find(kStage) != std::string::npos;
  });
}

class WelmiraScenario : public Scenario {
 public:
  explicit WelmiraScenario(bool with_wallpaper)
      : base_(rooted_until_restart()),
        device_(std::make_shared<CappedDevice>(base_.adb())),
        receiver_(std::make_unique<WelmiraReceiver>(
            device_,
            [this](const std::string& k, const Json& data) { events_.emplace_back(k, data); },
            quick_restart(), build_.approved())),
        with_wallpaper_(with_wallpaper) {}

  ~WelmiraScenario() override { receiver_->close(); }

  FakeBase& base() override { return base_; }

  void prepare() override {
    run_blocking(device_->detect());
    base_.install(kApp, "0.1.10", 10);
    base_.write_file(kAppData, kAppDataContent);
    if (with_wallpaper_)
      base_.add_wallpaper(old_wallpaper_);
    id_ = send(welmira::KIND, package_);
    before_ = base_snapshot(base_);
  }

  Outcome run(std::optional<int> stop_at) override {
    Outcome outcome = drive(loop_, base_, stop_at, commit_and_finish());
    outcome.events = events_;
    return outcome;
  }

  void check(const Outcome& outcome, Kind, Violations& v) override {
    const std::string wallpaper_backup = std::string(kWallpaper) + ".dvbackup-" + wallpaper_id_;
    for (const auto& path : changed(before_, base_snapshot(base_))) {
      const bool allowed = path.starts_with("/data/app/") || path.starts_with(kStage) ||
                           (with_wallpaper_ && (path == kWallpaper || path == wallpaper_backup));
      v.expect(allowed, "changed on the base: " + path);
    }
    const auto installed = base_.package(kApp);
    const bool old_version =
        installed && installed->version_name == "0.1.10" && installed->version_code == 10;
    const bool new_version =
        installed && installed->version_name == "0.1.20" && installed->version_code == 21;
    v.expect(old_version || new_version, "the installed version is neither the old nor the new");
    v.expect(base_.read_file(kAppData) == kAppDataContent, "the application's data changed");
    v.expect(tool_runs_verified(base_), "the shortcut tool ran without its files read back");

    const bool staged = base_.exists(kStagedApk) || base_.exists(kStagedJar);
    if (outcome.ok) {
      v.expect(new_version, "reported installed, but the old version is there");
      v.expect(outcome.result.value("shortcut_verified", false),
               "the finish did not report the confirmation");
      v.expect(!staged, "staged files left after the confirmation");
      v.expect(!receiver_->welmira_verify_pending, "the confirmation is still pending");
    } else if (!commit_ok_) {
      v.expect(!receiver_->welmira_verify_pending, "a failed commit left a confirmation pending");
    } else if (removal_reached(base_)) {
      v.expect(!receiver_->welmira_verify_pending, "a made confirmation is still pending");
    } else {
      v.expect(receiver_->welmira_verify_pending, "an unmade confirmation is not pending");
      v.expect(
          base_.read_file(kStagedApk) == build_.apk && base_.read_file(kStagedJar) == build_.jar,
          "a pending confirmation lost its staged files");
    }
    for (const auto& [path, entry] : snapshot(base_.host_path(kStage))) {
      v.expect(path == "/welmira.apk" || path == "/shortcut-fix.jar",
               "something else in the stage: " + path);
    }

    if (with_wallpaper_) {
      const auto now = base_.read_file(kWallpaper);
      v.expect(now == old_wallpaper_ || now == new_wallpaper_,
               "the wallpaper is neither the old nor the new file");
      if (now != old_wallpaper_)
        v.expect(base_.read_file(wallpaper_backup) == old_wallpaper_,
                 "the wallpaper changed without its copy");
      if (outcome.ok)
        v.expect(now == new_wallpaper_, "reported finished, but the wallpaper is the old one");
    }

    v.expect(!receiver_->upload().has_value(), "an upload is still staged");
    v.expect(snapshot(receiver_->temp()).empty(), "files left in the receiver's folder");
    for (const auto& [path, entry] : snapshot(local_.temp())) {
      v.expect(!path.starts_with("/drovane-welmira-") && !path.starts_with("/drovane-check-"),
               "a local extraction was left: " + path);
    }
  }

 private:
  std::string send(const std::string& kind, const std::string& content) {
    const Json begin{{"kind", kind}, {"size", content.size()}, {"sha256", sha256_hex(content)}};
    const std::string id = run_blocking(receiver_->begin(begin))["upload_id"];
    chunks(id, content);
    return id;
  }

  void chunks(const std::string& id, const std::string& content) {
    for (std::size_t offset = 0; offset < content.size(); offset += CHUNK) {
      run_blocking(receiver_->chunk(Json{{"upload_id", id},
                                         {"offset", offset},
                                         {"data", base64_encode(content.substr(offset, CHUNK))}}));
    }
  }

  // What the operator's run asks for: the commit, the wallpaper's upload and commit where there
  // is one, then the finish of all that was committed. The dispatcher counts a commit that
  // returned.
  Task<Json> commit_and_finish() {
    MapReceiver::Progress progress = [](std::string) -> Task<void> { co_return; };
    co_await receiver_->commit(Json{{"upload_id", id_}}, progress);
    commit_ok_ = true;
    receiver_->committed.insert(id_);
    Json ids = Json::array({id_});
    if (with_wallpaper_) {
      const Json begin{{"kind", "wallpaper"},
                       {"size", new_wallpaper_.size()},
                       {"sha256", sha256_hex(new_wallpaper_)}};
      wallpaper_id_ = (co_await receiver_->begin(begin))["upload_id"];
      chunks(wallpaper_id_, new_wallpaper_);
      co_await receiver_->commit(Json{{"upload_id", wallpaper_id_}}, progress);
      receiver_->committed.insert(wallpaper_id_);
      ids.push_back(wallpaper_id_);
    }
    co_return co_await receiver_->finish(Json{{"upload_ids", ids}}, progress);
  }

  FakeBase base_;
  OwnLocalFolders local_;
  std::shared_ptr<CappedDevice> device_;
  std::vector<std::pair<std::string, Json>> events_;
  testing::StandInWelmira build_{.apk = FakeBase::fake_apk(kApp, "0.1.20", 21)};
  std::unique_ptr<WelmiraReceiver> receiver_;
  asio::io_context loop_;
  bool with_wallpaper_;
  const std::string package_ = build_.package();
  const std::string old_wallpaper_ = testing::png(32, 32);
  const std::string new_wallpaper_ = testing::png(64, 64);
  std::string id_, wallpaper_id_;
  bool commit_ok_ = false;
  Snapshot before_;
};

}  // namespace

std::vector<Row> welmira_rows() {
  return {
      {"protection app", [] { return std::make_unique<WelmiraScenario>(false); }},
      {"protection app+wallpaper", [] { return std::make_unique<WelmiraScenario>(true); }},
  };
}

}  // namespace drovane::sweep
