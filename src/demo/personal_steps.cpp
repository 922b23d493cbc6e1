// The demo's personalization step: a generated wallpaper, boot animation and launcher icon sent in
// one run, the confirmed restart of the base, then the files, the launcher's icon database and
// every backup checked; then the demo's stand-in of the protection app in a second run, with its
// two restarts.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/sha256.hpp"
#include "demo/demo_error.hpp"
#include "demo/harness.hpp"
#include "demo/sample_map.hpp"
#include "demo/samples.hpp"
#include "fakebase/fake_base.hpp"
#include "personalization/welmira.hpp"

namespace drovane::demo {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The client's commits and its restart wait of up to 3 minutes, with room to spare.
constexpr auto kPersonalDeadline = 420s;

constexpr char kWallpaper[] = "/data/system/users/0/wallpaper";
constexpr char kAnimation[] = "/system/media/bootanimation.zip";
constexpr char kWelmiraData[] = "/data/data/pl.drovane.welmira/shared_prefs/sos.xml";
constexpr const char* kIconDb = kLauncherIconDb;
constexpr char kIconCount[] = "Potwierdzono zmianę ikony i nazwy na Drovane. Liczba rekordów: ";
constexpr char kRestartWait[] = "Oczekiwanie na ponowne uruchomienie tej samej bazy (do 3 minut)…";
constexpr char kRestarted[] =
    "Personalizacja zakończona. Baza uruchomiona ponownie po zapisaniu zmian.";

std::string read_local(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw DemoError("Nie można odczytać pliku " + path.string() + ".");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_local(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  if (!out.flush())
    throw DemoError("Nie można zapisać pliku " + path.string() + ".");
}

std::string short_digest(const std::string& bytes) {
  return sha256_hex(bytes).substr(0, 16) + "…";
}

bool main_app_record(const IconRecord& record) {
  return record.component_name.find(std::string(FakeBase::kMainApp) + "/") != std::string::npos;
}

// The launcher's records as expected after the change: the main application's with the new icon
// and label, every other one as it was.
bool icons_changed(const std::vector<IconRecord>& now, const std::vector<IconRecord>& before,
                   const std::string& icon) {
  if (now.size() != before.size())
    return false;
  for (std::size_t i = 0; i < now.size(); ++i) {
    const IconRecord& r = now[i];
    const IconRecord& old = before[i];
    const bool same_record =
        r.component_name == old.component_name && r.profile_id == old.profile_id;
    const bool as_expected =
        main_app_record(old)
            ? r.icon == icon && !r.mono_icon && r.label == "Drovane"
            : r.icon == old.icon && r.mono_icon == old.mono_icon && r.label == old.label;
    if (!same_record || !as_expected)
      return false;
  }
  return true;
}

bool icons_equal(const std::vector<IconRecord>& a, const std::vector<IconRecord>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.component_name == y.component_name && x.profile_id == y.profile_id &&
           x.icon == y.icon && x.mono_icon == y.mono_icon && x.label == y.label;
  });
}

}  // namespace

