// "Personalizacja": the files of one run, checked here first, and the base's readiness for it.

#include <exception>
#include <filesystem>
#include <set>

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QIcon>
#include <QImageReader>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include "app/qt_text.hpp"
#include "app/service_tools.hpp"
#include "app/tools_format.hpp"
#include "app/tools_widgets.hpp"
#include "app/widgets.hpp"
#include "app/window.hpp"
#include "personalization/assets.hpp"

namespace drovane {

namespace {

constexpr std::size_t kMostAssets = 3;
constexpr int kThumbnail = 40;

const AssetChoice kChoices[] = {
    {"wallpaper", "Tapeta", "Obrazy PNG i JPEG (*.png *.jpg *.jpeg);;Wszystkie (*.*)"},
    {"animation", "Animacja startowa", "Animacje startowe ZIP (*.zip);;Wszystkie (*.*)"},
    {"icon", "Ikona i nazwa aplikacji", "Ikony PNG 72 × 72 (*.png);;Wszystkie (*.*)"},
    {"welmira_0120", "Welmira i SOS 0.1.20 (zatwierdzony pakiet)",
     "Pakiety Welmiry ZIP (*.zip);;Wszystkie (*.*)"},
};

QString text_field(const Json& record, const char* name) {
  const Json& value = member(record, name);
  return value.is_null() ? QString() : to_q(json_text(value));
}

}  // namespace

QString asset_label(const std::string& kind) {
  for (const AssetChoice& choice : kChoices) {
    if (kind == choice.kind)
      return QString::fromUtf8(choice.label);
  }
  return to_q(kind);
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

QWidget* ServiceTools::build_personal_tab() {
  ToolsControls& c = controls_;
  auto* page = new QWidget;
  QVBoxLayout* layout = page_layout(page);

  layout->addWidget(make_text(QStringLiteral(
      "Jedna personalizacja zmienia od jednego do trzech elementów, każdy innego rodzaju. Przed "
      "wysłaniem każdy element zostanie sprawdzony na tym komputerze; na końcu baza uruchomi się "
      "ponownie.")));
  layout->addSpacing(10);

  auto* kinds = new QComboBox;
  for (const AssetChoice& choice : offered_kinds())
    kinds->addItem(QString::fromUtf8(choice.label));
  c.kind_box = kinds;
  c.add_button = make_button(QStringLiteral("Dodaj element…"));
  c.drop_button = make_button(QStringLiteral("Usuń z listy"));
  QHBoxLayout* choose = row_of({make_label(QStringLiteral("Rodzaj:")), kinds, c.add_button});
  choose->insertSpacing(choose->count() - 1, 8);
  choose->insertWidget(choose->count() - 1, c.drop_button);
  layout->addLayout(choose);
  layout->addSpacing(10);

  // Room for the three elements a run can take, each with its thumbnail.
  QTableWidget* table = make_table({QStringLiteral("Rodzaj"), QStringLiteral("Plik")}, 1);
  table->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  table->setIconSize(QSize(kThumbnail, kThumbnail));
  table->verticalHeader()->setDefaultSectionSize(kThumbnail + 6);
  table->setFixedHeight(3 * table->verticalHeader()->defaultSectionSize() +
                        table->horizontalHeader()->sizeHint().height() + 2 * table->frameWidth());
  c.assets_table = table;
  layout->addWidget(table);
  layout->addSpacing(10);

  c.readiness_button = make_button(QStringLiteral("Sprawdź gotowość bazy"));
  c.personalize_button = make_button(QStringLiteral("Personalizuj bazę…"));
  layout->addLayout(row_of({c.readiness_button, c.personalize_button}, 8));
  layout->addSpacing(8);
  c.restart_mode = make_text({});
  layout->addWidget(c.restart_mode);
  layout->addSpacing(8);

  c.personal_outcome = new OutcomeView;
  layout->addWidget(c.personal_outcome, 1);

  connect(c.add_button, &QPushButton::clicked, this, [this] { add_asset(); });
  connect(c.drop_button, &QPushButton::clicked, this, [this] { drop_asset(); });
  connect(c.readiness_button, &QPushButton::clicked, this, [this] { check_readiness(); });
  connect(c.personalize_button, &QPushButton::clicked, this, [this] { personalize(); });
  connect(table, &QTableWidget::itemSelectionChanged, this, [this] { update_controls(); });
  return page;
}

void ServiceTools::update_personal_controls(bool enabled) {
  const ToolsControls& c = controls_;
  c.kind_box->setEnabled(enabled);
  c.add_button->setEnabled(enabled);
  c.readiness_button->setEnabled(enabled);
  c.personalize_button->setEnabled(enabled && !assets_.empty());
  c.drop_button->setEnabled(enabled && !c.assets_table->selectedRanges().isEmpty());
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
      this, QStringLiteral("Wybierz plik: %1").arg(QString::fromUtf8(choice.label)), file_folder(),
      QString::fromUtf8(choice.filters));
  if (path.isEmpty())
    return;
  remember_folder(path);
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
  submit(Tab::personal, manage_command("personal_status"),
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
  checking_maps_ = false;
  begin_check(QStringLiteral("Sprawdzanie plików na tym komputerze…"));
  show_outcome(Tab::personal, {}, false);
  checks_.setFuture(QtConcurrent::run([assets = assets_] {
    CheckOutcome outcome;
    for (const ChosenAsset& asset : assets) {
      try {
        validate_asset(std::filesystem::path(asset.path.toStdU16String()), asset.kind);
      } catch (...) {
        QString refusal =
            local_check_text(std::current_exception(),
                             QStringLiteral("%1 (%2)").arg(asset_label(asset.kind),
                                                           QFileInfo(asset.path).fileName()));
        // The rule names the size it wants; the technician also needs the size the file has.
        if (const QSize size = QImageReader(asset.path).size(); size.isValid())
          refusal +=
              QStringLiteral(" Ten plik ma %1 × %2 pikseli.").arg(size.width()).arg(size.height());
        outcome.refusals << refusal;
      }
    }
    return outcome;
  }));
}

void ServiceTools::assets_checked(const CheckOutcome& outcome) {
  end_check();
  if (!outcome.refusals.isEmpty()) {
    show_outcome(Tab::personal, outcome.refusals.join(QLatin1Char('\n')), true);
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
              .arg(files.join(QLatin1Char('\n'))),
          QStringLiteral("Personalizuj i uruchom ponownie"))) {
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

void ServiceTools::show_personal_result(const std::string& op, const Json& result) {
  if (op == "personal_status") {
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
    note(lines.join(QLatin1Char(' ')));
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

void ServiceTools::show_assets() {
  QTableWidget* table = controls_.assets_table;
  table->clearSelection();
  table->setRowCount(0);
  table->setRowCount(static_cast<int>(assets_.size()));
  for (std::size_t i = 0; i < assets_.size(); ++i) {
    auto* kind = new QTableWidgetItem(asset_label(assets_[i].kind));
    auto* path = new QTableWidgetItem(QDir::toNativeSeparators(assets_[i].path));
    path->setToolTip(path->text());
    // A thumbnail of an image, read at the size shown.
    QImageReader reader(assets_[i].path);
    if (reader.canRead()) {
      reader.setScaledSize(reader.size().scaled(kThumbnail, kThumbnail, Qt::KeepAspectRatio));
      const QImage image = reader.read();
      if (!image.isNull())
        path->setIcon(QIcon(QPixmap::fromImage(image)));
    }
    table->setItem(static_cast<int>(i), 0, kind);
    table->setItem(static_cast<int>(i), 1, path);
  }
  update_controls();
}

}  // namespace drovane
