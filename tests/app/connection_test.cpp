// The window over the real session controller, on paths that need neither a relay nor a base.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "app/connection_session.hpp"
#include "common/resource.hpp"
#include "window_fixture.hpp"

namespace drovane::testing {
namespace {

class RealSession : public ::testing::Test {
 protected:
  void TearDown() override {
    window.reset();
    set_resource_root({});
  }

  void open(const char* role) {
    window = std::make_unique<Window>(role, connection_sessions(), dialogs, shipped_resources());
    window->root()->show();
  }

  bool wait_ended() {
    return wait_until(
        [&] { return !window->worker_alive() && window->controls().start_button->isEnabled(); });
  }

  QString log_text() const { return window->controls().log->toPlainText(); }

  std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
  std::unique_ptr<Window> window;
};

TEST_F(RealSession, OperatorWithAMalformedCodeEndsWithTheSessionsMessage) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  dialogs->file = dir.filePath("klucz.env");
  {
    QFile file(dialogs->file);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("OPERATOR_KEY=" + QByteArray(48, 'K'));
  }
  open(kOperatorRole);
  window->import_key();
  window->controls().code_entry->setText("ABC");
  window->start();
  ASSERT_TRUE(wait_ended());
  EXPECT_TRUE(log_text().contains("Wpisz 10 znaków kodu i wczytaj klucz serwisowy.\n"));
  EXPECT_TRUE(log_text().endsWith(QString(kEndedText) + "\n"));
  EXPECT_EQ(window->controls().status->text(), QString(kEndedText));
  EXPECT_TRUE(window->controls().last_error->isVisible());
  EXPECT_EQ(window->controls().last_error->text(),
            QString("Wpisz 10 znaków kodu i wczytaj klucz serwisowy."));
  EXPECT_FALSE(window->controls().code_entry->isReadOnly());
}

TEST_F(RealSession, ClientWithoutABaseEndsAndCanStartAgain) {
  // A device tool that fails every call: detection finds no base.
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  ASSERT_TRUE(QDir(dir.path()).mkpath("tools"));
  {
    QFile adb(dir.filePath("tools/adb"));
    ASSERT_TRUE(adb.open(QIODevice::WriteOnly));
    adb.write("#!/bin/sh\nexit 1\n");
    adb.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  set_resource_root(dir.path().toStdString());

  open(kClientRole);
  window->start();
  ASSERT_TRUE(wait_ended());
  EXPECT_TRUE(log_text().startsWith("Wykrywanie bazy przez USB…\n"));
  EXPECT_TRUE(log_text().endsWith(QString(kEndedText) + "\n"));
  EXPECT_TRUE(window->controls().code_entry->text().isEmpty());
  EXPECT_FALSE(window->controls().stop_button->isEnabled());
  // Why it ended stays in sight under the end's text.
  const QString reason = window->controls().last_error->text();
  EXPECT_TRUE(window->controls().last_error->isVisible());
  EXPECT_FALSE(reason.isEmpty());
  EXPECT_TRUE(log_text().contains(reason + "\n" + kEndedText));

  window->start();
  EXPECT_FALSE(window->controls().start_button->isEnabled());
  ASSERT_TRUE(wait_ended());
}

}  // namespace
}  // namespace drovane::testing
