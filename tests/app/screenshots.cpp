// Renders both windows in their main states to PNG files in the folder given as the argument,
// on whatever platform Qt runs (offscreen from scripts/screenshots).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

#include "app/service_tools.hpp"
#include "app/window.hpp"
#include "fakes.hpp"
#include "personalization/asset_fixtures.hpp"
#include "support/zip_fixture.hpp"

namespace {

using drovane::Json;
using drovane::Window;
using drovane::testing::FakeDialogs;
using drovane::testing::FakeSessions;

const char* const kConsent =
    "Serwis Drovane prosi o dostęp do bazy: informacje, mapy, personalizacja, nakładka językowa "
    "oraz instalacja Welmiry i SOS. Kliknij Zezwól, aby rozpocząć pomoc.";

// The windows' clock: the transfer states move it on to give their rate a known history.
drovane::TransferRate::Clock::time_point now{std::chrono::hours(1)};

// A transfer of 48 MB going at 2.4 MB/s for the last few seconds, reported every 100 ms and
// shown as it goes, as the pump would.
void transfer(Window& w, FakeSessions& s, const std::string& text) {
  constexpr std::int64_t kTotal = 48'000'000;
  for (std::int64_t done = 12'000'000; done <= 19'200'000; done += 240'000) {
    now += std::chrono::milliseconds(100);
    s.last().push("progress", Json{{"value", static_cast<double>(done) * 100.0 / kTotal},
                                   {"text", text},
                                   {"done_bytes", done},
                                   {"total_bytes", kTotal}});
    w.poll();
  }
}

// Lets the latest session end with `reason` as its error and waits until its worker is gone.
void fail(Window& w, FakeSessions& s, const char* reason) {
  s.last().push("error", reason);
  s.last().finish();
  for (int i = 0; i < 400 && w.worker_alive(); ++i)
    QTest::qWait(5);
}

drovane::ResourceLookup resources() {
  return [](std::string_view name) {
    return std::filesystem::path(DROVANE_RESOURCES_DIR) / std::string(name);
  };
}

class Shooter {
 public:
  explicit Shooter(QString folder) : folder_(std::move(folder)) {}

  // One window of `role`, taken through `states` in order; each state is saved as
  // {role}_{name}.png once its step has run.
  void shoot(const char* role,
             const std::vector<
                 std::pair<const char*, std::function<void(Window&, FakeSessions&, FakeDialogs&)>>>&
                 states) {
    FakeSessions sessions;
    auto dialogs = std::make_shared<FakeDialogs>();
    dialogs->yes = true;
    {
      Window window(role, sessions.factory(), dialogs, resources(), [] { return now; });
      window.root()->show();
      for (const auto& [name, step] : states) {
        step(window, sessions, *dialogs);
        window.poll();
        QTest::qWait(50);
        save_picture(*window.root(), QString("%1_%2.png").arg(role, name));
      }
      sessions.finish_all();
    }
  }

