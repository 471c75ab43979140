// Capture Setup: video size, recording time limit and audio quality.
#pragma once

#include <cstdint>

#include "dialogs/dialog_base.h"

class QCheckBox;
class QComboBox;
class QLineEdit;

namespace zorvcap {

class HostServices;
class ZorvLibrary;

inline constexpr const char* kPromptInteger = "Please enter an integer.";
inline constexpr const char* kPromptIntegerRange = "Please enter an integer between %1 and %2.";

class CCaptureSetupDlg : public CDialogBase {
  Q_OBJECT
 public:
  CCaptureSetupDlg(ZorvLibrary& library, HostServices& host, QWidget* parent = nullptr);

  int32_t m_nTimeLimit = 10;
  int32_t m_bUseTimeLimit = 0;
  int32_t m_nSizeIndex = 1;
  int32_t m_bCaptureAudio = 1;  // never passed on
  int32_t m_nAudioQuality = 0;
  int32_t m_bAudioAvailable = 1;

  bool OnInitDialog() override;
  bool UpdateData(bool save) override;
  void OnUseTimeLimit();
  void OnSelChangeVideoFormat();

  QLineEdit* TimeLimitEdit() const { return m_timeLimit; }
  QCheckBox* UseTimeLimitBox() const { return m_useTimeLimit; }
  QComboBox* VideoFormatList() const { return m_videoFormat; }
  QCheckBox* CaptureAudioBox() const { return m_captureAudio; }
  QComboBox* AudioQualityList() const { return m_audioQuality; }

 private:
  void Fail(const char* text);

  ZorvLibrary& m_library;
  HostServices& m_host;
  QComboBox* m_videoFormat;
  QCheckBox* m_useTimeLimit;
  QLineEdit* m_timeLimit;
  QComboBox* m_audioQuality;
  QCheckBox* m_captureAudio;
};

// Parses the integer a dialog's edit box holds: optional blanks, an optional
// sign, digits, optional blanks, and a value that fits 32 bits.
bool ParseDialogInteger(const QString& text, int32_t* value);

}  // namespace zorvcap
