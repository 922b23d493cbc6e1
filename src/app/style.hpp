#pragma once

#include <QFont>
#include <QString>

namespace drovane {

// Colours of the client screen.
inline constexpr const char* BG = "#f3f6f5";
inline constexpr const char* INK = "#183b3b";
inline constexpr const char* GREEN = "#167347";
inline constexpr const char* RED = "#b63838";

inline constexpr const char* kHeaderBand = "#142d35";
inline constexpr const char* kBrandGold = "#e6b85c";
inline constexpr const char* kSubtitle = "#c4d7d4";
inline constexpr const char* kCardBorder = "#dbe5e0";
inline constexpr const char* kStepChip = "#e7f2ec";
inline constexpr const char* kFooterText = "#657870";
inline constexpr const char* kTrough = "#e1e9e5";
inline constexpr const char* kPanelBackground = "#f3f5f7";

// "Segoe UI" for labels and buttons, "Consolas" for the code entry and the log; where they are
// missing (outside Windows) the DejaVu families stand in.
QFont ui_font(int points, bool bold = false);
QFont mono_font(int points, bool bold = false);

// Width of `chars` average characters ("0") of `font`, in pixels.
int chars_width(const QFont& font, int chars);

// The window's style sheet: the default frame, label and button styles and, for the client,
// the `Success`, `Danger` and `Help` styles. Widgets pick theirs by object name or by the
// `tone` property.
QString style_sheet(bool client);

// The flat theme the styles are drawn on.
void use_flat_theme();

}  // namespace drovane
