#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpontaneKeyEvent>
#include <QTimer>
#include <QWheelEvent>

#include "app/style.hpp"
#include "window_fixture.hpp"

namespace drovane::testing {
namespace {

const char* const kHint0 = "Kod pojawi się po kliknięciu „Rozpocznij”. Jest ważny przez 5 minut.";
const char* const kHint1 = "Podaj kod technikowi Drovane. Kod jest ważny przez 5 minut.";

class ClientWindow : public WindowFixture {
 protected:
  void SetUp() override { open(kClientRole); }

  void start_session() {
    const std::size_t before = sessions.count();
    click(c().start_button);
    ASSERT_EQ(sessions.count(), before + 1);
    ASSERT_TRUE(run().wait_running());
  }

  QScrollBar* page_bar() const { return c().canvas->verticalScrollBar(); }

  // A page taller than the canvas: the smallest window with the log shown.
  void make_page_scroll() {
    window->root()->resize(760, 650);
    window->toggle_log();
    QApplication::processEvents();
    ASSERT_GE(page_bar()->maximum(), 3 * page_bar()->singleStep());
  }
};

struct ClientState {
  bool start;
  bool consent;
  bool stop;
  const char* code;
  const char* hint;
};

TEST_F(ClientWindow, IsBuiltAsTabled) {
  QWidget* root = window->root();
  EXPECT_EQ(root->windowTitle(), QString("Drovane — Pomoc zdalna"));
  EXPECT_EQ(root->minimumSize(), QSize(760, 650));
  EXPECT_FALSE(root->windowIcon().isNull());
  EXPECT_TRUE(c().code_entry->isReadOnly());
  EXPECT_EQ(c().status->text(), QString("Gotowy do rozpoczęcia."));
  EXPECT_EQ(c().progress->maximum(), 100);
  EXPECT_TRUE(c().log_box->isHidden());
  EXPECT_EQ(c().details_button->text(), QString("Pokaż szczegóły połączenia"));

  const QImage source(QString(DROVANE_RESOURCES_DIR) + "/assets/drovane_logo.png");
  ASSERT_FALSE(source.isNull());
  EXPECT_EQ(window->logo().size(), QSize((source.width() + 6) / 7, (source.height() + 6) / 7));
  EXPECT_EQ(c().logo->pixmap().size(), window->logo().size());

  // Four equal columns; every button but the first keeps a gap of 6 inside its column.
  const QPushButton* buttons[] = {c().start_button, c().accept_button, c().deny_button,
                                  c().stop_button};
  const char* texts[] = {"Rozpocznij", "Zezwól", "Odmów", "Rozłącz"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(buttons[i]->text(), QString(texts[i]));
    EXPECT_LE(std::abs(buttons[i]->parentWidget()->width() - buttons[0]->parentWidget()->width()),
              1)
        << i;
    EXPECT_EQ(buttons[i]->x(), i == 0 ? 0 : 6) << i;
    EXPECT_EQ(buttons[i]->x() + buttons[i]->width(), buttons[i]->parentWidget()->width()) << i;
  }
}

TEST_F(ClientWindow, OpensAtItsOwnSize) {
  Window fresh(kClientRole, sessions.factory(), dialogs, shipped_resources());
  EXPECT_EQ(fresh.root()->size(), QSize(1000, 850));
}

TEST_F(ClientWindow, ShowsTheBrandTextWhenImagesAreMissing) {
  Window bare(kClientRole, sessions.factory(), dialogs,
              [](std::string_view name) { return std::filesystem::path("/nonexistent") / name; });
  EXPECT_TRUE(bare.logo().isNull());
  EXPECT_EQ(bare.controls().logo->text(), QString("Drovane"));
  EXPECT_TRUE(bare.root()->windowIcon().isNull());
}

TEST_F(ClientWindow, ControlsFollowTheSessionTable) {
  struct Step {
    const char* moment;
    std::function<void()> act;
    ClientState state;
  };
  const std::vector<Step> steps = {
      {"after construction", [] {}, {true, false, false, "", kHint0}},
      {"start pressed", [this] { start_session(); }, {false, false, true, "", kHint0}},
      {"code event",
       [this] { push("code", "ABCDE12345"); },
       {false, false, true, "ABCDE-12345", kHint1}},
      {"consent event",
       [this] { push("consent", "Serwis prosi o dostęp."); },
       {false, true, true, "ABCDE-12345", kHint1}},
      {"Zezwól pressed",
       [this] { click(c().accept_button); },
       {false, false, true, "ABCDE-12345", kHint1}},
      {"ready event",
       [this] { push("ready", "Połączono z serwisem."); },
       {false, false, true, "ABCDE-12345", kHint1}},
      // The code is gone, and so is the hint that it is valid.
      {"ended event", [this] { push("ended", kEndedText); }, {true, false, false, "", kHint0}},
  };
  for (const Step& step : steps) {
    step.act();
    EXPECT_EQ(c().start_button->isEnabled(), step.state.start) << step.moment;
    EXPECT_EQ(c().accept_button->isEnabled(), step.state.consent) << step.moment;
    EXPECT_EQ(c().deny_button->isEnabled(), step.state.consent) << step.moment;
    EXPECT_EQ(c().stop_button->isEnabled(), step.state.stop) << step.moment;
    EXPECT_EQ(c().code_entry->text(), QString(step.state.code)) << step.moment;
    EXPECT_EQ(c().key_status->text(), QString(step.state.hint)) << step.moment;
  }
  EXPECT_EQ(run().submitted(), std::vector<Json>{"accept"});
  EXPECT_EQ(c().status->text(), QString(kEndedText));
}

TEST_F(ClientWindow, RefusalAnsweredNoKeepsConsentOpen) {
  start_session();
  push("consent", "Serwis prosi o dostęp.");
  dialogs->yes = false;
  click(c().deny_button);
  ASSERT_EQ(dialogs->asked.size(), 1u);
  EXPECT_EQ(dialogs->asked[0].kind, "yes_no");
  EXPECT_EQ(dialogs->asked[0].title, QString("Odmowa dostępu"));
  EXPECT_EQ(dialogs->asked[0].text, QString("Czy na pewno odmówić serwisowi dostępu do bazy?"));
  EXPECT_TRUE(c().accept_button->isEnabled());
  EXPECT_TRUE(c().deny_button->isEnabled());
  EXPECT_TRUE(run().submitted().empty());

  dialogs->yes = true;
  click(c().deny_button);
  EXPECT_FALSE(c().accept_button->isEnabled());
  EXPECT_FALSE(c().deny_button->isEnabled());
  EXPECT_EQ(run().submitted(), std::vector<Json>{"deny"});
}

TEST_F(ClientWindow, ConsentDoesNothingWhileItsButtonsAreDisabled) {
  window->consent(true);  // no session at all
  start_session();
  click(c().accept_button);
  click(c().deny_button);
  window->consent(true);
  window->consent(false);
  EXPECT_TRUE(dialogs->asked.empty());
  EXPECT_TRUE(run().submitted().empty());
}

TEST_F(ClientWindow, StartDoesNothingWhileTheWorkerLives) {
  start_session();
  window->start();
  EXPECT_EQ(sessions.count(), 1u);

  push("code", "ABCDE12345");
  run().finish(/*hold_exit=*/true);
  ASSERT_TRUE(wait_until([&] {
    window->poll();
    return c().start_button->isEnabled();
  }));
  ASSERT_TRUE(window->worker_alive());
  click(c().start_button);
  EXPECT_EQ(sessions.count(), 1u);
  EXPECT_TRUE(c().start_button->isEnabled());

  run().allow_exit();
  ASSERT_TRUE(wait_until([&] { return !window->worker_alive(); }));
  click(c().start_button);
  EXPECT_EQ(sessions.count(), 2u);
  EXPECT_FALSE(c().start_button->isEnabled());
  EXPECT_TRUE(run().wait_running());
}

TEST_F(ClientWindow, CopiesTheCodeAsShown) {
  start_session();
  push("code", "7F3A91C2D4");
  QGuiApplication::clipboard()->setText("stare");
  window->copy_code();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QString("7F3A9-1C2D4"));
}

TEST_F(ClientWindow, StopAsksTheCustomerFirst) {
  start_session();
  dialogs->yes = false;
  click(c().stop_button);
  ASSERT_EQ(dialogs->asked.size(), 1u);
  EXPECT_EQ(dialogs->asked[0].title, QString("Rozłączenie pomocy"));
  EXPECT_EQ(dialogs->asked[0].text, QString("Czy na pewno zakończyć połączenie z serwisem?"));
  EXPECT_EQ(run().stops(), 0);
  EXPECT_EQ(c().status->text(), QString("Gotowy do rozpoczęcia."));
  EXPECT_FALSE(window->stop());

  dialogs->yes = true;
  click(c().stop_button);
  EXPECT_EQ(c().status->text(), QString("Rozłączanie…"));
  EXPECT_EQ(run().stops(), 1);
  EXPECT_TRUE(window->stop(/*confirm=*/false));
  EXPECT_EQ(dialogs->asked.size(), 3u);
}

TEST_F(ClientWindow, ClosingWithoutSessionNeedsNoAnswer) {
  window->root()->close();
  EXPECT_TRUE(dialogs->asked.empty());
  EXPECT_TRUE(window->closing());
  EXPECT_NE(window->root(), nullptr);
  EXPECT_TRUE(wait_until([&] { return window->root() == nullptr; }));
}

TEST_F(ClientWindow, ClosingAnsweredNoKeepsWindowAndSession) {
  start_session();
  dialogs->yes = false;
  window->root()->close();
  ASSERT_EQ(dialogs->asked.size(), 1u);
  EXPECT_EQ(dialogs->asked[0].title, QString("Rozłączenie pomocy"));
  EXPECT_FALSE(window->closing());
  settle();
  EXPECT_NE(window->root(), nullptr);
  EXPECT_TRUE(window->worker_alive());
  EXPECT_EQ(run().stops(), 0);

  push("status", "dalej");
  EXPECT_EQ(c().status->text(), QString("dalej"));
}

TEST_F(ClientWindow, ClosedWindowOutlivesItsWorker) {
  sessions.end_on_stop = false;
  start_session();
  dialogs->yes = true;
  window->root()->close();
  EXPECT_TRUE(window->closing());
  EXPECT_EQ(c().status->text(), QString("Rozłączanie…"));

  // "stop" again and again while the worker runs; the window stays.
  ASSERT_TRUE(wait_until([&] { return run().stops() >= 3; }));
  EXPECT_NE(window->root(), nullptr);

  // The pump no longer shows anything.
  run().push("status", "po zamknięciu");
  settle();
  ASSERT_NE(window->root(), nullptr);
  EXPECT_EQ(c().status->text(), QString("Rozłączanie…"));

  // A second close request changes nothing.
  window->root()->close();
  EXPECT_EQ(dialogs->asked.size(), 1u);

  run().finish();
  EXPECT_TRUE(wait_until([&] { return window->root() == nullptr; }));
  EXPECT_FALSE(window->worker_alive());
}

TEST_F(ClientWindow, RunReturnsOnceTheWindowIsDestroyed) {
  QTimer::singleShot(0, window->root(), [this] { window->root()->close(); });
  window->run();
  EXPECT_EQ(window->root(), nullptr);
}

TEST_F(ClientWindow, EventsGoToStatusAndLog) {
  struct Case {
    const char* kind;
    Json data;
    const char* status;  // null: unchanged
    const char* logged;  // null: nothing logged
  };
  const Json device = {{"serial", "SN-1"}, {"model", "ERV-7"}};
  const Json progress = {{"value", 42.6}, {"text", "Wysyłanie…"}};
  const Json record = {{"op", "x"}, {"result", {{"a", 1}}}};
  const Case cases[] = {
      {"status", "Wykrywanie bazy przez USB…", "Wykrywanie bazy przez USB…",
       "Wykrywanie bazy przez USB…"},
      {"error", "Nie znaleziono bazy.", "Nie znaleziono bazy.", "Nie znaleziono bazy."},
      {"device", device, nullptr, "Wykryto bazę: ERV-7\nNumer: SN-1"},
      {"device", Json::object(), nullptr, "Wykryto bazę: \nNumer: "},
      {"progress", progress, "Wysyłanie…", nullptr},
      {"busy", true, nullptr, nullptr},
      {"ready", "Połączono z serwisem.", "Połączono z serwisem.", "Połączono z serwisem."},
      {"action_result", record, R"({"op":"x","result":{"a":1}})", R"({"op":"x","result":{"a":1}})"},
  };
  start_session();
  for (const Case& c_ : cases) {
    const QString status_before = c().status->text();
    const QString log_before = log_text();
    push(c_.kind, c_.data);
    EXPECT_EQ(c().status->text(), c_.status ? QString(c_.status) : status_before) << c_.kind;
    const QString expected_log = c_.logged ? log_before + c_.logged + "\n" : log_before;
    EXPECT_EQ(log_text(), expected_log) << c_.kind;
  }
  EXPECT_EQ(c().progress->value(), 43);
}

TEST_F(ClientWindow, OnePumpRunAppliesAWholeBurstInOrder) {
  start_session();
  QStringList expected;
  for (int i = 1; i <= 300; ++i) {
    run().push("progress", Json{{"value", i / 3.0}, {"text", "krok " + std::to_string(i)}});
    run().push("status", "linia " + std::to_string(i));
    expected << QString("linia %1").arg(i);
  }
  window->poll();
  EXPECT_EQ(c().progress->value(), 100);
  EXPECT_EQ(c().status->text(), QString("linia 300"));
  EXPECT_EQ(log_text(), expected.join("\n") + "\n");
}

TEST_F(ClientWindow, PumpRunsByItself) {
  start_session();
  std::thread worker([this] { run().push("code", "0123456789"); });
  worker.join();
  EXPECT_TRUE(wait_until([&] { return c().code_entry->text() == "01234-56789"; }));
}

TEST_F(ClientWindow, LogToggleShowsAndHidesTheLog) {
  window->toggle_log();
  EXPECT_FALSE(c().log_box->isHidden());
  EXPECT_TRUE(c().log->isVisible());
  EXPECT_EQ(c().details_button->text(), QString("Ukryj szczegóły połączenia"));
  click(c().details_button);
  EXPECT_TRUE(c().log_box->isHidden());
  EXPECT_EQ(c().details_button->text(), QString("Pokaż szczegóły połączenia"));
}

// A wheel event as the window system delivers it: spontaneous and handed to notify() (which
// sendEvent() would reset), so that it travels up to the parents that leave it.
void send_wheel(QWidget* target, QPoint local, int delta) {
  QWheelEvent event(QPointF(local), QPointF(target->mapToGlobal(local)), QPoint(), QPoint(0, delta),
                    Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QSpontaneKeyEvent::setSpontaneous(&event);
  QApplication::instance()->notify(target, &event);
}

TEST_F(ClientWindow, WheelScrollsThePageByWholeNotches) {
  make_page_scroll();
  QScrollBar* bar = page_bar();
  const int unit = bar->singleStep();
  QWidget* view = c().canvas->viewport();
  QWidget* title = window->root()->findChild<QLabel*>("title");
  ASSERT_NE(title, nullptr);

  struct Case {
    const char* where;
    int delta;
    int units;  // positive: down
  };
  const Case cases[] = {
      {"page", 120, -1}, {"page", -240, 2},   {"page", 60, 0},     {"page", -119, 0},
      {"page", -360, 3}, {"header", -120, 1}, {"header", 240, -2},
  };
  for (const Case& w : cases) {
    bar->setValue(w.units < 0 ? bar->maximum() : 0);
    const int before = bar->value();
    if (std::string(w.where) == "page") {
      send_wheel(c().page, c().page->mapFrom(view, view->rect().center()), w.delta);
    } else {
      send_wheel(title, title->rect().center(), w.delta);
    }
    EXPECT_EQ(bar->value(), before + w.units * unit) << w.where << " " << w.delta;
  }
}

TEST_F(ClientWindow, WheelOverTheLogLeavesThePage) {
  make_page_scroll();
  QScrollBar* bar = page_bar();
  QWidget* view = c().canvas->viewport();
  QWidget* log_view = c().log->viewport();
  // Scrolled near the end, where the log (empty, so it cannot scroll itself) is in sight.
  bar->setValue(bar->maximum() - bar->singleStep());
  QApplication::processEvents();
  ASSERT_TRUE(view->rect().contains(log_view->mapTo(view, log_view->rect().center())));
  const int before = bar->value();
  send_wheel(log_view, log_view->rect().center(), -120);
  send_wheel(log_view, log_view->rect().center(), 240);
  EXPECT_EQ(bar->value(), before);
}

TEST_F(ClientWindow, WheelLeavesAPageThatFits) {
  window->root()->resize(1000, 1500);
  QApplication::processEvents();
  ASSERT_EQ(page_bar()->maximum(), 0);
  QWidget* view = c().canvas->viewport();
  send_wheel(c().page, c().page->mapFrom(view, view->rect().center()), -240);
  EXPECT_EQ(page_bar()->value(), 0);
}

TEST_F(ClientWindow, WrapLengthFollowsTheCanvasWidth) {
  ASSERT_EQ(c().wrapping.size(), 6u);  // hint, status, last error and the three steps
  QWidget* view = c().canvas->viewport();
  for (const int width : {400, 1000}) {
    QResizeEvent event(QSize(width, 500), view->size());
    QApplication::sendEvent(view, &event);
    for (const auto& label : c().wrapping) {
      EXPECT_EQ(label->wrap_length(), wrap_length_for(width)) << width;
    }
  }
  EXPECT_EQ(wrap_length_for(400), 300);
  EXPECT_EQ(wrap_length_for(1000), 870);

  window->root()->resize(900, 700);
  QApplication::processEvents();
  EXPECT_EQ(c().status->wrap_length(), view->width() - 130);
}

QColor pixel(QWidget* widget, QPoint at = {4, 4}) {
  return QColor(widget->grab().toImage().pixel(at));
}

bool has_pixel(QWidget* widget, const QColor& color) {
  const QImage image = widget->grab().toImage();
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (QColor(image.pixel(x, y)) == color)
        return true;
    }
  }
  return false;
}

