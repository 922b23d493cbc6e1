// A map of three packages uploaded by the operator through the real relay to a client whose base
// is the simulated one: every event of both sides, the files on the base, the client's staging.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>

#include "common/async.hpp"
#include "common/sha256.hpp"
#include "device/device.hpp"
#include "fakebase/fake_base.hpp"
#include "maps/maps.hpp"
#include "meeting.hpp"
#include "own_temp_folder.hpp"
#include "session_harness.hpp"
#include "support/processes.hpp"
#include "support/relay_fixture.hpp"
#include "support/zip_fixture.hpp"

namespace drovane::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kMap[] = "Mazury";
constexpr char kCard[] = "1234-ABCD";
constexpr std::int64_t kGiB = 1024 * 1024;  // in KiB, as the base reports space
const std::string kInternalCache(CACHE);
const std::string kSdCache = std::string("/storage/") + kCard + "/cache";
constexpr char kReadyClient[] = "Połączono z serwisem.";
constexpr char kAllSaved[] = "Zapisano i zweryfikowano wszystkie wybrane paczki mapy.";
constexpr char kNameTaken[] = "Mapa o tej nazwie już istnieje. Zmień nazwę przed wysłaniem.";

// One file the technician picks and what it must become on the base.
struct Package {
  std::string picked;  // the local file's name
  int part = 0;
  std::string name;  // the package name on the base
  std::string bytes;
};

// Stored tile archives of two or three chunks each, the last one partial, in the order they are
// picked: part2.zip and part1.zip numbered by their names, x3.zip by its place in the selection.
std::vector<Package> picked_packages() {
  const struct {
    const char* picked;
    int part;
    std::size_t tiles;
    std::size_t tile_bytes;
  } plan[] = {
      {"part2.zip", 2, 4, 170000},
      {"part1.zip", 1, 3, 190000},
      {"x3.zip", 3, 2, 160000},
  };
  std::vector<Package> packages;
  unsigned variant = 0;
  for (const auto& p : plan) {
    std::vector<ZipEntry> entries{{"12/", "", true}};
    for (std::size_t i = 0; i < p.tiles; ++i) {
      entries.push_back(
          {"12/2290_" + std::to_string(1380 + i) + ".png", tile_data(p.tile_bytes, ++variant)});
    }
    packages.push_back({p.picked, p.part,
                        std::string(kMap) + "_zip" + std::to_string(p.part) + ".zip",
                        zip_bytes(entries)});
  }
  return packages;
}

std::vector<Package> in_part_order(std::vector<Package> packages) {
  std::sort(packages.begin(), packages.end(),
            [](const Package& a, const Package& b) { return a.part < b.part; });
  return packages;
}

Json progress(double value, const std::string& text) {
  Json data = Json::object();
  data["value"] = value;
  data["text"] = text;
  return data;
}

// The progress of a package sent chunk by chunk: at each confirmed offset, offset × 100 / size
// and the bytes done of the package's size.
std::vector<Json> chunk_progress(const Package& package, const std::string& text) {
  const auto size = static_cast<std::int64_t>(package.bytes.size());
  std::vector<Json> records;
  for (std::int64_t offset = 0; offset < size;) {
    offset = std::min(offset + CHUNK, size);
    Json record = progress(static_cast<double>(offset) * 100.0 / static_cast<double>(size), text);
    record["done_bytes"] = offset;
    record["total_bytes"] = size;
    records.push_back(std::move(record));
  }
  return records;
}

// What the client reports, phase by phase, while it commits a package.
std::vector<std::string> commit_texts(const Package& package) {
  return {"Sprawdzanie archiwum na komputerze klienta…", "Zapisywanie mapy w eRUVO przez USB…",
          "Sprawdzanie SHA-256 mapy zapisanej w eRUVO…",
          "Zapisano i zweryfikowano mapę: " + package.name};
}

// The operator's events for one package up to its map_begin.
Events operator_checks(const Package& package) {
  return {{"status", "Sprawdzanie wybranej mapy: " + package.name}};
}

// The operator's events for one package that the client committed with `reply`.
Events operator_package(const Package& package, const Json& reply) {
  Events events = operator_checks(package);
  for (const Json& record : chunk_progress(package, "Przesyłanie do klienta: " + package.name))
    events.emplace_back("progress", record);
  events.emplace_back("progress", progress(100, "Zapis i weryfikacja w eRUVO…"));
  for (const auto& text : commit_texts(package))
    events.emplace_back("status", text);
  events.emplace_back("result", reply);
  return events;
}

