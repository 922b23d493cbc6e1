// Packages listed and downloaded by the operator through the real relay from a client whose base
// is the simulated one: every event of both sides, the local files on both computers.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>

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

const std::string kCache(CACHE);
constexpr char kReadyClient[] = "Połączono z serwisem.";
constexpr char kListed[] = "Zakończono operację: odczyt listy map";
constexpr char kReading[] = "Odczyt i weryfikacja paczki w eRUVO…";
constexpr char kPrepared[] = "Zakończono operację: przygotowanie paczki do pobrania";
constexpr char kReleased[] = "Zakończono operację: pobieranie paczki";
constexpr char kFetching[] = "Pobieranie paczki z eRUVO klienta…";
constexpr char kMain[] = "Mazury_zip1.zip";

// Bytes that differ from package to package.
std::string content(std::size_t size, unsigned variant = 1) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 131 + variant * 17) % 251);
  return bytes;
}

// The operator's progress while `size` bytes arrive into `file_name`, chunk by chunk.
Events download_progress(std::int64_t size, const std::string& file_name) {
  Events events;
  for (std::int64_t offset = 0; offset < size;) {
    offset = std::min(offset + CHUNK, size);
    Json data = Json::object();
    data["value"] = static_cast<double>(offset) * 100.0 / static_cast<double>(size);
    data["text"] = "Pobieranie: " + file_name;
    data["done_bytes"] = offset;
    data["total_bytes"] = size;
    events.emplace_back("progress", std::move(data));
  }
  return events;
}

Json manage(const std::string& op, Json fields) {
  Json cmd = Json::object();
  cmd["action"] = "manage";
  cmd["op"] = op;
  cmd["fields"] = std::move(fields);
  return cmd;
}

// The entry id that a listing result gives the package `name`.
std::string id_of(const Json& listing, const std::string& name) {
  for (const auto& row : listing.value("maps", Json::array())) {
    if (row.value("name", "") == name)
      return row.value("id", "");
  }
  return "";
}

// A download command for the listed package `name`.
Json download(const Json& listing, const std::string& name, const fs::path& destination,
              Json size) {
  Json cmd = manage("map_download", Json{{"entry_id", id_of(listing, name)}});
  cmd["destination"] = destination.string();
  cmd["size"] = std::move(size);
  return cmd;
}

// Builds a command once the listing is known.
using Command = std::function<Json(const Json& listing)>;

class MapDownloadThroughRelay : public ::testing::Test {
 protected:
  MapDownloadThroughRelay() {
    put(kMain, main_bytes);
    put("Mazury_zip2.zip", content(1000, 2));
    Device probe(base.adb());
    device_record = run_blocking(probe.detect());
  }

  void TearDown() override {
    EXPECT_EQ(processes_mentioning(base.folder().string()), std::vector<std::string>{});
  }

  void put(const std::string& name, const std::string& bytes) {
    base.write_file(kCache + "/" + name, bytes);
  }

  // A meeting in which the operator lists the internal cache once ready, then submits each of
  // `commands` after the previous one has ended, then stops.
  void run_meeting(const std::vector<Command>& commands) {
    Meeting m(relay, std::make_shared<Device>(base.adb()));
    meeting = &m;
    std::size_t done = 0;
    m.operator_log.react = [&](const std::string& kind, const Json& data) {
      if (kind == "ready")
        m.op->submit(manage("map_list", Json{{"storage", "internal"}}));
      if (kind == "action_result" && data.value("op", "") == "map_list")
        listing = data["result"];
      if (kind == "action_result" || kind == "action_error")
        staging_at_outcome.push_back(temp.staging());
      if (kind == "progress" && on_progress)
        on_progress(data);
      if (kind != "busy" || data != false)
        return;
      if (done < commands.size()) {
        m.op->submit(commands[done++](listing));
      } else {
        m.op->submit("stop");
      }
    };
    m.client_react = [&](const std::string& kind, const Json& data) {
      if (on_client)
        on_client(kind, data);
    };
    m.run();
    meeting = nullptr;
    code = m.code();
    client_events = m.client_log.events();
    operator_events = m.operator_log.events();
  }

  // The operator's events up to the end of its listing.
  Events operator_listed() const {
    return with(operator_ready(), {{"busy", true},
                                   {"action_result", {{"op", "map_list"}, {"result", listing}}},
                                   {"busy", false}});
  }

  // The client's events up to the end of its listing.
  Events client_listed() const {
    return with(client_opening(code, device_record),
                {{"ready", kReadyClient}, {"status", kListed}});
  }

