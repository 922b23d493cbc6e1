// The frame of the service tools: the base it serves, the tabs, and the job area under them.

#include <QAbstractItemView>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include "app/service_tools.hpp"
#include "app/style.hpp"
#include "app/tools_widgets.hpp"
#include "app/widgets.hpp"
#include "app/window.hpp"

namespace drovane {

namespace {

constexpr int kWrap = 700;

}  // namespace

QTableWidget* make_table(const QStringList& headers, int stretch, bool many) {
  auto* table = new QTableWidget(0, static_cast<int>(headers.size()));
  table->setHorizontalHeaderLabels(headers);
  table->verticalHeader()->hide();
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->setSelectionMode(many ? QAbstractItemView::ExtendedSelection
                               : QAbstractItemView::SingleSelection);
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

QHBoxLayout* row_of(std::initializer_list<QWidget*> widgets, int gap) {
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

void ServiceTools::build() {
  setObjectName(QStringLiteral("tools"));
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(style_sheet(false) +
                QStringLiteral("#tools { background: %1; }").arg(kPanelBackground));
  setWindowTitle(QStringLiteral("Drovane — Narzędzia serwisowe"));
  setWindowIcon(window_.root()->windowIcon());
  resize(780, 700);
  setMinimumSize(700, 600);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  auto* body_frame = new QFrame;
  body_frame->setObjectName(QStringLiteral("body"));
  auto* body = new QVBoxLayout(body_frame);
  body->setContentsMargins(20, 14, 20, 14);
  body->setSpacing(0);
  outer->addWidget(body_frame, 1);

  controls_.base = make_text({});
  controls_.base->setFont(ui_font(11, true));
  body->addWidget(controls_.base);
  body->addSpacing(10);

  auto* tabs = new QTabWidget;
  tabs->setFont(ui_font(11));
  tabs->addTab(build_maps_tab(), QStringLiteral("Mapy w bazie"));
  tabs->addTab(build_personal_tab(), QStringLiteral("Personalizacja"));
  tabs->addTab(build_apps_tab(), QStringLiteral("Aplikacje serwisowe"));
  tabs->addTab(build_journal_tab(), QStringLiteral("Dziennik"));
  controls_.tabs = tabs;
  body->addWidget(tabs, 1);
  body->addSpacing(12);

  controls_.job = new JobView(this, kWrap);
  controls_.job->set_idle(QStringLiteral("Narzędzia działają po połączeniu z klientem."));
  connect(controls_.job->stop_button, &QPushButton::clicked, this, [this] { abort_job(); });
  body->addWidget(controls_.job);

  clear_views();
  live_ = false;
}

// Which base this session serves, once it has been read.
void ServiceTools::show_base() {
  if (!base_.is_object()) {
    controls_.base->setText(live_ ? QStringLiteral("Baza: jeszcze nie odczytano")
                                  : QStringLiteral("Brak połączenia z bazą"));
    return;
  }
  const auto field = [this](const char* name) {
    return base_.contains(name) ? QString::fromStdString(json_text(base_[name])) : QString();
  };
  // After the end it is the base the session served, not one that can be serviced now.
  controls_.base->setText((live_ ? QStringLiteral("Baza: %1 %2, numer %3")
                                 : QStringLiteral("Baza zakończonej sesji: %1 %2, numer %3"))
                              .arg(field("manufacturer"), field("model"), field("serial"))
                              .simplified());
  show_listing();
}

}  // namespace drovane
