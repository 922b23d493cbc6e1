// The map receiver against the simulated base: real shell lines in a real sh, real files,
// real `mv -n`, so that quoting and file-system mistakes show.

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>

#include <fstream>

#include "common/base64.hpp"
#include "common/errors.hpp"
#include "common/sha256.hpp"
#include "device/device.hpp"
#include "fakebase/fake_base.hpp"
#include "fakebase/links.hpp"
#include "maps/map_receiver.hpp"
#include "maps/maps.hpp"
#include "run_stoppable.hpp"
#include "support/processes.hpp"
#include "support/zip_fixture.hpp"

namespace drovane {
namespace {

namespace fs = std::filesystem;
using testing::processes_mentioning;

constexpr char kName[] = "Mazury_zip1.zip";
constexpr char kCard[] = "1A2B-3C4D";
const std::string kCache(CACHE);
constexpr std::int64_t kGiB = 1024 * 1024;  // in KiB, as the base reports space

struct Event {
  std::string kind;
  Json data;
};

Task<void> record(std::vector<Event>* events, std::string text) {
  events->push_back({"report", text});
  co_return;
}

// A package of a few chunks: real tiles of some size.
std::string package(std::size_t tiles = 3, std::size_t tile_bytes = 150000) {
  std::vector<testing::ZipEntry> entries;
  for (std::size_t i = 0; i < tiles; ++i) {
    entries.push_back({"12/2290_" + std::to_string(1380 + i) + ".png",
                       testing::tile_data(tile_bytes, static_cast<unsigned>(i + 1))});
  }
  return testing::zip_bytes(entries);
}

class MapReceiverOnBase : public ::testing::Test {
 protected:
  explicit MapReceiverOnBase(FakeBase::Link link = FakeBase::Link::fakeadb)
      : base(FakeBase::Options{.link = link}), device(std::make_shared<Device>(base.adb())) {
    run_blocking(device->detect());
    receiver =
        std::make_unique<MapReceiver>(device, [this](const std::string& kind, const Json& data) {
          events.push_back({kind, data});
        });
  }

  ~MapReceiverOnBase() override {
    receiver->close();
    EXPECT_EQ(processes_mentioning(base.folder().string()), std::vector<std::string>{});
  }

  template <class T>
  T run(Task<T> task) {
    return testing::run_stoppable(loop, stop, std::move(task));
  }

  template <class F>
  static std::string failure(F&& f) {
    try {
      f();
      return "ok";
    } catch (const Cancelled&) {
      return "Cancelled";
    } catch (const Error& e) {
      return e.what();
    }
  }

  // Begins an upload and sends all of `content`; the upload id.
  std::string stage(const std::string& content, const std::string& name = kName,
                    const std::string& storage = "internal") {
    const Json begin{{"name", name},
                     {"size", content.size()},
                     {"sha256", sha256_hex(content)},
                     {"storage", storage}};
    const std::string id = run(receiver->begin(begin))["upload_id"];
    for (std::size_t offset = 0; offset < content.size(); offset += CHUNK) {
      run(receiver->chunk(Json{{"upload_id", id},
                               {"offset", offset},
                               {"data", base64_encode(content.substr(offset, CHUNK))}}));
    }
    return id;
  }

  Json commit(const std::string& id) {
    MapReceiver::Progress progress = [events = &events](std::string text) {
      return record(events, std::move(text));
    };
    return run(receiver->commit(Json{{"upload_id", id}}, progress));
  }

  // Names in a folder on the base, hidden ones included.
  std::vector<std::string> listing(const std::string& folder) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(base.host_path(folder), ec)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  void expect_no_staging_file() const {
    EXPECT_FALSE(receiver->upload().has_value());
    EXPECT_TRUE(fs::is_empty(receiver->temp())) << receiver->temp();
  }

