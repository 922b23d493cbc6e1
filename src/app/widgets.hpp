#pragma once

#include <QFont>
#include <QLabel>
#include <QPushButton>
#include <QString>

#include "app/style.hpp"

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

}  // namespace drovane
