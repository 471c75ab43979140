// The common ground of ZorvCap's dialogs: a modal QDialog built from dialog
// units, with an initialisation step, a two-way data exchange and an OK that
// closes only when the exchange succeeds.
#pragma once

#include <QDialog>
#include <QRect>

class QFont;
class QWidget;

namespace zorvcap {

class HostServices;

// Dialog units: x * base.width / 4 and y * base.height / 8 pixels, rounded as
// the windowing system's MulDiv does. The base units come from the dialog's
// font (DialogBaseUnits); an 8-point "MS Sans Serif" at 96 dpi has 6 x 13.
QRect DialogUnitsToPixels(int x, int y, int width, int height, QSize base = QSize(6, 13));

// A font's base units as the windowing system measures them: the average
// width of the 52 letters, rounded, and the font's line height.
QSize DialogBaseUnits(const QFont& font);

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
  // The base units of the dialog's font: every text fits the control the
  // dialog units describe, whatever the font and the screen's dpi.
  QSize BaseUnits() const { return m_base; }

 protected:
  template <typename T>
  T* Place(T* control, int id, int x, int y, int width, int height) {
    control->setGeometry(DialogUnitsToPixels(x, y, width, height, m_base));
    if (id != 0) control->setProperty("controlId", id);
    return control;
  }
  void AddOkCancel(int okX, int okY, int okW, int okH, int cancelX, int cancelY, int cancelW, int cancelH);

 private:
  QSize m_base;
};

}  // namespace zorvcap
