#pragma once

#include <QColor>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>

#include "app/style.hpp"
#include "app/wrap_label.hpp"

namespace drovane {

// A label in the default style ("Segoe UI" 11) unless given another font; `name` picks its
// colours from the style sheet.
inline QLabel* make_label(const QString& text, const QString& name = {},
                          const QFont& font = ui_font(11)) {
  auto* label = new QLabel(text);
  label->setObjectName(name);
  label->setFont(font);
  return label;
}

// A button in the default style, or in the `Success` / `Danger` style for tone "success" /
// "danger".
inline QPushButton* make_button(const QString& text, const char* tone = nullptr) {
  auto* button = new QPushButton(text);
  button->setFont(ui_font(11, tone != nullptr));
  if (tone != nullptr)
    button->setProperty("tone", QString::fromLatin1(tone));
  button->setAutoDefault(false);
  return button;
}

// The line under the status that keeps a session's last error in sight after the session has
// ended: "Segoe UI" 11 in `RED`, `gap` pixels below the status, hidden until there is an error.
inline QWidget* make_error_line(QPointer<WrapLabel>& label, QPointer<QWidget>& box, int gap,
                                int wrap_length) {
  auto* frame = new QWidget;
  auto* layout = new QVBoxLayout(frame);
  layout->setContentsMargins(0, gap, 0, 0);
  label = new WrapLabel({}, ui_font(11), QColor(RED), wrap_length);
  layout->addWidget(label);
  frame->hide();
  box = frame;
  return frame;
}

// The progress bar with the transfer's speed and time left beside it ("Segoe UI" 10 in `color`),
// hidden while no bytes move.
inline QHBoxLayout* progress_row(QProgressBar* bar, QPointer<QLabel>& rate, const QColor& color) {
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  row->addWidget(bar, 1);
  auto* label = new QLabel;
  label->setObjectName(QStringLiteral("rate"));
  label->setFont(ui_font(10));
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, color);
  label->setPalette(palette);
  label->hide();
  row->addWidget(label);
  rate = label;
  return row;
}

}  // namespace drovane
