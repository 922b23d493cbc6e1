// Wallpaper (a replaced one and a first one), boot animation and launcher icon commits on a rooted
// simulated base, at the personalization receiver.

#include <algorithm>

#include "common/base64.hpp"
#include "common/sha256.hpp"
#include "maps/maps.hpp"
#include "personalization/asset_fixtures.hpp"
#include "personalization/personalization_receiver.hpp"
#include "personalization/welmira_receiver.hpp"
#include "support/zip_fixture.hpp"
#include "sweep.hpp"

namespace drovane::sweep {
namespace {

constexpr char kWallpaper[] = "/data/system/users/0/wallpaper";
constexpr char kAnimation[] = "/system/media/bootanimation.zip";
constexpr char kWallpaperContext[] = "u:object_r:wallpaper_file:s0";
constexpr char kSystemContext[] = "u:object_r:system_file:s0";
constexpr char kStagedLeft[] = "Nie usunięto pliku tymczasowego personalizacji z bazy.";

FakeBase::Options rooted() {
  FakeBase::Options options;
  options.root = true;
  options.root_at_boot = true;
  // Back at once after a restart, so that the wait for it always asks the same commands.
  options.reboot_offline_seconds = 0;
  options.boot_complete_seconds = 0;
  return options;
}

std::optional<std::string> read_local(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec))
    return std::nullopt;
  return testing::read_file(path);
}

RestartTimings quick_restart() {
  RestartTimings timings;
  timings.deadline = std::chrono::seconds(10);
  timings.poll = std::chrono::milliseconds(50);
  return timings;
}

std::string animation(std::uint32_t width) {
  return testing::raw_zip(
      {testing::RawEntry{"desc.txt", std::to_string(width) + " 240 30\np 1 0 part0\n"},
       testing::RawEntry{"part0/", ""},
       testing::RawEntry{"part0/00001.png", testing::png(width, 240)}});
}

class PersonalScenario : public Scenario {
 public:
  // With `verity`, the system partition stays read-only after the first remount, so that an
  // animation's commit restarts the base before it writes.
  PersonalScenario(std::string kind, std::string target, std::optional<std::string> old,
                   std::string fresh, bool verity = false)
      : base_(rooted()),
        device_(std::make_shared<CappedDevice>(base_.adb())),
        receiver_(std::make_unique<PersonalizationReceiver>(
            device_,
            [this](const std::string& k, const Json& data) { events_.emplace_back(k, data); },
            quick_restart())),
        kind_(std::move(kind)),
        target_(std::move(target)),
        old_(std::move(old)),
        fresh_(std::move(fresh)),
        verity_(verity) {}

  ~PersonalScenario() override { receiver_->close(); }

  FakeBase& base() override { return base_; }

  void prepare() override {
    run_blocking(device_->detect());
    base_.set_verity(verity_);
    if (old_ && kind_ == "wallpaper")
      base_.add_wallpaper(*old_);
    if (old_ && kind_ == "animation")
      base_.add_boot_animation(*old_);
    const Json begin{{"kind", kind_}, {"size", fresh_.size()}, {"sha256", sha256_hex(fresh_)}};
    id_ = run_blocking(receiver_->begin(begin))["upload_id"];
    for (std::size_t offset = 0; offset < fresh_.size(); offset += CHUNK) {
      run_blocking(receiver_->chunk(Json{{"upload_id", id_},
                                         {"offset", offset},
                                         {"data", base64_encode(fresh_.substr(offset, CHUNK))}}));
    }
    before_ = base_snapshot(base_);
  }

  Outcome run(std::optional<int> stop_at) override {
    MapReceiver::Progress progress = [](std::string) -> Task<void> { co_return; };
    Outcome outcome =
        drive(loop_, base_, stop_at, receiver_->commit(Json{{"upload_id", id_}}, progress));
    outcome.events = events_;
    return outcome;
  }