void Harness::personalize() {
  begin_step(
      "Personalizacja: tapeta, animacja startowa i ikona, potwierdzony restart bazy; aplikacja "
      "Welmira z paczki zastępczej demo");
  const fs::path local = folder_->path() / "personalizacja";
  fs::create_directories(local);
  // The client keeps the copies of replaced boot animations here, not in the user's own folder.
  const fs::path app_data = folder_->path() / "LocalAppData";
  fs::create_directories(app_data);
  ::setenv("LOCALAPPDATA", app_data.c_str(), 1);

  base_->set_root(true);
  base_->set_root_at_boot(true);
  const std::string old_wallpaper = render_tile(12, 2300, 1390);
  base_->add_wallpaper(old_wallpaper);
  const std::string old_animation = write_boot_animation(local / "stara_animacja.zip", 2310);
  base_->add_boot_animation(old_animation);
  const std::vector<IconRecord> old_icons = FakeBase::standard_icons();
  base_->create_icon_db(kIconDb, old_icons);
  const auto main_records = std::count_if(old_icons.begin(), old_icons.end(), main_app_record);
  line("baza z dostępem root; obecna tapeta (SHA-256 " + short_digest(old_wallpaper) +
       "), animacja startowa (SHA-256 " + short_digest(old_animation) +
       ") i baza ikon Launcher3 (rekordów aplikacji eRUVO: " + std::to_string(main_records) +
       ", obok nich com.vqz.bigdevice.updater)");

  const std::string wallpaper = render_tile(12, 2290, 1380);
  write_local(local / "tapeta.png", wallpaper);
  const std::string animation = write_boot_animation(local / "bootanimation.zip", 2291);
  const std::string icon = render_tile(12, 2292, 1381, 72);
  write_local(local / "ikona.png", icon);
  line("nowa tapeta PNG 256×256, animacja startowa z " + std::to_string(kAnimationFrames) +
       " klatek (ZIP bez kompresji) i ikona PNG 72×72 (SHA-256 " + short_digest(icon) + ")");
  const std::string boot_before = base_->boot_id();
  const int boots_before = base_->boot_count();

  Json assets = Json::array();
  assets.push_back(Json{{"kind", "wallpaper"}, {"path", (local / "tapeta.png").string()}});
  assets.push_back(Json{{"kind", "animation"}, {"path", (local / "bootanimation.zip").string()}});
  assets.push_back(Json{{"kind", "icon"}, {"path", (local / "ikona.png").string()}});
  Json cmd = Json::object();
  cmd["action"] = "personalize";
  cmd["assets"] = assets;
  std::vector<Json> results;
  std::optional<Json> outcome;
  std::optional<Clock::time_point> wait_started;
  Clock::duration waited{};
  std::string confirmed_records;
  operator_command(cmd, kPersonalDeadline, "personalizacja", [&](const Event& event) {
    if (event.side == "client")
      return event.kind == "status" || event.kind == "progress";
    if (event.kind == "progress")
      return true;
    if (event.kind == "status") {
      const std::string text = json_text(event.data);
      if (text == kRestartWait)
        wait_started = Clock::now();
      if (text == kRestarted && wait_started)
        waited = Clock::now() - *wait_started;
      if (text.starts_with(kIconCount))
        confirmed_records = text.substr(std::string(kIconCount).size());
      return false;
    }
    if (event.kind == "result") {
      results.push_back(event.data);
      const Json result = event.data.value("result", Json::object());
      line("zapisano: " + result.value("personalized", std::string()) +
           ", kopia: " + result.value("backup", std::string()));
      return true;
    }
    if (event.kind == "action_error")
      fail("Personalizacja: " + json_text(event.data));
    if (event.kind == "action_result") {
      outcome = event.data;
      return true;
    }
    return false;
  });

  const Json expected_outcome = {
      {"op", "personalize"},
      {"result",
       {{"completed", Json::array({"Tapeta", "Animacja startowa", "Ikona i nazwa Drovane"})},
        {"restarted", true}}}};
  if (!outcome || *outcome != expected_outcome || results.size() != 3)
    fail("Personalizacja: operator nie potwierdził zapisu wszystkich zmian i restartu.");
  if (base_->boot_count() != boots_before + 1 || base_->boot_id() == boot_before ||
      !base_->boot_completed()) {
    throw DemoError("Personalizacja: baza nie została uruchomiona ponownie.");
  }
  line("baza uruchomiona ponownie: nowy identyfikator uruchomienia " + base_->boot_id() + " po " +
       seconds_text(waited) + " oczekiwania");

  if (base_->read_file(kWallpaper) != wallpaper || base_->read_file(kAnimation) != animation)
    throw DemoError("Personalizacja: pliki w bazie różnią się od wysłanych.");
  if (base_->owner(kWallpaper) != "system:system" || base_->mode(kWallpaper) != 0600 ||
      base_->owner(kAnimation) != "root:root" || base_->mode(kAnimation) != 0644) {
    throw DemoError("Personalizacja: właściciel lub uprawnienia plików w bazie są inne.");
  }
  line(
      "sprawdzono w bazie: tapeta i animacja identyczne bajt w bajt z wysłanymi, "
      "system:system 600 i root:root 644");

  const std::string wallpaper_copy =
      results[0].value("result", Json::object()).value("backup", std::string());
  if (!wallpaper_copy.starts_with(std::string(kWallpaper) + ".dvbackup-") ||
      base_->read_file(wallpaper_copy) != old_wallpaper) {
    throw DemoError("Personalizacja: brak zgodnej kopii poprzedniej tapety w bazie.");
  }
  line("kopia poprzedniej tapety w bazie: " + wallpaper_copy);
  const fs::path animation_copy =
      results[1].value("result", Json::object()).value("backup", std::string());
  const fs::path record = animation_copy.parent_path() / "informacje.json";
  if (!animation_copy.string().starts_with(app_data.string()) ||
      read_local(animation_copy) != old_animation || !fs::is_regular_file(record)) {
    throw DemoError("Personalizacja: brak zgodnej kopii poprzedniej animacji u klienta.");
  }
  line("kopia poprzedniej animacji u klienta: " + animation_copy.string());
  std::string text = read_local(record);
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
    text.insert(at + 1, std::string(kIndent) + "  ");
  line("informacje.json: " + text);

  if (confirmed_records != std::to_string(main_records) ||
      !icons_changed(base_->icon_records(kIconDb), old_icons, icon)) {
    throw DemoError("Personalizacja: baza ikon Launcher3 nie zawiera oczekiwanej zmiany.");
  }
  line("sprawdzono bazę ikon (SQLite): rekordów eRUVO z ikoną i nazwą Drovane: " +
       confirmed_records + " (tyle potwierdził klient), pozostałe rekordy bez zmian");
  const std::string icon_copy =
      results[2].value("result", Json::object()).value("backup", std::string());
  if (!icon_copy.starts_with(std::string(kIconDb) + ".dvbackup-") || !base_->exists(icon_copy) ||
      !icons_equal(base_->icon_records(icon_copy), old_icons)) {
    throw DemoError("Personalizacja: brak zgodnej kopii bazy ikon w bazie.");
  }
  line("kopia bazy ikon w bazie: " + icon_copy + " (poprzednie rekordy, nazwa eRUVO)");
  const std::string welmira_done = install_welmira();
  pass_step(
      "tapeta, animacja i ikona zapisane za zweryfikowanymi kopiami (ikona i nazwa Drovane w "
      "rekordach eRUVO: " +
      confirmed_records + ", kopia bazy ikon w bazie), restart potwierdzony (" +
      seconds_text(waited) + "); " + welmira_done);
}

