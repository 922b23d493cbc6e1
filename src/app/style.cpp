#include "app/style.hpp"

#include <QApplication>
#include <QFontMetrics>
#include <QStyle>
#include <QStyleFactory>

namespace drovane {

namespace {

QFont font_of(const QStringList& families, QFont::StyleHint hint, int points, bool bold) {
  QFont font;
  font.setFamilies(families);
  font.setStyleHint(hint);
  font.setPointSize(points);
  font.setBold(bold);
  return font;
}

}  // namespace

QFont ui_font(int points, bool bold) {
  return font_of({"Segoe UI", "DejaVu Sans"}, QFont::SansSerif, points, bold);
}

QFont mono_font(int points, bool bold) {
  return font_of({"Consolas", "DejaVu Sans Mono"}, QFont::TypeWriter, points, bold);
}

int chars_width(const QFont& font, int chars) {
  return chars * QFontMetrics(font).horizontalAdvance(QLatin1Char('0'));
}

QString style_sheet(bool client) {
  QString sheet = QStringLiteral(
                      "#root { background: %1; }"
                      "QPushButton { padding: 9px; }"
                      "#header { background: %2; }"
                      "#brand { color: %3; }"
                      "#title { color: white; }"
                      "#subtitle { color: %4; }")
                      .arg(client ? BG : kPanelBackground, kHeaderBand, kBrandGold,
                           client ? kSubtitle : "white");
  if (!client) {
    return sheet + QStringLiteral("#body { background: %1; }").arg(kPanelBackground);
  }
  sheet += QStringLiteral(
               "#canvas, #page { background: %1; border: none; }"
               "#card { background: white; border: 1px solid %2; }"
               "#chip { background: %3; color: %4; }"
               "#button_chip { background: %4; color: white; padding: 4px 8px; }"
               "#footer { background: %1; color: %5; padding: 8px 0px; }"
               "#canvas QScrollBar:vertical { background: %1; width: 12px; margin: 0px; }"
               "#canvas QScrollBar::handle:vertical { background: %8; min-height: 32px;"
               " margin: 2px; border-radius: 4px; }"
               "#canvas QScrollBar::add-line:vertical, #canvas QScrollBar::sub-line:vertical {"
               " height: 0px; }"
               "#canvas QScrollBar::add-page:vertical, #canvas QScrollBar::sub-page:vertical {"
               " background: none; }"
               "#log { background: white; color: %6; border: none; padding: 10px; }"
               "QProgressBar[tone=\"help\"] { background: %7; border: none; }"
               "QProgressBar[tone=\"help\"]::chunk { background: %4; }")
               .arg(BG, kCardBorder, kStepChip, GREEN, kFooterText, INK, kTrough, kSubtitle);
  sheet += QStringLiteral(
               "QPushButton[tone=\"success\"], QPushButton[tone=\"danger\"] {"
               " color: white; border: none; padding: 10px 18px; }"
               "QPushButton[tone=\"success\"] { background: %1; }"
               "QPushButton[tone=\"success\"]:hover { background: #105c37; }"
               "QPushButton[tone=\"danger\"] { background: %2; }"
               "QPushButton[tone=\"danger\"]:hover { background: #922a2a; }"
               "QPushButton[tone=\"success\"]:disabled, QPushButton[tone=\"danger\"]:disabled {"
               " background: #dde4e1; color: #697972; }")
               .arg(GREEN, RED);
  return sheet;
}

void use_flat_theme() {
  if (QApplication::style()->name().compare("fusion", Qt::CaseInsensitive) == 0)
    return;
  QStyle* fusion = QStyleFactory::create("Fusion");
  if (fusion == nullptr)
    return;
  QApplication::setStyle(fusion);
  QApplication::setPalette(fusion->standardPalette());
}

}  // namespace drovane