  // The service tools beside a ready panel, each tab with what a technician's commands left in
  // it, saved as tools_{name}.png.
  void shoot_tools(const QString& key_file, const QTemporaryDir& scratch) {
    FakeSessions sessions;
    auto dialogs = std::make_shared<FakeDialogs>();
    dialogs->yes = true;
    dialogs->ok = true;
    {
      Window window(drovane::kOperatorRole, sessions.factory(), dialogs, resources(),
                    [] { return now; });
      window.root()->show();
      window.controls().code_entry->setText("7F3A9-1C2D4");
      dialogs->file = key_file;
      window.import_key();
      window.start();
      sessions.last().wait_running();
      sessions.last().ready = true;
      const auto push = [&](const std::string& kind, const Json& data) {
        sessions.last().push(kind, data);
        window.poll();
      };
      push("ready", "Połączono z klientem.");
      window.controls().tools_button->click();
      drovane::ServiceTools& tools = *window.controls().tools;
      const drovane::ToolsControls& t = tools.controls();
      const auto save = [&](const char* name, int tab) {
        t.tabs->setCurrentIndex(tab);
        QTest::qWait(50);
        save_picture(tools, QString("tools_%1.png").arg(name));
      };
      const auto ran = [&](const char* op, const Json& result) {
        push("busy", true);
        push("action_result", Json{{"op", op}, {"result", result}});
        push("busy", false);
      };
      const Json listing = {
          {"maps",
           {{{"id", std::string(32, 'a')}, {"name", "Mazury_zip1.zip"}, {"size", 283115520}},
            {{"id", std::string(32, 'b')}, {"name", "Mazury_zip2.zip"}, {"size", 127926272}},
            {{"id", std::string(32, 'c')}, {"name", "obwód 9-18_zip1.zip"}, {"size", 52428800}},
            {{"id", std::string(32, 'd')}, {"name", "Tatry_zip1.zip"}, {"size", 734003}}}},
          {"storage", "internal"}};

      // Opened, the tools read the base and the list.
      push("busy", true);
      push("result",
           Json{{"id", "x"},
                {"result",
                 {{"serial", "R58N31ABCDE"},
                  {"model", "ERV-7"},
                  {"android", "8.1.0"},
                  {"manufacturer", "Drovane"},
                  {"storage",
                   "Filesystem Size Used Avail Use% Mounted on\n/dev/fuse 25G 11G 14G 44% "
                   "/storage/emulated"}}}});
      push("busy", false);
      ran("map_list", listing);
      t.maps_table->selectRow(0);
      dialogs->saved = "/home/serwis/Pobrane/Mazury_zip1.zip";
      t.download_button->click();
      push("busy", true);
      push(
          "action_result",
          Json{{"op", "map_download"},
               {"result",
                {{"downloaded", "/home/serwis/Pobrane/Mazury_zip1.zip"},
                 {"sha256", "9f2c4e61b0d7a35e8c1f94b27d06e5a3c8b19f40e72d6a15b3c08e9f4a7d2c61"}}}});
      push("busy", false);
      t.maps_table->selectRow(2);
      save("1_maps", 0);

      // A file that is no map package: refused here, beside the list, and the session goes on.
      const QString notes = scratch.filePath("notatki.zip");
      const QString part1 = scratch.filePath("Mazury_zip1.zip");
      const QString part2 = scratch.filePath("Mazury_zip2.zip");
      const QString part3 = scratch.filePath("Mazury_zip3.zip");
      write(notes, "to nie jest archiwum");
      for (const QString& part : {part1, part2, part3})
        drovane::testing::write_zip(part.toStdString(),
                                    {{"12/2270_1350.png", drovane::testing::tile_data(3000000)}});
      dialogs->files = {part1, notes};
      dialogs->typed = "Mazury";
      t.upload_button->click();
      for (int i = 0; i < 400 && tools.checking(); ++i)
        QTest::qWait(5);
      save("2_maps_refused", 0);

      // Three packages on their way: the second is being written to the base by the client.
      dialogs->files = {part1, part2, part3};
      t.upload_button->click();
      for (int i = 0; i < 400 && tools.checking(); ++i)
        QTest::qWait(5);
      push("busy", true);
      const auto send = [&](const char* name, std::int64_t size) {
        push("status", std::string("Sprawdzanie wybranej mapy: ") + name);
        for (int tenth = 0; tenth <= 10; ++tenth) {
          push("progress", Json{{"value", tenth * 10.0},
                                {"text", std::string("Przesyłanie do klienta: ") + name},
                                {"done_bytes", size * tenth / 10},
                                {"total_bytes", size}});
          now += std::chrono::milliseconds(400);
        }
        push("progress", Json{{"value", 100}, {"text", "Zapis i weryfikacja w eRUVO…"}});
        push("status", "Zapisywanie mapy w eRUVO przez USB…");
      };
      const std::int64_t size = QFileInfo(part1).size();
      send("Mazury_zip1.zip", size);
      now += std::chrono::seconds(6);
      push("result", Json{{"id", "y"}, {"result", {{"saved", "Mazury_zip1.zip"}}}});
      send("Mazury_zip2.zip", size);
      now += std::chrono::seconds(2);
      push("status", "Sprawdzanie SHA-256 mapy zapisanej w eRUVO…");
      save("3_upload_progress", 0);
      push("result", Json{{"id", "z"}, {"result", {{"saved", "Mazury_zip2.zip"}}}});
      send("Mazury_zip3.zip", size);
      push("result", Json{{"id", "w"}, {"result", {{"saved", "Mazury_zip3.zip"}}}});
      push("upload_complete", 3);
      push("busy", false);
      ran("map_list", listing);

      const QString wallpaper = scratch.filePath("tapeta_drovane.png");
      const QString icon = scratch.filePath("ikona_drovane.png");
      write(wallpaper, drovane::testing::png(1280, 800));
      write(icon, drovane::testing::png(72, 72));
      t.readiness_button->click();
      ran("personal_status",
          {{"personalization", "Dostęp root potwierdzony; gotowy do personalizacji."},
           {"final_restart", true}});
      for (const QString& file : {wallpaper, icon}) {
        t.kind_box->setCurrentIndex(file == wallpaper ? 0 : 2);
        dialogs->file = file;
        t.add_button->click();
      }
      t.personalize_button->click();
      for (int i = 0; i < 400 && tools.checking(); ++i)
        QTest::qWait(5);
      push("busy", true);
      push("result",
           Json{{"id", std::string(32, 'e')},
                {"result",
                 {{"personalized", "Tapeta"},
                  {"backup", "/data/system/users/0/wallpaper.dvbackup-" + std::string(32, 'f')}}}});
      push("result",
           Json{{"id", std::string(32, '1')},
                {"result",
                 {{"personalized", "Ikona i nazwa Drovane"},
                  {"backup", "/data/data/com.android.launcher3/databases/app_icons.db.dvbackup-" +
                                 std::string(32, '2')}}}});
      push("action_result",
           Json{{"op", "personalize"},
                {"result",
                 {{"completed", {"Tapeta", "Ikona i nazwa Drovane"}}, {"restarted", true}}}});
      push("busy", false);
      save("4_personalization", 1);

      const auto app = [&](const char* key, std::size_t action) {
        const drovane::AppControls& row = t.apps.at(key);
        (action == 0 ? row.status_button : row.action_buttons.at(action - 1))->click();
      };
      app("maps", 0);
      ran("app_maps_status", {{"message", "Mapy Drovane: 0.6.2; autostart: running"},
                              {"version", "0.6.2"},
                              {"autostart", "running"}});
      app("maps", 1);
      ran("app_install_maps", {{"message", "Program Map 0.6.4 zainstalowany i sprawdzony."},
                               {"version", "0.6.4"},
                               {"data_preserved", true},
                               {"details", "preflight ok\ninstall: pl.drovane.mapy 0.6.4 ok"}});
      ran("app_maps_status", {{"message", "Mapy Drovane: 0.6.4; autostart: running"},
                              {"version", "0.6.4"},
                              {"autostart", "running"}});
      app("language", 0);
      ran("language_status", {{"message", "Nakładka: zainstalowana; włączona: nie"},
                              {"installed", true},
                              {"enabled", false}});
      app("sos", 0);
      ran("sos_status", {{"message", "Welmira i SOS: 0.2.17"}, {"version", "0.2.17"}});
      app("help", 0);
      ran("help_status", {{"message", "Pomoc eRUVO: nie zainstalowano; usługa: brak"},
                          {"version", nullptr},
                          {"service", "brak"}});
      save("5_apps", 2);
      save("6_journal", 3);
      tools.resize(tools.minimumSize());
      save("7_personalization_minimum", 1);
      save("8_maps_minimum", 0);

      push("ended", "Sesja zakończona. Kolejne połączenie wymaga nowego kodu i zgody.");
      save("9_ended_minimum", 0);
      sessions.finish_all();
    }
  }

