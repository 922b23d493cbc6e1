#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QScrollBar>
#include <QTemporaryDir>

#include "window_fixture.hpp"

namespace drovane::testing {
namespace {

const std::string kKey(48, 'K');

class OperatorWindow : public WindowFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(files.isValid());
    open(kOperatorRole);
  }

  QString write(const QString& name, const QByteArray& content) {
    const QString path = files.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
    return path;
  }

  void import(const QByteArray& content) {
    dialogs->file = write("klucz.env", content);
    window->import_key();
  }

  // A started session that the relay has declared ready.
  void start_ready() {
    import(QByteArray::fromStdString("OPERATOR_KEY=" + kKey + "\n"));
    c().code_entry->setText("7F3A9-1C2D4");
    click(c().start_button);
    ASSERT_EQ(sessions.count(), 1u);
    ASSERT_TRUE(run().wait_running());
    run().ready = true;
    push("ready", "Połączono z klientem.");
  }

  std::vector<Json> uploads() const {
    std::vector<Json> found;
    for (const Json& cmd : run().submitted()) {
      if (cmd.is_object())
        found.push_back(cmd);
    }
    return found;
  }

  bool map_enabled() const {
    return c().info_button->isEnabled() && c().ping_button->isEnabled() &&
           c().upload_button->isEnabled() && c().storage_box->isEnabled();
  }

  QTemporaryDir files;
};

struct OperatorState {
  bool start;
  bool stop;
  bool code_editable;
  bool import;
  bool map_buttons;
  bool storage;
};

TEST_F(OperatorWindow, IsBuiltAsTabled) {
  QWidget* root = window->root();
  EXPECT_EQ(root->windowTitle(), QString("Drovane — Panel serwisowy"));
  EXPECT_EQ(root->minimumSize(), QSize(680, 540));
  EXPECT_EQ(c().key_status->text(), QString("Klucz niewczytany"));
  EXPECT_EQ(c().status->text(), QString("Gotowy do rozpoczęcia."));
  EXPECT_EQ(c().status->wrap_length(), 650);
  ASSERT_EQ(c().storage_box->count(), 2);
  EXPECT_EQ(c().storage_box->itemText(0), QString("Pamięć wewnętrzna"));
  EXPECT_EQ(c().storage_box->itemText(1), QString("Karta SD w bazie"));
  EXPECT_EQ(c().storage_box->currentIndex(), 0);
  EXPECT_FALSE(c().storage_box->isEditable());
  EXPECT_EQ(c().start_button->text(), QString("Połącz"));
  EXPECT_EQ(c().upload_button->text(), QString("Wgraj mapę ZIP"));
  EXPECT_EQ(c().progress->maximum(), 100);
  EXPECT_TRUE(c().accept_button.isNull());
  EXPECT_TRUE(c().canvas.isNull());

  Window fresh(kOperatorRole, sessions.factory(), dialogs, shipped_resources());
  EXPECT_EQ(fresh.root()->size(), QSize(760, 610));
}

