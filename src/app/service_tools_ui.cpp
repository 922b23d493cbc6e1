// The widgets of the service tools: three tabs over a progress bar and a status line.

#include <QAbstractItemView>
#include <QComboBox>
#include <QDir>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextOption>
#include <QVBoxLayout>

#include "app/qt_text.hpp"
#include "app/service_tools.hpp"
#include "app/style.hpp"
#include "app/widgets.hpp"
#include "app/window.hpp"
#include "app/wrap_label.hpp"

namespace drovane {

namespace {

constexpr int kWrap = 650;

// A read-only table of whole rows, one chosen at a time; column `stretch` takes the free width.
QTableWidget* make_table(const QStringList& headers, int stretch) {
  auto* table = new QTableWidget(0, static_cast<int>(headers.size()));
  table->setHorizontalHeaderLabels(headers);
  table->verticalHeader()->hide();
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->setSelectionMode(QAbstractItemView::SingleSelection);
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->setWordWrap(false);
  table->setAlternatingRowColors(true);
  table->setFont(ui_font(10));
  table->horizontalHeader()->setFont(ui_font(10, true));
  for (int column = 0; column < table->columnCount(); ++column) {
    table->horizontalHeader()->setSectionResizeMode(
        column, column == stretch ? QHeaderView::Stretch : QHeaderView::ResizeToContents);
  }
  return table;
}

// The pane that tells how a command of its tab ended: read-only, scrolling when the text is long,
// wrapping long paths anywhere, its text open to copying (paths, digests).
QPlainTextEdit* make_outcome() {
  auto* outcome = new QPlainTextEdit;
  outcome->setReadOnly(true);
  outcome->setFrameShape(QFrame::NoFrame);
  outcome->setFont(ui_font(11));
  outcome->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  outcome->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  outcome->document()->setDocumentMargin(0);
  outcome->setStyleSheet(outcome_style(false));
  outcome->setMinimumHeight(2 * outcome->fontMetrics().lineSpacing());
  return outcome;
}

// A fixed text that wraps at word boundaries and can be copied.
QLabel* make_text(const QString& text) {
  QLabel* label = make_label(text);
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // A long text must not widen the window.
  label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  return label;
}

QHBoxLayout* row_of(std::initializer_list<QWidget*> widgets, int gap = 10) {
  auto* row = new QHBoxLayout;
  row->setSpacing(0);
  bool first = true;
  for (QWidget* widget : widgets) {
    if (!first)
      row->addSpacing(gap);
    row->addWidget(widget);
    first = false;
  }
  row->addStretch(1);
  return row;
}

QVBoxLayout* page_layout(QWidget* page) {
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(14, 14, 14, 14);
  layout->setSpacing(0);
  return layout;
}

}  // namespace

QString outcome_style(bool error) {
  return QStringLiteral("QPlainTextEdit { background: transparent; color: %1; }")
      .arg(error ? RED : "palette(window-text)");
}

void ServiceTools::build() {
  setObjectName(QStringLiteral("tools"));
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(style_sheet(false) +
                QStringLiteral("#tools { background: %1; }").arg(kPanelBackground));
  setWindowTitle(QStringLiteral("Drovane — Narzędzia serwisowe"));
  setWindowIcon(window_.root()->windowIcon());
  resize(760, 640);
  setMinimumSize(680, 540);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  auto* body_frame = new QFrame;
  body_frame->setObjectName(QStringLiteral("body"));
  auto* body = new QVBoxLayout(body_frame);
  body->setContentsMargins(20, 16, 20, 16);
  body->setSpacing(0);
  outer->addWidget(body_frame, 1);

  auto* tabs = new QTabWidget;
  tabs->setFont(ui_font(11));
  tabs->addTab(build_maps_tab(), QStringLiteral("Mapy w bazie"));
  tabs->addTab(build_personal_tab(), QStringLiteral("Personalizacja"));
  tabs->addTab(build_apps_tab(), QStringLiteral("Aplikacje serwisowe"));
  controls_.tabs = tabs;
  body->addWidget(tabs, 1);
  body->addSpacing(12);

  auto* progress = new QProgressBar;
  progress->setRange(0, 100);
  progress->setValue(0);
  progress->setTextVisible(false);
  controls_.progress = progress;
  body->addWidget(progress);
  body->addSpacing(8);

  const QColor text_color = palette().color(QPalette::WindowText);
  controls_.status = new WrapLabel(QStringLiteral("Narzędzia działają po połączeniu z klientem."),
                                   ui_font(11), text_color, kWrap);
  body->addWidget(controls_.status);

  forget_session();
}

QWidget* ServiceTools::build_maps_tab() {
  ToolsControls& c = controls_;
  auto* page = new QWidget;
  QVBoxLayout* layout = page_layout(page);

  auto* storage = new QComboBox;
  storage->addItems({QStringLiteral("Pamięć wewnętrzna"), QStringLiteral("Karta SD w bazie")});
  storage->setMinimumContentsLength(23);
  storage->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  c.storage_box = storage;
  c.refresh_button = make_button(QStringLiteral("Odśwież"));
  layout->addLayout(
      row_of({make_label(QStringLiteral("Pamięć w bazie:")), storage, c.refresh_button}));
  layout->addSpacing(10);

  c.maps_caption = make_text({});
  layout->addWidget(c.maps_caption);
  layout->addSpacing(6);
  c.maps_table = make_table({QStringLiteral("Nazwa paczki"), QStringLiteral("Rozmiar (MB)")}, 0);
  layout->addWidget(c.maps_table, 1);
  layout->addSpacing(10);

  c.delete_button = make_button(QStringLiteral("Usuń"));
  c.rename_button = make_button(QStringLiteral("Zmień nazwę"));
  c.download_button = make_button(QStringLiteral("Pobierz…"));
  layout->addLayout(row_of({c.delete_button, c.rename_button, c.download_button}, 8));
  layout->addSpacing(10);

  c.maps_outcome = make_outcome();
  c.maps_outcome->setMaximumHeight(4 * c.maps_outcome->fontMetrics().lineSpacing());
  layout->addWidget(c.maps_outcome);

  connect(c.refresh_button, &QPushButton::clicked, this, [this] { refresh(); });
  connect(c.delete_button, &QPushButton::clicked, this, [this] { remove_selected(); });
  connect(c.rename_button, &QPushButton::clicked, this, [this] { rename_selected(); });
  connect(c.download_button, &QPushButton::clicked, this, [this] { download_selected(); });
  connect(c.maps_table, &QTableWidget::itemSelectionChanged, this, [this] { update_controls(); });
  return page;
}

QWidget* ServiceTools::build_personal_tab() {
  ToolsControls& c = controls_;
  auto* page = new QWidget;
  QVBoxLayout* layout = page_layout(page);

  layout->addWidget(make_text(QStringLiteral(
      "Wybierz od jednego do trzech plików, każdy innego rodzaju. Przed wysłaniem każdy plik "
      "zostanie sprawdzony na tym komputerze; na końcu baza uruchomi się ponownie.")));
  layout->addSpacing(10);

  auto* kinds = new QComboBox;
  for (const AssetChoice& choice : offered_kinds())
    kinds->addItem(QString::fromUtf8(choice.label));
  c.kind_box = kinds;
  c.add_button = make_button(QStringLiteral("Dodaj plik…"));
  c.drop_button = make_button(QStringLiteral("Usuń z listy"));
  QHBoxLayout* choose = row_of({make_label(QStringLiteral("Rodzaj:")), kinds, c.add_button});
  choose->insertSpacing(choose->count() - 1, 8);
  choose->insertWidget(choose->count() - 1, c.drop_button);
  layout->addLayout(choose);
  layout->addSpacing(10);

  // Room for the three files a run can take, and no more.
  QTableWidget* table = make_table({QStringLiteral("Rodzaj"), QStringLiteral("Plik")}, 1);
  table->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  table->setFixedHeight(3 * table->verticalHeader()->defaultSectionSize() +
                        table->horizontalHeader()->sizeHint().height() + 2 * table->frameWidth());
  c.assets_table = table;
  layout->addWidget(table);
  layout->addSpacing(10);

  c.readiness_button = make_button(QStringLiteral("Sprawdź gotowość bazy"));
  c.personalize_button = make_button(QStringLiteral("Personalizuj bazę"));
  layout->addLayout(row_of({c.readiness_button, c.personalize_button}, 8));
  layout->addSpacing(8);
  c.restart_mode = make_text({});
  layout->addWidget(c.restart_mode);
  layout->addSpacing(8);

  c.personal_outcome = make_outcome();
  layout->addWidget(c.personal_outcome, 1);

  connect(c.add_button, &QPushButton::clicked, this, [this] { add_asset(); });
  connect(c.drop_button, &QPushButton::clicked, this, [this] { drop_asset(); });
  connect(c.readiness_button, &QPushButton::clicked, this, [this] { check_readiness(); });
  connect(c.personalize_button, &QPushButton::clicked, this, [this] { personalize(); });
  return page;
}

QWidget* ServiceTools::build_apps_tab() {
  ToolsControls& c = controls_;
  auto* page = new QWidget;
  QVBoxLayout* layout = page_layout(page);

  layout->addWidget(
      make_label(QStringLiteral("Program Map Drovane (pl.drovane.mapy)"), {}, ui_font(11, true)));
  layout->addSpacing(6);
  c.maps_app_state = make_text({});
  layout->addWidget(c.maps_app_state);
  layout->addSpacing(10);
  c.maps_app_status_button = make_button(QStringLiteral("Sprawdź stan"));
  c.maps_app_install_button = make_button(QStringLiteral("Zainstaluj Mapy 0.6.4"));
  layout->addLayout(row_of({c.maps_app_status_button, c.maps_app_install_button}, 8));
  layout->addSpacing(10);
  c.apps_outcome = make_outcome();
  layout->addWidget(c.apps_outcome, 1);
  layout->addSpacing(12);

  layout->addWidget(make_text(QStringLiteral(
      "Nakładka językowa, Welmira i SOS oraz Pomoc eRUVO: ta wersja panelu nie obsługuje ich "
      "instalacji ani stanu. Zatwierdzony pakiet Welmiry wgrywa się w zakładce "
      "„Personalizacja”.")));

  connect(c.maps_app_status_button, &QPushButton::clicked, this, [this] { maps_app_status(); });
  connect(c.maps_app_install_button, &QPushButton::clicked, this, [this] { install_maps_app(); });
  return page;
}

void ServiceTools::show_listing() {
  QTableWidget* table = controls_.maps_table;
  table->clearSelection();
  table->setRowCount(0);
  table->setRowCount(static_cast<int>(listed_.size()));
  const QLocale polish(QLocale::Polish, QLocale::Poland);
  for (std::size_t i = 0; i < listed_.size(); ++i) {
    const Listed& package = listed_[i];
    auto* name = new QTableWidgetItem(to_q(package.name));
    auto* size = new QTableWidgetItem(size_in_mb(package.size));
    size->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    size->setToolTip(QStringLiteral("%1 B").arg(polish.toString(package.size)));
    if (package.id.empty()) {
      for (QTableWidgetItem* item : {name, size}) {
        item->setFlags(Qt::NoItemFlags);
        item->setToolTip(QStringLiteral("Odśwież listę, aby wybrać tę paczkę."));
      }
    }
    table->setItem(static_cast<int>(i), 0, name);
    table->setItem(static_cast<int>(i), 1, size);
  }
  QString caption;
  if (listed_storage_.isEmpty()) {
    caption = QStringLiteral("Kliknij „Odśwież”, aby odczytać listę map z bazy.");
  } else if (listed_.empty()) {
    caption = QStringLiteral("%1: brak paczek map.").arg(listed_storage_);
  } else {
    caption = QStringLiteral("%1: %2.").arg(listed_storage_, packages_text(listed_.size()));
  }
  controls_.maps_caption->setText(caption);
  update_controls();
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
    table->setItem(static_cast<int>(i), 0, kind);
    table->setItem(static_cast<int>(i), 1, path);
  }
  update_controls();
}

}  // namespace drovane
