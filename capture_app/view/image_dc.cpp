/*
 * Keeps an RGB32 image as a drawing surface. Resize replaces it with a black image only when the
 * size changes, and Blit paints caller pixels into it. While the image is null, every blit is
 * ignored.
 */
#include "view/image_dc.h"

#include <QPainter>

namespace zorvcap {

void ImageDrawingContext::Resize(int width, int height) {
  if (width <= 0 || height <= 0) {
    m_image = QImage();
    return;
  }
  if (m_image.width() == width && m_image.height() == height) return;
  m_image = QImage(width, height, QImage::Format_RGB32);
  m_image.fill(Qt::black);
}

void ImageDrawingContext::Blit(int x, int y, int width, int height, const uint32_t* xrgb, int strideBytes) {
  if (m_image.isNull() || width <= 0 || height <= 0 || xrgb == nullptr) return;
  // The wrapper points at the caller's buffer without copying it, so the pixels must stay valid
  // until drawImage returns.
  QImage source(reinterpret_cast<const uchar*>(xrgb), width, height, strideBytes, QImage::Format_RGB32);
  QPainter painter(&m_image);
  painter.drawImage(x, y, source);
}

}  // namespace zorvcap