TEST_F(ClientWindow, ButtonsAndProgressWearTheirStyles) {
  EXPECT_EQ(pixel(c().start_button).name(), "#167347");
  EXPECT_TRUE(has_pixel(c().start_button, Qt::white));
  EXPECT_EQ(pixel(c().accept_button).name(), "#dde4e1");
  EXPECT_TRUE(has_pixel(c().accept_button, QColor("#697972")));
  EXPECT_EQ(pixel(c().deny_button).name(), "#dde4e1");
  EXPECT_EQ(pixel(c().stop_button).name(), "#dde4e1");

  start_session();
  push("consent", "Serwis prosi o dostęp.");
  EXPECT_EQ(pixel(c().accept_button).name(), "#167347");
  EXPECT_EQ(pixel(c().deny_button).name(), "#b63838");
  EXPECT_TRUE(has_pixel(c().deny_button, Qt::white));

  const std::pair<QPushButton*, const char*> active_colours[] = {{c().accept_button, "#105c37"},
                                                                 {c().deny_button, "#922a2a"}};
  for (const auto& entry : active_colours) {
    QPushButton* button = entry.first;
    QTest::mouseMove(button, button->rect().center());
    ASSERT_TRUE(wait_until([&] { return button->underMouse(); }));
    EXPECT_EQ(pixel(button).name(), QString(entry.second));
  }

  c().progress->setValue(50);
  EXPECT_EQ(pixel(c().progress, {2, 2}).name(), "#167347");
  EXPECT_EQ(pixel(c().progress, {c().progress->width() - 3, 2}).name(), "#e1e9e5");
}

