#include <QColor>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTextOption>
#include <QVBoxLayout>

#include "app/service_tools.hpp"
#include "app/style.hpp"
#include "app/widgets.hpp"
#include "app/window.hpp"
#include "app/wrap_label.hpp"

namespace drovane {

namespace {

constexpr int kWrap = 650;
// The log takes the space the rest leaves: 10 lines at the window's initial size, and no fewer
// than this at its minimum size, so that everything below it still fits.
constexpr int kLogMinimumLines = 4;

QWidget* header() {
  auto* band = new QFrame;
  band->setObjectName(QStringLiteral("header"));
  auto* layout = new QVBoxLayout(band);
  layout->setContentsMargins(24, 18, 24, 18);
  layout->setSpacing(0);
  layout->addWidget(
      make_label(QStringLiteral("Drovane"), QStringLiteral("brand"), ui_font(24, true)));
  layout->addWidget(make_label(QStringLiteral("PANEL SERWISOWY"), QStringLiteral("subtitle")));
  return band;
}

}  // namespace

void build_operator_ui(Window& window) {
  QWidget* root = window.root();
  Controls& c = window.controls_;
  root->setStyleSheet(style_sheet(false));
  const QColor text_color = root->palette().color(QPalette::WindowText);

  auto* outer = new QVBoxLayout(root);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  outer->addWidget(header());

  auto* body_frame = new QFrame;
  body_frame->setObjectName(QStringLiteral("body"));
  auto* body = new QVBoxLayout(body_frame);
  body->setContentsMargins(20, 20, 20, 20);
  body->setSpacing(0);
  outer->addWidget(body_frame, 1);

  body->addWidget(
      new WrapLabel(QStringLiteral("Wczytaj klucz serwisowy, wpisz kod klienta i połącz się."),
                    ui_font(11), text_color, kWrap));
  body->addSpacing(14);

  auto* code_row = new QHBoxLayout;
  code_row->setSpacing(0);
  code_row->addWidget(make_label(QStringLiteral("Kod sesji:")));
  code_row->addSpacing(12);
  auto* entry = new QLineEdit;
  entry->setFont(mono_font(22));
  entry->setFixedWidth(chars_width(entry->font(), 18) + 12);
  c.code_entry = entry;
  code_row->addWidget(entry);
  code_row->addSpacing(10);
  c.import_button = make_button(QStringLiteral("Wczytaj klucz"));
  code_row->addWidget(c.import_button);
  code_row->addSpacing(10);
  code_row->addStretch(1);
  body->addLayout(code_row);
  body->addSpacing(14);

  c.key_status = new WrapLabel(QStringLiteral("Klucz niewczytany"), ui_font(11), text_color, 0);
  body->addWidget(c.key_status);
  body->addSpacing(14);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(0);
  c.start_button = make_button(QStringLiteral("Połącz"));
  c.stop_button = make_button(QStringLiteral("Rozłącz"));
  c.info_button = make_button(QStringLiteral("Odczytaj bazę"));
  c.ping_button = make_button(QStringLiteral("Test łącza"));
  buttons->addWidget(c.start_button);
  buttons->addSpacing(8);
  buttons->addWidget(c.stop_button);
  buttons->addSpacing(16);
  buttons->addWidget(c.info_button);
  buttons->addSpacing(8);
  buttons->addWidget(c.ping_button);
  buttons->addSpacing(16);
  c.tools_button = make_button(QStringLiteral("Narzędzia serwisowe"));
  buttons->addWidget(c.tools_button);
  buttons->addStretch(1);
  body->addLayout(buttons);
  body->addSpacing(14);

  auto* map_row = new QHBoxLayout;
  map_row->setSpacing(0);
  map_row->addWidget(make_label(QStringLiteral("Zapis mapy:")));
  map_row->addSpacing(10);
  auto* storage = new QComboBox;
  storage->addItems({QStringLiteral("Pamięć wewnętrzna"), QStringLiteral("Karta SD w bazie")});
  storage->setMinimumContentsLength(23);
  storage->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  c.storage_box = storage;
  map_row->addWidget(storage);
  map_row->addSpacing(10);
  c.upload_button = make_button(QStringLiteral("Wgraj mapę ZIP"));
  map_row->addWidget(c.upload_button);
  map_row->addSpacing(10);
  map_row->addStretch(1);
  body->addLayout(map_row);
  body->addSpacing(10);

  auto* progress = new QProgressBar;
  progress->setRange(0, 100);
  progress->setValue(0);
  progress->setTextVisible(false);
  c.progress = progress;
  body->addLayout(progress_row(progress, c.rate, text_color));
  body->addSpacing(10);

  c.status =
      new WrapLabel(QStringLiteral("Gotowy do rozpoczęcia."), ui_font(11), text_color, kWrap);
  body->addWidget(c.status);
  body->addWidget(make_error_line(c.last_error, c.last_error_box, 4, kWrap));
  body->addSpacing(10);

  auto* log = new QPlainTextEdit;
  log->setReadOnly(true);
  log->setFont(mono_font(10));
  log->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  log->setWordWrapMode(QTextOption::WordWrap);
  const auto lines_high = [log](int lines) {
    return lines * log->fontMetrics().lineSpacing() +
           2 * static_cast<int>(log->document()->documentMargin()) + 2 * log->frameWidth();
  };
  log->setMinimumHeight(lines_high(kLogMinimumLines));
  c.log = log;
  body->addWidget(log, 1);
  body->addSpacing(10);
  body->addWidget(make_label(QStringLiteral("Wersja 0.5.8 • Serwis eRUVO"), {}, ui_font(9)));

  c.stop_button->setEnabled(false);
  c.tools_button->setEnabled(false);
  window.map_controls(false);
  // The storage can be chosen before any session is ready.
  c.storage_box->setEnabled(true);

  QObject::connect(c.import_button, &QPushButton::clicked, &window,
                   [&window] { window.import_key(); });
  QObject::connect(c.start_button, &QPushButton::clicked, &window, [&window] { window.start(); });
  QObject::connect(c.stop_button, &QPushButton::clicked, &window, [&window] { window.stop(); });
  QObject::connect(c.info_button, &QPushButton::clicked, &window,
                   [&window] { window.command("device_info"); });
  QObject::connect(c.ping_button, &QPushButton::clicked, &window,
                   [&window] { window.command("ping"); });
  QObject::connect(c.upload_button, &QPushButton::clicked, &window, [&window] { window.upload(); });

  // The service tools see every event of the panel's session; they open once it is ready.
  c.tools = new ServiceTools(window);
  QObject::connect(c.tools_button, &QPushButton::clicked, c.tools,
                   [&window] { window.controls().tools->open(); });
  window.listen([&window](const Event& event) {
    const Controls& controls = window.controls();
    if (controls.tools)
      controls.tools->handle(event);
    if (event.kind == "ready") {
      controls.tools_button->setEnabled(true);
    } else if (event.kind == "ended") {
      controls.tools_button->setEnabled(false);
    }
  });
}

}  // namespace drovane