// The client's events for one package that it received and committed.
Events client_package(const Package& package) {
  Events events{{"status", "Odbieranie mapy: " + package.name}};
  for (const Json& record : chunk_progress(package, "Odbieranie: " + package.name))
    events.emplace_back("progress", record);
  const auto texts = commit_texts(package);
  for (std::size_t i = 0; i + 1 < texts.size(); ++i)
    events.emplace_back("status", texts[i]);
  events.emplace_back("progress", progress(100, "Mapa zapisana i zweryfikowana."));
  events.emplace_back("status", texts.back());
  return events;
}

// The reply to a package's map_commit: the request's id (taken from what arrived, as it is
// random), then the saved package.
Json commit_reply(const Json& arrived, const Package& package, const std::string& storage) {
  Json result = Json::object();
  result["saved"] = package.name;
  result["storage"] = storage;
  result["sha256"] = sha256_hex(package.bytes);
  Json reply = Json::object();
  reply["id"] = arrived.is_object() ? arrived.value("id", Json()) : Json();
  reply["result"] = result;
  return reply;
}

// Where a storage of the upload command keeps its map cache on the base.
struct Target {
  std::string storage;
  std::string cache;
  std::string other_cache;
};

void PrintTo(const Target& target, std::ostream* out) {
  *out << target.storage;
}

class MapUploadThroughRelay : public ::testing::Test {
 protected:
  MapUploadThroughRelay() {
    base.insert_sd(kCard, {32 * kGiB, kGiB, 31 * kGiB});
    for (const auto& package : packages)
      write_file(picked / package.picked, package.bytes);
    Device probe(base.adb());
    device_record = run_blocking(probe.detect());
  }

  void TearDown() override {
    EXPECT_EQ(processes_mentioning(base.folder().string()), std::vector<std::string>{});
  }

  // The upload command of the files in the order they were picked.
  Json upload(const std::string& storage) const {
    Json files = Json::array();
    for (const auto& package : packages)
      files.push_back((picked / package.picked).string());
    Json cmd = Json::object();
    cmd["action"] = "upload";
    cmd["name"] = kMap;
    cmd["storage"] = storage;
    cmd["files"] = files;
    return cmd;
  }

  // A meeting in which the operator submits `cmd` once ready and stops after a completed upload
  // (a failed one ends the session by itself). Notes the replies and what the client's staging
  // held when the client began a package and when the operator got a package's reply.
  void run_upload(const Json& cmd) {
    Meeting m(relay, std::make_shared<Device>(base.adb()));
    bool complete = false;
    m.operator_log.react = [&](const std::string& kind, const Json& data) {
      if (kind == "ready")
        m.op->submit(cmd);
      if (kind == "result") {
        replies.push_back(data);
        staging_at_reply.push_back(temp.staging());
      }
      if (kind == "upload_complete")
        complete = true;
      if (kind == "busy" && data == false && complete)
        m.op->submit("stop");
    };
    m.client_react = [&](const std::string& kind, const Json& data) {
      if (kind == "status" && json_text(data).starts_with("Odbieranie mapy: "))
        staging_at_begin.push_back(temp.staging());
      if (kind == "ended")
        staging_at_end = temp.staging();
    };
    m.run();
    code = m.code();
    client_events = m.client_log.events();
    operator_events = m.operator_log.events();
  }

  // Names in a folder on the base, hidden ones included.
  std::vector<std::string> listing(const std::string& folder) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(base.host_path(folder), ec))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  Json reply(std::size_t i) const { return i < replies.size() ? replies[i] : Json(); }

  // Each staging snapshot of the client beginning a package: a folder per receiver, holding
  // together the one staging file "{upload id}.zip".
  void expect_one_staging_file_at_each_begin(std::size_t begins) const {
    const std::regex staging_file("[0-9a-f]{32}\\.zip");
    ASSERT_EQ(staging_at_begin.size(), begins);
    for (const auto& folders : staging_at_begin) {
      ASSERT_EQ(folders.size(), kReceiverFolders);
      std::vector<std::string> names;
      for (const auto& folder : folders)
        names.insert(names.end(), folder.begin(), folder.end());
      ASSERT_EQ(names.size(), 1u);
      EXPECT_TRUE(std::regex_match(names[0], staging_file)) << names[0];
    }
  }

  OwnTempFolder temp;
  TempDir picked;
  FakeBase base;
  RelayFixture relay;
  const std::vector<Package> packages = picked_packages();
  Json device_record;

  std::string code;
  Events client_events;
  Events operator_events;
  std::vector<Json> replies;
  std::vector<Staging> staging_at_begin;
  std::vector<Staging> staging_at_reply;
  std::optional<Staging> staging_at_end;
};

