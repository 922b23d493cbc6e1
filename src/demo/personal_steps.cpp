// The demo's personalization step: a generated wallpaper and boot animation sent in one run, the
// confirmed restart of the base, then the files and both backups checked.

#include <zip.h>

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

namespace drovane::demo {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The client's commits and its restart wait of up to 3 minutes, with room to spare.
constexpr auto kPersonalDeadline = 420s;

constexpr char kWallpaper[] = "/data/system/users/0/wallpaper";
constexpr char kAnimation[] = "/system/media/bootanimation.zip";
constexpr char kRestartWait[] = "Oczekiwanie na ponowne uruchomienie tej samej bazy (do 3 minut)…";
constexpr char kRestarted[] =
    "Personalizacja zakończona. Baza uruchomiona ponownie po zapisaniu zmian.";
constexpr int kFrames = 4;

struct ZipDiscard {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};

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

// A boot animation as the base plays it: desc.txt and one part of frames, all stored.
std::string boot_animation(const fs::path& path, int first_tile) {
  int open_error = 0;
  std::unique_ptr<zip_t, ZipDiscard> archive(
      zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &open_error));
  if (!archive)
    throw DemoError("Nie można utworzyć animacji " + path.string() + ".");
  // libzip reads the sources only when the archive is closed: keep them until then.
  std::vector<std::string> contents{"256 256 10\np 1 0 part0\n"};
  std::vector<std::string> names{"desc.txt"};
  for (int i = 0; i < kFrames; ++i) {
    contents.push_back(render_tile(12, first_tile + i, 1380));
    names.push_back("part0/0000" + std::to_string(i) + ".png");
  }
  bool written = zip_dir_add(archive.get(), "part0/", ZIP_FL_ENC_UTF_8) >= 0;
  for (std::size_t i = 0; written && i < contents.size(); ++i) {
    zip_source_t* source =
        zip_source_buffer(archive.get(), contents[i].data(), contents[i].size(), 0);
    const zip_int64_t index =
        source ? zip_file_add(archive.get(), names[i].c_str(), source, ZIP_FL_ENC_UTF_8) : -1;
    if (index < 0 && source)
      zip_source_free(source);
    written =
        index >= 0 && zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index),
                                               ZIP_CM_STORE, 0) == 0;
  }
  if (!written || zip_close(archive.get()) != 0)
    throw DemoError("Nie można zapisać animacji " + path.string() + ".");
  archive.release();
  return read_local(path);
}

std::string short_digest(const std::string& bytes) {
  return sha256_hex(bytes).substr(0, 16) + "…";
}

}  // namespace

void Harness::personalize() {
  begin_step("Personalizacja: tapeta i animacja startowa, potwierdzony restart bazy");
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
  const std::string old_animation = boot_animation(local / "stara_animacja.zip", 2310);
  base_->add_boot_animation(old_animation);
  line("baza z dostępem root; obecna tapeta (SHA-256 " + short_digest(old_wallpaper) +
       ") i animacja startowa (SHA-256 " + short_digest(old_animation) + ")");

  const std::string wallpaper = render_tile(12, 2290, 1380);
  write_local(local / "tapeta.png", wallpaper);
  const std::string animation = boot_animation(local / "bootanimation.zip", 2291);
  line("nowa tapeta PNG 256×256 i animacja startowa z " + std::to_string(kFrames) +
       " klatek (ZIP bez kompresji)");
  const std::string boot_before = base_->boot_id();
  const int boots_before = base_->boot_count();

  Json assets = Json::array();
  assets.push_back(Json{{"kind", "wallpaper"}, {"path", (local / "tapeta.png").string()}});
  assets.push_back(Json{{"kind", "animation"}, {"path", (local / "bootanimation.zip").string()}});
  Json cmd = Json::object();
  cmd["action"] = "personalize";
  cmd["assets"] = assets;
  std::vector<Json> results;
  std::optional<Json> outcome;
  std::optional<Clock::time_point> wait_started;
  Clock::duration waited{};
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
       {{"completed", Json::array({"Tapeta", "Animacja startowa"})}, {"restarted", true}}}};
  if (!outcome || *outcome != expected_outcome || results.size() != 2)
    fail("Personalizacja: operator nie potwierdził zapisu obu plików i restartu.");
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
  pass_step("tapeta i animacja zapisane za zweryfikowanymi kopiami, restart potwierdzony (" +
            seconds_text(waited) + ")");
}

}  // namespace drovane::demo
