// The service tools over the operator panel, with a fake session whose events the tests push.
#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QRegularExpression>
#include <QScreen>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>

#include "app/qt_text.hpp"
#include "app/service_tools.hpp"
#include "app/style.hpp"
#include "app/tools_format.hpp"
#include "common/progress.hpp"
#include "personalization/asset_fixtures.hpp"
#include "support/zip_fixture.hpp"
#include "window_fixture.hpp"

namespace drovane::testing {
namespace {

using namespace std::chrono_literals;

const std::string kIdA(32, 'a');
const std::string kIdB(32, 'b');
const std::string kIdC(32, 'c');

Json row(const std::string& id, const std::string& name, std::int64_t size) {
  return Json{{"id", id}, {"name", name}, {"size", size}};
}

// Three packages as the client lists them: sorted by case-folded name.
Json client_listing(const std::string& storage = "internal") {
  return Json{
      {"maps",
       {row(kIdA, "A.zip", 1000000), row(kIdB, "b.zip", 1500000), row(kIdC, "C.zip", 1000)}},
      {"storage", storage}};
}

Json empty_listing(const std::string& storage = "internal") {
  return Json{{"maps", Json::array()}, {"storage", storage}};
}

// The device read as the client answers it.
Json base_info() {
  return Json{{"serial", "DVX0042"},
              {"model", "eRUVO X5"},
              {"android", "8.1.0"},
              {"manufacturer", "Drovane"},
              {"storage",
               "Filesystem      Size  Used Avail Use% Mounted on\n"
               "/dev/fuse       3.5G  1.2G  2.0G  34% /storage/emulated"}};
}

Json manage(const std::string& op, Json fields = Json()) {
  Json cmd = Json::object();
  cmd["action"] = "manage";
  cmd["op"] = op;
  if (!fields.is_null())
    cmd["fields"] = std::move(fields);
  return cmd;
}

Json list_command(const std::string& storage = "internal") {
  return manage("map_list", {{"storage", storage}});
}

Json action_result(const std::string& op, Json result) {
  return Json{{"op", op}, {"result", std::move(result)}};
}

class ServiceToolsWindow : public WindowFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(files.isValid());
    open(kOperatorRole);
  }

  QString write(const QString& name, const std::string& content) {
    const QString path = files.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content.data(), static_cast<qint64>(content.size()));
    return path;
  }

  // A map package the local check accepts: one tile at the top level.
  QString map_file(const QString& name, std::size_t tile_size = 100) {
    const QString path = files.filePath(name);
    write_zip(path.toStdString(), {{"12/2270_1350.png", tile_data(tile_size)}});
    return path;
  }

  // A started session that the relay has declared ready, with the tools open; they read the
  // base and the list of the internal storage, which the test answers.
  void start_ready(const Json& listing = empty_listing()) {
    dialogs->file = write("klucz.env", "OPERATOR_KEY=" + std::string(48, 'K') + "\n");
    window->import_key();
    c().code_entry->setText("7F3A9-1C2D4");
    click(c().start_button);
    ASSERT_TRUE(run().wait_running());
    run().ready = true;
    push("ready", "Połączono z klientem.");
    click(c().tools_button);
    ASSERT_EQ(run().submitted().back(), Json("device_info"));
    push("busy", true);
    push("result", Json{{"id", kIdA}, {"result", base_info()}});
    push("busy", false);
    ASSERT_EQ(all_records().back(), list_command());
    push("busy", true);
    listed(listing);
    push("busy", false);
    baseline_ = all_records().size();
  }

  ServiceTools& tools() const { return *c().tools; }
  const ToolsControls& t() const { return tools().controls(); }

  std::vector<Json> all_records() const {
    std::vector<Json> found;
    for (const Json& cmd : run().submitted()) {
      if (cmd.is_object())
        found.push_back(cmd);
    }
    return found;
  }

  // The records submitted since the tools' first reading (the texts "ping", "stop"… left out).
  std::vector<Json> records() const {
    const std::vector<Json> all = all_records();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(baseline_, all.size())), all.end()};
  }

  // The command ran: the session says so around it, as its writer does.
  void command_ran() {
    push("busy", true);
    push("busy", false);
  }

  // Runs every command the tools send, one after another, until they send no more.
  void carry_out_all() {
    std::size_t done = all_records().size() - 1;
    while (all_records().size() > done) {
      ++done;
      command_ran();
    }
  }

  void listed(const Json& result = client_listing()) {
    push("action_result", action_result("map_list", result));
  }

  // The table as shown: one "map | part | name | size" line per row.
  std::vector<std::string> table_rows() const {
    std::vector<std::string> rows;
    for (int r = 0; r < t().maps_table->rowCount(); ++r) {
      QStringList cells;
      for (int column = 0; column < t().maps_table->columnCount(); ++column)
        cells << t().maps_table->item(r, column)->text();
      rows.push_back(from_q(cells.join(" | ")));
    }
    return rows;
  }

  // Selects the rows whose package names are given.
  void select(std::initializer_list<const char*> names) {
    t().maps_table->clearSelection();
    for (int r = 0; r < t().maps_table->rowCount(); ++r) {
      for (const char* name : names) {
        if (t().maps_table->item(r, 2)->text() == QString::fromUtf8(name)) {
          t().maps_table->selectionModel()->select(
              t().maps_table->model()->index(r, 0),
              QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
      }
    }
  }

  void choose(const std::string& kind, const QString& path) {
    const std::vector<AssetChoice> kinds = offered_kinds();
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      if (kinds[i].kind == kind)
        t().kind_box->setCurrentIndex(static_cast<int>(i));
    }
    dialogs->file = path;
    click(t().add_button);
  }

  QPushButton* app_button(const std::string& app, std::size_t action) const {
    const AppControls& row = t().apps.at(app);
    return action == 0 ? row.status_button.data() : row.action_buttons.at(action - 1).data();
  }

  QTemporaryDir files;
  std::size_t baseline_ = 0;
};

