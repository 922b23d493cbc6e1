// Personalization runs from the operator's files through the real relay to a client whose base is
// the simulated one, with its real restart: every event of the operator, the files on the base
// and the backups.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "common/async.hpp"
#include "common/sha256.hpp"
#include "device/device.hpp"
#include "fakebase/fake_base.hpp"
#include "meeting.hpp"
#include "personalization/asset_fixtures.hpp"
#include "personalization/personalization_receiver.hpp"
#include "session_harness.hpp"
#include "support/processes.hpp"
#include "support/relay_fixture.hpp"
#include "support/zip_fixture.hpp"

namespace drovane::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kWallpaper[] = "/data/system/users/0/wallpaper";
constexpr char kAnimation[] = "/system/media/bootanimation.zip";

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string animation(std::uint32_t width) {
  return raw_zip({RawEntry{"desc.txt", std::to_string(width) + " 240 30\np 1 0 part0\n"},
                  RawEntry{"part0/", ""}, RawEntry{"part0/00001.png", png(width, 240)}});
}

// The progress once a file of `bytes` has gone in one piece.
Json sent_whole(const std::string& text, const std::string& bytes) {
  Json data = Json::object();
  data["value"] = 100.0;
  data["text"] = text;
  data["done_bytes"] = static_cast<std::int64_t>(bytes.size());
  data["total_bytes"] = static_cast<std::int64_t>(bytes.size());
  return data;
}

// LOCALAPPDATA pointed at a fresh folder for the length of a test: where the client keeps the
// backups of boot animations.
class OwnAppData {
 public:
  OwnAppData() {
    if (const char* previous = std::getenv("LOCALAPPDATA"))
      previous_ = previous;
    setenv("LOCALAPPDATA", folder_.path().c_str(), 1);
  }
  ~OwnAppData() {
    if (previous_) {
      setenv("LOCALAPPDATA", previous_->c_str(), 1);
    } else {
      unsetenv("LOCALAPPDATA");
    }
  }
  OwnAppData(const OwnAppData&) = delete;
  OwnAppData& operator=(const OwnAppData&) = delete;
  const fs::path& path() const { return folder_.path(); }

 private:
  TempDir folder_;
  std::optional<std::string> previous_;
};

FakeBase::Options rooted() {
  FakeBase::Options options;
  options.root = true;
  options.root_at_boot = true;
  options.reboot_offline_seconds = 0.3;
  options.boot_complete_seconds = 0.2;
  return options;
}

class PersonalThroughRelay : public ::testing::Test {
 protected:
  PersonalThroughRelay() : base(rooted()) {
    write_file(picked / "tapeta.png", fresh_wallpaper);
    write_file(picked / "bootanimation.zip", fresh_animation);
    write_file(picked / "ikona.png", png(72, 72));
  }

  void TearDown() override {
    EXPECT_EQ(processes_mentioning(base.folder().string()), std::vector<std::string>{});
  }

  Json asset(const std::string& kind, const std::string& file) const {
    return Json{{"kind", kind}, {"path", (picked / file).string()}};
  }

  // A meeting in which the operator submits `cmd` once ready and stops when it is done.
  void run_command(const Json& cmd) {
    Meeting m(relay, std::make_shared<Device>(base.adb()));
    m.operator_log.react = [&](const std::string& kind, const Json& data) {
      if (kind == "ready")
        m.op->submit(cmd);
      if (kind == "result")
        replies.push_back(data);
      if (kind == "busy" && data == false)
        m.op->submit("stop");
    };
    if (client_react)
      m.client_react = [&m, this](const std::string& kind, const Json& data) {
        client_react(m, kind, data);
      };
    m.run();
    client_events = m.client_log.events();
    operator_events = m.operator_log.events();
  }

  Json reply(std::size_t i) const { return i < replies.size() ? replies[i] : Json(); }

  std::vector<std::string> hidden_files(const std::string& folder) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(base.host_path(folder))) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".drovane-"))
        names.push_back(name);
    }
    return names;
  }

  OwnAppData app_data;
  TempDir picked;
  FakeBase base;
  RelayFixture relay;
  const std::string old_wallpaper = png(32, 32);
  const std::string fresh_wallpaper = png(64, 64);
  const std::string old_animation = animation(320);
  const std::string fresh_animation = animation(480);

  std::function<void(Meeting&, const std::string&, const Json&)> client_react;
  Events client_events;
  Events operator_events;
  std::vector<Json> replies;
};