TEST_F(OperatorWindow, ControlsFollowTheSessionTable) {
  struct Step {
    const char* moment;
    std::function<void()> act;
    OperatorState state;
  };
  const std::vector<Step> steps = {
      {"after construction", [] {}, {true, false, true, true, false, true}},
      {"start pressed", [this] { start_ready(); }, {false, true, false, false, true, true}},
      {"upload confirmed",
       [this] {
         dialogs->files = {"/mapy/a.zip"};
         dialogs->typed = "Mapa";
         dialogs->ok = true;
         window->upload();
       },
       {false, true, false, false, false, false}},
      {"busy true", [this] { push("busy", true); }, {false, true, false, false, false, false}},
      {"busy false, ready",
       [this] { push("busy", false); },
       {false, true, false, false, true, true}},
      {"busy true again",
       [this] { push("busy", true); },
       {false, true, false, false, false, false}},
      {"busy false after the session stopped being ready",
       [this] {
         run().ready = false;
         push("busy", false);
       },
       {false, true, false, false, false, false}},
      {"ended event",
       [this] { push("ended", kEndedText); },
       {true, false, true, true, false, false}},
  };
  for (const Step& step : steps) {
    step.act();
    EXPECT_EQ(c().start_button->isEnabled(), step.state.start) << step.moment;
    EXPECT_EQ(c().stop_button->isEnabled(), step.state.stop) << step.moment;
    EXPECT_EQ(!c().code_entry->isReadOnly(), step.state.code_editable) << step.moment;
    EXPECT_EQ(c().import_button->isEnabled(), step.state.import) << step.moment;
    EXPECT_EQ(c().info_button->isEnabled(), step.state.map_buttons) << step.moment;
    EXPECT_EQ(c().ping_button->isEnabled(), step.state.map_buttons) << step.moment;
    EXPECT_EQ(c().upload_button->isEnabled(), step.state.map_buttons) << step.moment;
    EXPECT_EQ(c().storage_box->isEnabled(), step.state.storage) << step.moment;
  }
  // The window passes the code as typed; the session normalises it.
  EXPECT_EQ(run().code(), "7F3A9-1C2D4");
  EXPECT_EQ(run().key(), kKey);
  EXPECT_EQ(c().code_entry->text(), QString("7F3A9-1C2D4"));
}

TEST_F(OperatorWindow, StartWithoutKeyShowsTheInformationBox) {
  click(c().start_button);
  ASSERT_EQ(dialogs->asked.size(), 1u);
  EXPECT_EQ(dialogs->asked[0].kind, "info");
  EXPECT_EQ(dialogs->asked[0].title, QString("Klucz"));
  EXPECT_EQ(dialogs->asked[0].text, QString("Najpierw wczytaj klucz serwisowy."));
  EXPECT_EQ(sessions.count(), 0u);
  EXPECT_TRUE(c().start_button->isEnabled());
  EXPECT_FALSE(c().stop_button->isEnabled());
  EXPECT_FALSE(c().code_entry->isReadOnly());
}

TEST_F(OperatorWindow, ImportsTheKeyAndKeepsItOutOfSight) {
  struct Case {
    const char* name;
    QByteArray content;
    bool accepted;
  };
  const QByteArray key = QByteArray::fromStdString(kKey);
  const Case cases[] = {
      {"key alone", key + "\n", true},
      {"with byte-order mark", "\xEF\xBB\xBFOPERATOR_KEY=" + key + "\r\n", true},
      {"39 characters", QByteArray(39, 'a'), false},
      {"not UTF-8", "\xC3(" + key, false},
  };
  for (const Case& k : cases) {
    dialogs->asked.clear();
    c().key_status->setText("przed");
    import(k.content);
    if (k.accepted) {
      EXPECT_TRUE(dialogs->asked.size() == 1u && dialogs->asked[0].kind == "open_file") << k.name;
      EXPECT_EQ(c().key_status->text(), QString("Klucz wczytany do pamięci programu.")) << k.name;
    } else {
      ASSERT_EQ(dialogs->asked.size(), 2u) << k.name;
      EXPECT_EQ(dialogs->asked[1].kind, "error") << k.name;
      EXPECT_EQ(dialogs->asked[1].title, QString("Klucz")) << k.name;
      EXPECT_EQ(dialogs->asked[1].text, QString("Nie można wczytać klucza z tego pliku."))
          << k.name;
      EXPECT_EQ(c().key_status->text(), QString("przed")) << k.name;
    }
  }
  EXPECT_EQ(dialogs->asked[0].title, QString("Wybierz plik klucza serwisowego"));
  EXPECT_EQ(dialogs->file_filters, QString("Pliki klucza (*.env *.txt);;Wszystkie (*.*)"));

  // A refused file keeps the key loaded before it.
  c().code_entry->setText("ABCDE12345");
  click(c().start_button);
  ASSERT_EQ(sessions.count(), 1u);
  ASSERT_TRUE(run().wait_running());
  EXPECT_EQ(run().key(), kKey);
  push("status", "Oczekiwanie na połączenie i zgodę klienta…");
  for (const QString& shown : {log_text(), c().status->text(), c().key_status->text()}) {
    EXPECT_FALSE(shown.contains(QString::fromStdString(kKey)));
  }
}

