#include "app/window.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>

#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextCursor>
#include <QWheelEvent>
#include <QWidget>

#include "app/key_file.hpp"
#include "app/qt_text.hpp"
#include "app/style.hpp"
#include "app/translation.hpp"
#include "app/wrap_label.hpp"
#include "common/folders.hpp"
#include "common/text.hpp"

namespace drovane {

namespace {

constexpr int kPumpMs = 100;
constexpr int kFinishCloseMs = 100;
constexpr int kWheelNotch = 120;
constexpr int kMinWrapLength = 300;
constexpr int kWrapMargin = 130;

const QString kSdCardLabel = QStringLiteral("Karta SD w bazie");

// Labels of the fields of a reply's result record; other fields are shown by name.
QString result_label(const std::string& field) {
  static const std::pair<const char*, const char*> kLabels[] = {
      {"model", "Model"},         {"serial", "Numer"},
      {"android", "Android"},     {"manufacturer", "Producent"},
      {"storage", "Pamięć"},      {"connection", "Połączenie"},
      {"saved", "Zapisano mapę"}, {"sha256", "SHA-256"},
  };
  for (const auto& [name, label] : kLabels) {
    if (field == name)
      return QString::fromUtf8(label);
  }
  return to_q(field);
}

// A field of a record as text; an absent field (or a record that is none) counts as empty.
QString field_text(const Json& record, const char* name) {
  if (!record.is_object() || !record.contains(name))
    return {};
  return to_q(json_text(record[name]));
}

QString key_folder() {
  const QString base = QString::fromStdU16String(roaming_app_data().u16string());
  return QDir(base).filePath(QStringLiteral("DrovaneRemote"));
}

// The height the page asks for at `width`: its wrapping texts make it depend on the width.
int requested_height(const QWidget* page, int width) {
  return page->hasHeightForWidth() ? page->heightForWidth(width) : page->sizeHint().height();
}

}  // namespace

// The top-level window: hands the window manager's close request and the mouse wheel to the
// window's own handlers.
class Window::Root : public QWidget {
 public:
  explicit Root(Window& window) : window_(window) {
    setObjectName(QStringLiteral("root"));
    setAttribute(Qt::WA_StyledBackground);
  }

 protected:
  void closeEvent(QCloseEvent* event) override {
    event->ignore();
    window_.close();
  }

  void wheelEvent(QWheelEvent* event) override { window_.wheel(event); }