  // What the download folder holds, hidden files included.
  std::vector<std::string> downloaded() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(downloads.path()))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // The shell lines that asked the base for a digest.
  std::size_t digests_asked() const {
    const auto lines = base.shell_lines();
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("sha256sum "); }));
  }

  OwnTempFolder temp;
  TempDir downloads;
  FakeBase base;
  RelayFixture relay;
  const std::string main_bytes = content(2 * CHUNK + 12345);
  Json device_record;

  // The meeting that runs, for the hooks.
  Meeting* meeting = nullptr;
  std::function<void(const Json&)> on_progress;
  std::function<void(const std::string&, const Json&)> on_client;

  std::string code;
  Json listing;
  Events client_events;
  Events operator_events;
  std::vector<Staging> staging_at_outcome;
};

TEST_F(MapDownloadThroughRelay, AListedPackageArrivesByteForByteAndTheClientReleasesIt) {
  const fs::path destination = downloads / "Mazury pobrane.zip";
  run_meeting({[&](const Json& l) { return download(l, kMain, destination, main_bytes.size()); }});

  const Json expected_listing = {
      {"maps",
       {{{"id", id_of(listing, kMain)}, {"name", kMain}, {"size", main_bytes.size()}},
        {{"id", id_of(listing, "Mazury_zip2.zip")}, {"name", "Mazury_zip2.zip"}, {"size", 1000}}}},
      {"storage", "internal"}};
  EXPECT_EQ(listing, expected_listing);
  const std::regex id("[0-9a-f]{32}");
  for (const auto& row : listing["maps"])
    EXPECT_TRUE(std::regex_match(row["id"].get<std::string>(), id)) << row;

  const Json result = {{"downloaded", destination.string()}, {"sha256", sha256_hex(main_bytes)}};
  Events expected_operator =
      with(operator_listed(), {{"busy", true}, {"status", kFetching}, {"status", kReading}});
  expected_operator =
      with(expected_operator, download_progress(main_bytes.size(), "Mazury pobrane.zip"));
  expected_operator =
      with(expected_operator, {{"action_result", {{"op", "map_download"}, {"result", result}}},
                               {"busy", false},
                               {"ended", kEnded}});
  EXPECT_EQ(operator_events, expected_operator);
  EXPECT_EQ(client_events, with(client_listed(), {{"status", kReading},
                                                  {"status", kPrepared},
                                                  {"status", kReleased},
                                                  {"ended", kEnded}}));

  EXPECT_EQ(read_file(destination), main_bytes);
  EXPECT_EQ(sha256_file(destination), sha256_hex(main_bytes));
  EXPECT_EQ(downloaded(), std::vector<std::string>{"Mazury pobrane.zip"});
  // The client had released its copy before the operator reported the download.
  const Staging emptied(kReceiverFolders, std::vector<std::string>{});
  EXPECT_EQ(staging_at_outcome, (std::vector<Staging>{emptied, emptied}));
  EXPECT_EQ(temp.staging(), Staging{});
  EXPECT_EQ(base.read_file(kCache + "/" + kMain), main_bytes);
}

TEST_F(MapDownloadThroughRelay, AChunkSizedPackageTakesOnePieceAndOneByteMoreTakesTwo) {
  for (const std::int64_t size : {CHUNK, CHUNK + 1}) {
    SCOPED_TRACE(size);
    base.clear_log();
    const std::string bytes = content(static_cast<std::size_t>(size), 3);
    put(kMain, bytes);
    const fs::path destination = downloads / ("mapa-" + std::to_string(size) + ".zip");
    run_meeting({[&](const Json& l) { return download(l, kMain, destination, size); }});
    const Events arrived = download_progress(size, destination.filename().string());
    EXPECT_EQ(arrived.size(), size == CHUNK ? 1u : 2u);
    const Json result = {{"downloaded", destination.string()}, {"sha256", sha256_hex(bytes)}};
    Events expected_operator =
        with(operator_listed(), {{"busy", true}, {"status", kFetching}, {"status", kReading}});
    expected_operator = with(expected_operator, arrived);
    expected_operator =
        with(expected_operator, {{"action_result", {{"op", "map_download"}, {"result", result}}},
                                 {"busy", false},
                                 {"ended", kEnded}});
    EXPECT_EQ(operator_events, expected_operator);
    EXPECT_EQ(read_file(destination), bytes);
    EXPECT_EQ(digests_asked(), 1u);
  }
}

