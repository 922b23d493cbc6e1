// The service tools over the operator panel, with a fake session whose events the tests push.
#include <functional>
#include <string>
#include <vector>

#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>

#include "app/qt_text.hpp"
#include "app/service_tools.hpp"
#include "app/style.hpp"
#include "personalization/asset_fixtures.hpp"
#include "window_fixture.hpp"

namespace drovane::testing {
namespace {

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
       {row(kIdA, "A.zip", 1048576), row(kIdB, "b.zip", 1572864), row(kIdC, "C.zip", 1000)}},
      {"storage", storage}};
}

Json manage(const std::string& op, Json fields = Json()) {
  Json cmd = Json::object();
  cmd["action"] = "manage";
  cmd["op"] = op;
  if (!fields.is_null())
    cmd["fields"] = std::move(fields);
  return cmd;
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

  // A started session that the relay has declared ready, with the tools open.
  void start_ready() {
    dialogs->file = write("klucz.env", "OPERATOR_KEY=" + std::string(48, 'K') + "\n");
    window->import_key();
    c().code_entry->setText("7F3A9-1C2D4");
    click(c().start_button);
    ASSERT_TRUE(run().wait_running());
    run().ready = true;
    push("ready", "Połączono z klientem.");
    click(c().tools_button);
  }

  ServiceTools& tools() const { return *c().tools; }
  const ToolsControls& t() const { return tools().controls(); }

  // The records submitted so far (the texts "ping", "stop"… left out).
  std::vector<Json> records() const {
    std::vector<Json> found;
    for (const Json& cmd : run().submitted()) {
      if (cmd.is_object())
        found.push_back(cmd);
    }
    return found;
  }

  // The command ran: the session says so around it, as its writer does.
  void command_ran() {
    push("busy", true);
    push("busy", false);
  }

  void listed(const Json& result = client_listing()) {
    push("action_result", action_result("map_list", result));
  }

  // The table as shown: one "name | size" line per row.
  std::vector<std::string> table_rows() const {
    std::vector<std::string> rows;
    for (int r = 0; r < t().maps_table->rowCount(); ++r) {
      rows.push_back(
          from_q(t().maps_table->item(r, 0)->text() + " | " + t().maps_table->item(r, 1)->text()));
    }
    return rows;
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

  bool shown_as_error(const QWidget* outcome) const {
    return outcome->styleSheet().contains(QString::fromLatin1(RED));
  }

  QTemporaryDir files;
};

TEST_F(ServiceToolsWindow, OpenFromThePanelOnceTheSessionIsReady) {
  ASSERT_FALSE(c().tools.isNull());
  EXPECT_EQ(c().tools_button->text(), QString("Narzędzia serwisowe"));
  EXPECT_FALSE(c().tools_button->isEnabled());
  EXPECT_FALSE(tools().isVisible());

  start_ready();
  EXPECT_TRUE(c().tools_button->isEnabled());
  EXPECT_TRUE(tools().isVisible());
  EXPECT_EQ(tools().windowTitle(), QString("Drovane — Narzędzia serwisowe"));
  ASSERT_EQ(t().tabs->count(), 3);
  EXPECT_EQ(t().tabs->tabText(0), QString("Mapy w bazie"));
  EXPECT_EQ(t().tabs->tabText(1), QString("Personalizacja"));
  EXPECT_EQ(t().tabs->tabText(2), QString("Aplikacje serwisowe"));

  // The end disables the tools even before the session's flag has gone down.
  push("ended", kEndedText);
  EXPECT_FALSE(c().tools_button->isEnabled());
  EXPECT_FALSE(t().refresh_button->isEnabled());
  EXPECT_FALSE(t().personalize_button->isEnabled());
  EXPECT_EQ(t().status->text(), QString(kEndedText));
  // The panel itself is as it was: its map controls off after the end.
  EXPECT_FALSE(c().upload_button->isEnabled());
}

TEST_F(ServiceToolsWindow, AListingFillsTheTableInTheClientsOrder) {
  start_ready();
  EXPECT_EQ(t().maps_table->rowCount(), 0);
  // The client's order holds even where a plain comparison of the names would differ (C < b).
  listed();
  EXPECT_EQ(table_rows(),
            (std::vector<std::string>{"A.zip | 1,00", "b.zip | 1,50", "C.zip | 0,00"}));
  EXPECT_EQ(t().maps_caption->text(), QString("Pamięć wewnętrzna: 3 paczki."));

  // A later listing replaces the rows and names its storage.
  listed(Json{{"maps", {row(kIdA, "Mazury_zip1.zip", 262144000)}}, {"storage", "sd"}});
  EXPECT_EQ(table_rows(), std::vector<std::string>{"Mazury_zip1.zip | 250,00"});
  EXPECT_EQ(t().maps_caption->text(), QString("Karta SD w bazie: 1 paczka."));

  listed(Json{{"maps", Json::array()}, {"storage", "internal"}});
  EXPECT_EQ(t().maps_table->rowCount(), 0);
  EXPECT_EQ(t().maps_caption->text(), QString("Pamięć wewnętrzna: brak paczek map."));

  // Entry ids die with the session.
  listed();
  push("ended", kEndedText);
  EXPECT_EQ(t().maps_table->rowCount(), 0);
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

TEST_F(ServiceToolsWindow, EachButtonSubmitsExactlyItsRecord) {
  const QString wallpaper = write("tapeta.png", png(640, 480));
  const QString icon = write("ikona.png", png(72, 72));
  start_ready();
  listed();
  struct Case {
    const char* button;
    std::function<void()> act;
    Json expected;
  };
  const std::vector<Case> cases = {
      {"Odśwież, internal",
       [&] {
         t().storage_box->setCurrentIndex(0);
         click(t().refresh_button);
       },
       manage("map_list", {{"storage", "internal"}})},
      {"Odśwież, SD",
       [&] {
         t().storage_box->setCurrentIndex(1);
         click(t().refresh_button);
       },
       manage("map_list", {{"storage", "sd"}})},
      {"Usuń",
       [&] {
         t().maps_table->selectRow(1);
         dialogs->yes = true;
         click(t().delete_button);
       },
       manage("map_delete", {{"entry_id", kIdB}})},
      {"Zmień nazwę",
       [&] {
         t().maps_table->selectRow(0);
         dialogs->typed = "  Mazury nowe.zip ";
         click(t().rename_button);
       },
       manage("map_rename", {{"entry_id", kIdA}, {"name", "Mazury nowe.zip"}})},
      {"Pobierz…",
       [&] {
         t().maps_table->selectRow(2);
         dialogs->saved = files.filePath("pobrane/C.zip");
         click(t().download_button);
       },
       [&] {
         Json cmd = manage("map_download", {{"entry_id", kIdC}});
         cmd["destination"] = from_q(files.filePath("pobrane/C.zip"));
         cmd["size"] = 1000;
         return cmd;
       }()},
      {"Sprawdź gotowość bazy", [&] { click(t().readiness_button); }, manage("personal_status")},
      {"Personalizuj bazę",
       [&] {
         choose("wallpaper", wallpaper);
         choose("icon", icon);
         dialogs->ok = true;
         click(t().personalize_button);
         ASSERT_TRUE(wait_until([&] { return !tools().checking(); }));
       },
       Json{{"action", "personalize"},
            {"assets",
             {{{"kind", "wallpaper"}, {"path", from_q(wallpaper)}},
              {{"kind", "icon"}, {"path", from_q(icon)}}}}}},
      {"Sprawdź stan", [&] { click(t().maps_app_status_button); }, manage("app_maps_status")},
      {"Zainstaluj Mapy 0.6.4",
       [&] {
         dialogs->ok = true;
         click(t().maps_app_install_button);
       },
       manage("app_install_maps")},
  };
  for (const Case& k : cases) {
    const std::size_t before = records().size();
    k.act();
    const std::vector<Json> sent = records();
    ASSERT_EQ(sent.size(), before + 1) << k.button;
    EXPECT_EQ(sent.back(), k.expected) << k.button;
    // Nothing more goes out until the session has carried the command out.
    EXPECT_FALSE(t().refresh_button->isEnabled()) << k.button;
    EXPECT_FALSE(c().upload_button->isEnabled()) << k.button;
    command_ran();
    EXPECT_TRUE(t().refresh_button->isEnabled()) << k.button;
  }
  // The questions named what they were about.
  std::vector<std::string> asked;
  for (const auto& question : dialogs->asked) {
    if (question.kind == "yes_no" || question.kind == "ok_cancel")
      asked.push_back(from_q(question.title + ": " + question.text));
  }
  EXPECT_EQ(asked, (std::vector<std::string>{
                       "Usuwanie paczki: Usunąć paczkę „b.zip” z bazy?\nTej operacji nie można "
                       "cofnąć.",
                       "Personalizacja bazy: Pliki sprawdzone na tym komputerze:\n• Tapeta: "
                       "tapeta.png\n• Ikona i nazwa aplikacji: ikona.png\n\nZmiany zostaną "
                       "zapisane w bazie, a na końcu baza uruchomi się ponownie. Rozpocząć?",
                       "Instalacja programu Map: Zainstalować program Map 0.6.4 w bazie?\nDane "
                       "programu zostaną zachowane. Instalacja może potrwać kilka minut.",
                   }));
  EXPECT_EQ(dialogs->typed_initial, QString("A.zip"));
}

TEST_F(ServiceToolsWindow, DeclinedQuestionsAndClosedDialogsSendNothing) {
  const QString wallpaper = write("tapeta.png", png(640, 480));
  start_ready();
  listed();
  t().maps_table->selectRow(0);
  dialogs->yes = false;
  click(t().delete_button);
  dialogs->typed = std::nullopt;
  click(t().rename_button);
  dialogs->typed = "   ";
  click(t().rename_button);
  dialogs->saved.clear();
  click(t().download_button);
  dialogs->ok = false;
  click(t().maps_app_install_button);
  choose("wallpaper", wallpaper);
  click(t().personalize_button);
  ASSERT_TRUE(wait_until([&] { return !tools().checking(); }));
  EXPECT_EQ(records(), std::vector<Json>{});
  // Everything stays usable, on the panel too.
  EXPECT_TRUE(t().personalize_button->isEnabled());
  EXPECT_TRUE(t().delete_button->isEnabled());
  EXPECT_TRUE(c().upload_button->isEnabled());
}

TEST_F(ServiceToolsWindow, ARenameThatBreaksThePackageNameRulesIsRefusedWithoutSending) {
  start_ready();
  listed();
  const std::pair<std::string, const char*> cases[] = {
      {"Mazury", "Nieprawidłowa nazwa paczki mapy."},
      {"Mazury.zip.part", "Nieprawidłowa nazwa paczki mapy."},
      {".ukryta.zip", "Nieprawidłowa nazwa paczki mapy."},
      {"obwód/9.zip", "Nieprawidłowa nazwa paczki mapy."},
      {"obwód\\9.zip", "Nieprawidłowa nazwa paczki mapy."},
      {std::string(227, 'a') + ".zip", "Nieprawidłowa nazwa paczki mapy."},
      {"pytanie?.zip", "Niedozwolone znaki w nazwie paczki."},
      {"a|b.zip", "Niedozwolone znaki w nazwie paczki."},
      {"A.zip", "Podano tę samą nazwę."},
  };
  for (const auto& [name, message] : cases) {
    t().maps_table->selectRow(0);
    dialogs->typed = to_q(name);
    click(t().rename_button);
    EXPECT_EQ(t().maps_outcome->toPlainText(), QString(message)) << name;
    EXPECT_TRUE(shown_as_error(t().maps_outcome)) << name;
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

TEST_F(ServiceToolsWindow, ARepeatedKindOrAFourthFileIsRefusedWithoutSending) {
  start_ready();
  t().tabs->setCurrentIndex(1);
  click(t().personalize_button);
  EXPECT_EQ(t().personal_outcome->toPlainText(),
            QString("Wybierz od jednego do trzech elementów personalizacji."));

  choose("wallpaper", write("a.png", png(640, 480)));
  dialogs->asked.clear();
  choose("wallpaper", write("b.png", png(640, 480)));
  EXPECT_EQ(t().personal_outcome->toPlainText(), QString("Powtórzony element personalizacji."));
  EXPECT_TRUE(shown_as_error(t().personal_outcome));
  // Refused before a file is asked for.
  EXPECT_TRUE(dialogs->asked.empty());
  ASSERT_EQ(tools().assets().size(), 1u);

  choose("animation", write("anim.zip", "x"));
  choose("icon", write("ikona.png", png(72, 72)));
  ASSERT_EQ(tools().assets().size(), 3u);
  dialogs->asked.clear();
  choose("icon", write("druga.png", png(72, 72)));
  EXPECT_EQ(t().personal_outcome->toPlainText(),
            QString("Wybierz od jednego do trzech elementów personalizacji."));
  EXPECT_TRUE(dialogs->asked.empty());
  EXPECT_EQ(t().assets_table->rowCount(), 3);

  // A row taken off the list makes room again.
  t().assets_table->selectRow(1);
  click(t().drop_button);
  ASSERT_EQ(tools().assets().size(), 2u);
  EXPECT_EQ(tools().assets()[1].kind, "icon");
  EXPECT_EQ(records(), std::vector<Json>{});
}

TEST_F(ServiceToolsWindow, FilesTheClientWouldRefuseAreRefusedBeforeAnythingIsSent) {
  const QString wide = write("szeroka.png", png(8193, 100));
  const QString icon = write("ikona.png", png(72, 73));
  const QString missing = files.filePath("brak.zip");
  start_ready();
  choose("wallpaper", wide);
  choose("icon", icon);
  choose("animation", write("brak.zip", "x"));
  QFile::remove(missing);
  dialogs->ok = true;
  click(t().personalize_button);
  EXPECT_FALSE(t().personalize_button->isEnabled());
  ASSERT_TRUE(wait_until([&] { return !tools().checking(); }));
  const QStringList lines = t().personal_outcome->toPlainText().split('\n');
  ASSERT_EQ(lines.size(), 3) << t().personal_outcome->toPlainText().toStdString();
  EXPECT_EQ(lines[0],
            QString("Tapeta (szeroka.png): Wybierz obraz PNG/JPEG o wymiarach do 8192 pikseli."));
  EXPECT_EQ(lines[1], QString("Ikona i nazwa aplikacji (ikona.png): Ikona wymaga pliku PNG 72 × 72 "
                              "piksele."));
  EXPECT_TRUE(lines[2].startsWith("Animacja startowa (brak.zip): ")) << lines[2].toStdString();
  EXPECT_TRUE(shown_as_error(t().personal_outcome));
  EXPECT_EQ(records(), std::vector<Json>{});
  for (const auto& question : dialogs->asked)
    EXPECT_NE(question.kind, "ok_cancel");
  EXPECT_TRUE(t().personalize_button->isEnabled());
  EXPECT_TRUE(c().upload_button->isEnabled());
}

struct ToolsState {
  bool sending;  // refresh, personalization and application buttons
  bool package;  // delete, rename, download
};

TEST_F(ServiceToolsWindow, ControlsFollowBusyAndReady) {
  const auto state = [this] {
    const bool sending = t().refresh_button->isEnabled();
    for (QWidget* w : std::initializer_list<QWidget*>{
             t().storage_box, t().kind_box, t().add_button, t().drop_button, t().readiness_button,
             t().personalize_button, t().maps_app_status_button, t().maps_app_install_button}) {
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
         t().maps_table->selectRow(0);
       },
       {true, true}},
      {"refresh submitted", [this] { click(t().refresh_button); }, {false, false}},
      {"busy true", [this] { push("busy", true); }, {false, false}},
      {"busy false", [this] { push("busy", false); }, {true, true}},
      {"the panel's link test runs", [this] { push("busy", true); }, {false, false}},
      {"and ends", [this] { push("busy", false); }, {true, true}},
      {"a renamed package has no entry until the next listing",
       [this] {
         listed(Json{{"maps", {row(kIdA, "A.zip", 10)}}, {"storage", "internal"}});
         push("action_result",
              action_result("map_rename", {{"renamed", "A.zip"}, {"name", "B.zip"}}));
         t().maps_table->selectRow(0);
       },
       {true, false}},
      {"busy false after the session stopped being ready",
       [this] {
         listed();
         t().maps_table->selectRow(0);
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
  EXPECT_EQ(t().maps_table->item(0, 0), nullptr);
}

TEST_F(ServiceToolsWindow, OutcomesAppearInTheTabWhereTheCommandWasGiven) {
  start_ready();
  listed();

  // An error, in Polish and in red, where the technician looks.
  t().maps_table->selectRow(0);
  dialogs->saved = files.filePath("A.zip");
  click(t().download_button);
  push("busy", true);
  push("action_error", "Plik docelowy już istnieje. Wybierz inną nazwę.");
  push("busy", false);
  EXPECT_EQ(t().maps_outcome->toPlainText(),
            QString("Plik docelowy już istnieje. Wybierz inną nazwę."));
  EXPECT_TRUE(shown_as_error(t().maps_outcome));
  EXPECT_EQ(t().status->text(), QString("Polecenie nie zostało wykonane."));

  // A download: its path and digest.
  t().maps_table->selectRow(0);
  dialogs->saved = files.filePath("A-kopia.zip");
  click(t().download_button);
  push("busy", true);
  push("progress", Json{{"value", 50.0}, {"text", "Pobieranie: A-kopia.zip"}});
  EXPECT_EQ(t().progress->value(), 50);
  EXPECT_EQ(t().status->text(), QString("Pobieranie: A-kopia.zip"));
  const std::string digest(64, 'e');
  push("action_result",
       action_result("map_download",
                     {{"downloaded", from_q(files.filePath("A-kopia.zip"))}, {"sha256", digest}}));
  push("busy", false);
  EXPECT_EQ(t().maps_outcome->toPlainText(),
            "Pobrano i sprawdzono paczkę: " + files.filePath("A-kopia.zip") +
                "\nSHA-256: " + to_q(digest));
  EXPECT_FALSE(shown_as_error(t().maps_outcome));

  // A deletion takes the row away.
  t().maps_table->selectRow(1);
  dialogs->yes = true;
  click(t().delete_button);
  push("busy", true);
  push("action_result", action_result("map_delete", {{"deleted", "b.zip"}}));
  push("busy", false);
  EXPECT_EQ(table_rows(), (std::vector<std::string>{"A.zip | 1,00", "C.zip | 0,00"}));
  EXPECT_EQ(t().maps_outcome->toPlainText(), QString("Usunięto paczkę: b.zip"));

  // The restart the client confirms, before anything is sent.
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

  // A run: each commit with its backup, then the confirmed restart.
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
  EXPECT_EQ(t().personal_outcome->toPlainText(),
            QString("Tapeta: zapisano; kopia poprzedniej wersji: "
                    "/data/system/users/0/wallpaper.dvbackup-%1\nZapisano zmiany: Tapeta.\n"
                    "Restart końcowy potwierdzony: baza uruchomiła się ponownie i zgłosiła nowy "
                    "start.")
                .arg(to_q(kIdB)));

  // The maps application: its state, then an installation with the installer's last words.
  t().tabs->setCurrentIndex(2);
  click(t().maps_app_status_button);
  push("busy", true);
  push("action_result", action_result("app_maps_status", {{"message",
                                                           "Mapy Drovane: nie zainstalowano; "
                                                           "autostart: brak"},
                                                          {"version", nullptr},
                                                          {"autostart", "brak"}}));
  push("busy", false);
  EXPECT_EQ(t().maps_app_state->text(),
            QString("Mapy Drovane: nie zainstalowano; autostart: brak"));
  dialogs->ok = true;
  click(t().maps_app_install_button);
  push("busy", true);
  push("action_result", action_result("app_install_maps",
                                      {{"message", "Program Map 0.6.4 zainstalowany i sprawdzony."},
                                       {"version", "0.6.4"},
                                       {"data_preserved", true},
                                       {"details", "install: ok\n"}}));
  push("busy", false);
  EXPECT_EQ(t().maps_app_state->text(), QString("Mapy Drovane: 0.6.4; dane programu zachowane"));
  EXPECT_EQ(t().apps_outcome->toPlainText(),
            QString("Program Map 0.6.4 zainstalowany i sprawdzony.\n"
                    "Koniec raportu instalatora: install: ok"));
  click(t().maps_app_status_button);
  push("busy", true);
  push("action_error", "Ta operacja nie jest obsługiwana w wersji testowej.");
  push("busy", false);
  EXPECT_EQ(t().apps_outcome->toPlainText(),
            QString("Ta operacja nie jest obsługiwana w wersji testowej."));
  EXPECT_TRUE(shown_as_error(t().apps_outcome));
  // The other tabs keep what they showed.
  EXPECT_EQ(t().maps_outcome->toPlainText(), QString("Usunięto paczkę: b.zip"));
}

}  // namespace
}  // namespace drovane::testing
