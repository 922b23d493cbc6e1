#include "app/wrap_label.hpp"

#include <algorithm>
#include <climits>

#include <QFontMetrics>
#include <QPainter>

namespace drovane {

namespace {

constexpr int kFlags = Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap;
// A label never asks for less than this, so that a narrow window squeezes rather than hides it.
constexpr int kMinimumWidth = 40;

}  // namespace

WrapLabel::WrapLabel(const QString& text, const QFont& font, const QColor& color, int wrap_length,
                     QWidget* parent)
    : QWidget(parent), text_(text), color_(color), wrap_length_(wrap_length) {
  setFont(font);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

void WrapLabel::setText(const QString& text) {
  if (text == text_)
    return;
  text_ = text;
  updateGeometry();
  update();
}

void WrapLabel::set_wrap_length(int pixels) {
  if (pixels == wrap_length_)
    return;
  wrap_length_ = pixels;
  updateGeometry();
  update();
}

QRect WrapLabel::text_rect(int width) const {
  const int limit = wrap_length_ > 0 ? std::min(width, wrap_length_) : INT_MAX / 4;
  const int flags = wrap_length_ > 0 ? kFlags : (Qt::AlignLeft | Qt::AlignTop);
  return fontMetrics().boundingRect(QRect(0, 0, limit, INT_MAX / 4), flags, text_);
}

QSize WrapLabel::sizeHint() const {
  const QRect r = text_rect(wrap_length_ > 0 ? wrap_length_ : INT_MAX / 4);
  const int height = std::max(r.height(), fontMetrics().height());
  return {r.width(), height};
}

QSize WrapLabel::minimumSizeHint() const {
  if (wrap_length_ == 0)
    return sizeHint();
  return {kMinimumWidth, fontMetrics().height()};
}

int WrapLabel::heightForWidth(int width) const {
  return std::max(text_rect(width).height(), fontMetrics().height());
}

void WrapLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(color_);
  const int limit = wrap_length_ > 0 ? std::min(width(), wrap_length_) : width();
  painter.drawText(QRect(0, 0, limit, height()),
                   wrap_length_ > 0 ? kFlags : (Qt::AlignLeft | Qt::AlignTop), text_);
}

}  // namespace drovane
