/*
 * Implements Color Setup: four 0..255 scroll bars, each paired with a label showing its value.
 * Each bar action becomes a classic scroll code and goes to OnHScroll, which changes the matching
 * member. Refresh then shows all four members in the labels and bars and sends them to the
 * library. The members are the source of truth: bars and labels are only ever set from them. Index
 * i of kBarIds and kValueIds ties together a bar, a label and, through MemberOf, a member.
 */
#include "dialogs/color_setup_dlg.h"

#include <QLabel>
#include <QPushButton>
#include <QScrollBar>

#include "resources/resource.h"
#include "view/zorv_library.h"

namespace zorvcap {

namespace {
// Index i here is the same i in m_bars, m_values and the constructor's label names.
constexpr int kBarIds[4] = {IDC_BRIGHTNESS, IDC_CONTRAST, IDC_SATURATION, IDC_HUE};
constexpr int kValueIds[4] = {IDC_BRIGHTNESS_VALUE, IDC_CONTRAST_VALUE, IDC_SATURATION_VALUE, IDC_HUE_VALUE};

// Actions with no case here, such as jumps to the minimum or maximum, become SB_ENDSCROLL, which
// changes no member.
int CodeOfAction(int action) {
  switch (action) {
    case QAbstractSlider::SliderSingleStepSub: return CColorSetupDlg::SB_LINELEFT;
    case QAbstractSlider::SliderSingleStepAdd: return CColorSetupDlg::SB_LINERIGHT;
    case QAbstractSlider::SliderPageStepSub: return CColorSetupDlg::SB_PAGELEFT;
    case QAbstractSlider::SliderPageStepAdd: return CColorSetupDlg::SB_PAGERIGHT;
    case QAbstractSlider::SliderMove: return CColorSetupDlg::SB_THUMBTRACK;
    default: return CColorSetupDlg::SB_ENDSCROLL;
  }
}
}  // namespace

CColorSetupDlg::CColorSetupDlg(ZorvLibrary& library, QWidget* parent)
    : CDialogBase("Color Setup", 197, 123, parent), m_library(library) {
  AddOkCancel(27, 95, 42, 14, 77, 95, 42, 14);
  auto* def = Place(new QPushButton("Default", this), IDC_DEFAULT, 127, 95, 43, 14);
  def->setAutoDefault(false);
  connect(def, &QPushButton::clicked, this, [this] { OnDefault(); });
  const char* names[4] = {"Brightness", "Contrast", "Saturation", "Hue"};
  const int nameWidths[4] = {40, 39, 40, 30};
  for (int i = 0; i < 4; ++i) {
    int y = 15 + 20 * i;
    Place(new QLabel(names[i], this), 0, 5, y, nameWidths[i], 8);
    m_bars[i] = Place(new QScrollBar(Qt::Horizontal, this), kBarIds[i], 51, y, 100, 11);
    m_values[i] = Place(new QLabel("Static", this), kValueIds[i], 165, y, 18, 8);
    QScrollBar* bar = m_bars[i];
    const int id = kBarIds[i];
    // The bar has already moved by the action when this arrives; the handler
    // decides the member, and the refresh puts the bar where the member is.
    connect(bar, &QScrollBar::actionTriggered, this,
            [this, bar, id](int action) { OnHScroll(CodeOfAction(action), bar->sliderPosition(), id); });
    // Release sends SB_THUMBPOSITION, which changes no member and only refreshes; the dragged
    // value was already taken by SB_THUMBTRACK during the drag.
    connect(bar, &QScrollBar::sliderReleased, this,
            [this, bar, id] { OnHScroll(SB_THUMBPOSITION, bar->sliderPosition(), id); });
  }
}

// Bar and ValueText return null for an identifier outside their table.
QScrollBar* CColorSetupDlg::Bar(int id) const {
  for (int i = 0; i < 4; ++i)
    if (kBarIds[i] == id) return m_bars[i];
  return nullptr;
}

QLabel* CColorSetupDlg::ValueText(int id) const {
  for (int i = 0; i < 4; ++i)
    if (kValueIds[i] == id) return m_values[i];
  return nullptr;
}

int32_t* CColorSetupDlg::MemberOf(int barId) {
  switch (barId) {
    case IDC_BRIGHTNESS: return &m_nBrightness;
    case IDC_CONTRAST: return &m_nContrast;
    case IDC_SATURATION: return &m_nSaturation;
    case IDC_HUE: return &m_nHue;
    default: return nullptr;
  }
}

// Every identifier comes from kBarIds, so MemberOf never returns null here.
bool CColorSetupDlg::UpdateData(bool save) {
  for (int i = 0; i < 4; ++i) {
    int32_t* member = MemberOf(kBarIds[i]);
    if (save)
      *member = m_bars[i]->value();
    else
      m_bars[i]->setValue(*member);
  }
  return true;
}

bool CColorSetupDlg::OnInitDialog() {
  CDialogBase::OnInitDialog();
  for (int i = 0; i < 4; ++i) {
    m_bars[i]->setRange(0, 255);
    // A page step of 10 matches the 10 that OnHScroll adds or subtracts for page codes.
    m_bars[i]->setPageStep(10);
    m_bars[i]->setValue(*MemberOf(kBarIds[i]));
    m_values[i]->setText(QString::number(static_cast<uint32_t>(*MemberOf(kBarIds[i]))));
  }
  return true;
}

void CColorSetupDlg::Refresh() {
  for (int i = 0; i < 4; ++i)
    m_values[i]->setText(QString::number(static_cast<uint32_t>(*MemberOf(kBarIds[i]))));
  // setValue emits neither actionTriggered nor sliderReleased, so setting the bars does not loop
  // back into OnHScroll.
  for (int i = 0; i < 4; ++i) m_bars[i]->setValue(*MemberOf(kBarIds[i]));
  // All four values go to the library on every refresh, whichever bar moved.
  m_library.SetBrightness(m_nBrightness);
  m_library.SetContrast(m_nContrast);
  m_library.SetHue(m_nHue);
  m_library.SetSaturation(m_nSaturation);
}

void CColorSetupDlg::OnHScroll(int code, int thumbPosition, int barId) {
  if (int32_t* member = MemberOf(barId)) {
    int32_t& v = *member;
    switch (code) {
      // Line steps stop at 0 and 255.
      case SB_LINELEFT: if (v > 0) v -= 1; break;
      case SB_LINERIGHT: if (v < 255) v += 1; break;
      // Page steps apply only when a full 10 fits: at 5, PAGELEFT does nothing; at 246, PAGERIGHT
      // does nothing, since 245 + 10 = 255 is the highest it reaches.
      case SB_PAGELEFT: if (v > 9) v -= 10; break;
      case SB_PAGERIGHT: if (v < 246) v += 10; break;
      // The thumb position is taken as is; the bar's 0..255 range bounds it.
      case SB_THUMBTRACK: v = thumbPosition; break;
      default: break;
    }
  }
  // Refresh runs even for an unknown bar, re-sending the current values.
  Refresh();
}

void CColorSetupDlg::OnDefault() {
  // Default puts all four at 128, mid-range, and applies them to the library at once.
  m_nBrightness = m_nContrast = m_nHue = m_nSaturation = 128;
  Refresh();
}

}  // namespace zorvcap
