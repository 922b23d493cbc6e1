#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QFutureWatcher>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "app/event_queue.hpp"
#include "common/json.hpp"

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTableWidget;
class QTabWidget;

namespace drovane {

class Window;
class WrapLabel;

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

// A package size as the table shows it: MB (1,048,576 bytes) with two decimals, in Polish.
QString size_in_mb(std::int64_t bytes);

// "1 paczka", "3 paczki", "5 paczek": a number of packages as Polish counts them.
QString packages_text(std::size_t count);

// The style of an outcome pane: text on the tab's background, in `RED` for an error.
QString outcome_style(bool error);

// The tools' widgets. All of them die with the tools window.
struct ToolsControls {
  QPointer<QTabWidget> tabs;

  // "Mapy w bazie"
  QPointer<QComboBox> storage_box;
  QPointer<QPushButton> refresh_button;
  QPointer<QLabel> maps_caption;  // which storage the table shows, and how many packages
  QPointer<QTableWidget> maps_table;
  QPointer<QPushButton> delete_button;
  QPointer<QPushButton> rename_button;
  QPointer<QPushButton> download_button;
  QPointer<QPlainTextEdit> maps_outcome;

  // "Personalizacja"
  QPointer<QComboBox> kind_box;
  QPointer<QPushButton> add_button;
  QPointer<QPushButton> drop_button;
  QPointer<QTableWidget> assets_table;
  QPointer<QPushButton> readiness_button;
  QPointer<QLabel> restart_mode;
  QPointer<QPushButton> personalize_button;
  QPointer<QPlainTextEdit> personal_outcome;

  // "Aplikacje serwisowe"
  QPointer<QLabel> maps_app_state;
  QPointer<QPushButton> maps_app_status_button;
  QPointer<QPushButton> maps_app_install_button;
  QPointer<QPlainTextEdit> apps_outcome;

  // Under the tabs: what the running command reports.
  QPointer<QProgressBar> progress;
  QPointer<WrapLabel> status;
};

// The operator's service tools ("Narzędzia serwisowe"): the map packages already on the base,
// personalization runs and the maps application, each as the management or personalization
// command the session controller carries out. A window of its own over the operator panel; it
// sees every event of the panel's session and shows the outcome of its commands where they were
// given. It sends nothing while a command runs or while the session is not ready.
class ServiceTools : public QWidget {
 public:
  explicit ServiceTools(Window& window);

  ServiceTools(const ServiceTools&) = delete;
  ServiceTools& operator=(const ServiceTools&) = delete;

  // Shows the tools in front of the panel.
  void open();

  // One event of the panel's session, in the order the pump takes them.
  void handle(const Event& event);

  // Actions, all on the GUI thread.
  void refresh();
  void remove_selected();
  void rename_selected();
  void download_selected();
  void add_asset();
  void drop_asset();
  void check_readiness();
  void personalize();
  void maps_app_status();
  void install_maps_app();

  const ToolsControls& controls() const { return controls_; }
  const std::vector<ChosenAsset>& assets() const { return assets_; }
  // True while the chosen files are being checked on this computer.
  bool checking() const { return checking_; }

 private:
  enum class Tab { maps, personal, apps };

  // One row of the latest listing; a renamed package keeps its row without an entry id until
  // the next listing.
  struct Listed {
    std::string id;
    std::string name;
    std::int64_t size = 0;
  };

  // The outcome of the local checks: one message per refused file.
  using CheckOutcome = QStringList;

  // The window's widgets (service_tools_ui.cpp).
  void build();
  QWidget* build_maps_tab();
  QWidget* build_personal_tab();
  QWidget* build_apps_tab();
  void show_listing();
  void show_assets();

  // Sends one command; `doing` is shown until the session reports on it.
  void submit(Tab tab, const Json& cmd, const QString& doing);
  bool idle() const;
  void update_controls();
  std::optional<std::size_t> selected_package() const;
  void show_result(const Json& record);
  void show_commit(const Json& reply);
  void show_restart_mode(const Json& result);
  void checked(const CheckOutcome& refusals);
  void forget_session();
  Tab current_tab() const;
  QPlainTextEdit* outcome_of(Tab tab) const;
  void show_outcome(Tab tab, const QString& text, bool error);

  Window& window_;
  ToolsControls controls_;
  std::vector<Listed> listed_;
  QString listed_storage_;
  std::vector<ChosenAsset> assets_;
  QString asset_folder_;  // where the last personalization file was chosen
  QStringList commits_;
  // The tab whose command was submitted and has not ended yet.
  std::optional<Tab> pending_;
  // Between the session's `ready` and its `ended`.
  bool live_ = false;
  bool busy_ = false;
  bool checking_ = false;
  QFutureWatcher<CheckOutcome> checks_;
};

}  // namespace drovane