TEST_F(ServiceToolsWindow, OpenBesideThePanelAndReadTheBaseAndItsMaps) {
  ASSERT_FALSE(c().tools.isNull());
  EXPECT_EQ(c().tools_button->text(), QString("Narzędzia serwisowe"));
  EXPECT_FALSE(c().tools_button->isEnabled());
  EXPECT_FALSE(tools().isVisible());

  start_ready(client_listing());
  EXPECT_TRUE(c().tools_button->isEnabled());
  EXPECT_TRUE(tools().isVisible());
  EXPECT_EQ(tools().windowTitle(), QString("Drovane — Narzędzia serwisowe"));
  ASSERT_EQ(t().tabs->count(), 4);
  EXPECT_EQ(t().tabs->tabText(0), QString("Mapy w bazie"));
  EXPECT_EQ(t().tabs->tabText(1), QString("Personalizacja"));
  EXPECT_EQ(t().tabs->tabText(2), QString("Aplikacje serwisowe"));
  EXPECT_EQ(t().tabs->tabText(3), QString("Dziennik"));
  // Which base, and the free space of the storage shown.
  EXPECT_EQ(t().base->text(), QString("Baza: Drovane eRUVO X5, numer DVX0042"));
  EXPECT_EQ(t().maps_caption->text(),
            QString("Pamięć wewnętrzna: 3 paczki (2,5 MB), mapy: A, b, C. Wolne miejsce: 2,1 GB."));
  // The panel's own statuses are not the tools'.
  EXPECT_EQ(t().job->phase->text(), QString("Gotowe do pracy."));

  // The end disables the tools even before the session's flag has gone down.
  push("ended", kEndedText);
  EXPECT_FALSE(c().tools_button->isEnabled());
  EXPECT_FALSE(t().refresh_button->isEnabled());
  EXPECT_FALSE(t().upload_button->isEnabled());
  EXPECT_EQ(t().job->phase->text(), QString(kEndedText));
  EXPECT_EQ(t().maps_table->rowCount(), 0);
  EXPECT_EQ(t().base->text(), QString("Baza zakończonej sesji: Drovane eRUVO X5, numer DVX0042"));
  // The panel itself is as it was: its map controls off after the end.
  EXPECT_FALSE(c().upload_button->isEnabled());
}

// On a desktop wide enough for both, the tools open beside the panel, not over it.
TEST_F(ServiceToolsWindow, TheToolsOpenBesideThePanelWhereTheScreenHasRoom) {
  // Where a window manager put the panel is its affair: the test puts it at the left edge.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window->root()));
  window->root()->move(0, 0);
  settle();
  start_ready();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&tools()));
  const QRect panel = window->root()->frameGeometry();
  const QRect room = tools().screen()->availableGeometry();
  if (room.right() - panel.right() < tools().frameGeometry().width() + 8 &&
      panel.left() - room.left() < tools().frameGeometry().width() + 8) {
    GTEST_SKIP() << "no room beside the panel on this screen (" << room.width() << " × "
                 << room.height() << "; panel " << panel.left() << ".." << panel.right()
                 << ", tools " << tools().frameGeometry().width() << ")";
  }
  EXPECT_FALSE(tools().frameGeometry().intersects(panel));
}

TEST_F(ServiceToolsWindow, TheListShowsMapsAndPartsInOneUnitSystemAndSortsByAnyColumn) {
  start_ready();
  listed(Json{{"maps",
               {row(kIdA, "Mazury_zip1.zip", 262144000), row(kIdB, "Mazury_zip2.zip", 4231549),
                row(kIdC, "stara.zip", 999)}},
              {"storage", "sd"}});
  EXPECT_EQ(table_rows(), (std::vector<std::string>{
                              "Mazury | 1 | Mazury_zip1.zip | 262,1 MB",
                              "Mazury | 2 | Mazury_zip2.zip | 4,2 MB",
                              "stara | — | stara.zip | 999 B",
                          }));
  EXPECT_EQ(t().maps_table->item(1, 3)->toolTip(), QString::fromUtf8("4\u00A0231\u00A0549\u00A0B"));
  EXPECT_EQ(t().maps_caption->text(),
            QString("Karta SD w bazie: 3 paczki (266,4 MB), mapy: Mazury, stara."));
  // A header click sorts by its column (a size by its bytes, not its text), a second one back.
  QHeaderView* header = t().maps_table->horizontalHeader();
  const auto names = [&] {
    QStringList shown;
    for (int r = 0; r < t().maps_table->rowCount(); ++r)
      shown << t().maps_table->item(r, 2)->text();
    return shown.join(" ");
  };
  header->sectionClicked(3);
  EXPECT_EQ(names(), QString("stara.zip Mazury_zip2.zip Mazury_zip1.zip"));
  header->sectionClicked(3);
  EXPECT_EQ(names(), QString("Mazury_zip1.zip Mazury_zip2.zip stara.zip"));
  header->sectionClicked(1);
  EXPECT_EQ(names(), QString("stara.zip Mazury_zip1.zip Mazury_zip2.zip"));
  // A new listing keeps the technician's order.
  listed(Json{{"maps", {row(kIdB, "Mazury_zip2.zip", 4231549), row(kIdA, "Mazury_zip1.zip", 1)}},
              {"storage", "sd"}});
  EXPECT_EQ(names(), QString("Mazury_zip1.zip Mazury_zip2.zip"));
  listed(Json{{"maps",
               {row(kIdA, "Mazury_zip1.zip", 262144000), row(kIdB, "Mazury_zip2.zip", 4231549),
                row(kIdC, "stara.zip", 999)}},
              {"storage", "sd"}});
  // A sorted row still stands for its own package.
  select({"Mazury_zip2.zip"});
  dialogs->yes = true;
  click(t().delete_button);
  EXPECT_EQ(records().front(), manage("map_delete", {{"entry_id", kIdB}}));

  listed(empty_listing());
  EXPECT_EQ(t().maps_table->rowCount(), 0);
  EXPECT_EQ(t().maps_caption->text(), QString("Pamięć wewnętrzna: brak paczek map. Wolne miejsce: "
                                              "2,1 GB."));
}

TEST(ServiceToolsText, PackagesAreCountedInPolish) {
  const std::pair<std::size_t, const char*> cases[] = {
      {0, "0 paczek"},     {1, "1 paczka"},       {2, "2 paczki"},   {4, "4 paczki"},
      {5, "5 paczek"},     {12, "12 paczek"},     {14, "14 paczek"}, {22, "22 paczki"},
      {112, "112 paczek"}, {1000, "1000 paczek"},
  };
  for (const auto& [count, text] : cases)
    EXPECT_EQ(packages_text(count), QString(text)) << count;
}