class MapUploadToStorage : public MapUploadThroughRelay,
                           public ::testing::WithParamInterface<Target> {};

TEST_P(MapUploadToStorage, ThreePackagesArriveInPartOrderByteForByte) {
  const Target& target = GetParam();
  const auto sent = in_part_order(packages);
  for (const auto& package : sent) {
    ASSERT_GT(package.bytes.size(), static_cast<std::size_t>(CHUNK)) << package.picked;
    ASSERT_NE(package.bytes.size() % CHUNK, 0u) << package.picked;
  }

  run_upload(upload(target.storage));

  Events expected_operator = with(operator_ready(), {{"busy", true}});
  Events expected_client = with(client_opening(code, device_record), {{"ready", kReadyClient}});
  for (std::size_t i = 0; i < sent.size(); ++i) {
    expected_operator =
        with(expected_operator,
             operator_package(sent[i], commit_reply(reply(i), sent[i], target.storage)));
    expected_client = with(expected_client, client_package(sent[i]));
  }
  expected_operator =
      with(expected_operator,
           {{"status", kAllSaved}, {"upload_complete", 3}, {"busy", false}, {"ended", kEnded}});
  expected_client = with(expected_client, {{"ended", kEnded}});
  EXPECT_EQ(operator_events, expected_operator);
  EXPECT_EQ(client_events, expected_client);

  // Each commit answered a request of its own.
  const std::regex request_id("[0-9a-f]{32}");
  std::set<std::string> ids;
  for (const auto& r : replies) {
    EXPECT_TRUE(std::regex_match(json_text(r["id"]), request_id)) << r;
    ids.insert(json_text(r["id"]));
  }
  EXPECT_EQ(ids.size(), 3u);

  std::vector<std::string> names;
  for (const auto& package : sent) {
    EXPECT_EQ(base.read_file(target.cache + "/" + package.name), package.bytes) << package.name;
    names.push_back(package.name);
  }
  EXPECT_EQ(listing(target.cache), names);
  EXPECT_EQ(listing(target.other_cache), std::vector<std::string>{});

  // The client stages one package at a time and deletes its staging file before it answers the
  // commit; its staging folder is gone by the time its session reports the end.
  expect_one_staging_file_at_each_begin(3);
  const Staging emptied(kReceiverFolders, std::vector<std::string>{});
  EXPECT_EQ(staging_at_reply, std::vector<Staging>(3, emptied));
  EXPECT_EQ(staging_at_end, Staging{});
  EXPECT_EQ(temp.staging(), Staging{});
}

INSTANTIATE_TEST_SUITE_P(Storages, MapUploadToStorage,
                         ::testing::Values(Target{"internal", kInternalCache, kSdCache},
                                           Target{"sd", kSdCache, kInternalCache}),
                         [](const auto& info) { return info.param.storage; });

TEST_F(MapUploadThroughRelay, ASecondPackageWhoseNameIsTakenEndsTheSessionAndTheFirstStays) {
  const auto sent = in_part_order(packages);
  base.write_file(kInternalCache + "/" + sent[1].name, "inna mapa");

  run_upload(upload("internal"));

  // The client refuses the second map_begin; the operator's session ends with its refusal, and
  // the client's when the operator has left.
  Events expected_operator = with(operator_ready(), {{"busy", true}});
  expected_operator = with(expected_operator,
                           operator_package(sent[0], commit_reply(reply(0), sent[0], "internal")));
  expected_operator = with(expected_operator, operator_checks(sent[1]));
  expected_operator =
      with(expected_operator, {{"busy", false}, {"error", kNameTaken}, {"ended", kEnded}});
  EXPECT_EQ(operator_events, expected_operator);
  Events expected_client = with(client_opening(code, device_record), {{"ready", kReadyClient}});
  expected_client = with(expected_client, client_package(sent[0]));
  expected_client = with(expected_client, {{"error", kNameTaken}, {"ended", kEnded}});
  EXPECT_EQ(client_events, expected_client);

  EXPECT_EQ(base.read_file(kInternalCache + "/" + sent[0].name), sent[0].bytes);
  EXPECT_EQ(base.read_file(kInternalCache + "/" + sent[1].name), "inna mapa");
  EXPECT_EQ(listing(kInternalCache), (std::vector<std::string>{sent[0].name, sent[1].name}));
  expect_one_staging_file_at_each_begin(1);
  EXPECT_EQ(staging_at_end, Staging{});
  EXPECT_EQ(temp.staging(), Staging{});
}

}  // namespace
}  // namespace drovane::testing
