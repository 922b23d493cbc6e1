#include "app/scripted_run.hpp"

#include <cstdlib>
#include <fstream>
#include <string>

#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QWidget>

#include "app/qt_text.hpp"
#include "app/service_tools.hpp"
#include "app/window.hpp"
#include "common/json.hpp"

namespace drovane {

namespace {

// The buttons are laid out once the window has been shown and its loop has run a little.
constexpr int kLayoutSettleMs = 300;

QString environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? QString() : QString::fromLocal8Bit(value);
}

class EventLog {
 public:
  explicit EventLog(const QString& path) : out_(path.toStdString(), std::ios::app) {}

  void write(const std::string& kind, const Json& data) {
    Json line = Json::object();
    line["kind"] = kind;
    line["data"] = data;
    out_ << dump_utf8(line) << '\n' << std::flush;
  }

 private:
  std::ofstream out_;
};

Json button_centres(const QWidget& root) {
  Json buttons = Json::object();
  for (const QPushButton* button : root.findChildren<QPushButton*>()) {
    // A button not on the screen (a window not shown yet, a tab not chosen) has no place there.
    if (!button->isVisible())
      continue;
    const QPoint centre = button->mapToGlobal(button->rect().center());
    buttons[from_q(button->text())] = Json::array({centre.x(), centre.y()});
  }
  return buttons;
}

// The centre of each tab of the window's tab bars, by its text.
Json tab_centres(const QWidget& root) {
  Json tabs = Json::object();
  for (const QTabBar* bar : root.findChildren<QTabBar*>()) {
    if (!bar->window()->isVisible())
      continue;
    for (int i = 0; i < bar->count(); ++i) {
      const QPoint centre = bar->mapToGlobal(bar->tabRect(i).center());
      tabs[from_q(bar->tabText(i))] = Json::array({centre.x(), centre.y()});
    }
  }
  return tabs;
}

}  // namespace

std::shared_ptr<void> follow_scripted_run(Window& window) {
  std::shared_ptr<EventLog> log;
  if (const QString path = environment("DROVANE_EVENT_LOG"); !path.isEmpty()) {
    log = std::make_shared<EventLog>(path);
    const auto write_buttons = [log, &window] {
      if (QWidget* root = window.root())
        log->write("window",
                   Json{{"buttons", button_centres(*root)}, {"tabs", tab_centres(*root)}});
    };
    // Again once consent is asked for, and after each command: the buttons are where they are
    // by then, those of the service tools too once they are open.
    window.listen([log, write_buttons](const Event& event) {
      log->write(event.kind, event.data);
      if (event.kind == "consent" || (event.kind == "busy" && event.data == false))
        write_buttons();
    });
    QTimer::singleShot(kLayoutSettleMs, window.root(), write_buttons);
    // Another tab shows other buttons.
    for (QTabWidget* tabs : window.root()->findChildren<QTabWidget*>()) {
      QObject::connect(tabs, &QTabWidget::currentChanged, window.root(),
                       [write_buttons] { QTimer::singleShot(kLayoutSettleMs, write_buttons); });
    }
  }
  const QStringList position = environment("DROVANE_WINDOW_POSITION").split(QLatin1Char(','));
  bool x_ok = false;
  bool y_ok = false;
  if (position.size() == 2) {
    const int x = position[0].trimmed().toInt(&x_ok);
    const int y = position[1].trimmed().toInt(&y_ok);
    if (x_ok && y_ok)
      window.root()->move(x, y);
  }
  if (!window.is_client()) {
    if (const QString folder = environment("DROVANE_FILES_FOLDER");
        !folder.isEmpty() && window.controls().tools) {
      window.controls().tools->set_start_folder(folder);
    }
    const QString key_file = environment("DROVANE_SERVICE_KEY_FILE");
    const QString code = environment("DROVANE_SESSION_CODE");
    const bool key = !key_file.isEmpty() && window.load_key(key_file);
    if (!code.isEmpty())
      window.controls().code_entry->setText(code);
    if (key && !code.isEmpty())
      window.start();
  }
  return log;
}

}  // namespace drovane