TEST_F(OperatorWindow, ImportWithoutAFileOrFromAnUnreadableOne) {
  qputenv("APPDATA", files.path().toUtf8());
  dialogs->file.clear();
  window->import_key();
  EXPECT_EQ(dialogs->file_folder, QDir(files.path()).filePath("DrovaneRemote"));
  EXPECT_EQ(dialogs->asked.size(), 1u);

  qunsetenv("APPDATA");
  dialogs->file = files.filePath("brak.env");
  window->import_key();
  EXPECT_EQ(dialogs->file_folder, QDir(QDir::homePath()).filePath("DrovaneRemote"));
  ASSERT_EQ(dialogs->asked.size(), 3u);
  EXPECT_EQ(dialogs->asked[2].kind, "error");
  EXPECT_FALSE(window->has_key());
}

TEST_F(OperatorWindow, CancelledUploadDialogsSubmitNothing) {
  struct Case {
    const char* name;
    QStringList files;
    std::optional<QString> typed;
    bool ok;
    std::size_t questions;
  };
  const Case cases[] = {
      {"no file chosen", {}, "Mapa", true, 1},
      {"name prompt cancelled", {"/m/a.zip"}, std::nullopt, true, 2},
      {"blank name", {"/m/a.zip"}, " \t ", true, 2},
      {"confirmation cancelled", {"/m/a.zip"}, "Mapa", false, 3},
  };
  start_ready();
  for (const Case& u : cases) {
    dialogs->asked.clear();
    dialogs->files = u.files;
    dialogs->typed = u.typed;
    dialogs->ok = u.ok;
    click(c().upload_button);
    EXPECT_EQ(dialogs->asked.size(), u.questions) << u.name;
    EXPECT_TRUE(uploads().empty()) << u.name;
    EXPECT_TRUE(map_enabled()) << u.name;
  }
}

TEST_F(OperatorWindow, ConfirmedUploadSubmitsTheRecord) {
  struct Case {
    QString typed;
    int storage;
    const char* name;
    const char* code;
    QString question;
  };
  const Case cases[] = {
      {"  obwód 9-18 ", 1, "obwód 9-18", "sd",
       "Mapa:   obwód 9-18 \nLiczba paczek: 2\nZapis: Karta SD w bazie\n\nRozpocząć przesyłanie?"},
      {"mapa %2", 0, "mapa %2", "internal",
       "Mapa: mapa %2\nLiczba paczek: 2\nZapis: Pamięć wewnętrzna\n\nRozpocząć przesyłanie?"},
  };
  start_ready();
  for (const Case& u : cases) {
    dialogs->asked.clear();
    dialogs->files = {"/mapy/Łódź_zip2.zip", "/mapy/a.zip"};
    dialogs->typed = u.typed;
    dialogs->ok = true;
    c().storage_box->setEnabled(true);
    c().storage_box->setCurrentIndex(u.storage);
    window->upload();
    ASSERT_EQ(dialogs->asked.size(), 3u);
    EXPECT_EQ(dialogs->asked[0].title, QString("Wybierz paczki ZIP jednej mapy"));
    EXPECT_EQ(dialogs->asked[0].text, QString("Mapy eRUVO ZIP (*.zip)"));
    EXPECT_EQ(dialogs->asked[1].title, QString("Nazwa mapy"));
    EXPECT_EQ(dialogs->asked[1].text,
              QString("Podaj nazwę mapy, np. obwód 9-18.\nCzęści otrzymają dopisek _zip1, _zip2…"));
    EXPECT_EQ(dialogs->asked[2].title, QString("Wgrywanie mapy"));
    EXPECT_EQ(dialogs->asked[2].text, u.question);
    const Json expected = {{"action", "upload"},
                           {"files", {"/mapy/Łódź_zip2.zip", "/mapy/a.zip"}},
                           {"name", u.name},
                           {"storage", u.code}};
    ASSERT_FALSE(uploads().empty());
    EXPECT_EQ(uploads().back().dump(), expected.dump());
    EXPECT_FALSE(c().upload_button->isEnabled());
    EXPECT_FALSE(c().storage_box->isEnabled());
  }
}