TEST_F(ServiceToolsWindow, EachButtonSubmitsExactlyItsRecordsAndRefreshesAfterAChange) {
  const QString wallpaper = write("tapeta.png", png(640, 480));
  const QString icon = write("ikona.png", png(72, 72));
  const QString part2 = map_file("Mazury_zip2.zip");
  const QString part1 = map_file("Mazury_zip1.zip", 200);
  start_ready(client_listing());
  struct Case {
    const char* button;
    std::function<void()> act;
    std::vector<Json> expected;
  };
  const std::vector<Case> cases = {
      {"Odśwież, internal", [&] { click(t().refresh_button); }, {list_command()}},
      {"the storage chosen", [&] { t().storage_box->setCurrentIndex(1); }, {list_command("sd")}},
      {"Usuń",
       [&] {
         listed(client_listing("sd"));
         select({"b.zip"});
         dialogs->yes = true;
         click(t().delete_button);
       },
       {manage("map_delete", {{"entry_id", kIdB}}), list_command("sd")}},
      {"Zmień nazwę",
       [&] {
         listed(client_listing("sd"));
         select({"A.zip"});
         dialogs->typed = "  Mazury nowe.zip ";
         click(t().rename_button);
       },
       {manage("map_rename", {{"entry_id", kIdA}, {"name", "Mazury nowe.zip"}}),
        list_command("sd")}},
      {"Pobierz…",
       [&] {
         listed(client_listing("sd"));
         select({"C.zip"});
         dialogs->saved = files.filePath("pobrane/C.zip");
         click(t().download_button);
       },
       {[&] {
         Json cmd = manage("map_download", {{"entry_id", kIdC}});
         cmd["destination"] = from_q(files.filePath("pobrane/C.zip"));
         cmd["size"] = 1000;
         return cmd;
       }()}},
      {"Wgraj mapę…",
       [&] {
         dialogs->files = {part2, part1};
         dialogs->typed = " Mazury ";
         dialogs->ok = true;
         click(t().upload_button);
         ASSERT_TRUE(wait_until([&] { return !tools().checking(); }));
       },
       {Json{{"action", "upload"},
             {"files", {from_q(part2), from_q(part1)}},
             {"name", "Mazury"},
             {"storage", "sd"}}}},
      {"Sprawdź gotowość bazy", [&] { click(t().readiness_button); }, {manage("personal_status")}},
      {"Personalizuj bazę…",
       [&] {
         choose("wallpaper", wallpaper);
         choose("icon", icon);
         dialogs->ok = true;
         click(t().personalize_button);
         ASSERT_TRUE(wait_until([&] { return !tools().checking(); }));
       },
       {Json{{"action", "personalize"},
             {"assets",
              {{{"kind", "wallpaper"}, {"path", from_q(wallpaper)}},
               {{"kind", "icon"}, {"path", from_q(icon)}}}}}}},
  };
  for (const Case& k : cases) {
    const std::size_t before = records().size();
    k.act();
    ASSERT_GT(records().size(), before) << k.button;
    // Nothing more goes out until the session has carried the command out.
    EXPECT_FALSE(t().refresh_button->isEnabled()) << k.button;
    EXPECT_FALSE(c().upload_button->isEnabled()) << k.button;
    EXPECT_EQ(records().size(), before + 1) << k.button;
    carry_out_all();
    const std::vector<Json> sent = records();
    EXPECT_EQ(std::vector<Json>(sent.begin() + static_cast<std::ptrdiff_t>(before), sent.end()),
              k.expected)
        << k.button;
    EXPECT_TRUE(t().refresh_button->isEnabled()) << k.button;
  }
  // The questions named what they were about.
  std::vector<std::string> asked;
  for (const auto& question : dialogs->asked) {
    if (question.kind == "yes_no" || question.kind == "ok_cancel")
      asked.push_back(from_q(question.title + ": " + question.text));
  }
  EXPECT_EQ(
      asked,
      (std::vector<std::string>{
          "Usuwanie paczek: Usunąć z bazy (Karta SD w bazie) paczkę „b.zip”?\nTej "
          "operacji nie można cofnąć.",
          from_q(QString("Wgrywanie mapy: Paczki sprawdzone na tym komputerze (2 "
                         "paczki, razem %1):\n• Mazury_zip1.zip (%2)\n• "
                         "Mazury_zip2.zip (%3)\nZapis: Karta SD w bazie\n\n"
                         "Rozpocząć przesyłanie?")
                     .arg(size_text(QFileInfo(part1).size() + QFileInfo(part2).size()),
                          size_text(QFileInfo(part1).size()), size_text(QFileInfo(part2).size()))),
          "Personalizacja bazy: Pliki sprawdzone na tym komputerze:\n• Tapeta: "
          "tapeta.png\n• Ikona i nazwa aplikacji: ikona.png\n\nZmiany zostaną "
          "zapisane w bazie, a na końcu baza uruchomi się ponownie. Rozpocząć?",
      }));
  // The last question's button said what it sets off.
  EXPECT_EQ(dialogs->accept_label, QString("Personalizuj i uruchom ponownie"));
  // The map's name is suggested by its files.
  EXPECT_EQ(dialogs->typed_initial, QString("Mazury"));
}

// A file that is no map package is named beside the list in Polish; nothing is sent, and the
// session and every control go on as before.
TEST_F(ServiceToolsWindow, AWrongLocalFileKeepsTheSession) {
  const QString good = map_file("Mazury_zip1.zip");
  const QString text = write("notatki.zip", "to nie jest archiwum");
  const QString empty = write("pusta.zip", "");
  const QString tileless = files.filePath("bez_kafelkow.zip");
  write_zip(tileless.toStdString(), {{"czytaj.txt", "mapa"}});
  const QString missing = files.filePath("brak.zip");
  start_ready();
  struct Case {
    const char* what;
    QStringList picked;
    QString name;
    QString shown;  // the line that names the problem
  };
  const std::vector<Case> cases = {
      {"not a ZIP archive",
       {good, text},
       "Mazury",
       "notatki.zip: to nie jest archiwum ZIP albo plik jest uszkodzony. Wybierz właściwy plik "
       "ZIP."},
      {"an empty file",
       {empty},
       "Mazury",
       "pusta.zip: to nie jest archiwum ZIP albo plik jest uszkodzony. Wybierz właściwy plik "
       "ZIP."},
      {"a ZIP without tiles", {tileless}, "Mazury", ""},
      {"a missing file",
       {missing},
       "Mazury",
       "brak.zip: nie można odczytać pliku na tym komputerze. Sprawdź, czy plik istnieje i czy "
       "jest dostępny, i wybierz go ponownie."},
      {"a repeated part",
       {good, good},
       "Mazury",
       "Powtórzone lub nieprawidłowe numery części. Wybierz paczki jednej mapy."},
      {"a name with nothing usable", {good}, "...", "Podaj nazwę mapy."},
  };
  for (const Case& k : cases) {
    dialogs->files = k.picked;
    dialogs->typed = k.name;
    dialogs->ok = true;
    dialogs->asked.clear();
    click(t().upload_button);
    ASSERT_TRUE(wait_until([&] { return !tools().checking(); })) << k.what;
    const QString outcome = t().maps_outcome->text();
    EXPECT_TRUE(outcome.startsWith("Nie wysłano żadnej paczki.\n")) << k.what;
    if (!k.shown.isEmpty())
      EXPECT_TRUE(outcome.endsWith(k.shown)) << k.what << ": " << outcome.toStdString();
    EXPECT_EQ(outcome.indexOf("Not a zip"), -1) << k.what;
    EXPECT_TRUE(t().maps_outcome->error()) << k.what;
    // No question to start was asked, nothing was sent, the session was not stopped.
    for (const auto& question : dialogs->asked)
      EXPECT_NE(question.kind, "ok_cancel") << k.what;
    EXPECT_EQ(records(), std::vector<Json>{}) << k.what;
    EXPECT_EQ(run().stops(), 0) << k.what;
    EXPECT_TRUE(t().upload_button->isEnabled()) << k.what;
    EXPECT_TRUE(c().upload_button->isEnabled()) << k.what;
    EXPECT_TRUE(c().stop_button->isEnabled()) << k.what;
  }
  // The tile rule's own words reach the technician.
  dialogs->typed = "Mazury";
  dialogs->files = {tileless};
  click(t().upload_button);
  ASSERT_TRUE(wait_until([&] { return !tools().checking(); }));
  EXPECT_NE(t().maps_outcome->text().indexOf("bez_kafelkow.zip: "), -1);

  // The right file then goes out as usual.
  dialogs->files = {good};
  click(t().upload_button);
  ASSERT_TRUE(wait_until([&] { return !tools().checking(); }));
  EXPECT_EQ(records().size(), 1u);
  EXPECT_FALSE(t().maps_outcome->error());
}

