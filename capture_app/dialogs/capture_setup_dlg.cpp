/*
 * Implements the Capture Setup dialog and the integer parser its time-limit box relies on.
 * UpdateData moves values between the public members and the controls. A save first validates the
 * time limit: a parse failure changes no member, and an out-of-range value changes only
 * m_nTimeLimit. OnInitDialog fills both lists, choosing the video sizes from the library's current
 * format. The check-box and size-list handlers then adjust the controls as the user works.
 */
#include "dialogs/capture_setup_dlg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpressionValidator>

#include "resources/resource.h"
#include "resources/strings.h"
#include "view/host_services.h"
#include "view/zorv_library.h"

namespace zorvcap {

// Leading and trailing blanks are trimmed away; any other non-digit character after the optional
// sign makes the parse fail.
bool ParseDialogInteger(const QString& text, int32_t* value) {
  QString t = text.trimmed();
  if (t.isEmpty()) return false;
  int i = 0;
  bool negative = false;
  if (t[0] == '+' || t[0] == '-') {
    negative = t[0] == '-';
    i = 1;
  }
  // A lone "+" or "-" has no digits and is rejected.
  if (i >= t.size()) return false;
  long long v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
    v = v * 10 + (t[i].unicode() - '0');
    // The magnitude may reach 2147483648, the most that still fits after a minus sign:
    // "-2147483648" passes, "2147483648" fails the check below, and "99999999999" stops here.
    if (v > 2147483648LL) return false;
  }
  if (negative) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

CCaptureSetupDlg::CCaptureSetupDlg(ZorvLibrary& library, HostServices& host, QWidget* parent)
    : CDialogBase("Capture Setup", 142, 143, parent), m_library(library), m_host(host) {
  AddOkCancel(95, 10, 40, 14, 95, 30, 40, 14);
  Place(new QLabel("Video Format", this), 0, 5, 10, 79, 8);
  m_videoFormat = Place(new QComboBox(this), IDC_VIDEO_FORMAT, 5, 25, 80, 12);
  m_useTimeLimit = Place(new QCheckBox("Use Time Limit", this), IDC_USE_TIME_LIMIT, 5, 50, 96, 10);
  Place(new QLabel("Time Limit :", this), 0, 5, 70, 43, 8);
  m_timeLimit = Place(new QLineEdit(this), IDC_TIME_LIMIT, 50, 70, 30, 14);
  // Digits only, as typed; text pasted in some other way is still validated.
  m_timeLimit->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), m_timeLimit));
  Place(new QLabel("Sec", this), 0, 84, 70, 12, 8);
  Place(new QLabel("Audio Capture", this), 0, 7, 98, 128, 8);
  m_audioQuality = Place(new QComboBox(this), IDC_AUDIO_QUALITY, 5, 111, 80, 12);
  m_captureAudio = Place(new QCheckBox("Capture Audio", this), IDC_CAPTURE_AUDIO, 7, 126, 91, 10);
  m_captureAudio->setVisible(false);
  m_captureAudio->setEnabled(false);
  connect(m_useTimeLimit, &QCheckBox::clicked, this, [this] { OnUseTimeLimit(); });
  connect(m_videoFormat, QOverload<int>::of(&QComboBox::activated), this, [this] { OnSelChangeVideoFormat(); });
}

void CCaptureSetupDlg::Fail(const char* text) {
  // Each failure sends the user back to the time-limit box with its text selected, since it is the
  // only field validated.
  m_host.MessageBoxA(0, text, kAppTitle, MB_OK | MB_ICONEXCLAMATION);
  m_timeLimit->setFocus();
  m_timeLimit->selectAll();
}

bool CCaptureSetupDlg::UpdateData(bool save) {
  if (save) {
    int32_t value = 0;
    if (!ParseDialogInteger(m_timeLimit->text(), &value)) {
      Fail(kPromptInteger);
      return false;
    }
    m_nTimeLimit = value;
    // Allowed range is 1 to 3600 seconds. The member already holds the rejected value when the
    // message appears.
    if (m_nTimeLimit < 1 || m_nTimeLimit > 3600) {
      // The Latin-1 temporary lives until the end of the full expression, so the pointer is valid
      // throughout the Fail call.
      Fail(QString(kPromptIntegerRange).arg(1).arg(3600).toLatin1().constData());
      return false;
    }
    m_bUseTimeLimit = m_useTimeLimit->isChecked() ? 1 : 0;
    m_nSizeIndex = m_videoFormat->currentIndex();
    m_bCaptureAudio = m_captureAudio->isChecked() ? 1 : 0;
    m_nAudioQuality = m_audioQuality->currentIndex();
  } else {
    m_timeLimit->setText(QString::number(m_nTimeLimit));
    m_useTimeLimit->setChecked(m_bUseTimeLimit != 0);
    // An index outside the list is ignored. Before OnInitDialog fills the size list its count is
    // 0, so no size is selected yet.
    if (m_nSizeIndex >= 0 && m_nSizeIndex < m_videoFormat->count()) m_videoFormat->setCurrentIndex(m_nSizeIndex);
    m_captureAudio->setChecked(m_bCaptureAudio != 0);
    if (m_nAudioQuality >= 0 && m_nAudioQuality < m_audioQuality->count())
      m_audioQuality->setCurrentIndex(m_nAudioQuality);
  }
  return true;
}

bool CCaptureSetupDlg::OnInitDialog() {
  m_audioQuality->clear();
  m_audioQuality->addItems({"CD Quality", "Radio Quality", "Telephone Quality"});
  // The size list is still empty here, so its selection is set again below, once the sizes have
  // been added.
  UpdateData(false);
  m_timeLimit->setEnabled(m_bUseTimeLimit == 1);
  // Format 1 offers 160/320/640-wide sizes; any other value offers the 176/352/704 ones.
  if (m_library.GetVideoFormat() == 1)
    m_videoFormat->addItems({"160X120", "320X240", "640X480"});
  else
    m_videoFormat->addItems({"176X144", "352X288", "704X576"});
  // An index outside 0..2 clears the selection (-1).
  m_videoFormat->setCurrentIndex(m_nSizeIndex >= 0 && m_nSizeIndex < 3 ? m_nSizeIndex : -1);
  // Without audio, the capture flag is forced to 0 and written back into its hidden box, and the
  // quality list is locked.
  if (m_bAudioAvailable == 0) {
    m_bCaptureAudio = 0;
    m_captureAudio->setEnabled(false);
    m_audioQuality->setEnabled(false);
    UpdateData(false);
  }
  return true;
}

void CCaptureSetupDlg::OnUseTimeLimit() {
  // Every control is saved first. If the time limit is invalid, the message appears and
  // m_bUseTimeLimit keeps its old value, so the edit box's enabled state does not follow the
  // click.
  UpdateData(true);
  m_timeLimit->setEnabled(m_bUseTimeLimit == 1);
}

void CCaptureSetupDlg::OnSelChangeVideoFormat() {
  m_nSizeIndex = m_videoFormat->currentIndex();
  // Only the third size (index 2), with audio available, turns audio capture on and re-enables the
  // quality list; other sizes change neither.
  if (m_bAudioAvailable == 1 && m_nSizeIndex == 2) {
    m_bCaptureAudio = 1;
    m_audioQuality->setEnabled(true);
    // This writes every member back into the controls, so a time limit typed but not yet saved is
    // replaced by m_nTimeLimit.
    UpdateData(false);
  }
}

}  // namespace zorvcap