 private:
  Window& window_;
};

int wrap_length_for(int canvas_width) {
  return std::max(kMinWrapLength, canvas_width - kWrapMargin);
}

std::string format_code(std::string_view code) {
  const std::u32string chars = to_u32(decode_utf8(code));
  const std::size_t head = std::min<std::size_t>(5, chars.size());
  return to_utf8(chars.substr(0, head)) + "-" + to_utf8(chars.substr(head));
}

Window::Window(std::string role, SessionFactory sessions, std::shared_ptr<Dialogs> dialogs,
               ResourceLookup resources, Clock clock)
    : role_(std::move(role)),
      sessions_(std::move(sessions)),
      dialogs_(std::move(dialogs)),
      events_(std::make_shared<EventQueue>()),
      worker_done_(std::make_shared<std::atomic<bool>>(true)),
      clock_(std::move(clock)) {
  if (role_ != kClientRole && role_ != kOperatorRole) {
    throw std::invalid_argument("unknown window role: " + role_);
  }
  use_flat_theme();
  qt_texts_ = install_polish_qt_texts(qt_translation_folders(path_to_q(resources("translations"))));
  root_ = std::make_unique<Root>(*this);
  root_->setWindowTitle(is_client() ? QStringLiteral("Drovane — Pomoc zdalna")
                                    : QStringLiteral("Drovane — Panel serwisowy"));
  root_->resize(760, 610);
  root_->setMinimumSize(680, 540);
  const QIcon icon(path_to_q(resources("assets/drovane.ico")));
  if (!icon.availableSizes().isEmpty())
    root_->setWindowIcon(icon);

  if (is_client()) {
    build_client_ui(*this, resources);
  } else {
    build_operator_ui(*this);
  }

  pump_.setSingleShot(true);
  pump_.setInterval(kPumpMs);
  connect(&pump_, &QTimer::timeout, this, [this] { poll(); });
  pump_.start();
}

Window::~Window() {
  pump_.stop();
  if (worker_.joinable()) {
    if (!worker_done_->load())
      command("stop");
    worker_.join();
  }
  key_.clear();
}

void Window::run() {
  if (!root_)
    return;
  QEventLoop loop;
  connect(root_.get(), &QObject::destroyed, &loop, &QEventLoop::quit);
  root_->show();
  loop.exec();
}

QWidget* Window::root() const {
  return root_.get();
}

bool Window::worker_alive() const {
  return worker_.joinable() && !worker_done_->load();
}

bool Window::session_ready() const {
  return connection_ && connection_->ready();
}

void Window::listen(EventListener listener) {
  listeners_.push_back(std::move(listener));
}

void Window::copy_code() {
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  clipboard->setText(controls_.code_entry->text());
}

void Window::import_key() {
  const QString path = dialogs_->open_file(
      root_.get(), QStringLiteral("Wybierz plik klucza serwisowego"), key_folder(),
      QStringLiteral("Pliki klucza (*.env *.txt);;Wszystkie (*.*)"));
  if (path.isEmpty())
    return;
  load_key(path);
}

bool Window::load_key(const QString& path) {
  std::optional<std::string> key;
  QFile file(path);
  if (file.open(QIODevice::ReadOnly)) {
    const QByteArray bytes = file.readAll();
    if (file.error() == QFileDevice::NoError) {
      key = parse_key_file(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
    }
  }
  if (!key) {
    dialogs_->show_error(root_.get(), QStringLiteral("Klucz"),
                         QStringLiteral("Nie można wczytać klucza z tego pliku."));
    return false;
  }
  key_ = std::move(*key);
  controls_.key_status->setText(QStringLiteral("Klucz wczytany do pamięci programu."));
  return true;
}

void Window::start() {
  if (worker_alive())
    return;
  const Controls& c = controls_;
  if (!is_client() && key_.empty()) {
    dialogs_->show_info(root_.get(), QStringLiteral("Klucz"),
                        QStringLiteral("Najpierw wczytaj klucz serwisowy."));
    return;
  }
  // The previous worker has returned from its run; joining only collects the thread.
  if (worker_.joinable())
    worker_.join();
  connection_ = sessions_(role_, [events = events_](const std::string& kind, const Json& data) {
    events->push(Event{kind, data});
  });

  ended_shown_ = false;
  last_error_.clear();
  c.last_error->setText({});
  c.last_error_box->hide();

  std::string code = from_q(c.code_entry->text());
  std::string key = key_;
  if (is_client())
    c.code_entry->clear();
  c.start_button->setEnabled(false);
  c.stop_button->setEnabled(true);
  if (!is_client()) {
    c.code_entry->setReadOnly(true);
    c.import_button->setEnabled(false);
    // Nothing is heard from the session until its link is open, which can take a while.
    c.status->setText(QStringLiteral("Łączenie…"));
  }

  auto done = std::make_shared<std::atomic<bool>>(false);
  worker_done_ = done;
  worker_ = std::thread(
      [session = connection_.get(), code = std::move(code), key = std::move(key), done] {
        session->run(code, key);
        done->store(true);
      });
}

void Window::command(const Json& cmd) {
  if (connection_)
    connection_->submit(cmd);
}

void Window::upload() {
  const QStringList files =
      dialogs_->open_files(root_.get(), QStringLiteral("Wybierz paczki ZIP jednej mapy"), {},
                           QStringLiteral("Mapy eRUVO ZIP (*.zip)"));
  if (files.isEmpty())
    return;
  const std::optional<QString> typed = dialogs_->ask_text(
      root_.get(), QStringLiteral("Nazwa mapy"),
      QStringLiteral("Podaj nazwę mapy, np. obwód 9-18.\nCzęści otrzymają dopisek _zip1, _zip2…"),
      {});
  if (!typed)
    return;
  const std::string name = strip(from_q(*typed));
  if (name.empty())
    return;
  const QString storage = controls_.storage_box->currentText();
  const char* storage_code = storage == kSdCardLabel ? "sd" : "internal";
  const QString question =
      QStringLiteral("Mapa: %1\nLiczba paczek: %2\nZapis: %3\n\nRozpocząć przesyłanie?")
          .arg(*typed, QString::number(files.size()), storage);
  if (!dialogs_->ask_ok_cancel(root_.get(), QStringLiteral("Wgrywanie mapy"), question))
    return;

  map_controls(false);
  Json paths = Json::array();
  for (const QString& file : files)
    paths.push_back(from_q(file));
  Json cmd = Json::object();
  cmd["action"] = "upload";
  cmd["files"] = std::move(paths);
  cmd["name"] = name;
  cmd["storage"] = storage_code;
  command(cmd);
}

void Window::map_controls(bool enabled) {
  const Controls& c = controls_;
  c.info_button->setEnabled(enabled);
  c.ping_button->setEnabled(enabled);
  c.upload_button->setEnabled(enabled);
  c.storage_box->setEnabled(enabled);
}

void Window::consent(bool yes) {
  const Controls& c = controls_;
  if (!connection_ || !c.accept_button->isEnabled())
    return;
  if (!yes &&
      !dialogs_->ask_yes_no(root_.get(), QStringLiteral("Odmowa dostępu"),
                            QStringLiteral("Czy na pewno odmówić serwisowi dostępu do bazy?"))) {
    return;
  }
  c.accept_button->setEnabled(false);
  c.deny_button->setEnabled(false);
  command(yes ? "accept" : "deny");
}

bool Window::stop(bool confirm) {
  if (is_client() && confirm &&
      !dialogs_->ask_yes_no(root_.get(), QStringLiteral("Rozłączenie pomocy"),
                            QStringLiteral("Czy na pewno zakończyć połączenie z serwisem?"))) {
    return false;
  }
  // The session may have ended while the question was open.
  if (!worker_alive() || ended_shown_)
    return true;
  controls_.status->setText(QStringLiteral("Rozłączanie…"));
  command("stop");
  return true;
}

void Window::close() {
  // A second close request while the first one waits for the worker changes nothing.
  if (closing_ || !root_)
    return;
  if (worker_alive() && !stop())
    return;
  closing_ = true;
  pump_.stop();
  QTimer::singleShot(kFinishCloseMs, this, [this] { finish_close(); });
}

void Window::finish_close() {
  if (worker_alive()) {
    command("stop");
    QTimer::singleShot(kFinishCloseMs, this, [this] { finish_close(); });
    return;
  }
  if (worker_.joinable())
    worker_.join();
  key_.clear();
  root_.reset();
}

void Window::add_log(const QString& text) {
  QPlainTextEdit* log = controls_.log;
  QTextCursor cursor(log->document());
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(text + QLatin1Char('\n'));
  QScrollBar* bar = log->verticalScrollBar();
  bar->setValue(bar->maximum());
}

void Window::poll() {
  if (closing_ || !root_)
    return;
  while (std::optional<Event> event = events_->try_pop()) {
    follow_transfer(*event);
    handle(*event);
    for (const EventListener& listener : listeners_)
      listener(*event);
  }
  // Also between reports, so that a stalled transfer shows its rate falling.
  show_rate();
  pump_.start();
}

void Window::toggle_log() {
  const Controls& c = controls_;
  if (!c.log_box->isHidden()) {
    c.log_box->hide();
    c.details_button->setText(QStringLiteral("Pokaż szczegóły połączenia"));
  } else {
    c.log_box->show();
    c.details_button->setText(QStringLiteral("Ukryj szczegóły połączenia"));
  }
}

void Window::handle(const Event& event) {
  const Controls& c = controls_;
  const std::string& kind = event.kind;
  const Json& data = event.data;
  if (kind == "code") {
    c.code_entry->setText(to_q(format_code(json_text(data))));
    c.key_status->setText(
        QStringLiteral("Podaj kod technikowi Drovane. Kod jest ważny przez 5 minut."));
  } else if (kind == "busy") {
    if (!is_client()) {
      const bool idle = data.is_boolean() && !data.get<bool>();
      map_controls(idle && session_ready());
    }
  } else if (kind == "progress") {
    if (data.is_object() && data.contains("value") && data["value"].is_number()) {
      const double value = std::clamp(data["value"].get<double>(), 0.0, 100.0);
      c.progress->setValue(static_cast<int>(std::lround(value)));
    }
    if (data.is_object() && data.contains("text"))
      c.status->setText(field_text(data, "text"));
  } else if (kind == "device") {
    add_log(QStringLiteral("Wykryto bazę: %1\nNumer: %2")
                .arg(field_text(data, "model"), field_text(data, "serial")));
  } else if (kind == "upload_complete") {
    c.status->setText(
        QStringLiteral("Zapisano i zweryfikowano paczki: %1").arg(to_q(json_text(data))));
  } else if (kind == "result") {
    show_result(data);
  } else {
    const QString text = to_q(json_text(data));
    c.status->setText(text);
    add_log(text);
    if (kind == "error") {
      last_error_ = text;
    } else if (kind == "consent") {
      c.accept_button->setEnabled(true);
      c.deny_button->setEnabled(true);
    } else if (kind == "ready" && !is_client()) {
      map_controls(true);
    } else if (kind == "ended") {
      show_ended();
    }
  }
}

void Window::follow_transfer(const Event& event) {
  const Json& data = event.data;
  if (event.kind == "progress") {
    const auto bytes = [&data](const char* name) -> std::optional<std::int64_t> {
      if (!data.is_object() || !data.contains(name) || !data[name].is_number_integer())
        return std::nullopt;
      return data[name].get<std::int64_t>();
    };
    const auto done = bytes("done_bytes");
    const auto total = bytes("total_bytes");
    // A phase without bytes (checking, writing to the base) is no transfer.
    if (done && total) {
      transfer_.report(*done, *total, clock_());
    } else {
      transfer_.stop();
    }
  } else if ((event.kind == "busy" && data == false) || event.kind == "error" ||
             event.kind == "ended") {
    transfer_.stop();
  }
}

void Window::show_rate() {
  QLabel* label = controls_.rate;
  const std::optional<TransferRate::Reading> reading = transfer_.reading(clock_());
  if (!reading) {
    label->hide();
    return;
  }
  label->setText(to_q(rate_text(*reading)));
  label->show();
}

void Window::show_result(const Json& reply) {
  QStringList lines;
  if (reply.is_object() && reply.contains("result") && reply["result"].is_object()) {
    for (const auto& [field, value] : reply["result"].items()) {
      lines << result_label(field) + QStringLiteral(": ") + to_q(json_text(value));
    }
  }
  add_log(lines.join(QLatin1Char('\n')));
  controls_.status->setText(QStringLiteral("Otrzymano odpowiedź."));
}

void Window::show_ended() {
  const Controls& c = controls_;
  ended_shown_ = true;
  if (!last_error_.isEmpty()) {
    c.last_error->setText(last_error_);
    c.last_error_box->show();
  }
  c.start_button->setEnabled(true);
  c.stop_button->setEnabled(false);
  if (is_client()) {
    c.code_entry->clear();
    // The code it spoke of is gone.
    c.key_status->setText(idle_code_hint());
    c.accept_button->setEnabled(false);
    c.deny_button->setEnabled(false);
  } else {
    map_controls(false);
    c.code_entry->setReadOnly(false);
    c.import_button->setEnabled(true);
  }
}

void Window::wheel(QWheelEvent* event) {
  const Controls& c = controls_;
  event->accept();
  if (!c.canvas || !c.page)
    return;
  QWidget* target = root_->childAt(event->position().toPoint());
  const bool over_log = c.log && target && (target == c.log || c.log->isAncestorOf(target));
  QWidget* view = c.canvas->viewport();
  if (over_log || view->height() >= requested_height(c.page, view->width()))
    return;
  const int units = -event->angleDelta().y() / kWheelNotch;
  QScrollBar* bar = c.canvas->verticalScrollBar();
  bar->setValue(bar->value() + units * bar->singleStep());
}

void Window::follow_canvas_width(int width) {
  const int wrap = wrap_length_for(width);
  for (const QPointer<WrapLabel>& label : controls_.wrapping) {
    if (label)
      label->set_wrap_length(wrap);
  }
}

bool Window::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Resize && controls_.canvas &&
      watched == controls_.canvas->viewport()) {
    follow_canvas_width(static_cast<QResizeEvent*>(event)->size().width());
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace drovane
