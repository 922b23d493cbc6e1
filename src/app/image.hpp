#pragma once

#include <QImage>

namespace drovane {

// Every `factor`-th pixel of each row and column, starting with the first: an image reduced by
// an integer factor without smoothing. A factor below 2 gives the image unchanged.
QImage subsample(const QImage& image, int factor);

}  // namespace drovane
