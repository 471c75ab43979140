// The common ground of ZorvCap's dialogs: a modal QDialog built from dialog
// units, with an initialisation step, a two-way data exchange and an OK that
// closes only when the exchange succeeds.
#pragma once

#include <QDialog>
#include <QRect>

class QWidget;

namespace zorvcap {

class HostServices;

// Dialog units of an 8-point "MS Sans Serif" dialog: 6 x 13 pixel base units,
// x * 6 / 4 and y * 13 / 8, rounded as the windowing system's MulDiv does.
QRect DialogUnitsToPixels(int x, int y, int width, int height);

class CDialogBase : public QDialog {
  Q_OBJECT
 public:
  CDialogBase(const char* caption, int widthDlu, int heightDlu, QWidget* parent = nullptr);

  // Runs OnInitDialog, then the dialog modally; IDOK or IDCANCEL.
  int DoModal();
  virtual bool OnInitDialog();
  // Exchanges members and controls: into the members when `save`. A failed
  // validation shows its message, focuses the control and returns false.
  virtual bool UpdateData(bool save);
  // OK: closes with IDOK only when the exchange into the members succeeds.
  virtual void OnOK();
  virtual void OnCancel();

  // The control with the given identifier (null when there is none).
  QWidget* Control(int id) const;

 protected:
  template <typename T>
  T* Place(T* control, int id, int x, int y, int width, int height) {
    control->setGeometry(DialogUnitsToPixels(x, y, width, height));
    if (id != 0) control->setProperty("controlId", id);
    return control;
  }
  void AddOkCancel(int okX, int okY, int okW, int okH, int cancelX, int cancelY, int cancelW, int cancelH);
};

}  // namespace zorvcap
