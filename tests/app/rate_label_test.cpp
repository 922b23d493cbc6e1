#include <chrono>
#include <cstdint>
#include <string>

#include <QFile>
#include <QLabel>
#include <QTemporaryDir>

#include "window_fixture.hpp"

namespace drovane::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kTotal = 20'000'000;

Json transfer(std::int64_t done, const std::string& text = "Odbieranie: Mazury_zip1.zip") {
  return Json{{"value", static_cast<double>(done) * 100.0 / static_cast<double>(kTotal)},
              {"text", text},
              {"done_bytes", done},
              {"total_bytes", kTotal}};
}

// The speed label of both windows, over a session whose events and clock the test drives.
class RateLabel : public WindowFixture, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    open(GetParam());
    if (window->is_client()) {
      click(c().start_button);
    } else {
      ASSERT_TRUE(files.isValid());
      const QString path = files.filePath("klucz.env");
      QFile file(path);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write("OPERATOR_KEY=" + QByteArray(48, 'K') + "\n");
      file.close();
      dialogs->file = path;
      window->import_key();
      c().code_entry->setText("7F3A9-1C2D4");
      click(c().start_button);
    }
    ASSERT_EQ(sessions.count(), 1u);
    ASSERT_TRUE(run().wait_running());
    run().ready = true;
    push("ready", "Połączono.");
  }

  bool shown() const { return c().rate->isVisibleTo(window->root()); }
  QString text() const { return c().rate->text(); }

  // One second of a steady 1 MB/s, reported every 100 ms, from `done` on.
  std::int64_t one_second(std::int64_t done) {
    for (int i = 0; i < 10; ++i) {
      now += 100ms;
      done += 100'000;
      push("progress", transfer(done));
    }
    return done;
  }

  QTemporaryDir files;
};

TEST_P(RateLabel, FollowsATransferThroughAStallAndARestart) {
  EXPECT_FALSE(shown());
  push("progress", transfer(0));
  EXPECT_TRUE(shown());
  EXPECT_EQ(text(), QString("Obliczanie prędkości…"));

  std::int64_t done = one_second(0);
  done = one_second(done);
  done = one_second(done);
  EXPECT_EQ(text(), QString("1,0 MB/s · zostało 0:17"));
  // The specified texts stay as they are.
  EXPECT_EQ(c().status->text(), QString("Odbieranie: Mazury_zip1.zip"));
  EXPECT_EQ(c().progress->value(), 15);

  // No report for a while: the pump alone shows the rate falling, then the time left unknown.
  now += 1500ms;
  window->poll();
  EXPECT_EQ(text(), QString("0,50 MB/s · zostało 0:34"));
  now += 10s;
  window->poll();
  EXPECT_EQ(text(), QString("0,00 MB/s · pozostały czas nieznany"));

  // The next package starts from zero: measured afresh.
  now += 100ms;
  push("progress", transfer(0));
  EXPECT_EQ(text(), QString("Obliczanie prędkości…"));
  one_second(0);
  EXPECT_EQ(text(), QString("1,0 MB/s · zostało 0:19"));
}

TEST_P(RateLabel, HidesWhenNoBytesMove) {
  struct Case {
    const char* what;
    const char* kind;
    Json data;
  };
  const Case cases[] = {
      {"the last bytes", "progress", transfer(kTotal)},
      {"a phase without bytes", "progress",
       Json{{"value", 100}, {"text", "Mapa zapisana i zweryfikowana."}}},
      {"a failure", "error", "Nieprawidłowy rozmiar fragmentu."},
      {"the command's end", "busy", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    push("progress", transfer(1'000'000));
    now += 1s;
    push("progress", transfer(2'000'000));
    ASSERT_TRUE(shown());
    now += 100ms;
    push(c.kind, c.data);
    EXPECT_FALSE(shown());
    push("progress", transfer(0));
    push("ended", kEndedText);
    EXPECT_FALSE(shown());
  }
}

INSTANTIATE_TEST_SUITE_P(BothWindows, RateLabel, ::testing::Values(kClientRole, kOperatorRole));

}  // namespace
}  // namespace drovane::testing