TEST_F(ClientWindow, AFailedSessionKeepsItsReasonInSight) {
  const char* const reason = "Podłącz jedną bazę eRUVO kablem USB i zatwierdź debugowanie USB.";
  start_session();
  EXPECT_FALSE(c().last_error->isVisible());
  push("error", reason);
  EXPECT_EQ(c().status->text(), QString(reason));
  // While the session runs, the status line itself shows the error.
  EXPECT_FALSE(c().last_error->isVisible());

  push("ended", kEndedText);
  EXPECT_EQ(c().status->text(), QString(kEndedText));
  ASSERT_TRUE(c().last_error->isVisible());
  EXPECT_EQ(c().last_error->text(), QString(reason));
  // Below the status, in the error colour rather than the status line's green.
  EXPECT_GE(c().last_error->mapTo(window->root(), QPoint()).y(),
            c().status->mapTo(window->root(), QPoint(0, c().status->height())).y());
  EXPECT_TRUE(has_pixel(c().last_error, QColor(RED)));
  EXPECT_FALSE(has_pixel(c().last_error, QColor(GREEN)));

  // A new session starts without it; one that ends without an error shows none.
  run().finish();
  ASSERT_TRUE(wait_until([&] { return !window->worker_alive(); }));
  click(c().start_button);
  ASSERT_EQ(sessions.count(), 2u);
  EXPECT_FALSE(c().last_error->isVisible());
  EXPECT_TRUE(c().last_error->text().isEmpty());
  ASSERT_TRUE(run().wait_running());
  push("ended", kEndedText);
  EXPECT_FALSE(c().last_error->isVisible());
}