  void check(const Outcome& outcome, Kind, Violations& v) override {
    const std::string backup = target_ + ".dvbackup-" + id_;
    const bool staged_left_reported = outcome.emitted("status", kStagedLeft);
    for (const auto& path : changed(before_, base_snapshot(base_))) {
      const bool allowed = path == target_ || (kind_ == "wallpaper" && old_ && path == backup);
      v.expect(allowed || staged_left_reported, "changed on the base: " + path);
    }
    const auto now = base_.read_file(target_);
    v.expect(now == old_ || now == fresh_, "the target is neither the old nor the new file");
    if (now != old_) {
      // The target changed: the old file must have a verified copy.
      if (kind_ == "wallpaper" && old_)
        v.expect(base_.read_file(backup) == old_, "the wallpaper changed without its copy");
      if (kind_ == "animation")
        v.expect(read_local(local_backup() / "bootanimation.zip") == old_,
                 "the animation changed without its local copy");
    }
    if (kind_ == "wallpaper" && base_.exists(backup))
      v.expect(base_.read_file(backup) == old_, "the wallpaper's copy differs from the old file");
    if (outcome.ok) {
      v.expect(now == fresh_, "reported written, but the target is not the new file");
      const bool wallpaper = kind_ == "wallpaper";
      v.expect(base_.mode(target_) == (wallpaper ? 0600u : 0644u), "wrong mode of the target");
      v.expect(base_.owner(target_) == (wallpaper ? "system:system" : "root:root"),
               "wrong owner of the target");
      v.expect(base_.context(target_) == (wallpaper ? kWallpaperContext : kSystemContext),
               "wrong security context of the target");
    }
    // On this computer: the upload ended, its file gone; a local animation copy is whole.
    v.expect(!receiver_->upload().has_value(), "an upload is still staged");
    v.expect(snapshot(receiver_->temp()).empty(), "files left in the receiver's folder");
    for (const auto& [path, entry] : snapshot(local_.app_data())) {
      v.expect(!path.ends_with(".part"), "a local transfer file was left: " + path);
      if (path.ends_with("/bootanimation.zip"))
        v.expect(read_local(local_.app_data() / path.substr(1)) == old_,
                 "a local animation copy differs from the old file");
    }
  }

 private:
  fs::path local_backup() const {
    return animation_backup_folder(local_.app_data(), base_.serial(), id_);
  }

  FakeBase base_;
  OwnLocalFolders local_;
  std::shared_ptr<CappedDevice> device_;
  std::vector<std::pair<std::string, Json>> events_;
  std::unique_ptr<PersonalizationReceiver> receiver_;
  asio::io_context loop_;
  std::string kind_, target_;
  std::optional<std::string> old_;
  std::string fresh_;
  bool verity_;
  std::string id_;
  Snapshot before_;
};

constexpr char kIconDatabase[] = "/data/user_de/0/com.android.launcher3/databases/app_icons.db";
constexpr char kNeighbour[] = "ComponentInfo{com.vqz.bigdevice.updater/.U}";
constexpr char kHomeNotBack[] = "Uruchom ponownie bazę, aby przywrócić pulpit.";

// A record as one comparable line.
std::string icon_row(const IconRecord& r) {
  return r.component_name + " | " + std::to_string(r.profile_id) + " | " + sha256_hex(r.icon) +
         " | " + r.mono_icon.value_or("NULL") + " | " + r.label.value_or("NULL");
}