// An upload of two packages seen in the tools: the phase, the bytes, the package, the rate and
// the time left of the whole job, the client's work included; then the list is read again.
TEST_F(ServiceToolsWindow, ProgressThroughTheWholeUploadThenTheListIsReadAgain) {
  const QString part1 = map_file("Mazury_zip1.zip", 20000);
  const QString part2 = map_file("Mazury_zip2.zip", 20000);
  const std::int64_t size1 = QFileInfo(part1).size();
  const std::int64_t size2 = QFileInfo(part2).size();
  start_ready();
  dialogs->files = {part1, part2};
  dialogs->typed = "Mazury";
  dialogs->ok = true;
  click(t().upload_button);
  ASSERT_TRUE(wait_until([&] { return !tools().checking(); }));
  ASSERT_EQ(records().size(), 1u);
  push("busy", true);
  EXPECT_TRUE(t().job->stop_button->isEnabled());

  std::vector<int> bar;
  const auto send = [&](std::int64_t size, const char* name) {
    push("status", std::string("Sprawdzanie wybranej mapy: ") + name);
    for (int tenth = 0; tenth <= 10; ++tenth) {
      push("progress", transfer_progress(size * tenth / 10, size,
                                         std::string("Przesyłanie do klienta: ") + name));
      bar.push_back(t().job->bar->value());
      now += 1s;
    }
    push("progress", Json{{"value", 100.0}, {"text", "Zapis i weryfikacja w eRUVO…"}});
    push("status", "Zapisywanie mapy w eRUVO przez USB…");
    bar.push_back(t().job->bar->value());
  };
  send(size1, "Mazury_zip1.zip");
  // The bytes are all sent, and the job knows it is not done.
  EXPECT_EQ(t().job->phase->text(), QString("Zapisywanie mapy w eRUVO przez USB…"));
  EXPECT_LT(t().job->bar->value(), 50);
  EXPECT_NE(t().job->detail->text().indexOf("paczka 1 z 2"), -1);
  EXPECT_NE(t().job->detail->text().indexOf("zostało około"), -1);
  EXPECT_EQ(t().job->detail->text().indexOf("zostało około 0:00"), -1);
  now += 20s;
  push("result", Json{{"id", kIdA}, {"result", {{"saved", "Mazury_zip1.zip"}}}});
  send(size2, "Mazury_zip2.zip");
  EXPECT_NE(t().job->detail->text().indexOf("paczka 2 z 2"), -1);
  EXPECT_LT(t().job->bar->value(), 100);
  // The bar only goes forward.
  EXPECT_TRUE(std::is_sorted(bar.begin(), bar.end()));

  // "Przerwij" says what happens to what is saved; No keeps the job going.
  dialogs->yes = false;
  click(t().job->stop_button);
  ASSERT_FALSE(dialogs->asked.empty());
  EXPECT_EQ(dialogs->asked.back().title, QString("Przerwanie zadania"));
  EXPECT_NE(dialogs->asked.back().text.indexOf("zapisane i sprawdzone w bazie (1 z 2) zostaną w "
                                               "niej"),
            -1)
      << dialogs->asked.back().text.toStdString();
  EXPECT_EQ(run().stops(), 0);

  push("result", Json{{"id", kIdB}, {"result", {{"saved", "Mazury_zip2.zip"}}}});
  push("status", "Zapisano i zweryfikowano wszystkie wybrane paczki mapy.");
  push("upload_complete", 2);
  push("busy", false);
  EXPECT_EQ(t().maps_outcome->text(),
            QString("Zapisano i sprawdzono w bazie (Pamięć wewnętrzna): 2 paczki."));
  // The list of the storage written to is read again.
  EXPECT_EQ(records().back(), list_command());
  push("busy", true);
  listed(Json{{"maps", {row(kIdA, "Mazury_zip1.zip", size1), row(kIdB, "Mazury_zip2.zip", size2)}},
              {"storage", "internal"}});
  push("busy", false);
  EXPECT_EQ(t().maps_table->rowCount(), 2);
  EXPECT_FALSE(t().job->stop_button->isEnabled());
}

TEST_F(ServiceToolsWindow, PrzerwijEndsTheSessionAfterSayingWhatHappensToTheSavedParts) {
  start_ready(client_listing());
  struct Case {
    const char* what;
    std::function<void()> start;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"download",
       [&] {
         select({"A.zip"});
         dialogs->saved = files.filePath("A.zip");
         click(t().download_button);
       },
       "Niepełny plik zostanie usunięty z tego komputera; paczka w bazie pozostaje bez zmian."},
      {"personalization",
       [&] {
         choose("wallpaper", write("tapeta.png", png(640, 480)));
         dialogs->ok = true;
         click(t().personalize_button);
         ASSERT_TRUE(wait_until([&] { return !tools().checking(); }));
       },
       "Zmiany już zapisane w bazie zostaną w niej razem z kopiami poprzednich wersji"},
  };
  for (const Case& k : cases) {
    k.start();
    push("busy", true);
    push("progress", transfer_progress(1000, 1000000, "Pobieranie: A.zip"));
    dialogs->yes = false;
    click(t().job->stop_button);
    EXPECT_NE(dialogs->asked.back().text.indexOf(k.says), -1)
        << k.what << ": " << dialogs->asked.back().text.toStdString();
    EXPECT_NE(dialogs->asked.back().text.indexOf("Przerwanie kończy sesję."), -1) << k.what;
    EXPECT_EQ(run().stops(), 0) << k.what;
    push("busy", false);
  }
  // Yes ends the session.
  click(t().refresh_button);
  push("busy", true);
  dialogs->yes = true;
  click(t().job->stop_button);
  EXPECT_EQ(run().stops(), 1);
}

