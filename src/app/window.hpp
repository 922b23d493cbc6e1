#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QTimer>

#include "app/dialogs.hpp"
#include "app/event_queue.hpp"
#include "app/session.hpp"
#include "app/transfer_rate.hpp"
#include "common/json.hpp"
#include "common/resource.hpp"

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QTranslator;
class QWheelEvent;
class QWidget;

namespace drovane {

class ServiceTools;
class WrapLabel;

// The path of a data file shipped with the application.
using ResourceLookup = std::function<std::filesystem::path(std::string_view name)>;

// The window's widgets; those of the other role stay empty. All of them die with the root.
struct Controls {
  QPointer<QLineEdit> code_entry;
  QPointer<WrapLabel> key_status;
  QPointer<WrapLabel> status;
  // The last error of a session, under the status line once the session has ended.
  QPointer<WrapLabel> last_error;
  QPointer<QWidget> last_error_box;  // the error line with its spacing, shown and hidden as one
  QPointer<QProgressBar> progress;
  QPointer<QLabel> rate;  // beside the progress bar: speed and time left, while bytes move
  QPointer<QPlainTextEdit> log;
  QPointer<QPushButton> start_button;
  QPointer<QPushButton> stop_button;
  QPointer<QPushButton> accept_button;
  QPointer<QPushButton> deny_button;
  QPointer<QPushButton> import_button;
  QPointer<QPushButton> info_button;
  QPointer<QPushButton> ping_button;
  QPointer<QPushButton> upload_button;
  QPointer<QComboBox> storage_box;
  // Operator: opens the service tools, which live as long as the window.
  QPointer<QPushButton> tools_button;
  QPointer<ServiceTools> tools;

  // The client's page.
  QPointer<QLabel> logo;
  QPointer<QScrollArea> canvas;
  QPointer<QWidget> page;
  QPointer<QPushButton> details_button;
  QPointer<QWidget> log_box;                  // the log with its spacing, shown and hidden as one
  std::vector<QPointer<WrapLabel>> wrapping;  // texts whose wrap length follows the canvas width
};

// The application's only window, for the role `client` (the customer's help screen) or
// `operator` (the service panel). It runs each session on a worker thread of its own and shows
// what the session reports through the event pump.
class Window : public QObject {
 public:
  // What the transfer rate is measured with.
  using Clock = std::function<TransferRate::Clock::time_point()>;
  // Sees every event the pump takes, after the window has shown it.
  using EventListener = std::function<void(const Event& event)>;

  Window(
      std::string role, SessionFactory sessions,
      std::shared_ptr<Dialogs> dialogs = system_dialogs(),
      ResourceLookup resources = drovane::resource,
      Clock clock = [] { return TransferRate::Clock::now(); });
  // Waits for a session still running, after asking it to stop.
  ~Window() override;

  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Shows the window and runs the toolkit's event loop until the window has been destroyed.
  void run();

  // Actions, all on the GUI thread.
  void copy_code();
  void import_key();
  // The key file step of import_key without its dialog; false (after the error box) when the
  // file holds no valid key.
  bool load_key(const QString& path);
  void start();
  void command(const Json& cmd);
  void upload();
  void map_controls(bool enabled);
  void consent(bool yes);
  // False when the customer answered No. A session that has already ended (it may end while the
  // question is open) is left as it ended: nothing is submitted, the status keeps the end's text.
  bool stop(bool confirm = true);
  void close();
  void finish_close();
  void add_log(const QString& text);
  void poll();
  void toggle_log();
  void listen(EventListener listener);

  // True while the current session's relay has declared it ready.
  bool session_ready() const;
  // The time on the clock the window measures transfers with.
  TransferRate::Clock::time_point now() const { return clock_(); }
  const std::shared_ptr<Dialogs>& dialogs() const { return dialogs_; }

  const std::string& role() const { return role_; }
  bool is_client() const { return role_ == kClientRole; }
  // Absent once the window has been destroyed.
  QWidget* root() const;
  const Controls& controls() const { return controls_; }
  const QPixmap& logo() const { return logo_; }
  bool closing() const { return closing_; }
  bool worker_alive() const;
  bool has_key() const { return !key_.empty(); }

  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class Root;
  friend void build_client_ui(Window& window, const ResourceLookup& resources);
  friend void build_operator_ui(Window& window);

  void handle(const Event& event);
  void show_result(const Json& reply);
  void show_ended();
  void follow_transfer(const Event& event);
  void show_rate();
  void wheel(QWheelEvent* event);
  void follow_canvas_width(int width);

  std::string role_;
  SessionFactory sessions_;
  std::shared_ptr<Dialogs> dialogs_;
  std::unique_ptr<QTranslator> qt_texts_;
  std::unique_ptr<Root> root_;
  std::shared_ptr<EventQueue> events_;
  std::vector<EventListener> listeners_;
  std::unique_ptr<Session> connection_;
  std::thread worker_;
  std::shared_ptr<std::atomic<bool>> worker_done_;
  bool closing_ = false;
  // Set once the current session's `ended` has been shown; its worker may still be returning.
  bool ended_shown_ = true;
  QString last_error_;
  std::string key_;
  Controls controls_;
  QPixmap logo_;
  Clock clock_;
  TransferRate transfer_;
  QTimer pump_;
};

// Builds the client's help screen into the window and fills its widget fields.
void build_client_ui(Window& window, const ResourceLookup& resources);

// The client's code hint while no code is shown.
QString idle_code_hint();

// Builds the operator's service panel into the window and fills its widget fields.
void build_operator_ui(Window& window);

// The wrap length of the client's texts on a canvas `canvas_width` pixels wide.
int wrap_length_for(int canvas_width);

// The code as shown: its first five characters, "-", and the rest.
std::string format_code(std::string_view code);

}  // namespace drovane
