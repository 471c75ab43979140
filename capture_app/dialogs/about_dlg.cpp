/*
 * Builds the About box from a drawn icon, three text lines and an OK button, all positioned in
 * dialog units. OK calls the base class's OnOK, which closes the dialog with IDOK.
 */
#include "dialogs/about_dlg.h"

#include <QLabel>
#include <QPushButton>

#include "resources/images.h"
#include "resources/resource.h"

namespace zorvcap {

CAboutDlg::CAboutDlg(QWidget* parent) : CDialogBase("About ZorvCap", 162, 73, parent) {
  auto* icon = new QLabel(this);
  icon->setPixmap(AppIconImage());
  // Only the icon's position is converted from dialog units; its size stays 32 x 32 pixels, the
  // size AppIconImage draws.
  const QPoint iconAt = DialogUnitsToPixels(5, 15, 0, 0, BaseUnits()).topLeft();
  icon->setGeometry(iconAt.x(), iconAt.y(), 32, 32);
  Place(new QLabel("Video capture for Linux", this), 0, 40, 10, 115, 8);
  Place(new QLabel("ZorvCap Version 2.3", this), 0, 50, 20, 105, 8);
  Place(new QLabel("V4L2 and ALSA inputs", this), 0, 55, 30, 105, 8);
  auto* ok = Place(new QPushButton("OK", this), IDOK_BUTTON, 55, 50, 50, 14);
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, [this] { OnOK(); });
}

}  // namespace zorvcap
