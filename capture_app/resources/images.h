// The tool bar's 16 x 15 button images and the program icon, drawn in code.
#pragma once

#include <QPixmap>

namespace zorvcap {

constexpr int kButtonImageWidth = 16;
constexpr int kButtonImageHeight = 15;

QPixmap ToolBarImage(int commandId);  // 16 x 15; a blank image for unknown ids
QPixmap AppIconImage();               // 32 x 32

}  // namespace zorvcap