  bool failed() const { return failed_; }

 private:
  void save_picture(QWidget& widget, const QString& name) {
    const QString path = QDir(folder_).filePath(name);
    if (!widget.grab().save(path)) {
      std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
      failed_ = true;
    } else {
      std::printf("%s\n", qPrintable(path));
    }
  }

  static void write(const QString& path, const std::string& bytes) {
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
      file.write(bytes.data(), static_cast<qint64>(bytes.size()));
  }

  QString folder_;
  bool failed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: app_screenshots FOLDER\n");
    return 2;
  }
  QApplication app(argc, argv);
  QDir().mkpath(argv[1]);
  Shooter shooter(QString::fromLocal8Bit(argv[1]));

  QTemporaryDir scratch;
  const QString key_file = scratch.filePath("klucz.env");
  {
    QFile file(key_file);
    if (!file.open(QIODevice::WriteOnly))
      return 1;
    file.write("OPERATOR_KEY=" + QByteArray(48, 'K') + "\n");
  }

  shooter.shoot(
      drovane::kClientRole,
      {
          {"1_fresh", [](Window&, FakeSessions&, FakeDialogs&) {}},
          {"2_code",
           [](Window& w, FakeSessions& s, FakeDialogs&) {
             w.start();
             s.last().wait_running();
             s.last().push("status", "Wykrywanie bazy przez USB…");
             s.last().push("device", Json{{"serial", "R58N31ABCDE"}, {"model", "ERV-7"}});
             s.last().push("code", "7F3A91C2D4");
             s.last().push("status", "Oczekiwanie na połączenie i zgodę klienta…");
           }},
          {"3_consent",
           [](Window&, FakeSessions& s, FakeDialogs&) { s.last().push("consent", kConsent); }},
          {"4_ready",
           [](Window& w, FakeSessions& s, FakeDialogs&) {
             w.controls().accept_button->click();
             s.last().push("ready", "Połączono z serwisem.");
             s.last().push("progress",
                           Json{{"value", 64}, {"text", "Zapisywanie paczki na bazie…"}});
           }},
          {"5_details",
           [](Window& w, FakeSessions&, FakeDialogs&) {
             w.toggle_log();
             w.root()->resize(1000, 850);
           }},
          {"6_small", [](Window& w, FakeSessions&, FakeDialogs&) { w.root()->resize(760, 650); }},
      });

