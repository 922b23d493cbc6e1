#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QFutureWatcher>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include "app/event_queue.hpp"
#include "app/tools_job.hpp"
#include "common/json.hpp"

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTableWidget;
class QTabWidget;

namespace drovane {

class Window;

// One personalization file as the technician chose it.
struct ChosenAsset {
  std::string kind;
  QString path;
};

// A personalization kind as the tools offer it.
struct AssetChoice {
  const char* kind;
  const char* label;    // its name in the window
  const char* filters;  // for the file dialog, in Qt's "Name (*.a);;…" form
};

// The kinds the tools offer, in their order: the built-in ones and those an extension has added
// to the personalization catalogue.
std::vector<AssetChoice> offered_kinds();

// A kind's name in the window; an unknown kind by its code.
QString asset_label(const std::string& kind);

// Why a list of personalization files cannot be sent as one run, or nothing when it can: one to
// three files, each kind at most once.
std::optional<QString> asset_list_problem(const std::vector<ChosenAsset>& assets);

// The management command that carries out `op` on the client, with its request fields (none
// when null).
Json manage_command(const std::string& op, Json fields = Json());

// A service application as the "Aplikacje serwisowe" tab offers it: its status operation and
// the operations that change it, each the name of a management command.
struct ServiceApp {
  const char* key;
  const char* title;
  const char* status_op;
  struct Action {
    const char* op;
    const char* label;     // the button
    const char* question;  // asked before it is sent
  };
  std::vector<Action> actions;
};

// The four applications, in the tab's order.
const std::vector<ServiceApp>& service_apps();

// The widgets of one application's row.
struct AppControls {
  QPointer<QLabel> state;
  QPointer<QPushButton> status_button;
  std::vector<QPointer<QPushButton>> action_buttons;  // in the order of the app's actions
};

// The tools' widgets. All of them die with the tools window.
struct ToolsControls {
  QPointer<QTabWidget> tabs;
  QPointer<QLabel> base;  // which base the session serves

  // "Mapy w bazie"
  QPointer<QComboBox> storage_box;
  QPointer<QPushButton> refresh_button;
  QPointer<QLabel> maps_caption;  // which storage the table shows, how many packages, free space
  QPointer<QTableWidget> maps_table;
  QPointer<QPushButton> upload_button;
  QPointer<QPushButton> delete_button;
  QPointer<QPushButton> rename_button;
  QPointer<QPushButton> download_button;
  QPointer<OutcomeView> maps_outcome;

  // "Personalizacja"
  QPointer<QComboBox> kind_box;
  QPointer<QPushButton> add_button;
  QPointer<QPushButton> drop_button;
  QPointer<QTableWidget> assets_table;
  QPointer<QPushButton> readiness_button;
  QPointer<QLabel> restart_mode;
  QPointer<QPushButton> personalize_button;
  QPointer<OutcomeView> personal_outcome;

  // "Aplikacje serwisowe", keyed by `ServiceApp::key`
  std::map<std::string, AppControls> apps;
  QPointer<OutcomeView> apps_outcome;

  // "Dziennik"
  QPointer<QPlainTextEdit> journal;
  QPointer<QPushButton> journal_copy;
  QPointer<QPushButton> journal_save;

  // Under the tabs: the job that runs, over its whole length.
  QPointer<JobView> job;
};

// The operator's service tools ("Narzędzia serwisowe"): the map packages on the base, map upload
// with its checks, personalization runs and the service applications, each as the command the
// session controller carries out. A window of its own beside the operator panel; it sees every
// event of the panel's session and shows the outcome of its commands where they were given. It
// sends nothing while a command runs or while the session is not ready.
class ServiceTools : public QWidget {
 public:
  explicit ServiceTools(Window& window);

  ServiceTools(const ServiceTools&) = delete;
  ServiceTools& operator=(const ServiceTools&) = delete;

  // Shows the tools beside the panel; the first time in a session it reads the base and the list.
  void open();
  // Where the file dialogs start until a file has been chosen.
  void set_start_folder(const QString& folder) { start_folder_ = folder; }

  // One event of the panel's session, in the order the pump takes them.
  void handle(const Event& event);