TEST_F(PersonalThroughRelay, AWallpaperAndAnAnimationThenTheConfirmedRestart) {
  base.add_wallpaper(old_wallpaper);
  base.add_boot_animation(old_animation);
  run_command(Json{{"action", "personalize"},
                   {"assets", Json::array({asset("wallpaper", "tapeta.png"),
                                           asset("animation", "bootanimation.zip")})}});

  ASSERT_EQ(replies.size(), 2u);
  const std::string wallpaper_id = reply(0)["result"]["backup"].get<std::string>().substr(
      std::string(kWallpaper).size() + std::string(".dvbackup-").size());
  const fs::path copy = reply(1)["result"]["backup"].get<std::string>();
  const std::string animation_id = copy.parent_path().filename().string();
  EXPECT_EQ(copy, app_data.path() / "DrovaneRemote/Backups" / base.serial() / animation_id /
                      "bootanimation.zip");
  const std::string next = PersonalizationReceiver::kNextStep;
  EXPECT_EQ(reply(0)["result"],
            (Json{{"personalized", "Tapeta"},
                  {"sha256", sha256_hex(fresh_wallpaper)},
                  {"backup", std::string(kWallpaper) + ".dvbackup-" + wallpaper_id},
                  {"next_step", next}}));
  EXPECT_EQ(reply(1)["result"], (Json{{"personalized", "Animacja startowa"},
                                      {"sha256", sha256_hex(fresh_animation)},
                                      {"backup", copy.string()},
                                      {"next_step", next}}));

  const Events expected = with(
      operator_ready(),
      {
          {"busy", true},
          {"progress", sent_whole("Przesyłanie personalizacji: tapeta.png", fresh_wallpaper)},
          {"status", "Sprawdzanie pliku personalizacji…"},
          {"status", "Tworzenie kopii poprzedniego pliku…"},
          {"status", "Wgrywanie personalizacji przez USB…"},
          {"status", "Zatwierdzanie zweryfikowanego pliku…"},
          {"status", "Zapisano: Tapeta. Zmiana będzie widoczna po restarcie bazy."},
          {"result", reply(0)},
          {"progress",
           sent_whole("Przesyłanie personalizacji: bootanimation.zip", fresh_animation)},
          {"status", "Sprawdzanie pliku personalizacji…"},
          {"status", "Odblokowywanie i sprawdzanie zapisu animacji…"},
          {"status", "Zapisywanie kopii starej animacji na komputerze klienta…"},
          {"status", "Kopia na komputerze klienta: " + copy.string()},
          {"status", "Wgrywanie personalizacji przez USB…"},
          {"status", "Zatwierdzanie zweryfikowanego pliku…"},
          {"status", "Zapisano: Animacja startowa. Zmiana będzie widoczna po restarcie bazy."},
          {"result", reply(1)},
          {"status", "Wszystkie wybrane zmiany zapisane. Automatyczny restart końcowy bazy…"},
          {"status", "Oczekiwanie na ponowne uruchomienie tej samej bazy (do 3 minut)…"},
          {"status", "Personalizacja zakończona. Baza uruchomiona ponownie po zapisaniu zmian."},
          {"action_result",
           {{"op", "personalize"},
            {"result",
             {{"completed", Json::array({"Tapeta", "Animacja startowa"})}, {"restarted", true}}}}},
          {"busy", false},
          {"ended", kEnded},
      });
  EXPECT_EQ(operator_events, expected);

  EXPECT_EQ(base.boot_count(), 2);
  EXPECT_TRUE(base.boot_completed());
  EXPECT_EQ(base.read_file(kWallpaper), fresh_wallpaper);
  EXPECT_EQ(base.read_file(std::string(kWallpaper) + ".dvbackup-" + wallpaper_id), old_wallpaper);
  EXPECT_EQ(base.read_file(kAnimation), fresh_animation);
  EXPECT_EQ(read_all(copy), old_animation);
  EXPECT_EQ(Json::parse(read_all(copy.parent_path() / "informacje.json"))["sha256"],
            sha256_hex(old_animation));
  EXPECT_EQ(hidden_files("/data/system/users/0"), std::vector<std::string>{});
  EXPECT_EQ(hidden_files("/system/media"), std::vector<std::string>{});
}

