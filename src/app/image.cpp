#include "app/image.hpp"

namespace drovane {

QImage subsample(const QImage& image, int factor) {
  if (factor < 2 || image.isNull())
    return image;
  const QImage source = image.convertToFormat(QImage::Format_ARGB32);
  const int width = (source.width() + factor - 1) / factor;
  const int height = (source.height() + factor - 1) / factor;
  QImage reduced(width, height, QImage::Format_ARGB32);
  for (int y = 0; y < height; ++y) {
    const auto* from = reinterpret_cast<const QRgb*>(source.constScanLine(y * factor));
    auto* to = reinterpret_cast<QRgb*>(reduced.scanLine(y));
    for (int x = 0; x < width; ++x)
      to[x] = from[x * factor];
  }
  return reduced;
}

}  // namespace drovane
