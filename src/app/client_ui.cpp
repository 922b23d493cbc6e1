#include <algorithm>

#include <QColor>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextOption>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "app/image.hpp"
#include "app/qt_text.hpp"
#include "app/style.hpp"
#include "app/widgets.hpp"
#include "app/window.hpp"
#include "app/wrap_label.hpp"

namespace drovane {

namespace {

constexpr int kLogoFactor = 7;
constexpr int kStepWrap = 780;
// One unit of the page's wheel scrolling, in pixels.
constexpr int kScrollUnit = 40;
constexpr int kLogLines = 6;

// The page's scroll area. It leaves the wheel to the window's own handler.
class Canvas : public QScrollArea {
 protected:
  void wheelEvent(QWheelEvent* event) override { event->ignore(); }
};

WrapLabel* body_text(const QString& text, int wrap_length) {
  return new WrapLabel(text, ui_font(11), QColor(INK), wrap_length);
}

QFrame* card() {
  auto* frame = new QFrame;
  frame->setObjectName(QStringLiteral("card"));
  auto* layout = new QVBoxLayout(frame);
  layout->setContentsMargins(18, 14, 18, 14);
  layout->setSpacing(0);
  return frame;
}

QWidget* header(QPixmap& logo_image, Controls& c, const ResourceLookup& resources) {
  auto* band = new QFrame;
  band->setObjectName(QStringLiteral("header"));
  auto* row = new QHBoxLayout(band);
  row->setContentsMargins(28, 12, 28, 12);
  row->setSpacing(0);

  const QImage image(path_to_q(resources("assets/drovane_logo.png")));
  QLabel* logo = nullptr;
  if (!image.isNull()) {
    logo_image = QPixmap::fromImage(subsample(image, kLogoFactor));
    logo = new QLabel;
    logo->setPixmap(logo_image);
  } else {
    logo = make_label(QStringLiteral("Drovane"), QStringLiteral("brand"), ui_font(25, true));
  }
  c.logo = logo;
  row->addWidget(logo, 0, Qt::AlignVCenter);
  row->addSpacing(30);

  auto* column = new QVBoxLayout;
  column->setSpacing(0);
  column->addStretch(1);
  column->addWidget(
      make_label(QStringLiteral("Pomoc zdalna"), QStringLiteral("title"), ui_font(24, true)));
  column->addSpacing(6);
  column->addWidget(make_label(QStringLiteral("Wsparcie techniczne Drovane"),
                               QStringLiteral("subtitle"), ui_font(11)));
  column->addStretch(1);
  row->addLayout(column, 1);
  return band;
}

QWidget* session_card(Window& window, Controls& c) {
  QFrame* frame = card();
  auto* layout = static_cast<QVBoxLayout*>(frame->layout());
  layout->addWidget(body_text(QStringLiteral("KOD SESJI — podaj go technikowi"), 0));
  layout->addSpacing(8);

  auto* row = new QHBoxLayout;
  row->setSpacing(0);
  auto* entry = new QLineEdit;
  entry->setReadOnly(true);
  // Nothing to type here: the field takes focus only when clicked, to select the code.
  entry->setFocusPolicy(Qt::ClickFocus);
  entry->setFont(mono_font(24, true));
  entry->setFixedWidth(chars_width(entry->font(), 17) + 12);
  c.code_entry = entry;
  row->addWidget(entry);
  row->addSpacing(12);
  QPushButton* copy = make_button(QStringLiteral("Kopiuj kod"));
  QObject::connect(copy, &QPushButton::clicked, &window, [&window] { window.copy_code(); });
  row->addWidget(copy);
  row->addSpacing(12);
  row->addStretch(1);
  layout->addLayout(row);
  layout->addSpacing(6);

  c.key_status = body_text(idle_code_hint(), kStepWrap);
  c.wrapping.emplace_back(c.key_status);
  layout->addWidget(c.key_status);
  return frame;
}

// Four equal columns; each button but the first keeps a 6-pixel gap inside its column.
QLayout* button_row(Window& window, Controls& c) {
  struct ButtonDef {
    const char* text;
    const char* tone;
    QPointer<QPushButton>* field;
    bool enabled;
  };
  const ButtonDef defs[] = {
      {"Rozpocznij", "success", &c.start_button, true},
      {"Zezwól", "success", &c.accept_button, false},
      {"Odmów", "danger", &c.deny_button, false},
      {"Rozłącz", "danger", &c.stop_button, false},
  };
  auto* grid = new QGridLayout;
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(0);
  std::vector<QWidget*> cells;
  int widest = 0;
  for (int i = 0; i < 4; ++i) {
    const ButtonDef& def = defs[i];
    QPushButton* button = make_button(QString::fromUtf8(def.text), def.tone);
    button->setEnabled(def.enabled);
    *def.field = button;
    widest = std::max(widest, button->sizeHint().width());
    auto* cell = new QWidget;
    auto* cell_layout = new QHBoxLayout(cell);
    cell_layout->setContentsMargins(i == 0 ? 0 : 6, 0, 0, 0);
    cell_layout->addWidget(button);
    cell->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    cells.push_back(cell);
    grid->addWidget(cell, 0, i);
    grid->setColumnStretch(i, 1);
  }
  for (QWidget* cell : cells)
    cell->setMinimumWidth(widest + 6);
  QObject::connect(c.start_button, &QPushButton::clicked, &window, [&window] { window.start(); });
  QObject::connect(c.accept_button, &QPushButton::clicked, &window,
                   [&window] { window.consent(true); });
  QObject::connect(c.deny_button, &QPushButton::clicked, &window,
                   [&window] { window.consent(false); });
  QObject::connect(c.stop_button, &QPushButton::clicked, &window, [&window] { window.stop(); });
  return grid;
}

QLayout* step(int number, WrapLabel* text, QWidget* below = nullptr) {
  auto* row = new QHBoxLayout;
  row->setSpacing(0);
  QLabel* chip = make_label(QString::number(number), QStringLiteral("chip"), ui_font(12, true));
  chip->setAlignment(Qt::AlignCenter);
  chip->setFixedWidth(chars_width(chip->font(), 2) + 2);
  row->addWidget(chip, 0, Qt::AlignTop);
  row->addSpacing(10);
  auto* column = new QVBoxLayout;
  column->setSpacing(0);
  column->addWidget(text);
  if (below != nullptr) {
    column->addSpacing(5);
    column->addWidget(below, 0, Qt::AlignLeft);
  }
  row->addLayout(column, 1);
  return row;
}

QWidget* guide_card(Controls& c) {
  QFrame* frame = card();
  auto* layout = static_cast<QVBoxLayout*>(frame->layout());
  layout->addWidget(body_text(QStringLiteral("Jak rozpocząć pomoc?"), 0));
  layout->addSpacing(8);

  const QString texts[] = {
      QStringLiteral("Proszę podłączyć kablem USB bazę Drovane & eRUVO.\n"
                     "Baza musi być włączona przed podłączeniem kabla USB."),
      QStringLiteral("Naciśnij zielony przycisk:"),
      QStringLiteral("Kod sesji podaj technikowi działu technicznego Drovane. "
                     "Poczekaj na prośbę serwisu o dostęp do bazy."),
  };
  for (int i = 0; i < 3; ++i) {
    WrapLabel* text = body_text(texts[i], kStepWrap);
    c.wrapping.emplace_back(text);
    QWidget* below = nullptr;
    if (i == 1) {
      below = make_label(QStringLiteral("  Rozpocznij  "), QStringLiteral("button_chip"),
                         ui_font(10, true));
    }
    layout->addSpacing(5);
    layout->addLayout(step(i + 1, text, below));
    layout->addSpacing(5);
  }
  return frame;
}

QWidget* log_box(Controls& c) {
  auto* box = new QWidget;
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 8, 0, 8);
  auto* log = new QPlainTextEdit;
  log->setObjectName(QStringLiteral("log"));
  log->setReadOnly(true);
  log->setFont(mono_font(10));
  log->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  log->setWordWrapMode(QTextOption::WordWrap);
  log->document()->setDocumentMargin(2);
  const int padding = 2 * 10 + 2 * 2;
  log->setFixedHeight(kLogLines * log->fontMetrics().lineSpacing() + padding);
  layout->addWidget(log);
  box->hide();
  c.log = log;
  c.log_box = box;
  return box;
}

}  // namespace