TEST_F(PersonalThroughRelay, TheSecondOfThreeRefusedAtCommitEndsTheRunWithoutARestart) {
  base.add_wallpaper(old_wallpaper);
  run_command(Json{{"action", "personalize"},
                   {"assets", Json::array({asset("wallpaper", "tapeta.png"),
                                           asset("animation", "bootanimation.zip"),
                                           asset("icon", "ikona.png")})}});
  const std::string missing = "Brak poprzedniego pliku animacji. Zapis zatrzymany.";
  ASSERT_EQ(replies.size(), 1u);
  const Events expected =
      with(operator_ready(),
           {
               {"busy", true},
               {"progress", sent_whole("Przesyłanie personalizacji: tapeta.png", fresh_wallpaper)},
               {"status", "Sprawdzanie pliku personalizacji…"},
               {"status", "Tworzenie kopii poprzedniego pliku…"},
               {"status", "Wgrywanie personalizacji przez USB…"},
               {"status", "Zatwierdzanie zweryfikowanego pliku…"},
               {"status", "Zapisano: Tapeta. Zmiana będzie widoczna po restarcie bazy."},
               {"result", reply(0)},
               {"progress",
                sent_whole("Przesyłanie personalizacji: bootanimation.zip", fresh_animation)},
               {"status", "Sprawdzanie pliku personalizacji…"},
               {"status", "Odblokowywanie i sprawdzanie zapisu animacji…"},
               {"action_error", missing},
               {"busy", false},
               {"ended", kEnded},
           });
  EXPECT_EQ(operator_events, expected);
  // The first stays written, the third is never begun and the base is not restarted.
  EXPECT_EQ(base.read_file(kWallpaper), fresh_wallpaper);
  EXPECT_FALSE(base.exists(kAnimation));
  EXPECT_EQ(base.boot_count(), 1);
  int begun = 0;
  for (const auto& [kind, data] : client_events) {
    if (kind == "status" && json_text(data).starts_with("Odbieranie pliku: "))
      ++begun;
  }
  EXPECT_EQ(begun, 2);
  EXPECT_EQ(hidden_files("/system/media"), std::vector<std::string>{});
}

TEST_F(PersonalThroughRelay, AStopDuringThePushLeavesTheTargetAndNoStagedFile) {
  base.add_wallpaper(old_wallpaper);
  base.add_fault(Fault::hang(Fault::Scope::adb, "^push ", 5));
  client_react = [](Meeting& m, const std::string& kind, const Json& data) {
    if (kind == "status" && data == "Wgrywanie personalizacji przez USB…")
      m.client->submit("stop");
  };
  run_command(
      Json{{"action", "personalize"}, {"assets", Json::array({asset("wallpaper", "tapeta.png")})}});
  EXPECT_EQ(base.read_file(kWallpaper), old_wallpaper);
  EXPECT_EQ(hidden_files("/data/system/users/0"), std::vector<std::string>{});
  EXPECT_EQ(base.boot_count(), 1);
  ASSERT_FALSE(client_events.empty());
  EXPECT_EQ(client_events.back(), (Event{"ended", kEnded}));
  EXPECT_EQ(operator_events.back(), (Event{"ended", kEnded}));
}

TEST_F(PersonalThroughRelay, AStopDuringTheIconChangeBringsTheHomeScreenBackBeforeTheEnd) {
  const std::string database = "/data/user_de/0/com.android.launcher3/databases/app_icons.db";
  base.create_icon_db(database, FakeBase::standard_icons());
  base.add_fault(Fault::hang(Fault::Scope::shell, "'BEGIN IMMEDIATE;", 5));
  const auto files = [this](const std::string& folder, const std::string& prefix) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(base.host_path(folder))) {
      if (e.path().filename().string().starts_with(prefix))
        names.push_back(e.path().filename().string());
    }
    return names;
  };
  std::optional<bool> icon_left;
  std::optional<std::string> foreground;
  client_react = [&](Meeting& m, const std::string& kind, const Json& data) {
    if (kind == "status" && data == "Zmiana ikony i nazwy eRUVO na Drovane…")
      m.client->submit("stop");
    if (kind == "ended") {
      icon_left = !files("/data/local/tmp", "drovane-icon-").empty();
      foreground = base.foreground();
    }
  };
  run_command(
      Json{{"action", "personalize"}, {"assets", Json::array({asset("icon", "ikona.png")})}});
  EXPECT_EQ(icon_left, false);
  EXPECT_EQ(foreground, FakeBase::kLauncher);
  for (const auto& record : base.icon_records(database))
    EXPECT_NE(record.label, "Drovane") << record.component_name;
  const auto backups =
      files("/data/user_de/0/com.android.launcher3/databases", "app_icons.db.dvbackup-");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(
      base.icon_records("/data/user_de/0/com.android.launcher3/databases/" + backups[0]).size(),
      FakeBase::standard_icons().size());
  EXPECT_EQ(base.boot_count(), 1);
  ASSERT_FALSE(client_events.empty());
  EXPECT_EQ(client_events.back(), (Event{"ended", kEnded}));
}

}  // namespace
}  // namespace drovane::testing
