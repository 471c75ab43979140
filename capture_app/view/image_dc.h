// A drawing context that paints into an image the view owns; the view's paint
// event shows that image. Drawing can therefore happen outside a paint event,
// as the still-frame commands need.
#pragma once

#include <QImage>

#include "platform/display/gdi.h"

namespace zorvcap {

class ImageDrawingContext : public platform::display::DrawingContext {
 public:
  void Resize(int width, int height);  // keeps nothing of the old picture
  void Blit(int x, int y, int width, int height, const uint32_t* xrgb, int strideBytes) override;
  const QImage& Image() const { return m_image; }

 private:
  QImage m_image;
};

}  // namespace zorvcap