  shooter.shoot(drovane::kClientRole,
                {
                    {"7_failed",
                     [](Window& w, FakeSessions& s, FakeDialogs&) {
                       w.start();
                       s.last().wait_running();
                       s.last().push("status", "Wykrywanie bazy przez USB…");
                       fail(w, s,
                            "Podłącz jedną bazę eRUVO kablem USB i zatwierdź debugowanie USB.");
                     }},
                });

  shooter.shoot(drovane::kClientRole, {
                                          {"8_transfer",
                                           [](Window& w, FakeSessions& s, FakeDialogs&) {
                                             w.start();
                                             s.last().wait_running();
                                             s.last().push("code", "7F3A91C2D4");
                                             s.last().push("consent", kConsent);
                                             w.poll();
                                             w.controls().accept_button->click();
                                             s.last().push("ready", "Połączono z serwisem.");
                                             s.last().push("status",
                                                           "Odbieranie mapy: Mazury_zip1.zip");
                                             transfer(w, s, "Odbieranie: Mazury_zip1.zip");
                                           }},
                                      });

  shooter.shoot(drovane::kOperatorRole,
                {
                    {"8_transfer",
                     [&key_file](Window& w, FakeSessions& s, FakeDialogs& d) {
                       w.controls().code_entry->setText("7F3A9-1C2D4");
                       d.file = key_file;
                       w.import_key();
                       w.start();
                       s.last().wait_running();
                       s.last().ready = true;
                       s.last().push("ready", "Połączono z klientem.");
                       s.last().push("busy", true);
                       s.last().push("status", "Sprawdzanie wybranej mapy: Mazury_zip1.zip");
                       transfer(w, s, "Przesyłanie do klienta: Mazury_zip1.zip");
                     }},
                });

  shooter.shoot(
      drovane::kOperatorRole,
      {
          {"1_fresh", [](Window&, FakeSessions&, FakeDialogs&) {}},
          {"2_code", [](Window& w, FakeSessions&,
                        FakeDialogs&) { w.controls().code_entry->setText("7F3A9-1C2D4"); }},
          {"3_connecting",
           [&key_file](Window& w, FakeSessions& s, FakeDialogs& d) {
             d.file = key_file;
             w.import_key();
             w.start();
             s.last().wait_running();
           }},
          {"4_waiting",
           [](Window&, FakeSessions& s, FakeDialogs&) {
             s.last().push("status", "Oczekiwanie na połączenie i zgodę klienta…");
           }},
          {"5_ready",
           [](Window&, FakeSessions& s, FakeDialogs&) {
             s.last().ready = true;
             s.last().push("ready", "Połączono z klientem.");
             s.last().push("result", Json{{"id", "a"}, {"result", {{"connection", "ok"}}}});
             s.last().push("progress", Json{{"value", 35}, {"text", "Wysyłanie paczki…"}});
           }},
          {"6_minimum", [](Window& w, FakeSessions&, FakeDialogs&) { w.root()->resize(680, 540); }},
          {"7_failed_minimum",
           [](Window& w, FakeSessions& s, FakeDialogs&) {
             s.last().ready = false;
             fail(w, s, "Przerwano połączenie lub przekroczono czas oczekiwania.");
           }},
      });
  shooter.shoot_tools(key_file, scratch);
  return shooter.failed() ? 1 : 0;
}