// The records of a database as lines; nothing when it cannot be read.
std::optional<std::vector<std::string>> icon_rows(const FakeBase& base, const std::string& path) {
  if (!base.exists(path))
    return std::nullopt;
  try {
    std::vector<std::string> rows;
    for (const auto& r : base.icon_records(path))
      rows.push_back(icon_row(r));
    return rows;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<std::string> icon_rows(std::vector<IconRecord> records,
                                   const std::optional<std::string>& icon) {
  std::vector<std::string> rows;
  for (auto& r : records) {
    if (icon && r.component_name.find("com.vqz.bigdevice/") != std::string::npos) {
      r.icon = *icon;
      r.mono_icon.reset();
      r.label = "Drovane";
    }
    rows.push_back(icon_row(r));
  }
  return rows;
}

// The launcher icon and label, at the receiver the session uses.
class IconScenario : public Scenario {
 public:
  IconScenario()
      : base_(rooted()),
        device_(std::make_shared<CappedDevice>(base_.adb())),
        receiver_(std::make_unique<WelmiraReceiver>(
            device_,
            [this](const std::string& k, const Json& data) { events_.emplace_back(k, data); },
            quick_restart())) {}

  ~IconScenario() override { receiver_->close(); }

  FakeBase& base() override { return base_; }

  void prepare() override {
    run_blocking(device_->detect());
    base_.create_icon_db(kIconDatabase, FakeBase::standard_icons());
    const Json begin{{"kind", "icon"}, {"size", icon_.size()}, {"sha256", sha256_hex(icon_)}};
    id_ = run_blocking(receiver_->begin(begin))["upload_id"];
    run_blocking(
        receiver_->chunk(Json{{"upload_id", id_}, {"offset", 0}, {"data", base64_encode(icon_)}}));
    before_ = base_snapshot(base_);
  }

  Outcome run(std::optional<int> stop_at) override {
    MapReceiver::Progress progress = [](std::string) -> Task<void> { co_return; };
    Outcome outcome =
        drive(loop_, base_, stop_at, receiver_->commit(Json{{"upload_id", id_}}, progress));
    outcome.events = events_;
    return outcome;
  }

  void check(const Outcome& outcome, Kind, Violations& v) override {
    const std::string backup = std::string(kIconDatabase) + ".dvbackup-" + id_;
    const std::string staged = "/data/local/tmp/drovane-icon-" + id_ + ".png";
    const bool staged_left_reported =
        outcome.emitted("status", "Pozostał tymczasowy plik ikony: " + staged);
    for (const auto& path : changed(before_, base_snapshot(base_))) {
      const bool allowed =
          path == kIconDatabase || path == backup || (path == staged && staged_left_reported);
      v.expect(allowed, "changed on the base: " + path);
    }
    const auto old_rows = icon_rows(FakeBase::standard_icons(), std::nullopt);
    const auto new_rows = icon_rows(FakeBase::standard_icons(), icon_);
    const auto now = icon_rows(base_, kIconDatabase);
    v.expect(now == old_rows || now == new_rows, "the icon database is neither old nor new");
    if (now != old_rows)
      v.expect(icon_rows(base_, backup) == old_rows, "the database changed without its copy");
    if (now) {
      const auto neighbour = std::find_if(now->begin(), now->end(), [](const std::string& r) {
        return r.starts_with(std::string(kNeighbour) + " ");
      });
      const auto kept = std::find_if(old_rows.begin(), old_rows.end(), [](const std::string& r) {
        return r.starts_with(std::string(kNeighbour) + " ");
      });
      v.expect(neighbour != now->end() && *neighbour == *kept, "the neighbour's record changed");
    }
    if (outcome.ok)
      v.expect(now == new_rows, "reported written, but the database is not the new one");
    v.expect(!base_.exists(staged) || staged_left_reported, "the staged icon was left unreported");
    const bool home =
        base_.running(FakeBase::kLauncher) && base_.foreground() == FakeBase::kLauncher;
    v.expect(home || outcome.emitted("status", kHomeNotBack),
             "the launcher is not back in the foreground, unreported");
    v.expect(!receiver_->upload().has_value(), "an upload is still staged");
    v.expect(snapshot(receiver_->temp()).empty(), "files left in the receiver's folder");
  }

 private:
  FakeBase base_;
  OwnLocalFolders local_;
  std::shared_ptr<CappedDevice> device_;
  std::vector<std::pair<std::string, Json>> events_;
  std::unique_ptr<WelmiraReceiver> receiver_;
  asio::io_context loop_;
  const std::string icon_ = testing::png(72, 72);
  std::string id_;
  Snapshot before_;
};

}  // namespace

std::vector<Row> personal_rows() {
  return {
      {"wallpaper",
       [] {
         return std::make_unique<PersonalScenario>("wallpaper", kWallpaper, testing::png(32, 32),
                                                   testing::png(64, 64));
       }},
      {"wallpaper (first)",
       [] {
         return std::make_unique<PersonalScenario>("wallpaper", kWallpaper, std::nullopt,
                                                   testing::png(64, 64));
       }},
      {"boot animation",
       [] {
         return std::make_unique<PersonalScenario>("animation", kAnimation, animation(320),
                                                   animation(480));
       }},
      {"boot animation (restart)",
       [] {
         return std::make_unique<PersonalScenario>("animation", kAnimation, animation(320),
                                                   animation(480), true);
       }},
      {"launcher icon", [] { return std::make_unique<IconScenario>(); }},
  };
}

}  // namespace drovane::sweep