// A download started in the tools shows its rate and time left there, as the panel does.
TEST_F(ServiceToolsWindow, ADownloadShowsItsRateInTheToolsWindow) {
  start_ready(client_listing());
  select({"b.zip"});
  dialogs->saved = files.filePath("b.zip");
  click(t().download_button);
  push("busy", true);
  push("status", "Pobieranie paczki z eRUVO klienta…");
  EXPECT_EQ(t().job->phase->text(), QString("Pobieranie paczki z eRUVO klienta…"));
  push("progress", transfer_progress(500000, 1500000, "Pobieranie: b.zip"));
  now += 1s;
  push("progress", transfer_progress(1000000, 1500000, "Pobieranie: b.zip"));
  EXPECT_EQ(t().job->phase->text(), QString("Pobieranie: b.zip"));
  EXPECT_EQ(t().job->bar->value(), 66);
  EXPECT_EQ(t().job->detail->text(),
            QString("1,0 z 1,5 MB · 0,50 MB/s · zostało około 0:01 (całe zadanie)"));
  push("action_result",
       action_result("map_download", {{"downloaded", from_q(files.filePath("b.zip"))},
                                      {"sha256", std::string(64, 'e')}}));
  push("busy", false);
  // The digest and the path can be copied, the folder opened.
  QStringList actions;
  for (const auto& button : t().maps_outcome->actions())
    actions << button->text();
  EXPECT_EQ(actions, (QStringList{"Kopiuj SHA-256", "Kopiuj ścieżkę", "Otwórz folder"}));
  click(t().maps_outcome->actions()[0]);
  EXPECT_EQ(QApplication::clipboard()->text(), QString(64, 'e'));
}

// What the window shows is the truth of this session: its own jobs' states, no answers of an
// earlier session, the readiness once checked.
TEST_F(ServiceToolsWindow, ViewsStayTrueAndANewSessionStartsClean) {
  start_ready(client_listing());
  // The panel's link test: its waiting text is the panel's, not a state of the tools.
  push("busy", true);
  push("status", "Oczekiwanie na odpowiedź urządzenia…");
  push("result", Json{{"id", kIdC}, {"result", {{"connection", "ok"}}}});
  push("busy", false);
  EXPECT_EQ(t().job->phase->text(), QString("Gotowe do pracy."));

  t().tabs->setCurrentIndex(1);
  click(t().readiness_button);
  push("busy", true);
  push("action_result",
       action_result("personal_status",
                     {{"personalization", "Dostęp root potwierdzony; gotowy do personalizacji."},
                      {"final_restart", true}}));
  push("busy", false);
  EXPECT_EQ(t().restart_mode->text(),
            QString("Dostęp root potwierdzony; gotowy do personalizacji.\nRestart końcowy: Pomoc "
                    "zdalna klienta uruchomi bazę ponownie i potwierdzi jej start."));
  click(app_button("maps", 0));
  push("busy", true);
  push("action_error", "Brak paczki Map.");
  push("busy", false);
  ASSERT_FALSE(t().apps_outcome->text().isEmpty());

  // The session ends; the next one shows nothing of it.
  push("ended", kEndedText);
  run().finish();
  ASSERT_TRUE(wait_until([&] { return !window->worker_alive(); }));
  click(c().start_button);
  ASSERT_TRUE(run().wait_running());
  run().ready = true;
  push("ready", "Połączono z klientem.");
  EXPECT_EQ(t().restart_mode->text(), QString("Gotowość bazy nie została jeszcze sprawdzona."));
  EXPECT_EQ(t().apps_outcome->text(), QString());
  EXPECT_EQ(t().apps.at("maps").state->text(), QString("Stan nie został jeszcze sprawdzony."));
  EXPECT_EQ(t().base->text(), QString("Baza: jeszcze nie odczytano"));
  // The tools are open, so the new base and its list are read at once.
  EXPECT_EQ(run().submitted().back(), Json("device_info"));
}

TEST_F(ServiceToolsWindow, ARenameKeepsWhatWasTypedAndAddsTheZipEnding) {
  start_ready(client_listing());
  select({"A.zip"});
  dialogs->typed = "Mazury nowe";
  click(t().rename_button);
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(records()[0], manage("map_rename", {{"entry_id", kIdA}, {"name", "Mazury nowe.zip"}}));
  push("busy", true);
  push("action_result",
       action_result("map_rename", {{"renamed", "A.zip"}, {"name", "Mazury nowe.zip"}}));
  push("busy", false);
  EXPECT_EQ(t().maps_outcome->text(),
            QString("Zmieniono nazwę paczki „A.zip” na „Mazury nowe.zip”."));
  // The list is read again, so the renamed package can be chosen at once.
  EXPECT_EQ(records().back(), list_command());
  push("busy", true);
  listed(Json{{"maps", {row(kIdB, "Mazury nowe.zip", 10)}}, {"storage", "internal"}});
  push("busy", false);
  select({"Mazury nowe.zip"});
  EXPECT_TRUE(t().rename_button->isEnabled());
}

TEST_F(ServiceToolsWindow, ARenameThatBreaksThePackageNameRulesIsRefusedWithoutSending) {
  start_ready(client_listing());
  const std::pair<std::string, std::string> cases[] = {
      {"a<b",
       "Niedozwolone znaki w nazwie paczki. Wpisana nazwa: „a<b.zip”. Popraw ją i spróbuj "
       "ponownie."},
      {".ukryta.zip",
       "Nieprawidłowa nazwa paczki mapy. Wpisana nazwa: „.ukryta.zip”. Popraw ją i spróbuj "
       "ponownie."},
      {"obwód/9.zip",
       "Nieprawidłowa nazwa paczki mapy. Wpisana nazwa: „obwód/9.zip”. Popraw ją i spróbuj "
       "ponownie."},
      {std::string(227, 'a') + ".zip", "Nieprawidłowa nazwa paczki mapy. Wpisana nazwa: „" +
                                           std::string(227, 'a') +
                                           ".zip”. Popraw ją i spróbuj ponownie."},
      {"pytanie?.zip",
       "Niedozwolone znaki w nazwie paczki. Wpisana nazwa: „pytanie?.zip”. Popraw ją i spróbuj "
       "ponownie."},
      {"A", "Podano tę samą nazwę. Wpisz inną nazwę paczki."},
  };
  for (const auto& [name, message] : cases) {
    select({"A.zip"});
    dialogs->typed = to_q(name);
    click(t().rename_button);
    EXPECT_EQ(t().maps_outcome->text(), to_q(message)) << name;
    EXPECT_TRUE(t().maps_outcome->error()) << name;
    EXPECT_TRUE(t().rename_button->isEnabled()) << name;
  }
  EXPECT_EQ(records(), std::vector<Json>{});

  // The longest name the rule allows goes out.
  const std::string longest = std::string(226, 'a') + ".zip";
  dialogs->typed = to_q(longest);
  click(t().rename_button);
  EXPECT_EQ(records(),
            std::vector<Json>{manage("map_rename", {{"entry_id", kIdA}, {"name", longest}})});
}

