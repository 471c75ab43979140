/*
 * Implements the dialog framework: converting dialog units to pixels from the font's measured base
 * units, and the CDialogBase life cycle. DoModal runs OnInitDialog before exec. OK runs
 * UpdateData(true) and closes only on success, while Cancel closes without saving. Place tags
 * controls with a "controlId" property, and Control finds them by it.
 */
#include "dialogs/dialog_base.h"

#include <QFont>
#include <QFontMetrics>
#include <QPushButton>

#include "platform/os/win32.h"
#include "resources/resource.h"

namespace zorvcap {

namespace {
// Computes a*b/c in 64 bits, rounding half away from zero: MulDiv(5, 6, 4) = (30+2)/4 = 8 and
// MulDiv(-5, 6, 4) = (-30-2)/4 = -8. Callers here always pass c as 4 or 8.
int MulDiv(int a, int b, int c) {
  long long p = static_cast<long long>(a) * b;
  return static_cast<int>((p >= 0 ? p + c / 2 : p - c / 2) / c);
}
}  // namespace

QRect DialogUnitsToPixels(int x, int y, int width, int height, QSize base) {
  const int cx = base.width(), cy = base.height();
  // With base 6 x 13, the About box's 162 x 73 units give 972/4 = 243 by (949+4)/8 = 119 pixels.
  return QRect(MulDiv(x, cx, 4), MulDiv(y, cy, 8), MulDiv(width, cx, 4), MulDiv(height, cy, 8));
}

QSize DialogBaseUnits(const QFont& font) {
  const QFontMetrics metrics(font);
  const int letters = metrics.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  // (letters/26 + 1)/2 rounds the 52-letter average: a total advance of 312 gives (12+1)/2 = 6.
  return QSize((letters / 26 + 1) / 2, metrics.height());
}

CDialogBase::CDialogBase(const char* caption, int widthDlu, int heightDlu, QWidget* parent) : QDialog(parent) {
  setWindowTitle(caption);
  // Caption, system menu and a modal frame: no resizing, no help button.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  // The system's sans face at 8 points; the layout follows its real metrics
  // at the screen's dpi, so no text is cut whatever face is installed.
  QFont font = this->font();
  font.setPointSize(8);
  setFont(font);
  m_base = DialogBaseUnits(font);
  QRect r = DialogUnitsToPixels(0, 0, widthDlu, heightDlu, m_base);
  setFixedSize(r.size());
  setModal(true);
}

int CDialogBase::DoModal() {
  OnInitDialog();
  // Closing through the window's close button also rejects, which maps to IDCANCEL.
  return exec() == QDialog::Accepted ? IDOK : IDCANCEL;
}

bool CDialogBase::OnInitDialog() { return UpdateData(false); }

bool CDialogBase::UpdateData(bool) { return true; }

void CDialogBase::OnOK() {
  // A failed exchange keeps the dialog open; its message and focus were already handled by
  // UpdateData.
  if (!UpdateData(true)) return;
  done(QDialog::Accepted);
}

void CDialogBase::OnCancel() { done(QDialog::Rejected); }

QWidget* CDialogBase::Control(int id) const {
  for (QWidget* w : findChildren<QWidget*>()) {
    // The search covers all descendants, and the first match wins. An id of 0 matches any child
    // without the property, because an absent property converts to 0.
    if (w->property("controlId").toInt() == id) return w;
  }
  return nullptr;
}

void CDialogBase::AddOkCancel(int okX, int okY, int okW, int okH, int cancelX, int cancelY, int cancelW,
                              int cancelH) {
  auto* ok = Place(new QPushButton("OK", this), IDOK_BUTTON, okX, okY, okW, okH);
  ok->setDefault(true);
  ok->setAutoDefault(true);
  auto* cancel = Place(new QPushButton("Cancel", this), IDCANCEL_BUTTON, cancelX, cancelY, cancelW, cancelH);
  // Cancel is not an auto-default button, so Enter goes to OK.
  cancel->setAutoDefault(false);
  connect(ok, &QPushButton::clicked, this, [this] { OnOK(); });
  connect(cancel, &QPushButton::clicked, this, [this] { OnCancel(); });
}

}  // namespace zorvcap
