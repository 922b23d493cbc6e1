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
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "app/window.hpp"
#include "fakes.hpp"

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
        const QString path = QDir(folder_).filePath(QString("%1_%2.png").arg(role, name));
        if (!window.root()->grab().save(path)) {
          std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
          failed_ = true;
        } else {
          std::printf("%s\n", qPrintable(path));
        }
      }
      sessions.finish_all();
    }
  }

  bool failed() const { return failed_; }

 private:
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
  return shooter.failed() ? 1 : 0;
}
