// Map commit, delete and rename on the simulated base, each at the receiver the dispatcher hands
// the request to.

#include <algorithm>

#include "common/base64.hpp"
#include "common/sha256.hpp"
#include "maps/map_access.hpp"
#include "maps/map_receiver.hpp"
#include "maps/maps.hpp"
#include "support/zip_fixture.hpp"
#include "sweep.hpp"

namespace drovane::sweep {
namespace {

const std::string kCache(CACHE);
constexpr char kName[] = "Mazury_zip1.zip";
constexpr char kOther[] = "Inna_zip1.zip";
constexpr char kNewName[] = "Nowa_zip1.zip";
constexpr char kCard[] = "1A2B-3C4D";
constexpr std::int64_t kGiB = 1024 * 1024;  // in KiB, as the base reports space

// A package of two chunks and a bit.
std::string package(unsigned variant) {
  return testing::zip_bytes({{"12/2290_1380.png", testing::tile_data(2 * CHUNK + 4000, variant)},
                             {"12/2290_1381.png", testing::tile_data(3000, variant + 1)}});
}

// A map receiver (and its cache access) on a base of its own.
class MapScenario : public Scenario {
 public:
  explicit MapScenario(FakeBase::Link link = FakeBase::Link::fakeadb)
      : base_(FakeBase::Options{.link = link}),
        device_(std::make_shared<CappedDevice>(base_.adb())),
        receiver_(std::make_unique<MapReceiver>(device_,
                                                [this](const std::string& kind, const Json& data) {
                                                  events_.emplace_back(kind, data);
                                                })),
        access_(*receiver_) {}

  ~MapScenario() override {
    access_.close();
    receiver_->close();
  }

  FakeBase& base() override { return base_; }

 protected:
  void prepare_base() {
    run_blocking(device_->detect());
    base_.write_file(kCache + "/" + kOther, other_);
    base_.write_file(kCache + "/" + kName, content_);
  }

  // The device path where the base really keeps `path` (the cache lies behind links).
  std::string real(const std::string& path) const {
    return "/" + base_.host_path(path).lexically_relative(base_.folder() / "tree").generic_string();
  }

  Outcome finish(Outcome outcome) {
    outcome.events = events_;
    return outcome;
  }

  // Nothing changed on the base but `allowed`, nothing staged or left on this computer.
  void common_checks(Violations& v, const std::vector<std::string>& allowed) {
    for (const auto& path : changed(before_, base_snapshot(base_))) {
      v.expect(std::find(allowed.begin(), allowed.end(), path) != allowed.end(),
               "changed on the base: " + path);
    }
    v.expect(!receiver_->upload().has_value(), "an upload is still staged");
    v.expect(!access_.fetch().has_value(), "a download is still prepared");
    v.expect(snapshot(receiver_->temp()).empty(), "files left in the receiver's folder");
  }

  std::optional<std::string> at(const std::string& path) const { return base_.read_file(path); }

  FakeBase base_;
  OwnLocalFolders local_;
  std::shared_ptr<CappedDevice> device_;
  std::vector<std::pair<std::string, Json>> events_;
  std::unique_ptr<MapReceiver> receiver_;
  MapAccess access_;
  asio::io_context loop_;
  Snapshot before_;
  const std::string content_ = package(1);
  const std::string other_ = package(7);
};

// `map_commit` of a new package beside another one.
class CommitScenario : public MapScenario {
 public:
  // "internal", or "sd" for the map cache of a card inserted first.
  explicit CommitScenario(std::string storage, FakeBase::Link link = FakeBase::Link::fakeadb)
      : MapScenario(link),
        storage_(std::move(storage)),
        cache_(storage_ == "sd" ? std::string("/storage/") + kCard + "/cache" : kCache) {}

