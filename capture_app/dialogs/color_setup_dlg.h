// Color Setup: four scroll bars whose every change goes to the library at
// once, so the live picture follows them.
#pragma once

#include <array>

#include "dialogs/dialog_base.h"

class QLabel;
class QScrollBar;

namespace zorvcap {

class ZorvLibrary;

class CColorSetupDlg : public CDialogBase {
  Q_OBJECT
 public:
  // Scroll codes of a horizontal scroll message.
  enum ScrollCode { SB_LINELEFT = 0, SB_LINERIGHT = 1, SB_PAGELEFT = 2, SB_PAGERIGHT = 3, SB_THUMBPOSITION = 4,
                    SB_THUMBTRACK = 5, SB_ENDSCROLL = 8 };

  explicit CColorSetupDlg(ZorvLibrary& library, QWidget* parent = nullptr);

  int32_t m_nBrightness = 0;
  int32_t m_nContrast = 0;
  int32_t m_nHue = 0;
  int32_t m_nSaturation = 0;

  bool OnInitDialog() override;
  bool UpdateData(bool save) override;
  void OnHScroll(int code, int thumbPosition, int barId);
  void OnDefault();
  void Refresh();

  QScrollBar* Bar(int id) const;
  QLabel* ValueText(int id) const;

 private:
  int32_t* MemberOf(int barId);

  ZorvLibrary& m_library;
  std::array<QScrollBar*, 4> m_bars{};   // 1004, 1006, 1007, 1008
  std::array<QLabel*, 4> m_values{};     // 1010 .. 1013
};

}  // namespace zorvcap
