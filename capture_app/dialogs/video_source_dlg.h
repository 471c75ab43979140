// Video Source: connector and video standard. A click on a connector switches
// the library's input at once, while the dialog is open.
#pragma once

#include "dialogs/dialog_base.h"

class QComboBox;
class QRadioButton;

namespace zorvcap {

class ZorvLibrary;

class CVideoSourceDlg : public CDialogBase {
  Q_OBJECT
 public:
  explicit CVideoSourceDlg(ZorvLibrary& library, QWidget* parent = nullptr);

  int m_nStandard = 0;   // index in 1001: 0 NTSC, 1 PAL, 2 SECAM
  int m_nConnector = 0;  // radio group at 1002: 0 Composite, 1 S-Video

  bool UpdateData(bool save) override;
  void OnComposite();
  void OnSVideo();

  QComboBox* StandardList() const { return m_standard; }
  QRadioButton* CompositeButton() const { return m_composite; }
  QRadioButton* SVideoButton() const { return m_sVideo; }

 private:
  ZorvLibrary& m_library;
  QComboBox* m_standard;
  QRadioButton* m_composite;
  QRadioButton* m_sVideo;
};

}  // namespace zorvcap
