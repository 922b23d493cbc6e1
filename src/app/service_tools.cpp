// The tools' state: the session's events, one command at a time, and what each tab shows.

#include "app/service_tools.hpp"

#include <algorithm>
#include <utility>

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QTableWidget>
#include <QTime>

#include "app/qt_text.hpp"
#include "app/tools_format.hpp"
#include "app/window.hpp"

namespace drovane {

namespace {

constexpr int kGap = 8;
constexpr int kTickMs = 500;

QString text_of(const Json& data) {
  return to_q(json_text(data));
}

// The session code as the journal keeps it: enough to tell sessions apart, not enough to join one.
QString masked_code(const QString& shown) {
  QString masked;
  int seen = 0;
  for (const QChar ch : shown) {
    if (ch == QLatin1Char('-')) {
      masked += ch;
      continue;
    }
    masked += (seen < 2 || seen >= 8) ? ch : QChar(0x2022);
    ++seen;
  }
  return masked;
}

}  // namespace

Json manage_command(const std::string& op, Json fields) {
  Json cmd = Json::object();
  cmd["action"] = "manage";
  cmd["op"] = op;
  if (!fields.is_null())
    cmd["fields"] = std::move(fields);
  return cmd;
}

ServiceTools::ServiceTools(Window& window) : QWidget(window.root(), Qt::Window), window_(window) {
  build();
  connect(&checks_, &QFutureWatcher<CheckOutcome>::finished, this, [this] {
    if (checking_maps_) {
      maps_checked(checks_.result());
    } else {
      assets_checked(checks_.result());
    }
  });
  tick_.setInterval(kTickMs);
  connect(&tick_, &QTimer::timeout, this, [this] { show_job(); });
  tick_.start();
  update_controls();
}

void ServiceTools::open() {
  if (!placed_)
    place_beside_panel();
  show();
  raise();
  activateWindow();
  // What the technician sees first is the base of this session and its maps.
  if (live_ && !read_on_open_) {
    read_on_open_ = true;
    submit(Tab::maps, Json("device_info"), QStringLiteral("Odczyt informacji o bazie…"));
    refresh();
  }
}

// Beside the panel where the screen has room, else over its right half: never hiding it whole.
void ServiceTools::place_beside_panel() {
  placed_ = true;
  const QWidget* panel = window_.root();
  if (panel == nullptr || !panel->isVisible())
    return;
  const QRect frame = panel->frameGeometry();
  const QScreen* screen = panel->screen();
  const QRect room = screen != nullptr ? screen->availableGeometry() : QRect();
  QPoint at(frame.right() + kGap, frame.top());
  if (!room.isEmpty() && at.x() + width() > room.right()) {
    const int left = frame.left() - kGap - width();
    at.setX(left >= room.left() ? left : std::max(room.left(), room.right() - width()));
  }
  move(at);
}

// ---- the session's events -----------------------------------------------------------------------

void ServiceTools::handle(const Event& event) {
  const std::string& kind = event.kind;
  const Json& data = event.data;
  if (pending_)
    job_.follow(event, window_.now());
  if (kind == "busy") {
    busy_ = data == true;
    if (busy_ && !pending_)
      controls_.job->set_status(QStringLiteral("Panel wykonuje polecenie…"));
    if (!busy_) {
      if (pending_) {
        job_.finish();
        pending_.reset();
        pending_op_.clear();
      }
      controls_.job->set_idle(live_ ? QStringLiteral("Gotowe do pracy.") : QString());
      // Follow-ups go out once the session is free again.
      send_next();
    }
  } else if (kind == "result") {
    const Json& result = member(data, "result");
    if (pending_ == Tab::personal) {
      show_commit(data);
    } else if (result.is_object() && result.contains("model") && result.contains("serial")) {
      // A device read, whether the panel or the tools asked for it.
      base_ = result;
      show_base();
    }
  } else if (kind == "upload_complete") {
    if (pending_op_ == "upload") {
      show_outcome(
          Tab::maps,
          QStringLiteral("Zapisano i sprawdzono w bazie (%1): %2.")
              .arg(controls_.storage_box->currentText(),
                   packages_text(static_cast<std::size_t>(whole_number(data).value_or(0)))),
          false);
      note(controls_.maps_outcome->text());
      refresh();
    }
  } else if (kind == "action_result") {
    const std::string op = member(data, "op").is_string() ? data["op"].get<std::string>() : "";
    const Json& result = member(data, "result");
    if (!show_app_result(op, result)) {
      show_maps_result(op, result);
      show_personal_result(op, result);
    }
  } else if (kind == "action_error") {
    const Tab tab = pending_.value_or(current_tab());
    show_outcome(tab, with_next_step(text_of(data)), true);
    note(QStringLiteral("Błąd: %1").arg(text_of(data)));
  } else if (kind == "ready") {
    live_ = true;
    clear_views();
    note(QStringLiteral("Sesja rozpoczęta (kod %1).")
             .arg(masked_code(window_.controls().code_entry->text())));
    controls_.job->set_idle(QStringLiteral("Połączono z klientem. Gotowe do pracy."));
    if (isVisible()) {
      read_on_open_ = false;
      open();
    }
  } else if (kind == "error") {
    if (pending_)
      show_outcome(*pending_, text_of(data), true);
    note(QStringLiteral("Błąd sesji: %1").arg(text_of(data)));
  } else if (kind == "ended") {
    note(QStringLiteral("Sesja zakończona."));
    forget_session();
    show_base();
    controls_.job->set_idle(text_of(data));
  }
  update_controls();
  show_job();
}

void ServiceTools::show_job() {
  if (pending_ && job_.running())
    controls_.job->show_view(job_.view(window_.now()));
}

// ---- commands -----------------------------------------------------------------------------------

void ServiceTools::submit(Tab tab, const Json& cmd, const QString& doing, JobProgress::Kind kind,
                          std::vector<JobProgress::Package> packages) {
  Queued next{tab, cmd, doing, kind, std::move(packages)};
  if (idle() && queue_.empty()) {
    send(std::move(next));
  } else {
    queue_.push_back(std::move(next));
  }
}

void ServiceTools::send(Queued next) {
  pending_ = next.tab;
  pending_op_ = next.cmd.is_object() ? next.cmd.value("op", next.cmd.value("action", ""))
                                     : json_text(next.cmd);
  job_.start(next.kind, std::move(next.packages), next.doing, window_.now());
  // One command at a time: the panel's own controls wait for this one too.
  window_.map_controls(false);
  window_.command(next.cmd);
  note(next.doing);
  update_controls();
  show_job();
}

void ServiceTools::send_next() {
  while (idle() && !queue_.empty()) {
    Queued next = std::move(queue_.front());
    queue_.pop_front();
    send(std::move(next));
  }
}

bool ServiceTools::idle() const {
  return live_ && window_.session_ready() && !busy_ && !pending_ && !checking_;
}

void ServiceTools::abort_job() {
  if (!pending_)
    return;
  QString question;
  switch (job_.kind()) {
    case JobProgress::Kind::upload:
      question = QStringLiteral(
                     "Przerwać wgrywanie mapy?\n\nPrzerwanie kończy sesję. Paczki już zapisane i "
                     "sprawdzone w bazie (%1 z %2) zostaną w niej. Paczka przerywana w trakcie "
                     "nie trafi do pamięci map; jej niepełna kopia zostanie usunięta. Pozostałe "
                     "paczki wgrasz w nowej sesji.")
                     .arg(job_.committed())
                     .arg(job_.packages());
      break;
    case JobProgress::Kind::download:
      question = QStringLiteral(
          "Przerwać pobieranie paczki?\n\nPrzerwanie kończy sesję. Niepełny plik zostanie "
          "usunięty z tego komputera; paczka w bazie pozostaje bez zmian.");
      break;
    case JobProgress::Kind::other:
      question = pending_ == Tab::personal
                     ? QStringLiteral(
                           "Przerwać personalizację?\n\nPrzerwanie kończy sesję. Zmiany już "
                           "zapisane w bazie zostaną w niej razem z kopiami poprzednich wersji; "
                           "zmiana w trakcie nie zostanie zastosowana, a restart końcowy nie "
                           "nastąpi. Sprawdź bazę w nowej sesji.")
                     : QStringLiteral(
                           "Przerwać polecenie?\n\nPrzerwanie kończy sesję. Polecenie przerwane "
                           "w trakcie trzeba będzie powtórzyć w nowej sesji; przed tym sprawdź "
                           "stan bazy.");
      break;
  }
  if (!window_.dialogs()->ask_yes_no(this, QStringLiteral("Przerwanie zadania"), question))
    return;
  note(QStringLiteral("Zadanie przerwane przez technika; sesja zostanie zakończona."));
  window_.stop(false);
}

// ---- state --------------------------------------------------------------------------------------

void ServiceTools::update_controls() {
  const bool enabled = idle() && queue_.empty();
  update_maps_controls(enabled);
  update_personal_controls(enabled);
  update_apps_controls(enabled);
}

// Entry ids, the readiness answer and the applications' states belong to one session.
void ServiceTools::forget_session() {
  live_ = false;
  busy_ = false;
  pending_.reset();
  pending_op_.clear();
  queue_.clear();
  job_.finish();
  listed_.clear();
  listed_storage_.clear();
  show_listing();
}

// A new session starts with nothing of the previous one on show.
void ServiceTools::clear_views() {
  forget_session();
  live_ = true;
  base_ = Json();
  show_base();
  commits_.clear();
  for (Tab tab : {Tab::maps, Tab::personal, Tab::apps})
    show_outcome(tab, {}, false);
  controls_.restart_mode->setText(QStringLiteral("Gotowość bazy nie została jeszcze sprawdzona."));
  for (auto& [key, app] : controls_.apps)
    app.state->setText(QStringLiteral("Stan nie został jeszcze sprawdzony."));
}

ServiceTools::Tab ServiceTools::current_tab() const {
  switch (controls_.tabs->currentIndex()) {
    case 1:
      return Tab::personal;
    case 2:
      return Tab::apps;
    default:
      return Tab::maps;
  }
}

OutcomeView* ServiceTools::outcome_of(Tab tab) const {
  switch (tab) {
    case Tab::personal:
      return controls_.personal_outcome;
    case Tab::apps:
      return controls_.apps_outcome;
    case Tab::maps:
      break;
  }
  return controls_.maps_outcome;
}

void ServiceTools::show_outcome(Tab tab, const QString& text, bool error,
                                std::vector<OutcomeAction> actions) {
  outcome_of(tab)->show_text(text, error, std::move(actions));
}

void ServiceTools::note(const QString& line) {
  if (line.isEmpty())
    return;
  controls_.journal->appendPlainText(QStringLiteral("[%1] %2").arg(
      QTime::currentTime().toString(QStringLiteral("HH:mm:ss")), line));
}

QString ServiceTools::file_folder() const {
  if (!last_folder_.isEmpty())
    return last_folder_;
  return start_folder_.isEmpty() ? QDir::homePath() : start_folder_;
}

void ServiceTools::remember_folder(const QString& file) {
  last_folder_ = QFileInfo(file).path();
}

void ServiceTools::begin_check(const QString& doing) {
  checking_ = true;
  window_.map_controls(false);
  update_controls();
  controls_.job->set_status(doing);
}

void ServiceTools::end_check() {
  checking_ = false;
  window_.map_controls(window_.session_ready() && !busy_);
  controls_.job->set_idle(live_ ? QStringLiteral("Gotowe do pracy.") : QString());
  update_controls();
}

}  // namespace drovane
