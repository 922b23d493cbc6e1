#include "app/scripted_run.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <QFile>
#include <QTemporaryDir>

#include "window_fixture.hpp"

namespace drovane::testing {
namespace {

const std::string kKey(48, 'K');

// The panel and the client as a scripted run (the demo) starts them, through the environment.
class ScriptedRun : public WindowFixture {
 protected:
  void SetUp() override { ASSERT_TRUE(files.isValid()); }

  void TearDown() override {
    for (const char* name :
         {"DROVANE_EVENT_LOG", "DROVANE_SERVICE_KEY_FILE", "DROVANE_SESSION_CODE"}) {
      ::unsetenv(name);
    }
    scripted.reset();
    WindowFixture::TearDown();
  }

  QString write(const QString& name, const QByteArray& content) {
    const QString path = files.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
    return path;
  }

  std::vector<Json> log_lines() const {
    QFile file(files.filePath("zdarzenia.jsonl"));
    std::vector<Json> lines;
    if (!file.open(QIODevice::ReadOnly))
      return lines;
    while (!file.atEnd())
      lines.push_back(Json::parse(file.readLine().toStdString()));
    return lines;
  }

  void log_events() {
    ::setenv("DROVANE_EVENT_LOG", files.filePath("zdarzenia.jsonl").toLocal8Bit().constData(), 1);
  }

  QTemporaryDir files;
  std::shared_ptr<void> scripted;
};

TEST_F(ScriptedRun, APanelGivenAKeyAndACodeConnectsAtOnce) {
  const QString key_file = write("klucz.env", QByteArray::fromStdString("OPERATOR_KEY=" + kKey));
  ::setenv("DROVANE_SERVICE_KEY_FILE", key_file.toLocal8Bit().constData(), 1);
  ::setenv("DROVANE_SESSION_CODE", "7F3A91C2D4", 1);
  open(kOperatorRole);
  scripted = follow_scripted_run(*window);
  ASSERT_EQ(sessions.count(), 1u);
  ASSERT_TRUE(run().wait_running());
  EXPECT_EQ(run().code(), "7F3A91C2D4");
  EXPECT_EQ(run().key(), kKey);
  EXPECT_EQ(c().code_entry->text(), QString("7F3A91C2D4"));
  EXPECT_TRUE(dialogs->asked.empty());
}

TEST_F(ScriptedRun, APanelWithAKeyThatDoesNotLoadOnlyTakesTheCode) {
  const QString key_file = write("klucz.env", "za krótki");
  ::setenv("DROVANE_SERVICE_KEY_FILE", key_file.toLocal8Bit().constData(), 1);
  ::setenv("DROVANE_SESSION_CODE", "7F3A91C2D4", 1);
  open(kOperatorRole);
  scripted = follow_scripted_run(*window);
  EXPECT_EQ(sessions.count(), 0u);
  EXPECT_FALSE(window->has_key());
  EXPECT_EQ(c().code_entry->text(), QString("7F3A91C2D4"));
  ASSERT_EQ(dialogs->asked.size(), 1u);
  EXPECT_EQ(dialogs->asked[0].text, QString("Nie można wczytać klucza z tego pliku."));
}

TEST_F(ScriptedRun, TheEventLogNamesTheButtonsThenEachEventShown) {
  log_events();
  // The client takes nothing else from the environment.
  ::setenv("DROVANE_SESSION_CODE", "7F3A91C2D4", 1);
  open(kClientRole);
  scripted = follow_scripted_run(*window);
  EXPECT_TRUE(c().code_entry->text().isEmpty());
  ASSERT_TRUE(wait_until([this] { return !log_lines().empty(); }));
  const Json first = log_lines()[0];
  EXPECT_EQ(first["kind"], "window");
  const QPoint start = c().start_button->mapToGlobal(c().start_button->rect().center());
  EXPECT_EQ(first["data"]["buttons"]["Rozpocznij"], Json::array({start.x(), start.y()}));

  click(c().start_button);
  ASSERT_TRUE(run().wait_running());
  push("code", "7F3A91C2D4");
  push("consent", "Serwis prosi o dostęp.");
  const std::vector<Json> lines = log_lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], (Json{{"kind", "code"}, {"data", "7F3A91C2D4"}}));
  EXPECT_EQ(lines[2], (Json{{"kind", "consent"}, {"data", "Serwis prosi o dostęp."}}));
  // The answer buttons again, now that they can be clicked.
  EXPECT_EQ(lines[3]["kind"], "window");
  EXPECT_TRUE(lines[3]["data"]["buttons"].contains("Zezwól"));
}

}  // namespace
}  // namespace drovane::testing