TEST_F(MapDownloadThroughRelay, CommandsRefusedBeforeAnyRequestLeaveNothingBehind) {
  const fs::path taken = downloads / "zajety.zip";
  write_file(taken, "moje");
  const fs::path fresh = downloads / "nowy.zip";
  const std::string exists = "Plik docelowy już istnieje. Wybierz inną nazwę.";
  const std::string refresh = "Odśwież listę map.";
  const fs::path nowhere = downloads / "brak" / "nowy.zip";
  const struct {
    fs::path destination;
    Json size;
    std::string expected;
  } cases[] = {
      {taken, 5, exists},
      {fresh, 0, refresh},
      {fresh, -1, refresh},
      {fresh, 1.5, refresh},
      {fresh, true, refresh},
      {fresh, "10", refresh},
      {nowhere, 10, nowhere.parent_path().string() + ": nie ma takiego pliku ani folderu."},
  };
  std::vector<Command> commands;
  for (const auto& c : cases)
    commands.push_back([&](const Json& l) { return download(l, kMain, c.destination, c.size); });
  run_meeting(commands);
  Events expected_operator = operator_listed();
  for (const auto& c : cases) {
    expected_operator =
        with(expected_operator, {{"busy", true}, {"action_error", c.expected}, {"busy", false}});
  }
  EXPECT_EQ(operator_events, with(expected_operator, {{"ended", kEnded}}));
  EXPECT_EQ(client_events, with(client_listed(), {{"ended", kEnded}}));
  EXPECT_EQ(digests_asked(), 0u);
  EXPECT_EQ(read_file(taken), "moje");
  EXPECT_EQ(downloaded(), std::vector<std::string>{"zajety.zip"});
}

TEST_F(MapDownloadThroughRelay, AnUnusableAnswerOrACorruptCopyLeavesNoFileAndReleasesTheCopy) {
  const fs::path destination = downloads / "mapa.zip";
  const std::string mismatch = "Niezgodne informacje o pobieranej paczce.";
  const std::string corrupt = "Niezgodna suma pobranej paczki. Plik nie został zapisany.";
  // The client's copy gets another byte once it is prepared: what a fault in the pull or in the
  // base's digest that the client did not catch would hand out.
  int prepared = 0;
  bool corrupted = false;
  on_client = [&](const std::string& kind, const Json& data) {
    if (kind != "status" || data != kPrepared || ++prepared != 2)
      return;
    for (const auto& folder : temp.folders()) {
      for (const auto& file : fs::directory_iterator(folder)) {
        if (file.path().filename().string().starts_with("fetch-")) {
          patch_file(file.path(), 1000, "\x01");
          corrupted = true;
        }
      }
    }
  };
  run_meeting(
      {[&](const Json& l) { return download(l, kMain, destination, main_bytes.size() + 1); },
       [&](const Json& l) { return download(l, kMain, destination, main_bytes.size()); }});
  ASSERT_TRUE(corrupted);
  Events expected_operator = with(operator_listed(), {{"busy", true},
                                                      {"status", kFetching},
                                                      {"status", kReading},
                                                      {"action_error", mismatch},
                                                      {"busy", false},
                                                      {"busy", true},
                                                      {"status", kFetching},
                                                      {"status", kReading}});
  expected_operator = with(expected_operator, download_progress(main_bytes.size(), "mapa.zip"));
  expected_operator =
      with(expected_operator, {{"action_error", corrupt}, {"busy", false}, {"ended", kEnded}});
  EXPECT_EQ(operator_events, expected_operator);
  EXPECT_EQ(client_events, with(client_listed(), {{"status", kReading},
                                                  {"status", kPrepared},
                                                  {"status", kReleased},
                                                  {"status", kReading},
                                                  {"status", kPrepared},
                                                  {"status", kReleased},
                                                  {"ended", kEnded}}));
  EXPECT_EQ(downloaded(), std::vector<std::string>{});
  const Staging emptied(kReceiverFolders, std::vector<std::string>{});
  EXPECT_EQ(staging_at_outcome, (std::vector<Staging>{emptied, emptied, emptied}));
}