TEST_F(ServiceToolsWindow, KeysAndSeveralRowsAtOnce) {
  start_ready(client_listing());
  // Several rows: delete and download take them all; rename takes one.
  select({"A.zip", "C.zip"});
  EXPECT_TRUE(t().delete_button->isEnabled());
  EXPECT_TRUE(t().download_button->isEnabled());
  EXPECT_FALSE(t().rename_button->isEnabled());
  dialogs->yes = true;
  QTest::keyClick(t().maps_table, Qt::Key_Delete);
  EXPECT_EQ(dialogs->asked.back().text,
            QString("Usunąć z bazy (Pamięć wewnętrzna) wybrane paczki (2 paczki)?\n• A.zip\n• "
                    "C.zip\nTej operacji nie można cofnąć."));
  carry_out_all();
  EXPECT_EQ(records(),
            (std::vector<Json>{manage("map_delete", {{"entry_id", kIdA}}),
                               manage("map_delete", {{"entry_id", kIdC}}), list_command()}));
  listed(client_listing());

  select({"A.zip", "b.zip"});
  dialogs->saved = files.filePath("pobrane/A.zip");
  QTest::keyClick(t().maps_table, Qt::Key_Return);
  carry_out_all();
  std::vector<Json> sent = records();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[3]["destination"], from_q(files.filePath("pobrane/A.zip")));
  EXPECT_EQ(sent[4]["destination"], from_q(files.filePath("pobrane/b.zip")));
  EXPECT_EQ(sent[4]["size"], 1500000);

  select({"C.zip"});
  dialogs->typed = "D.zip";
  QTest::keyClick(t().maps_table, Qt::Key_F2);
  EXPECT_EQ(records()[5], manage("map_rename", {{"entry_id", kIdC}, {"name", "D.zip"}}));
}

// Each of the ten service operations goes out under its own name; a change reads the state
// before (when this session has not) and after it, and both are shown.
TEST_F(ServiceToolsWindow, EveryServiceOperationIsSentAndItsStateShownBeforeAndAfter) {
  start_ready();
  t().tabs->setCurrentIndex(2);
  struct Case {
    const char* app;
    std::size_t button;  // 0: "Sprawdź stan"
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      {"maps", 0, {"app_maps_status"}},
      {"maps", 1, {"app_install_maps", "app_maps_status"}},
      {"language", 1, {"language_status", "language_install", "language_status"}},
      {"language", 2, {"language_enable", "language_status"}},
      {"language", 3, {"language_disable", "language_status"}},
      {"language", 0, {"language_status"}},
      {"sos", 0, {"sos_status"}},
      {"sos", 1, {"sos_install", "sos_status"}},
      {"help", 1, {"help_status", "help_install", "help_status"}},
      {"help", 0, {"help_status"}},
  };
  std::set<std::string> operations;
  int states = 0;
  for (const Case& k : cases) {
    const std::size_t before = records().size();
    dialogs->ok = true;
    click(app_button(k.app, k.button));
    std::vector<std::string> sent;
    while (records().size() > before + sent.size()) {
      const std::string op = records()[before + sent.size()]["op"];
      sent.push_back(op);
      operations.insert(op);
      push("busy", true);
      push("action_result",
           action_result(op, {{"message", "stan " + std::to_string(++states) + " po " + op}}));
      push("busy", false);
    }
    EXPECT_EQ(sent, k.sent) << k.app << " " << k.button;
    // The state shown is the last one read.
    EXPECT_EQ(t().apps.at(k.app).state->text(),
              QString::fromStdString("stan " + std::to_string(states) + " po " + k.sent.back()))
        << k.app;
  }
  EXPECT_EQ(operations.size(), 10u);
  // The question told the state before the change.
  const auto asked_about_sos =
      std::find_if(dialogs->asked.begin(), dialogs->asked.end(),
                   [](const auto& q) { return q.title.startsWith("Welmira"); });
  ASSERT_NE(asked_about_sos, dialogs->asked.end());
  EXPECT_TRUE(asked_about_sos->text.endsWith("Stan teraz: stan 12 po sos_status"))
      << asked_about_sos->text.toStdString();
  // A change's outcome stays in the pane beside the state after it.
  EXPECT_EQ(t().apps_outcome->text(), QString("Pomoc eRUVO (pl.drovane.pomoc): stan 16 po "
                                              "help_install"));
}

TEST_F(ServiceToolsWindow, TheJournalKeepsTimesAndTheSessionWithItsCodeMasked) {
  start_ready(client_listing());
  select({"A.zip"});
  dialogs->yes = true;
  click(t().delete_button);
  push("busy", true);
  push("action_error", "Paczka zmieniła się od odczytu listy. Odśwież listę.");
  push("busy", false);
  push("ended", kEndedText);
  const QStringList lines = t().journal->toPlainText().split('\n');
  ASSERT_GE(lines.size(), 4);
  const QRegularExpression stamp("^\\[\\d\\d:\\d\\d:\\d\\d\\] ");
  for (const QString& line : lines)
    EXPECT_TRUE(stamp.match(line).hasMatch()) << line.toStdString();
  EXPECT_TRUE(lines.front().endsWith("Sesja rozpoczęta (kod 7F•••-•••D4)."))
      << lines.front().toStdString();
  EXPECT_EQ(t().journal->toPlainText().indexOf("7F3A9"), -1);
  EXPECT_NE(t().journal->toPlainText().indexOf(
                "Błąd: Paczka zmieniła się od odczytu listy. Odśwież listę."),
            -1);
  EXPECT_TRUE(lines.back().endsWith("Sesja zakończona."));

  click(t().journal_copy);
  EXPECT_EQ(QApplication::clipboard()->text(), t().journal->toPlainText());
  dialogs->saved = files.filePath("dziennik.txt");
  click(t().journal_save);
  QFile saved(files.filePath("dziennik.txt"));
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  EXPECT_EQ(QString::fromUtf8(saved.readAll()), t().journal->toPlainText() + "\n");
  // An existing file is not overwritten: the technician is told.
  click(t().journal_save);
  EXPECT_EQ(dialogs->asked.back().kind, "error");
}