std::string Harness::install_welmira() {
  base_->install(welmira::PACKAGE, "0.1.10", 10);
  base_->write_file(kWelmiraData, "<numer>112</numer>");
  line(
      "Welmira: w bazie wersja 0.1.10 z danymi użytkownika (numer SOS); operator wysyła "
      "zastępczą paczkę demo " +
      welmira_package_.package.filename().string() +
      ", którą obie strony sprawdzają tabelą zatwierdzonych skrótów podaną przez demo");
  const int boots_before = base_->boot_count();

  Json asset = Json::object();
  asset["kind"] = welmira::KIND;
  asset["path"] = welmira_package_.package.string();
  Json cmd = Json::object();
  cmd["action"] = "personalize";
  cmd["assets"] = Json::array({asset});
  std::optional<Json> committed;
  std::optional<Json> outcome;
  operator_command(cmd, kPersonalDeadline, "instalacja Welmiry", [&](const Event& event) {
    if (event.side == "client")
      return event.kind == "status" || event.kind == "progress";
    if (event.kind == "progress")
      return true;
    if (event.kind == "result") {
      committed = event.data.value("result", Json::object());
      line("zatwierdzono: " + committed->value("personalized", std::string()) +
           ", następny krok: " + committed->value("next_step", std::string()));
      return true;
    }
    if (event.kind == "action_error")
      fail("Welmira: " + json_text(event.data));
    if (event.kind == "action_result") {
      outcome = event.data;
      return true;
    }
    return false;
  });

  const Json expected_outcome = {
      {"op", "personalize"},
      {"result", {{"completed", Json::array({welmira::LABEL})}, {"restarted", true}}}};
  if (!outcome || *outcome != expected_outcome || !committed ||
      committed->value("sha256", std::string()) != welmira_package_.sha256) {
    fail("Welmira: operator nie potwierdził instalacji i restartu.");
  }
  const auto app = base_->package(welmira::PACKAGE);
  if (!app || app->version_name != "0.1.20" || app->version_code != 21 ||
      base_->read_file(kWelmiraData) != "<numer>112</numer>") {
    throw DemoError("Welmira: w bazie nie ma wersji 0.1.20 z zachowanymi danymi.");
  }
  line("sprawdzono w bazie: " + std::string(welmira::PACKAGE) + " " + app->version_name +
       " (versionCode " + std::to_string(app->version_code) + "), dane użytkownika bez zmian");
  if (base_->boot_count() != boots_before + 2 || !base_->boot_completed() ||
      base_->shortcut_fixed_at_boot(FakeBase::kWelmiraTool) != boots_before + 1 ||
      base_->exists(std::string(welmira::STAGE) + "/" + welmira::APK) ||
      base_->exists(std::string(welmira::STAGE) + "/" + welmira::JAR)) {
    throw DemoError("Welmira: nie potwierdzono obu restartów i skrótu.");
  }
  line(
      "dwa restarty bazy: skrót zapisany po pierwszym, potwierdzony po drugim; pliki "
      "tymczasowe usunięte z " +
      std::string(welmira::STAGE));
  return "Welmira i SOS 0.1.20 z paczki zastępczej demo zainstalowana z zachowaniem danych, oba "
         "restarty i skrót potwierdzone";
}

}  // namespace drovane::demo