TEST_F(OperatorWindow, ButtonsSubmitTheirCommands) {
  start_ready();
  click(c().ping_button);
  click(c().info_button);
  EXPECT_EQ(run().submitted(), (std::vector<Json>{"ping", "device_info"}));
}

TEST_F(OperatorWindow, RepliesAreLoggedWithTheirLabels) {
  struct Case {
    const char* what;
    Json reply;
    const char* logged;
  };
  const Case cases[] = {
      {"link test", {{"id", "a"}, {"result", {{"connection", "ok"}}}}, "Połączenie: ok\n"},
      {"device read",
       {{"id", "b"},
        {"result",
         {{"serial", "SN1"},
          {"model", "ERV-7"},
          {"android", "13"},
          {"manufacturer", "Drovane"},
          {"storage", "12 GB wolne"}}}},
       "Numer: SN1\nModel: ERV-7\nAndroid: 13\nProducent: Drovane\nPamięć: 12 GB wolne\n"},
      {"map commit",
       {{"id", "c"},
        {"result",
         {{"saved", "Mapa_zip1.zip"}, {"storage", "sd"}, {"sha256", "ab12"}, {"size", 7}}}},
       "Zapisano mapę: Mapa_zip1.zip\nPamięć: sd\nSHA-256: ab12\nsize: 7\n"},
      {"no result record", {{"id", "d"}}, "\n"},
  };
  start_ready();
  for (const Case& r : cases) {
    const QString before = log_text();
    c().status->setText("przed");
    push("result", r.reply);
    EXPECT_EQ(log_text(), before + QString(r.logged)) << r.what;
    EXPECT_EQ(c().status->text(), QString("Otrzymano odpowiedź.")) << r.what;
  }
}

TEST_F(OperatorWindow, ActionOutcomesAndTransfersShowInStatus) {
  start_ready();
  const Json record = {{"op", "map_list"}, {"result", {{"maps", {"Łódź_zip1"}}}}};
  push("action_result", record);
  const QString json = QString::fromUtf8(R"({"op":"map_list","result":{"maps":["Łódź_zip1"]}})");
  EXPECT_EQ(c().status->text(), json);
  EXPECT_TRUE(log_text().endsWith(json + "\n"));

  push("action_error", "Nieobsługiwana operacja map.");
  EXPECT_EQ(c().status->text(), QString("Nieobsługiwana operacja map."));

  push("progress", Json{{"value", 150}, {"text", "koniec"}});
  EXPECT_EQ(c().progress->value(), 100);
  push("progress", Json{{"value", 12.4}, {"text", "Wysyłanie paczki 1/2…"}});
  EXPECT_EQ(c().progress->value(), 12);
  EXPECT_EQ(c().status->text(), QString("Wysyłanie paczki 1/2…"));

  push("upload_complete", 3);
  EXPECT_EQ(c().status->text(), QString("Zapisano i zweryfikowano paczki: 3"));
}

TEST_F(OperatorWindow, LogFollowsItsEnd) {
  start_ready();
  QScrollBar* bar = c().log->verticalScrollBar();
  for (int i = 0; i < 40; ++i)
    run().push("status", "linia " + std::to_string(i));
  window->poll();
  ASSERT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum());
}

TEST_F(OperatorWindow, ClosingNeverAsksAndForgetsTheKey) {
  start_ready();
  ASSERT_TRUE(window->has_key());
  dialogs->asked.clear();
  window->root()->close();
  EXPECT_TRUE(dialogs->asked.empty());
  EXPECT_GE(run().stops(), 1);
  EXPECT_TRUE(wait_until([&] { return window->root() == nullptr; }));
  EXPECT_FALSE(window->has_key());
}