TEST_F(ServiceToolsWindow, DeclinedQuestionsAndClosedDialogsSendNothing) {
  const QString wallpaper = write("tapeta.png", png(640, 480));
  const QString map = map_file("Mazury_zip1.zip");
  start_ready(client_listing());
  select({"A.zip"});
  dialogs->yes = false;
  click(t().delete_button);
  dialogs->typed = std::nullopt;
  click(t().rename_button);
  dialogs->typed = "   ";
  click(t().rename_button);
  dialogs->saved.clear();
  click(t().download_button);
  dialogs->ok = false;
  click(app_button("maps", 1));
  click(app_button("language", 3));
  dialogs->files.clear();
  click(t().upload_button);
  dialogs->files = {map};
  dialogs->typed = std::nullopt;
  click(t().upload_button);
  dialogs->typed = "Mazury";
  click(t().upload_button);
  ASSERT_TRUE(wait_until([&] { return !tools().checking(); }));
  choose("wallpaper", wallpaper);
  click(t().personalize_button);
  ASSERT_TRUE(wait_until([&] { return !tools().checking(); }));
  EXPECT_EQ(records(), std::vector<Json>{});
  // Everything stays usable, on the panel too.
  EXPECT_TRUE(t().personalize_button->isEnabled());
  EXPECT_TRUE(t().delete_button->isEnabled());
  EXPECT_TRUE(t().upload_button->isEnabled());
  EXPECT_TRUE(c().upload_button->isEnabled());
  // The dialogs start where the technician last chose a file.
  EXPECT_EQ(dialogs->file_folder, files.path());
}

TEST(ServiceToolsAssets, OneToThreeFilesEachKindOnce) {
  const auto list = [](std::vector<std::string> kinds) {
    std::vector<ChosenAsset> assets;
    for (auto& kind : kinds)
      assets.push_back({std::move(kind), QString("/p/") + to_q(kind)});
    return assets;
  };
  const QString count = "Wybierz od jednego do trzech elementów personalizacji.";
  const QString repeated = "Powtórzony element personalizacji.";
  EXPECT_EQ(asset_list_problem(list({})), count);
  EXPECT_EQ(asset_list_problem(list({"wallpaper", "animation", "icon", "welmira_0120"})), count);
  EXPECT_EQ(asset_list_problem(list({"wallpaper", "icon", "wallpaper"})), repeated);
  EXPECT_EQ(asset_list_problem(list({"icon"})), std::nullopt);
  EXPECT_EQ(asset_list_problem(list({"wallpaper", "animation", "icon"})), std::nullopt);
}

TEST_F(ServiceToolsWindow, ARepeatedKindOrAFourthElementIsRefusedWithoutSending) {
  start_ready();
  t().tabs->setCurrentIndex(1);
  // Nothing to personalize yet: the buttons that need a list wait for one.
  EXPECT_FALSE(t().personalize_button->isEnabled());
  EXPECT_FALSE(t().drop_button->isEnabled());

  choose("wallpaper", write("a.png", png(640, 480)));
  EXPECT_TRUE(t().personalize_button->isEnabled());
  // A chosen image shows as a thumbnail.
  EXPECT_FALSE(t().assets_table->item(0, 1)->icon().isNull());
  dialogs->asked.clear();
  choose("wallpaper", write("b.png", png(640, 480)));
  EXPECT_EQ(t().personal_outcome->text(), QString("Powtórzony element personalizacji."));
  EXPECT_TRUE(t().personal_outcome->error());
  // Refused before a file is asked for.
  EXPECT_TRUE(dialogs->asked.empty());
  ASSERT_EQ(tools().assets().size(), 1u);

  choose("animation", write("anim.zip", "x"));
  EXPECT_TRUE(t().assets_table->item(1, 1)->icon().isNull());
  choose("icon", write("ikona.png", png(72, 72)));
  ASSERT_EQ(tools().assets().size(), 3u);
  dialogs->asked.clear();
  choose("icon", write("druga.png", png(72, 72)));
  EXPECT_EQ(t().personal_outcome->text(),
            QString("Wybierz od jednego do trzech elementów personalizacji."));
  EXPECT_TRUE(dialogs->asked.empty());
  EXPECT_EQ(t().assets_table->rowCount(), 3);

  // A row taken off the list makes room again.
  t().assets_table->selectRow(1);
  EXPECT_TRUE(t().drop_button->isEnabled());
  click(t().drop_button);
  ASSERT_EQ(tools().assets().size(), 2u);
  EXPECT_EQ(tools().assets()[1].kind, "icon");
  EXPECT_EQ(records(), std::vector<Json>{});
}

TEST_F(ServiceToolsWindow, FilesTheClientWouldRefuseAreRefusedBeforeAnythingIsSent) {
  const QString wide = write("szeroka.png", png(8193, 100));
  const QString icon = write("ikona.png", png(72, 73));
  const QString animation = write("animacja.zip", "to nie jest archiwum");
  start_ready();
  choose("wallpaper", wide);
  choose("icon", icon);
  choose("animation", animation);
  dialogs->ok = true;
  click(t().personalize_button);
  EXPECT_FALSE(t().personalize_button->isEnabled());
  ASSERT_TRUE(wait_until([&] { return !tools().checking(); }));
  const QStringList lines = t().personal_outcome->text().split('\n');
  ASSERT_EQ(lines.size(), 3) << t().personal_outcome->text().toStdString();
  EXPECT_EQ(lines[0], QString("Tapeta (szeroka.png): Wybierz obraz PNG/JPEG o wymiarach do 8192 "
                              "pikseli. Ten plik ma 8193 × 100 pikseli."));
  EXPECT_EQ(lines[1], QString("Ikona i nazwa aplikacji (ikona.png): Ikona wymaga pliku PNG 72 × 72 "
                              "piksele. Ten plik ma 72 × 73 pikseli."));
  EXPECT_EQ(lines[2], QString("Animacja startowa (animacja.zip): to nie jest archiwum ZIP albo "
                              "plik jest uszkodzony. Wybierz właściwy plik ZIP."));
  EXPECT_TRUE(t().personal_outcome->error());
  EXPECT_EQ(records(), std::vector<Json>{});
  for (const auto& question : dialogs->asked)
    EXPECT_NE(question.kind, "ok_cancel");
  EXPECT_TRUE(t().personalize_button->isEnabled());
  EXPECT_TRUE(c().upload_button->isEnabled());
}

struct ToolsState {
  bool sending;  // refresh, upload, personalization and application buttons
  bool package;  // delete, rename, download
};

