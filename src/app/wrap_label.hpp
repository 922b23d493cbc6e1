#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

namespace drovane {

// A text line that fills its row and breaks its text at word boundaries once a line would pass
// `wrap_length` pixels (0: never), like the labels of the screen's layout description. The text
// is left-justified, drawn on the background of the element that holds it.
class WrapLabel : public QWidget {
 public:
  WrapLabel(const QString& text, const QFont& font, const QColor& color, int wrap_length,
            QWidget* parent = nullptr);

  QString text() const { return text_; }
  void setText(const QString& text);

  int wrap_length() const { return wrap_length_; }
  void set_wrap_length(int pixels);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QRect text_rect(int width) const;

  QString text_;
  QColor color_;
  int wrap_length_;
};

}  // namespace drovane