  // Actions, all on the GUI thread.
  void refresh();
  void upload_maps();
  void remove_selected();
  void rename_selected();
  void download_selected();
  void add_asset();
  void drop_asset();
  void check_readiness();
  void personalize();
  void app_operation(const std::string& app, const std::string& op);
  void abort_job();
  void copy_journal();
  void save_journal();

  bool eventFilter(QObject* watched, QEvent* event) override;

  const ToolsControls& controls() const { return controls_; }
  const std::vector<ChosenAsset>& assets() const { return assets_; }
  const JobProgress& job() const { return job_; }
  // True while chosen files are being checked on this computer.
  bool checking() const { return checking_; }

 private:
  enum class Tab { maps, personal, apps };

  // One row of the latest listing.
  struct Listed {
    std::string id;
    std::string name;
    std::int64_t size = 0;
  };

  // A command waiting for its turn: the tools send one at a time.
  struct Queued {
    Tab tab;
    Json cmd;
    QString doing;
    JobProgress::Kind kind = JobProgress::Kind::other;
    std::vector<JobProgress::Package> packages;
  };

  // What a local check found: the packages as they will be named, or one message per refusal.
  struct CheckOutcome {
    QStringList refusals;
    std::vector<JobProgress::Package> packages;  // in the order they will be sent
    std::vector<QString> paths;
    std::string name;  // the map's name as typed, trimmed
  };

  // The window's frame (service_tools_ui.cpp) and the tabs (tools_maps.cpp, tools_personal.cpp,
  // tools_apps.cpp, tools_journal.cpp).
  void build();
  QWidget* build_maps_tab();
  QWidget* build_personal_tab();
  QWidget* build_apps_tab();
  QWidget* build_journal_tab();
  void show_listing();
  void show_assets();
  void show_base();
  void update_maps_controls(bool enabled);
  void update_personal_controls(bool enabled);
  void update_apps_controls(bool enabled);

  // The results of each tab.
  void show_maps_result(const std::string& op, const Json& result);
  void show_personal_result(const std::string& op, const Json& result);
  bool show_app_result(const std::string& op, const Json& result);
  void show_commit(const Json& reply);
  void show_restart_mode(const Json& result);
  void maps_checked(const CheckOutcome& outcome);
  void assets_checked(const CheckOutcome& outcome);
  void start_upload(const CheckOutcome& outcome);

  // Sends one command, or queues it behind the one that runs; `doing` is shown meanwhile.
  void submit(Tab tab, const Json& cmd, const QString& doing,
              JobProgress::Kind kind = JobProgress::Kind::other,
              std::vector<JobProgress::Package> packages = {});
  void send(Queued next);
  void send_next();
  bool idle() const;
  void update_controls();
  std::vector<std::size_t> selected_packages() const;
  QString chosen_storage_code() const;
  void begin_check(const QString& doing);
  void end_check();
  void forget_session();
  void clear_views();
  Tab current_tab() const;
  OutcomeView* outcome_of(Tab tab) const;
  void show_outcome(Tab tab, const QString& text, bool error, std::vector<OutcomeAction> = {});
  void note(const QString& line);
  QString file_folder() const;
  void remember_folder(const QString& file);
  void show_job();
  void place_beside_panel();

  Window& window_;
  ToolsControls controls_;
  std::vector<Listed> listed_;
  QString listed_storage_;
  std::vector<ChosenAsset> assets_;
  QString start_folder_;
  QString last_folder_;  // where the last file was chosen
  QStringList commits_;
  std::deque<Queued> queue_;
  // The tab whose command was submitted and has not ended yet.
  std::optional<Tab> pending_;
  std::string pending_op_;
  JobProgress job_;
  // The base of this session, from its device information.
  Json base_;
  // Between the session's `ready` and its `ended`.
  bool live_ = false;
  bool busy_ = false;
  bool checking_ = false;
  bool placed_ = false;
  bool read_on_open_ = false;  // the base and the list were read in this session
  QFutureWatcher<CheckOutcome> checks_;
  bool checking_maps_ = false;
  // Between the session's reports, so that the time left and the client's part move on.
  QTimer tick_;
};

}  // namespace drovane