TEST_F(ServiceToolsWindow, ControlsFollowBusyAndReady) {
  const auto state = [this] {
    const bool sending = t().refresh_button->isEnabled();
    for (QWidget* w : std::initializer_list<QWidget*>{
             t().storage_box, t().upload_button, t().kind_box, t().add_button, t().readiness_button,
             app_button("maps", 0), app_button("language", 2)}) {
      EXPECT_EQ(w->isEnabled(), sending);
    }
    const bool package = t().delete_button->isEnabled();
    EXPECT_EQ(t().rename_button->isEnabled(), package);
    EXPECT_EQ(t().download_button->isEnabled(), package);
    return ToolsState{sending, package};
  };
  struct Step {
    const char* moment;
    std::function<void()> act;
    ToolsState expected;
  };
  const std::vector<Step> steps = {
      {"after construction", [] {}, {false, false}},
      {"session ready", [this] { start_ready(); }, {true, false}},
      {"a package chosen",
       [this] {
         listed();
         select({"A.zip"});
       },
       {true, true}},
      {"refresh submitted", [this] { click(t().refresh_button); }, {false, false}},
      {"busy true", [this] { push("busy", true); }, {false, false}},
      // The same listing: the choice stays.
      {"busy false", [this] { push("busy", false); }, {true, true}},
      {"listed again and chosen",
       [this] {
         listed();
         select({"b.zip"});
       },
       {true, true}},
      {"the panel's link test runs", [this] { push("busy", true); }, {false, false}},
      {"and ends", [this] { push("busy", false); }, {true, true}},
      {"busy false after the session stopped being ready",
       [this] {
         push("busy", true);
         run().ready = false;
         push("busy", false);
       },
       {false, false}},
      {"ended", [this] { push("ended", kEndedText); }, {false, false}},
  };
  for (const Step& step : steps) {
    step.act();
    const ToolsState now = state();
    EXPECT_EQ(now.sending, step.expected.sending) << step.moment;
    EXPECT_EQ(now.package, step.expected.package) << step.moment;
  }
  EXPECT_EQ(t().maps_table->rowCount(), 0);
}

TEST_F(ServiceToolsWindow, OutcomesAppearInTheTabWhereTheCommandWasGiven) {
  start_ready(client_listing());

  // An error, in Polish and in red, where the technician looks.
  select({"A.zip"});
  dialogs->saved = files.filePath("A.zip");
  click(t().download_button);
  push("busy", true);
  push("action_error", "Plik docelowy już istnieje. Wybierz inną nazwę.");
  push("busy", false);
  EXPECT_EQ(t().maps_outcome->text(), QString("Plik docelowy już istnieje. Wybierz inną nazwę."));
  EXPECT_TRUE(t().maps_outcome->error());

  // A download: its path and digest.
  select({"A.zip"});
  dialogs->saved = files.filePath("A-kopia.zip");
  click(t().download_button);
  push("busy", true);
  const std::string digest(64, 'e');
  push("action_result",
       action_result("map_download",
                     {{"downloaded", from_q(files.filePath("A-kopia.zip"))}, {"sha256", digest}}));
  push("busy", false);
  EXPECT_EQ(t().maps_outcome->text(), "Pobrano i sprawdzono paczkę: " +
                                          QDir::toNativeSeparators(files.filePath("A-kopia.zip")) +
                                          "\nSHA-256: " + to_q(digest));
  EXPECT_FALSE(t().maps_outcome->error());

  // A deletion names the storage; the list is read again.
  select({"b.zip"});
  dialogs->yes = true;
  click(t().delete_button);
  push("busy", true);
  push("action_result", action_result("map_delete", {{"deleted", "b.zip"}}));
  push("busy", false);
  EXPECT_EQ(t().maps_outcome->text(), QString("Usunięto paczkę z bazy (Pamięć wewnętrzna): b.zip"));
  EXPECT_EQ(records().back(), list_command());
  push("busy", true);
  listed(Json{{"maps", {row(kIdA, "A.zip", 1000000), row(kIdC, "C.zip", 1000)}},
              {"storage", "internal"}});
  push("busy", false);
  EXPECT_EQ(t().maps_table->rowCount(), 2);

  // A run: each commit with its backup, then the confirmed restart.
  t().tabs->setCurrentIndex(1);
  choose("wallpaper", write("tapeta.png", png(640, 480)));
  dialogs->ok = true;
  click(t().personalize_button);
  ASSERT_TRUE(wait_until([&] { return !tools().checking(); }));
  push("busy", true);
  push("result", Json{{"id", kIdA},
                      {"result",
                       {{"personalized", "Tapeta"},
                        {"sha256", digest},
                        {"backup", "/data/system/users/0/wallpaper.dvbackup-" + kIdB},
                        {"next_step",
                         "Oczekiwanie na zakończenie wybranych zmian i restart "
                         "końcowy."}}}});
  push("action_result",
       action_result("personalize", {{"completed", {"Tapeta"}}, {"restarted", true}}));
  push("busy", false);
  EXPECT_EQ(t().personal_outcome->text(),
            QString("Tapeta: zapisano; kopia poprzedniej wersji: "
                    "/data/system/users/0/wallpaper.dvbackup-%1\nZapisano zmiany: Tapeta.\n"
                    "Restart końcowy potwierdzony: baza uruchomiła się ponownie i zgłosiła nowy "
                    "start.")
                .arg(to_q(kIdB)));

  // The maps application: an installation with the installer's last words.
  t().tabs->setCurrentIndex(2);
  dialogs->ok = true;
  click(app_button("maps", 1));
  push("busy", true);
  push("action_result", action_result("app_maps_status", {{"message",
                                                           "Mapy Drovane: nie zainstalowano; "
                                                           "autostart: brak"},
                                                          {"version", nullptr},
                                                          {"autostart", "brak"}}));
  push("busy", false);
  EXPECT_EQ(t().apps.at("maps").state->text(),
            QString("Mapy Drovane: nie zainstalowano; autostart: brak"));
  push("busy", true);
  push("action_result", action_result("app_install_maps",
                                      {{"message", "Program Map 0.6.4 zainstalowany i sprawdzony."},
                                       {"version", "0.6.4"},
                                       {"data_preserved", true},
                                       {"details", "install: ok\n"}}));
  push("busy", false);
  EXPECT_EQ(t().apps_outcome->text(),
            QString("Program Map Drovane (pl.drovane.mapy): Program Map 0.6.4 zainstalowany i "
                    "sprawdzony.\nDane programu zachowane.\nKoniec raportu instalatora: install: "
                    "ok"));
  push("busy", true);
  push("action_error", "Ta operacja nie jest obsługiwana w wersji testowej.");
  push("busy", false);
  EXPECT_EQ(t().apps_outcome->text(),
            QString("Ta operacja nie jest obsługiwana w wersji testowej."));
  EXPECT_TRUE(t().apps_outcome->error());
  // The other tabs keep what they showed.
  EXPECT_EQ(t().maps_outcome->text(), QString("Usunięto paczkę z bazy (Pamięć wewnętrzna): b.zip"));
}

}  // namespace
}  // namespace drovane::testing
