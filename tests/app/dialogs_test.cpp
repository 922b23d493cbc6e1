// The toolkit's own dialogs, opened for real on the offscreen platform and answered from a timer.
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include "app/dialogs.hpp"
#include "app/translation.hpp"
#include "window_fixture.hpp"

namespace drovane::testing {
namespace {

// Hands the next modal dialog of type D to `answer` once it is shown; `answer` must close it.
template <class D>
void answer_next(std::function<void(D&)> answer) {
  auto* timer = new QTimer;
  timer->setInterval(5);
  QObject::connect(timer, &QTimer::timeout, [timer, answer] {
    auto* dialog = qobject_cast<D*>(QApplication::activeModalWidget());
    if (dialog == nullptr || !dialog->isVisible())
      return;
    timer->stop();
    timer->deleteLater();
    answer(*dialog);
  });
  timer->start();
}

QString translated_cancel() {
  return QCoreApplication::translate("QPlatformTheme", "Cancel");
}

class SystemDialogs : public ::testing::Test {
 protected:
  std::shared_ptr<Dialogs> dialogs = system_dialogs();
};

TEST_F(SystemDialogs, QuestionsNameTheirButtonsInPolishWithoutQtsCatalogue) {
  ASSERT_TRUE(install_polish_qt_texts({"/nonexistent"}) == nullptr);
  ASSERT_EQ(translated_cancel(), QString("Cancel"));

  struct Case {
    const char* what;
    std::function<bool()> ask;
    QMessageBox::StandardButton accept, refuse, initial;
    const char* accept_text;
    const char* refuse_text;
  };
  const Case cases[] = {
      {"yes/no", [&] { return dialogs->ask_yes_no(nullptr, "Odmowa dostępu", "Na pewno?"); },
       QMessageBox::Yes, QMessageBox::No, QMessageBox::No, "&Tak", "&Nie"},
      {"OK/Cancel", [&] { return dialogs->ask_ok_cancel(nullptr, "Wgrywanie mapy", "Zacząć?"); },
       QMessageBox::Ok, QMessageBox::Cancel, QMessageBox::Ok, "OK", "Anuluj"},
      {"OK/Cancel saying what it does",
       [&] {
         return dialogs->ask_ok_cancel(nullptr, "Personalizacja bazy", "Rozpocząć?",
                                       "Personalizuj i uruchom ponownie");
       },
       QMessageBox::Ok, QMessageBox::Cancel, QMessageBox::Ok, "Personalizuj i uruchom ponownie",
       "Anuluj"},
  };
  for (const Case& k : cases) {
    for (const bool accept : {true, false}) {
      QString accept_text, refuse_text, title;
      QMessageBox::StandardButton initial = QMessageBox::NoButton;
      answer_next<QMessageBox>([&](QMessageBox& box) {
        title = box.windowTitle();
        accept_text = box.button(k.accept)->text();
        refuse_text = box.button(k.refuse)->text();
        initial = box.standardButton(box.defaultButton());
        box.button(accept ? k.accept : k.refuse)->click();
      });
      EXPECT_EQ(k.ask(), accept) << k.what;
      EXPECT_EQ(accept_text, QString(k.accept_text)) << k.what;
      EXPECT_EQ(refuse_text, QString(k.refuse_text)) << k.what;
      EXPECT_EQ(initial, k.initial) << k.what;
      EXPECT_FALSE(title.isEmpty()) << k.what;
    }
  }

  for (const bool accept : {true, false}) {
    QString ok_text, cancel_text, shown_first;
    answer_next<QInputDialog>([&](QInputDialog& prompt) {
      ok_text = prompt.okButtonText();
      cancel_text = prompt.cancelButtonText();
      shown_first = prompt.textValue();
      prompt.setTextValue("obwód 9-18");
      accept ? prompt.accept() : prompt.reject();
    });
    const std::optional<QString> typed =
        dialogs->ask_text(nullptr, "Nazwa mapy", "Podaj nazwę", "stara.zip");
    EXPECT_EQ(typed, accept ? std::optional<QString>("obwód 9-18") : std::nullopt);
    EXPECT_EQ(shown_first, QString("stara.zip"));
    EXPECT_EQ(ok_text, QString("OK"));
    EXPECT_EQ(cancel_text, QString("Anuluj"));
  }
}

TEST_F(SystemDialogs, FileDialogSpeaksPolishWithQtsCatalogue) {
  std::unique_ptr<QTranslator> polish = install_polish_qt_texts(qt_translation_folders({}));
  ASSERT_TRUE(polish != nullptr) << "Qt's Polish catalogue is not installed";
  QString cancel, file_name_label;
  answer_next<QFileDialog>([&](QFileDialog& dialog) {
    auto* buttons = dialog.findChild<QDialogButtonBox*>();
    if (buttons != nullptr && buttons->button(QDialogButtonBox::Cancel) != nullptr)
      cancel = buttons->button(QDialogButtonBox::Cancel)->text();
    if (auto* label = dialog.findChild<QLabel*>("fileNameLabel"))
      file_name_label = label->text();
    dialog.reject();
  });
  EXPECT_TRUE(
      dialogs->open_file(nullptr, "Wybierz plik", QDir::tempPath(), "Wszystkie (*.*)").isEmpty());
  EXPECT_EQ(cancel, QString("Anuluj"));
  EXPECT_EQ(file_name_label, QString("Nazwa &pliku:"));

  polish.reset();
  EXPECT_EQ(translated_cancel(), QString("Cancel"));
}

TEST_F(SystemDialogs, KeyFileDialogOpensInAFolderThatExists) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  ASSERT_TRUE(QDir(dir.path()).mkpath("Istnieje"));
  struct Case {
    QString asked;
    QString opened;
  };
  const Case cases[] = {
      {dir.filePath("Istnieje"), dir.filePath("Istnieje")},
      {dir.filePath("DrovaneRemote"), dir.path()},
      {dir.filePath("brak/DrovaneRemote"), dir.path()},
  };
  for (const Case& k : cases) {
    QString opened, file_name;
    answer_next<QFileDialog>([&](QFileDialog& dialog) {
      opened = dialog.directory().absolutePath();
      if (auto* edit = dialog.findChild<QLineEdit*>("fileNameEdit"))
        file_name = edit->text();
      dialog.reject();
    });
    dialogs->open_file(nullptr, "Wybierz plik klucza serwisowego", k.asked,
                       "Pliki klucza (*.env *.txt);;Wszystkie (*.*)");
    EXPECT_EQ(opened, QDir(k.opened).absolutePath()) << k.asked.toStdString();
    EXPECT_EQ(file_name, QString()) << k.asked.toStdString();
  }
}

TEST_F(SystemDialogs, SaveDialogSuggestsTheNameAndLeavesAnExistingFileToTheCaller) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  {
    QFile taken(dir.filePath("Mazury_zip1.zip"));
    ASSERT_TRUE(taken.open(QIODevice::WriteOnly));
  }
  QString opened, file_name;
  answer_next<QFileDialog>([&](QFileDialog& dialog) {
    opened = dialog.directory().absolutePath();
    if (auto* edit = dialog.findChild<QLineEdit*>("fileNameEdit"))
      file_name = edit->text();
    // QFileDialog keeps its override of the public slot protected.
    static_cast<QDialog&>(dialog).accept();
  });
  // No question about replacing the file comes up: the accepted dialog returns its path.
  const QString chosen = dialogs->save_file(nullptr, "Zapisz paczkę mapy",
                                            dir.filePath("Mazury_zip1.zip"), "Mapy (*.zip)");
  EXPECT_EQ(opened, QDir(dir.path()).absolutePath());
  EXPECT_EQ(file_name, QString("Mazury_zip1.zip"));
  EXPECT_EQ(chosen, dir.filePath("Mazury_zip1.zip"));

  // A folder that does not exist is replaced by the nearest one that does.
  answer_next<QFileDialog>([&](QFileDialog& dialog) {
    opened = dialog.directory().absolutePath();
    dialog.reject();
  });
  EXPECT_TRUE(
      dialogs->save_file(nullptr, "Zapisz paczkę mapy", dir.filePath("brak/a.zip"), "Mapy (*.zip)")
          .isEmpty());
  EXPECT_EQ(opened, QDir(dir.path()).absolutePath());
}

// The window brings Qt's Polish texts with it, for as long as it lives.
TEST(WindowTexts, WindowInstallsQtsPolishTexts) {
  ASSERT_EQ(translated_cancel(), QString("Cancel"));
  FakeSessions sessions;
  {
    Window window(kOperatorRole, sessions.factory(), std::make_shared<FakeDialogs>(),
                  shipped_resources());
    EXPECT_EQ(translated_cancel(), QString("Anuluj"));
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "&Yes"), QString("&Tak"));
  }
  EXPECT_EQ(translated_cancel(), QString("Cancel"));
}

}  // namespace
}  // namespace drovane::testing
