#include "dialogs/video_source_dlg.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QRadioButton>

#include "resources/resource.h"
#include "view/zorv_library.h"

namespace zorvcap {

CVideoSourceDlg::CVideoSourceDlg(ZorvLibrary& library, QWidget* parent)
    : CDialogBase("Video Source", 127, 108, parent), m_library(library) {
  AddOkCancel(81, 10, 40, 14, 81, 30, 40, 14);
  Place(new QGroupBox("Video Connector", this), 0, 5, 5, 70, 55);
  m_composite = Place(new QRadioButton("&Composite", this), IDC_COMPOSITE, 15, 20, 56, 10);
  // 56 units wide like "&Composite" (39 in the original layout): Qt's radio
  // indicator is wider than the classic one and would clip the text.
  m_sVideo = Place(new QRadioButton("&S-Video", this), IDC_SVIDEO, 15, 40, 56, 10);
  Place(new QLabel("Video Standard :", this), 0, 10, 70, 82, 8);
  // A drop-down list: the closed box is one line high, the list drops 50 units.
  m_standard = Place(new QComboBox(this), IDC_VIDEO_STANDARD, 5, 85, 70, 12);
  m_standard->addItems({"NTSC", "PAL", "SECAM"});
  connect(m_composite, &QRadioButton::clicked, this, [this] { OnComposite(); });
  connect(m_sVideo, &QRadioButton::clicked, this, [this] { OnSVideo(); });
}

bool CVideoSourceDlg::UpdateData(bool save) {
  if (save) {
    m_nStandard = m_standard->currentIndex();
    m_nConnector = m_composite->isChecked() ? 0 : m_sVideo->isChecked() ? 1 : -1;
  } else {
    m_standard->setCurrentIndex(m_nStandard >= 0 && m_nStandard < m_standard->count() ? m_nStandard : -1);
    // Auto-exclusive buttons cannot be all cleared one by one; switch that off briefly.
    m_composite->setAutoExclusive(false);
    m_sVideo->setAutoExclusive(false);
    m_composite->setChecked(m_nConnector == 0);
    m_sVideo->setChecked(m_nConnector == 1);
    m_composite->setAutoExclusive(true);
    m_sVideo->setAutoExclusive(true);
  }
  return true;
}

void CVideoSourceDlg::OnComposite() { m_library.SetVideoSource(3); }

void CVideoSourceDlg::OnSVideo() { m_library.SetVideoSource(1); }

}  // namespace zorvcap
