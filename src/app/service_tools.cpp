#include "app/service_tools.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <set>
#include <utility>

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLocale>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTableWidget>
#include <QtConcurrent/QtConcurrentRun>

#include "app/qt_text.hpp"
#include "app/style.hpp"
#include "app/window.hpp"
#include "app/wrap_label.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "maps/maps.hpp"
#include "personalization/assets.hpp"

namespace drovane {

namespace {

constexpr double kBytesPerMb = 1048576.0;
constexpr std::size_t kMostAssets = 3;

const QString kInternalLabel = QStringLiteral("Pamięć wewnętrzna");
const QString kSdCardLabel = QStringLiteral("Karta SD w bazie");

const AssetChoice kChoices[] = {
    {"wallpaper", "Tapeta", "Obrazy PNG i JPEG (*.png *.jpg *.jpeg);;Wszystkie (*.*)"},
    {"animation", "Animacja startowa", "Animacje startowe ZIP (*.zip);;Wszystkie (*.*)"},
    {"icon", "Ikona i nazwa aplikacji", "Ikony PNG 72 × 72 (*.png);;Wszystkie (*.*)"},
    {"welmira_0120", "Welmira i SOS 0.1.20 (zatwierdzony pakiet)",
     "Pakiety Welmiry ZIP (*.zip);;Wszystkie (*.*)"},
};

// A text field of a record; empty when absent or null.
QString text_field(const Json& record, const char* name) {
  const Json& value = member(record, name);
  if (value.is_null())
    return {};
  return to_q(json_text(value));
}

QString storage_label(const std::string& code) {
  return code == "sd" ? kSdCardLabel : kInternalLabel;
}

Json manage(const char* op, Json fields) {
  Json cmd = Json::object();
  cmd["action"] = "manage";
  cmd["op"] = op;
  if (!fields.is_null())
    cmd["fields"] = std::move(fields);
  return cmd;
}

QString quoted(const std::string& name) {
  return QStringLiteral("„%1”").arg(to_q(name));
}

}  // namespace

QString asset_label(const std::string& kind) {
  for (const AssetChoice& choice : kChoices) {
    if (kind == choice.kind)
      return QString::fromUtf8(choice.label);
  }
  return to_q(kind);
}

QString packages_text(std::size_t count) {
  const std::size_t tens = count % 100;
  const std::size_t ones = count % 10;
  const char* word = count == 1                                             ? "paczka"
                     : (ones >= 2 && ones <= 4 && (tens < 12 || tens > 14)) ? "paczki"
                                                                            : "paczek";
  return QStringLiteral("%1 %2").arg(count).arg(QString::fromUtf8(word));
}

std::vector<AssetChoice> offered_kinds() {
  std::vector<AssetChoice> offered;
  for (const AssetChoice& choice : kChoices) {
    if (TARGETS.contains(choice.kind))
      offered.push_back(choice);
  }
  return offered;
}

std::optional<QString> asset_list_problem(const std::vector<ChosenAsset>& assets) {
  if (assets.empty() || assets.size() > kMostAssets)
    return QStringLiteral("Wybierz od jednego do trzech elementów personalizacji.");
  std::set<std::string> seen;
  for (const ChosenAsset& asset : assets) {
    if (!seen.insert(asset.kind).second)
      return QStringLiteral("Powtórzony element personalizacji.");
  }
  return std::nullopt;
}

QString size_in_mb(std::int64_t bytes) {
  return QLocale(QLocale::Polish, QLocale::Poland)
      .toString(static_cast<double>(bytes) / kBytesPerMb, 'f', 2);
}

ServiceTools::ServiceTools(Window& window) : QWidget(window.root(), Qt::Window), window_(window) {
  build();
  connect(&checks_, &QFutureWatcher<CheckOutcome>::finished, this,
          [this] { checked(checks_.result()); });
  update_controls();
}

void ServiceTools::open() {
  show();
  raise();
  activateWindow();
}

// ---- actions ----------------------------------------------------------------------------------

void ServiceTools::refresh() {
  if (!idle())
    return;
  Json fields = Json::object();
  fields["storage"] = controls_.storage_box->currentIndex() == 1 ? "sd" : "internal";
  submit(Tab::maps, manage("map_list", std::move(fields)),
         QStringLiteral("Odczyt listy map z bazy…"));
}

void ServiceTools::remove_selected() {
  const std::optional<std::size_t> row = selected_package();
  if (!idle() || !row)
    return;
  const Listed package = listed_[*row];
  if (!window_.dialogs()->ask_yes_no(
          this, QStringLiteral("Usuwanie paczki"),
          QStringLiteral("Usunąć paczkę %1 z bazy?\nTej operacji nie można cofnąć.")
              .arg(quoted(package.name)))) {
    return;
  }
  Json fields = Json::object();
  fields["entry_id"] = package.id;
  submit(Tab::maps, manage("map_delete", std::move(fields)),
         QStringLiteral("Usuwanie paczki: %1…").arg(to_q(package.name)));
}

void ServiceTools::rename_selected() {
  const std::optional<std::size_t> row = selected_package();
  if (!idle() || !row)
    return;
  const Listed package = listed_[*row];
  const std::optional<QString> typed = window_.dialogs()->ask_text(
      this, QStringLiteral("Zmiana nazwy paczki"),
      QStringLiteral("Nowa nazwa paczki %1 (z końcówką .zip):").arg(quoted(package.name)),
      to_q(package.name));
  if (!typed)
    return;
  const std::string name = strip(from_q(*typed));
  if (name.empty())
    return;
  if (name == package.name) {
    show_outcome(Tab::maps, QStringLiteral("Podano tę samą nazwę."), true);
    return;
  }
  // The client would refuse the name for the same reasons: say so before anything is sent.
  try {
    valid_new_name(Json(name));
  } catch (const ValidationError& refused) {
    show_outcome(Tab::maps, to_q(refused.what()), true);
    return;
  }
  Json fields = Json::object();
  fields["entry_id"] = package.id;
  fields["name"] = name;
  submit(Tab::maps, manage("map_rename", std::move(fields)),
         QStringLiteral("Zmiana nazwy paczki: %1…").arg(to_q(package.name)));
}

void ServiceTools::download_selected() {
  const std::optional<std::size_t> row = selected_package();
  if (!idle() || !row)
    return;
  const Listed package = listed_[*row];
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  const QString destination = window_.dialogs()->save_file(
      this, QStringLiteral("Zapisz paczkę mapy"),
      QDir(folder.isEmpty() ? QDir::homePath() : folder).filePath(to_q(package.name)),
      QStringLiteral("Mapy eRUVO ZIP (*.zip)"));
  if (destination.isEmpty())
    return;
  Json fields = Json::object();
  fields["entry_id"] = package.id;
  Json cmd = manage("map_download", std::move(fields));
  cmd["destination"] = from_q(destination);
  cmd["size"] = package.size;
  submit(Tab::maps, cmd, QStringLiteral("Pobieranie paczki: %1…").arg(to_q(package.name)));
}

void ServiceTools::add_asset() {
  if (!idle())
    return;
  const int index = controls_.kind_box->currentIndex();
  const std::vector<AssetChoice> kinds = offered_kinds();
  if (index < 0 || static_cast<std::size_t>(index) >= kinds.size())
    return;
  const AssetChoice& choice = kinds[static_cast<std::size_t>(index)];
  std::vector<ChosenAsset> wanted = assets_;
  wanted.push_back({choice.kind, {}});
  if (const std::optional<QString> problem = asset_list_problem(wanted)) {
    show_outcome(Tab::personal, *problem, true);
    return;
  }
  const QString path = window_.dialogs()->open_file(
      this, QStringLiteral("Wybierz plik: %1").arg(QString::fromUtf8(choice.label)),
      asset_folder_.isEmpty() ? QDir::homePath() : asset_folder_,
      QString::fromUtf8(choice.filters));
  if (path.isEmpty())
    return;
  asset_folder_ = QFileInfo(path).path();
  wanted.back().path = path;
  assets_ = std::move(wanted);
  show_outcome(Tab::personal, {}, false);
  show_assets();
}

void ServiceTools::drop_asset() {
  const QList<QTableWidgetSelectionRange> ranges = controls_.assets_table->selectedRanges();
  if (!idle() || ranges.isEmpty())
    return;
  const auto row = static_cast<std::size_t>(ranges.first().topRow());
  if (row >= assets_.size())
    return;
  assets_.erase(assets_.begin() + static_cast<std::ptrdiff_t>(row));
  show_assets();
}

void ServiceTools::check_readiness() {
  if (!idle())
    return;
  submit(Tab::personal, manage("personal_status", Json()),
         QStringLiteral("Sprawdzanie gotowości bazy do personalizacji…"));
}

void ServiceTools::personalize() {
  if (!idle())
    return;
  if (const std::optional<QString> problem = asset_list_problem(assets_)) {
    show_outcome(Tab::personal, *problem, true);
    return;
  }
  // Each file passes the client's own check here first; the checks read whole files (an
  // animation may be large), so they run off the GUI thread.
  checking_ = true;
  window_.map_controls(false);
  update_controls();
  show_outcome(Tab::personal, {}, false);
  controls_.status->setText(QStringLiteral("Sprawdzanie plików na tym komputerze…"));
  checks_.setFuture(QtConcurrent::run([assets = assets_] {
    CheckOutcome refusals;
    for (const ChosenAsset& asset : assets) {
      try {
        validate_asset(std::filesystem::path(asset.path.toStdU16String()), asset.kind);
      } catch (const std::exception& refused) {
        refusals.push_back(QStringLiteral("%1 (%2): %3")
                               .arg(asset_label(asset.kind), QFileInfo(asset.path).fileName(),
                                    QString::fromUtf8(refused.what())));
      }
    }
    return refusals;
  }));
}

void ServiceTools::maps_app_status() {
  if (!idle())
    return;
  submit(Tab::apps, manage("app_maps_status", Json()),
         QStringLiteral("Sprawdzanie stanu programu Map…"));
}

void ServiceTools::install_maps_app() {
  if (!idle())
    return;
  if (!window_.dialogs()->ask_ok_cancel(
          this, QStringLiteral("Instalacja programu Map"),
          QStringLiteral("Zainstalować program Map 0.6.4 w bazie?\nDane programu zostaną "
                         "zachowane. Instalacja może potrwać kilka minut."))) {
    return;
  }
  submit(Tab::apps, manage("app_install_maps", Json()),
         QStringLiteral("Instalacja programu Map. To może potrwać kilka minut…"));
}

// ---- the session's events ---------------------------------------------------------------------

void ServiceTools::handle(const Event& event) {
  const std::string& kind = event.kind;
  const Json& data = event.data;
  if (kind == "busy") {
    busy_ = data == true;
    if (!busy_)
      pending_.reset();
  } else if (kind == "progress") {
    if (data.is_object() && data.contains("value") && data["value"].is_number()) {
      const double value = std::clamp(data["value"].get<double>(), 0.0, 100.0);
      controls_.progress->setValue(static_cast<int>(std::lround(value)));
    }
    if (data.is_object() && data.contains("text"))
      controls_.status->setText(text_field(data, "text"));
  } else if (kind == "result") {
    if (pending_ == Tab::personal)
      show_commit(data);
  } else if (kind == "action_result") {
    show_result(data);
    controls_.status->setText(QStringLiteral("Gotowe."));
  } else if (kind == "action_error") {
    show_outcome(pending_.value_or(current_tab()), to_q(json_text(data)), true);
    controls_.status->setText(QStringLiteral("Polecenie nie zostało wykonane."));
  } else if (kind == "ready") {
    live_ = true;
    controls_.status->setText(to_q(json_text(data)));
  } else if (kind == "status" || kind == "error") {
    controls_.status->setText(to_q(json_text(data)));
  } else if (kind == "ended") {
    controls_.status->setText(to_q(json_text(data)));
    forget_session();
  }
  update_controls();
}

void ServiceTools::show_result(const Json& record) {
  const std::string op = member(record, "op").is_string() ? record["op"].get<std::string>() : "";
  const Json& result = member(record, "result");
  if (op == "map_list") {
    listed_.clear();
    for (const Json& row : member(result, "maps")) {
      Listed package;
      package.id = from_q(text_field(row, "id"));
      package.name = from_q(text_field(row, "name"));
      package.size = whole_number(member(row, "size")).value_or(0);
      listed_.push_back(std::move(package));
    }
    listed_storage_ = storage_label(from_q(text_field(result, "storage")));
    show_listing();
    show_outcome(Tab::maps, {}, false);
  } else if (op == "map_delete") {
    const std::string name = from_q(text_field(result, "deleted"));
    std::erase_if(listed_, [&](const Listed& p) { return p.name == name; });
    show_listing();
    show_outcome(Tab::maps, QStringLiteral("Usunięto paczkę: %1").arg(to_q(name)), false);
  } else if (op == "map_rename") {
    const std::string old_name = from_q(text_field(result, "renamed"));
    const std::string new_name = from_q(text_field(result, "name"));
    for (Listed& package : listed_) {
      if (package.name == old_name && !package.id.empty()) {
        // The client forgets the entry: the package can be chosen again after a new listing.
        package.name = new_name;
        package.id.clear();
      }
    }
    show_listing();
    show_outcome(Tab::maps,
                 QStringLiteral("Zmieniono nazwę paczki %1 na %2. Aby wybrać ją ponownie, "
                                "odśwież listę.")
                     .arg(quoted(old_name), quoted(new_name)),
                 false);
  } else if (op == "map_download") {
    show_outcome(Tab::maps,
                 QStringLiteral("Pobrano i sprawdzono paczkę: %1\nSHA-256: %2")
                     .arg(text_field(result, "downloaded"), text_field(result, "sha256")),
                 false);
  } else if (op == "personal_status") {
    show_restart_mode(result);
  } else if (op == "personalize") {
    QStringList completed;
    for (const Json& label : member(result, "completed"))
      completed << to_q(json_text(label));
    QStringList lines = commits_;
    lines << QStringLiteral("Zapisano zmiany: %1.").arg(completed.join(QStringLiteral(", ")));
    if (member(result, "restarted") == true) {
      lines << QStringLiteral(
          "Restart końcowy potwierdzony: baza uruchomiła się ponownie i zgłosiła nowy start.");
    } else if (member(result, "restart_scheduled") == true) {
      lines << QStringLiteral(
          "Baza uruchamia się ponownie sama; ta sesja zostanie zakończona. Po starcie sprawdź "
          "efekt na urządzeniu.");
    }
    show_outcome(Tab::personal, lines.join(QLatin1Char('\n')), false);
  } else if (op == "app_maps_status") {
    controls_.maps_app_state->setText(text_field(result, "message"));
    show_outcome(Tab::apps, {}, false);
  } else if (op == "app_install_maps") {
    QString state = QStringLiteral("Mapy Drovane: %1").arg(text_field(result, "version"));
    if (member(result, "data_preserved") == true)
      state += QStringLiteral("; dane programu zachowane");
    controls_.maps_app_state->setText(state);
    QString outcome = text_field(result, "message");
    const QString details = text_field(result, "details").trimmed();
    if (!details.isEmpty())
      outcome += QStringLiteral("\nKoniec raportu instalatora: %1").arg(details);
    show_outcome(Tab::apps, outcome, false);
  }
}

// A committed file of the running personalization, with the backup of what it replaced.
void ServiceTools::show_commit(const Json& reply) {
  const Json& result = member(reply, "result");
  QString line = QStringLiteral("%1: zapisano").arg(text_field(result, "personalized"));
  const QString backup = text_field(result, "backup");
  if (!backup.isEmpty())
    line += QStringLiteral("; kopia poprzedniej wersji: %1").arg(backup);
  commits_ << line;
  show_outcome(Tab::personal, commits_.join(QLatin1Char('\n')), false);
}

void ServiceTools::show_restart_mode(const Json& result) {
  QStringList lines;
  const QString state = text_field(result, "personalization");
  if (!state.isEmpty())
    lines << state;
  if (member(result, "restart_mode") == "device_disconnect") {
    lines << QStringLiteral(
        "Restart końcowy: baza uruchomi się ponownie sama, a sesja zostanie wtedy zakończona.");
  } else if (member(result, "final_restart") == true) {
    lines << QStringLiteral(
        "Restart końcowy: Pomoc zdalna klienta uruchomi bazę ponownie i potwierdzi jej start.");
  } else {
    lines << QStringLiteral(
        "Klient nie potwierdza restartu końcowego: personalizacja nie zostanie rozpoczęta. "
        "Zaktualizuj Pomoc zdalną na komputerze klienta.");
  }
  controls_.restart_mode->setText(lines.join(QLatin1Char('\n')));
}

void ServiceTools::checked(const CheckOutcome& refusals) {
  checking_ = false;
  const auto give_back = [this] {
    window_.map_controls(window_.session_ready() && !busy_);
    controls_.status->setText({});
    update_controls();
  };
  if (!refusals.isEmpty()) {
    show_outcome(Tab::personal, refusals.join(QLatin1Char('\n')), true);
    give_back();
    return;
  }
  QStringList files;
  for (const ChosenAsset& asset : assets_)
    files << QStringLiteral("• %1: %2")
                 .arg(asset_label(asset.kind), QFileInfo(asset.path).fileName());
  if (!idle() ||
      !window_.dialogs()->ask_ok_cancel(
          this, QStringLiteral("Personalizacja bazy"),
          QStringLiteral("Pliki sprawdzone na tym komputerze:\n%1\n\nZmiany zostaną zapisane w "
                         "bazie, a na końcu baza uruchomi się ponownie. Rozpocząć?")
              .arg(files.join(QLatin1Char('\n'))))) {
    give_back();
    return;
  }
  Json list = Json::array();
  for (const ChosenAsset& asset : assets_) {
    Json item = Json::object();
    item["kind"] = asset.kind;
    item["path"] = from_q(asset.path);
    list.push_back(std::move(item));
  }
  Json cmd = Json::object();
  cmd["action"] = "personalize";
  cmd["assets"] = std::move(list);
  commits_.clear();
  submit(Tab::personal, cmd, QStringLiteral("Personalizacja bazy…"));
}

// ---- state ------------------------------------------------------------------------------------

void ServiceTools::submit(Tab tab, const Json& cmd, const QString& doing) {
  pending_ = tab;
  // One command at a time: the panel's own controls wait for this one too.
  window_.map_controls(false);
  update_controls();
  controls_.progress->setValue(0);
  controls_.status->setText(doing);
  window_.command(cmd);
}

bool ServiceTools::idle() const {
  return live_ && window_.session_ready() && !busy_ && !pending_ && !checking_;
}

void ServiceTools::update_controls() {
  const ToolsControls& c = controls_;
  const bool enabled = idle();
  const bool chosen = enabled && selected_package().has_value();
  for (QWidget* control :
       {static_cast<QWidget*>(c.storage_box), static_cast<QWidget*>(c.refresh_button),
        static_cast<QWidget*>(c.kind_box), static_cast<QWidget*>(c.add_button),
        static_cast<QWidget*>(c.drop_button), static_cast<QWidget*>(c.readiness_button),
        static_cast<QWidget*>(c.personalize_button),
        static_cast<QWidget*>(c.maps_app_status_button),
        static_cast<QWidget*>(c.maps_app_install_button)}) {
    control->setEnabled(enabled);
  }
  c.delete_button->setEnabled(chosen);
  c.rename_button->setEnabled(chosen);
  c.download_button->setEnabled(chosen);
}

std::optional<std::size_t> ServiceTools::selected_package() const {
  const QList<QTableWidgetSelectionRange> ranges = controls_.maps_table->selectedRanges();
  if (ranges.isEmpty())
    return std::nullopt;
  const auto row = static_cast<std::size_t>(ranges.first().topRow());
  if (row >= listed_.size() || listed_[row].id.empty())
    return std::nullopt;
  return row;
}

// Entry ids, the readiness answer and the maps application's state belong to one session.
void ServiceTools::forget_session() {
  live_ = false;
  busy_ = false;
  pending_.reset();
  listed_.clear();
  listed_storage_.clear();
  show_listing();
  controls_.restart_mode->setText(QStringLiteral("Gotowość bazy nie została jeszcze sprawdzona."));
  controls_.maps_app_state->setText(QStringLiteral("Stan nie został jeszcze sprawdzony."));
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

QPlainTextEdit* ServiceTools::outcome_of(Tab tab) const {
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

void ServiceTools::show_outcome(Tab tab, const QString& text, bool error) {
  QPlainTextEdit* outcome = outcome_of(tab);
  outcome->setPlainText(text);
  outcome->setStyleSheet(outcome_style(error));
}

}  // namespace drovane