TEST_F(MapDownloadThroughRelay, TheClientsRefusalsBecomeActionErrors) {
  const fs::path destination = downloads / "mapa.zip";
  const std::string changed = "Paczka zmieniła się podczas odczytu albo odczyt jest niekompletny.";
  const std::string stale = "Paczka zmieniła się od odczytu listy. Odśwież listę.";
  // The base's digest disagrees with what the pull brings; then the package changes on the base.
  base.add_fault(Fault::print(Fault::Scope::shell, "^sha256sum ", std::string(64, 'c') + "  x\n"));
  run_meeting({[&](const Json& l) { return download(l, kMain, destination, main_bytes.size()); },
               [&](const Json& l) {
                 base.clear_faults();
                 const auto host = base.host_path(kCache + "/" + kMain);
                 fs::last_write_time(host, fs::last_write_time(host) - std::chrono::hours(1));
                 return download(l, kMain, destination, main_bytes.size());
               }});
  EXPECT_EQ(operator_events, with(operator_listed(), {{"busy", true},
                                                      {"status", kFetching},
                                                      {"status", kReading},
                                                      {"action_error", changed},
                                                      {"busy", false},
                                                      {"busy", true},
                                                      {"status", kFetching},
                                                      {"action_error", stale},
                                                      {"busy", false},
                                                      {"ended", kEnded}}));
  EXPECT_EQ(client_events,
            with(client_listed(),
                 {{"status", kReading}, {"error", changed}, {"error", stale}, {"ended", kEnded}}));
  EXPECT_EQ(downloaded(), std::vector<std::string>{});
}

TEST_F(MapDownloadThroughRelay, AFileThatAppearsAtTheDestinationIsNotOverwritten) {
  const fs::path destination = downloads / "mapa.zip";
  on_progress = [&](const Json&) {
    if (!fs::exists(destination))
      write_file(destination, "cudzy plik");
  };
  run_meeting({[&](const Json& l) { return download(l, kMain, destination, main_bytes.size()); }});
  Events expected_operator =
      with(operator_listed(), {{"busy", true}, {"status", kFetching}, {"status", kReading}});
  expected_operator = with(expected_operator, download_progress(main_bytes.size(), "mapa.zip"));
  expected_operator =
      with(expected_operator, {{"action_error", destination.string() + ": plik już istnieje."},
                               {"busy", false},
                               {"ended", kEnded}});
  EXPECT_EQ(operator_events, expected_operator);
  EXPECT_EQ(client_events, with(client_listed(), {{"status", kReading},
                                                  {"status", kPrepared},
                                                  {"status", kReleased},
                                                  {"ended", kEnded}}));
  EXPECT_EQ(read_file(destination), "cudzy plik");
  EXPECT_EQ(downloaded(), std::vector<std::string>{"mapa.zip"});
}

TEST_F(MapDownloadThroughRelay, AStopDuringTheDownloadLeavesNoTemporaryFileOnEitherSide) {
  const fs::path destination = downloads / "mapa.zip";
  std::vector<std::string> here_meanwhile;
  Staging client_meanwhile;
  on_progress = [&](const Json&) {
    if (!here_meanwhile.empty())
      return;
    here_meanwhile = downloaded();
    client_meanwhile = temp.staging();
    meeting->op->submit("stop");
  };
  run_meeting({[&](const Json& l) { return download(l, kMain, destination, main_bytes.size()); }});

  // Meanwhile: the hidden file beside the destination and the client's prepared copy.
  ASSERT_EQ(here_meanwhile.size(), 1u);
  EXPECT_TRUE(std::regex_match(here_meanwhile[0], std::regex("\\.drovane-[0-9a-f]{32}\\.part")))
      << here_meanwhile[0];
  ASSERT_EQ(client_meanwhile.size(), kReceiverFolders);
  std::vector<std::string> client_files;
  for (const auto& folder : client_meanwhile)
    client_files.insert(client_files.end(), folder.begin(), folder.end());
  ASSERT_EQ(client_files.size(), 1u);
  EXPECT_TRUE(std::regex_match(client_files[0], std::regex("fetch-[0-9a-f]{32}\\.zip")))
      << client_files[0];

  Events expected_operator =
      with(operator_listed(), {{"busy", true}, {"status", kFetching}, {"status", kReading}});
  expected_operator = with(
      expected_operator,
      {download_progress(main_bytes.size(), "mapa.zip")[0], {"busy", false}, {"ended", kEnded}});
  EXPECT_EQ(operator_events, expected_operator);
  EXPECT_EQ(client_events, with(client_listed(),
                                {{"status", kReading}, {"status", kPrepared}, {"ended", kEnded}}));
  EXPECT_EQ(downloaded(), std::vector<std::string>{});
  EXPECT_EQ(temp.staging(), Staging{});
}

}  // namespace
}  // namespace drovane::testing