TEST_F(ClientWindow, SessionEndingWhileTheStopQuestionIsOpen) {
  struct Case {
    const char* name;
    bool worker_still_ending;  // `ended` shown, but the run has not returned yet
    bool by_closing;
  };
  const Case cases[] = {
      {"stop button, worker gone", false, false},
      {"stop button, worker still ending", true, false},
      {"close request, worker gone", false, true},
  };
  for (const Case& k : cases) {
    open(kClientRole);
    start_session();
    dialogs->yes = true;
    dialogs->while_asked = [&] {
      run().finish(/*hold_exit=*/k.worker_still_ending);
      ASSERT_TRUE(wait_until([&] {
        window->poll();
        return c().start_button->isEnabled() && (k.worker_still_ending || !window->worker_alive());
      }));
    };
    if (k.by_closing) {
      window->root()->close();
    } else {
      click(c().stop_button);
    }
    dialogs->while_asked = nullptr;
    EXPECT_EQ(run().stops(), 0) << k.name;
    if (k.by_closing) {
      EXPECT_TRUE(window->closing()) << k.name;
      EXPECT_TRUE(wait_until([&] { return window->root() == nullptr; })) << k.name;
    } else {
      EXPECT_EQ(c().status->text(), QString(kEndedText)) << k.name;
      EXPECT_TRUE(c().start_button->isEnabled()) << k.name;
    }
    run().allow_exit();
    window.reset();
  }
}

}  // namespace
}  // namespace drovane::testing