QString idle_code_hint() {
  return QStringLiteral("Kod pojawi się po kliknięciu „Rozpocznij”. Jest ważny przez 5 minut.");
}

void build_client_ui(Window& window, const ResourceLookup& resources) {
  QWidget* root = window.root();
  Controls& c = window.controls_;
  root->resize(1000, 850);
  root->setMinimumSize(760, 650);
  root->setStyleSheet(style_sheet(true));

  auto* outer = new QVBoxLayout(root);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  outer->addWidget(header(window.logo_, c, resources));

  auto* canvas = new Canvas;
  canvas->setObjectName(QStringLiteral("canvas"));
  canvas->setFrameShape(QFrame::NoFrame);
  canvas->setFocusPolicy(Qt::NoFocus);
  canvas->setWidgetResizable(true);
  canvas->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  canvas->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  canvas->verticalScrollBar()->setSingleStep(kScrollUnit);
  c.canvas = canvas;

  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("page"));
  page->setAttribute(Qt::WA_StyledBackground);
  c.page = page;
  auto* body = new QVBoxLayout(page);
  body->setContentsMargins(24, 16, 24, 16);
  body->setSpacing(0);
  body->addWidget(session_card(window, c));
  body->addSpacing(12);
  body->addLayout(button_row(window, c));
  body->addSpacing(12);

  auto* progress = new QProgressBar;
  progress->setRange(0, 100);
  progress->setValue(0);
  progress->setTextVisible(false);
  progress->setProperty("tone", QStringLiteral("help"));
  progress->setFixedHeight(14);
  c.progress = progress;
  body->addLayout(progress_row(progress, c.rate, QColor(INK)));
  body->addSpacing(10);

  c.status = new WrapLabel(QStringLiteral("Gotowy do rozpoczęcia."), ui_font(11, true),
                           QColor(GREEN), kStepWrap);
  c.wrapping.emplace_back(c.status);
  body->addWidget(c.status);
  body->addWidget(make_error_line(c.last_error, c.last_error_box, 4, kStepWrap));
  c.wrapping.emplace_back(c.last_error);
  body->addSpacing(12);
  body->addWidget(guide_card(c));
  body->addSpacing(12);

  QPushButton* details = make_button(QStringLiteral("Pokaż szczegóły połączenia"));
  QObject::connect(details, &QPushButton::clicked, &window, [&window] { window.toggle_log(); });
  c.details_button = details;
  body->addWidget(details, 0, Qt::AlignLeft);
  body->addWidget(log_box(c));
  body->addStretch(1);

  canvas->setWidget(page);
  canvas->viewport()->installEventFilter(&window);
  outer->addWidget(canvas, 1);

  QLabel* footer = make_label(QStringLiteral("Drovane • Pomoc zdalna 0.5.8 • Serwis eRUVO"),
                              QStringLiteral("footer"), ui_font(9));
  footer->setAlignment(Qt::AlignCenter);
  outer->addWidget(footer);
}

}  // namespace drovane