  void prepare() override {
    run_blocking(device_->detect());
    if (storage_ == "sd")
      base_.insert_sd(kCard, {32 * kGiB, kGiB, 31 * kGiB});
    base_.write_file(cache_ + "/" + kOther, other_);
    const Json begin{{"name", kName},
                     {"size", content_.size()},
                     {"sha256", sha256_hex(content_)},
                     {"storage", storage_}};
    id_ = run_blocking(receiver_->begin(begin))["upload_id"];
    for (std::size_t offset = 0; offset < content_.size(); offset += CHUNK) {
      run_blocking(receiver_->chunk(Json{{"upload_id", id_},
                                         {"offset", offset},
                                         {"data", base64_encode(content_.substr(offset, CHUNK))}}));
    }
    before_ = base_snapshot(base_);
  }

  Outcome run(std::optional<int> stop_at) override {
    MapReceiver::Progress progress = [](std::string) -> Task<void> { co_return; };
    return finish(
        drive(loop_, base_, stop_at, receiver_->commit(Json{{"upload_id", id_}}, progress)));
  }

  void check(const Outcome& outcome, Kind, Violations& v) override {
    const std::string target = cache_ + "/" + kName;
    common_checks(v, {real(target)});
    const auto placed = at(target);
    if (outcome.ok) {
      v.expect(placed == content_, "reported saved, but the package on the base differs");
    } else {
      v.expect(!placed || *placed == content_, "a failed commit left a half-written package");
    }
  }

 private:
  std::string storage_, cache_;
  std::string id_;
};

// Lists the internal cache and picks the package `kName`.
class ListedScenario : public MapScenario {
 public:
  void prepare() override {
    prepare_base();
    const Json listing = run_blocking(access_.listing(Json{{"storage", "internal"}}));
    for (const auto& row : listing["maps"]) {
      if (row["name"] == kName)
        entry_ = row["id"];
    }
    before_ = base_snapshot(base_);
  }

 protected:
  bool entry_known() const { return access_.entries().contains(entry_); }

  std::string entry_;
};

// `map_delete` of a listed package.
class DeleteScenario : public ListedScenario {
 public:
  Outcome run(std::optional<int> stop_at) override {
    return finish(drive(loop_, base_, stop_at, access_.remove(Json{{"entry_id", entry_}})));
  }

  void check(const Outcome& outcome, Kind, Violations& v) override {
    const std::string target = kCache + "/" + kName;
    common_checks(v, {real(target)});
    const auto left = at(target);
    if (outcome.ok) {
      v.expect(!left, "reported deleted, but the package is still there");
      v.expect(!entry_known(), "the deleted package's entry is still known");
    } else {
      v.expect(!left || *left == content_, "a failed delete changed the package");
      v.expect(entry_known(), "a failed delete dropped the entry");
    }
  }
};

// `map_rename` of a listed package to a free name.
class RenameScenario : public ListedScenario {
 public:
  Outcome run(std::optional<int> stop_at) override {
    return finish(drive(loop_, base_, stop_at,
                        access_.rename(Json{{"entry_id", entry_}, {"name", kNewName}})));
  }

  void check(const Outcome& outcome, Kind, Violations& v) override {
    const std::string from = kCache + "/" + kName;
    const std::string to = kCache + "/" + kNewName;
    common_checks(v, {real(from), real(to)});
    const auto old_place = at(from);
    const auto new_place = at(to);
    if (outcome.ok) {
      v.expect(!old_place && new_place == content_, "reported renamed, but the files differ");
      v.expect(!entry_known(), "the renamed package's old entry is still known");
    } else {
      const bool unchanged = old_place == content_ && !new_place;
      const bool moved = !old_place && new_place == content_;
      v.expect(unchanged || moved, "a failed rename left the package neither here nor there");
      v.expect(entry_known(), "a failed rename dropped the entry");
    }
  }
};

}  // namespace

std::vector<Row> map_rows() {
  return {
      {"map commit", [] { return std::make_unique<CommitScenario>("internal"); }},
      {"map commit (SD card)", [] { return std::make_unique<CommitScenario>("sd"); }},
      // The same through the real adb client: its statuses, its kills and its transfers.
      {"map commit (real adb)",
       [] { return std::make_unique<CommitScenario>("internal", FakeBase::Link::real_adb); }},
      {"map delete", [] { return std::make_unique<DeleteScenario>(); }},
      {"map rename", [] { return std::make_unique<RenameScenario>(); }},
  };
}

}  // namespace drovane::sweep
