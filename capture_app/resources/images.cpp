/*
 * Draws the tool bar button images and the program icon at run time with QPainter, using no image
 * files. ToolBarImage selects one of five drawing helpers by command id and paints onto a
 * transparent 16 x 15 pixmap. An unknown id leaves that pixmap blank. Every helper's coordinates
 * stay within the 16 x 15 area.
 */
#include "resources/images.h"

#include <QPainter>
#include <QPainterPath>

#include "resources/resource.h"

namespace zorvcap {

namespace {

void DrawMonitor(QPainter& p) {
  p.setPen(Qt::black);
  p.setBrush(QColor(0, 0, 128));
  // With a one-pixel pen, drawRect covers one pixel more than its width and height, so this frame
  // spans x 1..14 and y 1..10.
  p.drawRect(1, 1, 13, 9);
  p.fillRect(3, 3, 10, 6, QColor(0, 160, 220));
  p.fillRect(6, 11, 4, 2, Qt::darkGray);
  p.fillRect(3, 13, 10, 1, Qt::black);
}

void DrawCamera(QPainter& p) {
  p.setPen(Qt::black);
  p.setBrush(QColor(128, 128, 128));
  p.drawRect(1, 4, 13, 8);
  p.fillRect(4, 2, 5, 2, Qt::black);
  p.setBrush(Qt::white);
  p.drawEllipse(5, 5, 6, 6);
  p.setBrush(Qt::black);
  p.drawEllipse(7, 7, 2, 2);
}

void DrawRecord(QPainter& p) {
  p.setPen(Qt::black);
  p.setBrush(QColor(64, 64, 64));
  p.drawRect(0, 3, 11, 8);
  QPainterPath lens;
  lens.moveTo(11, 7);
  lens.lineTo(15, 4);
  lens.lineTo(15, 10);
  lens.closeSubpath();
  p.fillPath(lens, QColor(64, 64, 64));
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::red);
  p.drawEllipse(3, 5, 4, 4);
}

void DrawPlay(QPainter& p) {
  QPainterPath tri;
  tri.moveTo(4, 2);
  // 7.5 is midway between 2 and 13, which keeps the triangle symmetric.
  tri.lineTo(13, 7.5);
  tri.lineTo(4, 13);
  tri.closeSubpath();
  p.setPen(Qt::black);
  p.setBrush(QColor(0, 150, 0));
  p.drawPath(tri);
}

void DrawQuestion(QPainter& p) {
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(255, 255, 160));
  p.drawEllipse(1, 0, 14, 14);
  QFont f;
  f.setPixelSize(12);
  f.setBold(true);
  p.setFont(f);
  p.setPen(QColor(0, 0, 128));
  // The "?" is centred in the same 14 x 14 box as the circle behind it.
  p.drawText(QRect(1, 0, 14, 14), Qt::AlignCenter, "?");
}

}  // namespace

QPixmap ToolBarImage(int commandId) {
  QPixmap image(kButtonImageWidth, kButtonImageHeight);
  // A new QPixmap's contents are undefined, so it is cleared to transparent before drawing.
  image.fill(Qt::transparent);
  QPainter p(&image);
  switch (commandId) {
    case ID_VIEW_PREVIEW: DrawMonitor(p); break;
    case ID_CAPTURE_SINGLEFRAME: DrawCamera(p); break;
    case ID_CAPTURE_VIDEO: DrawRecord(p); break;
    case ID_PLAYBACK: DrawPlay(p); break;
    case ID_APP_ABOUT: DrawQuestion(p); break;
    default: break;
  }
  return image;
}

QPixmap AppIconImage() {
  QPixmap icon(32, 32);
  icon.fill(Qt::transparent);
  QPainter p(&icon);
  // Antialiasing is used only for the icon, which has rounded corners; the button images are drawn
  // without it.
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(Qt::black, 1));
  p.setBrush(QColor(40, 40, 40));
  p.drawRoundedRect(2, 6, 28, 20, 3, 3);
  p.setBrush(QColor(0, 160, 220));
  p.drawRect(5, 9, 22, 14);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::red);
  p.drawEllipse(22, 2, 7, 7);
  return icon;
}

}  // namespace zorvcap