TEST_F(OperatorWindow, ShowsThatItConnectsUntilTheSessionSpeaks) {
  import(QByteArray::fromStdString("OPERATOR_KEY=" + kKey + "\n"));
  c().code_entry->setText("7F3A9-1C2D4");
  click(c().start_button);
  ASSERT_EQ(sessions.count(), 1u);
  ASSERT_TRUE(run().wait_running());
  EXPECT_EQ(c().status->text(), QString("Łączenie…"));
  // A connect that hangs keeps saying so.
  settle();
  window->poll();
  EXPECT_EQ(c().status->text(), QString("Łączenie…"));
  push("status", "Oczekiwanie na połączenie i zgodę klienta…");
  EXPECT_EQ(c().status->text(), QString("Oczekiwanie na połączenie i zgodę klienta…"));
}

TEST_F(OperatorWindow, AFailedSessionKeepsItsReasonInSight) {
  const char* const reason = "Serwer odrzucił połączenie (HTTP 403). Sprawdź kod i klucz.";
  start_ready();
  push("error", reason);
  push("ended", kEndedText);
  EXPECT_EQ(c().status->text(), QString(kEndedText));
  ASSERT_TRUE(c().last_error->isVisible());
  EXPECT_EQ(c().last_error->text(), QString(reason));

  run().finish();
  ASSERT_TRUE(wait_until([&] { return !window->worker_alive(); }));
  click(c().start_button);
  EXPECT_FALSE(c().last_error->isVisible());
}

// Every element of the panel inside the body's padding, none drawn over another.
void expect_laid_out_apart(QWidget* body, const char* where) {
  std::vector<QWidget*> shown;
  for (QWidget* w : body->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (w->isVisible())
      shown.push_back(w);
  }
  ASSERT_GE(shown.size(), 10u) << where;
  const QRect inside = body->rect().adjusted(20, 20, -20, -20);
  for (QWidget* a : shown) {
    EXPECT_TRUE(inside.contains(a->geometry()))
        << where << ": " << a->metaObject()->className() << " at " << a->geometry().y();
    for (QWidget* b : shown) {
      EXPECT_TRUE(a == b || !a->geometry().intersects(b->geometry()))
          << where << ": " << a->metaObject()->className() << " over "
          << b->metaObject()->className() << " at " << a->geometry().y();
    }
  }
}

TEST_F(OperatorWindow, FitsTheWindowDownToItsMinimumSize) {
  QWidget* body = window->root()->findChild<QWidget*>("body");
  ASSERT_NE(body, nullptr);
  QLabel* version = nullptr;
  for (QLabel* label : body->findChildren<QLabel*>()) {
    if (label->text() == QString("Wersja 0.5.8 • Serwis eRUVO"))
      version = label;
  }
  ASSERT_NE(version, nullptr);
  const int line = c().log->fontMetrics().lineSpacing();
  const auto log_lines = [&] { return c().log->viewport()->height() / line; };

  EXPECT_GE(log_lines(), 10) << "initial size";
  struct Case {
    const char* where;
    QSize size;
    bool with_error;
  };
  const Case cases[] = {
      {"minimum size", {680, 540}, false},
      {"minimum size, last error shown", {680, 540}, true},
      {"initial size, last error shown", {760, 610}, true},
  };
  start_ready();
  for (const Case& k : cases) {
    if (k.with_error) {
      push("error", "Przerwano połączenie lub przekroczono czas oczekiwania.");
      push("ended", kEndedText);
      ASSERT_TRUE(c().last_error->isVisible());
    }
    window->root()->resize(k.size);
    QApplication::processEvents();
    ASSERT_EQ(window->root()->size(), k.size) << k.where;
    expect_laid_out_apart(body, k.where);
    EXPECT_GE(version->y(), c().log->geometry().bottom() + 1 + 10) << k.where;
    EXPECT_GE(log_lines(), 4) << k.where;
  }
}

}  // namespace
}  // namespace drovane::testing