  FakeBase base;
  std::shared_ptr<Device> device;
  std::unique_ptr<MapReceiver> receiver;
  std::vector<Event> events;
  asio::io_context loop;
  asio::cancellation_signal stop;
};

// The main paths also through the real adb client.
using MapReceiverThroughTool = testing::BothLinks<MapReceiverOnBase>;
DROVANE_BOTH_LINKS(MapReceiverThroughTool);

TEST_P(MapReceiverThroughTool, UploadsToInternalStorage) {
  const std::string content = package();
  const std::string id = stage(content);
  const Json result = commit(id);
  EXPECT_EQ(result,
            (Json{{"saved", kName}, {"storage", "internal"}, {"sha256", sha256_hex(content)}}));
  EXPECT_EQ(base.read_file(kCache + "/" + kName), content);
  EXPECT_EQ(listing(kCache), std::vector<std::string>{kName});
  expect_no_staging_file();
}

TEST_P(MapReceiverThroughTool, UploadsToTheSdCard) {
  base.insert_sd(kCard, {32 * kGiB, kGiB, 31 * kGiB});
  const std::string content = package();
  const std::string id = stage(content, kName, "sd");
  EXPECT_EQ(commit(id)["storage"], "sd");
  const std::string cache = std::string("/storage/") + kCard + "/cache";
  EXPECT_EQ(base.read_file(cache + "/" + kName), content);
  EXPECT_EQ(listing(cache), std::vector<std::string>{kName});
  EXPECT_FALSE(base.exists(kCache + "/" + kName));
}

TEST_F(MapReceiverOnBase, NamesTheShellWouldReadAreWrittenAsTheyAre) {
  const std::string name = "Mapa 'Łódź' $(touch x) `id` *;a&b|c\"?_zip1.zip";
  const std::string content = package(1, 1000);
  const std::string id = stage(content, name);
  EXPECT_EQ(commit(id)["saved"], name);
  EXPECT_EQ(base.read_file(kCache + "/" + name), content);
  EXPECT_EQ(listing(kCache), std::vector<std::string>{name});
  EXPECT_FALSE(base.exists("/x"));
  // The same name is now taken.
  EXPECT_EQ(failure([&] { stage(content, name); }),
            "Mapa o tej nazwie już istnieje. Zmień nazwę przed wysłaniem.");
}

TEST_F(MapReceiverOnBase, SdCardStates) {
  const std::string one_card = "Włóż jedną kartę SD rozpoznawaną przez eRUVO.";
  EXPECT_EQ(failure([&] { run(receiver->target("sd")); }), one_card);
  base.insert_sd(kCard, {32 * kGiB, kGiB, 31 * kGiB});
  base.insert_sd("5E6F-7A8B", {32 * kGiB, kGiB, 31 * kGiB});
  EXPECT_EQ(failure([&] { run(receiver->target("sd")); }), one_card);
  base.eject_sd("5E6F-7A8B");
  base.set_sd_mounted(kCard, false);
  EXPECT_EQ(failure([&] { run(receiver->target("sd")); }), "Karta SD nie jest zamontowana.");
  base.set_sd_mounted(kCard, true);
  EXPECT_EQ(run(receiver->target("sd")).cache, std::string("/storage/") + kCard + "/cache");
}

TEST_P(MapReceiverThroughTool, SpaceOnTheBase) {
  const std::string content = package(1, 1000);
  // 2 GiB must stay free beside the package on internal storage.
  base.set_disk("/storage/emulated", {64 * kGiB, 62 * kGiB, 2 * kGiB});
  EXPECT_EQ(failure([&] { stage(content); }), "Za mało miejsca w wybranej pamięci eRUVO.");
  EXPECT_FALSE(receiver->upload().has_value());
  base.set_disk("/storage/emulated", {64 * kGiB, 61 * kGiB, 3 * kGiB});
  EXPECT_EQ(failure([&] { stage(content); }), "ok");
}

TEST_P(MapReceiverThroughTool, ATargetThatAppearedIsNotOverwritten) {
  const std::string content = package();
  const std::string id = stage(content);
  base.write_file(kCache + "/" + kName, "inna mapa");
  EXPECT_EQ(failure([&] { commit(id); }), "Mapa docelowa już istnieje — nie została nadpisana.");
  EXPECT_EQ(base.read_file(kCache + "/" + kName), "inna mapa");
  EXPECT_EQ(listing(kCache), std::vector<std::string>{kName});
  expect_no_staging_file();
}

TEST_F(MapReceiverOnBase, AFolderAppearingAtTheTargetTakesNothingIn) {
  // `mv -n` moves a file into a folder found at its target instead of refusing.
  const std::string target = kCache + "/" + kName;
  const struct {
    const char* label;
    std::string appears;
    std::string folder;  // where the package would be left
  } cases[] = {
      {"folder", "mkdir " + target, target},
      {"link to a folder", "mkdir /sdcard/elsewhere && ln -s /sdcard/elsewhere " + target,
       "/sdcard/elsewhere"},
  };
  for (const auto& c : cases) {
    base.clear_faults();
    base.add_fault(Fault::before(Fault::Scope::shell, "^mv -n ", c.appears));
    const std::string id = stage(package(1, 1000));
    EXPECT_EQ(failure([&] { commit(id); }), "Mapa docelowa już istnieje — nie została nadpisana.")
        << c.label;
    EXPECT_EQ(base.fault_matches(0), 1) << c.label;
    EXPECT_EQ(listing(kCache), std::vector<std::string>{kName}) << c.label;
    EXPECT_EQ(listing(c.folder), std::vector<std::string>{}) << c.label;
    expect_no_staging_file();
    base.remove(target);
  }
}

TEST_F(MapReceiverOnBase, MismatchesOnTheBaseRemoveTheHiddenFile) {
  const struct {
    Fault fault;
    std::string expected;
  } cases[] = {
      {Fault::print(Fault::Scope::shell, "^stat -c %s ", "12\n"),
       "Niezgodny rozmiar pliku w eRUVO."},
      {Fault::print(Fault::Scope::shell, "^sha256sum ", std::string(64, '0') + "  x\n"),
       "Niezgodna suma SHA-256 w eRUVO."},
      {Fault::fail(Fault::Scope::adb, "push ", "adb: error: failed to copy: remote write failed"),
       "adb: error: failed to copy: remote write failed"},
  };
  for (const auto& c : cases) {
    base.clear_faults();
    base.add_fault(c.fault);
    const std::string id = stage(package(1, 1000));
    EXPECT_EQ(failure([&] { commit(id); }), c.expected);
    EXPECT_EQ(listing(kCache), std::vector<std::string>{}) << c.expected;
    expect_no_staging_file();
  }
}

TEST_P(MapReceiverThroughTool, AConnectionDroppedDuringThePushSavesNothing) {
  base.add_fault(Fault::drop(Fault::Scope::adb, "^push "));
  const std::string id = stage(package(1, 1000));
  const std::string error = failure([&] { commit(id); });
  EXPECT_TRUE(error.starts_with("adb: error: failed to copy ")) << error;
  EXPECT_TRUE(error.ends_with(": couldn't read from device")) << error;
  EXPECT_EQ(listing(kCache), std::vector<std::string>{});
  expect_no_staging_file();
}

TEST_F(MapReceiverOnBase, APackageThatFailsTheCheckNeverReachesTheBase) {
  const std::string id = stage(testing::zip_bytes({{"mapa/12/1_1.png", "x"}}));
  EXPECT_EQ(failure([&] { commit(id); }),
            "ZIP nie zawiera kafli mapy eRUVO w układzie zoom/x_y.png.");
  EXPECT_EQ(listing(kCache), std::vector<std::string>{});
  for (const auto& entry : base.log()) {
    EXPECT_EQ(std::find(entry.args.begin(), entry.args.end(), "push"), entry.args.end());
  }
}

TEST_P(MapReceiverThroughTool, AStopDuringThePushRemovesTheHiddenFile) {
  const std::string content = package();
  const std::string id = stage(content);
  // What an interrupted push leaves: the first bytes under the hidden name.
  const std::string hidden = kCache + "/.drovane-remote-" + id + ".part";
  base.write_file(hidden, content.substr(0, 1000));
  base.add_fault(Fault::hang(Fault::Scope::adb, "push ", 10));
  // Stops the session once the push has started; bounded by a 10 s watch.
  auto watch = [](FakeBase* base, asio::cancellation_signal* stop) -> Task<void> {
    for (int i = 0; i < 500; ++i) {
      for (const auto& entry : base->log()) {
        if (std::find(entry.args.begin(), entry.args.end(), "push") != entry.args.end()) {
          stop->emit(asio::cancellation_type::terminal);
          co_return;
        }
      }
      co_await sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the push never started";
  };
  asio::co_spawn(loop, watch(&base, &stop), asio::detached);
  EXPECT_EQ(failure([&] { commit(id); }), "Cancelled");
  EXPECT_FALSE(base.exists(hidden));
  EXPECT_EQ(listing(kCache), std::vector<std::string>{});
  expect_no_staging_file();
}

}  // namespace
}  // namespace drovane
