// CZorvCapView: the capture view. It hosts the library's video window, draws
// a grabbed still frame, and carries every capture command of the program.
// All capture state lives in its members; the library, the operating system
// and the surrounding windows are reached through ZorvLibrary, HostServices
// and ViewHost.
#pragma once

#include <QWidget>
#include <cstdint>
#include <map>
#include <string>

#include "platform/com/types.h"
#include "view/image_dc.h"

namespace zorvcap {

class HostServices;
class ViewHost;
class ZorvLibrary;

// Set by MeasureFrameBorders, cleared by the first fitting and by Capture Setup.
extern int32_t g_bPendingResize;

inline constexpr const char* kSettingsFile = "ZorvCap.ini";
inline constexpr const char* kMarkerFile = "QCapture.ini";
inline constexpr const char* kStillFrameFile = "c:\\QelTmp.TMP";
inline constexpr const char* kStillFrameCopyName = "C:\\Qeltmp.Tmp";
inline constexpr const char* kDefaultCaptureFile = "C:\\Capture.avi";
inline constexpr const char* kCapturingText = "Captured %d Second. Press [ESC] Stop Capture Video.";
inline constexpr const char* kNotEnoughSpace = "Not enough disk space !";
inline constexpr const char* kFileLimit = "Capture file(.avi) limit in 4GB disk space!";
inline constexpr const char* kDeviceLostText =
    "The capture device \"%s\" was lost, and the recording stopped.\nWhat was recorded before is in %s.";
inline constexpr const char* kPathTooLong = "The chosen path is too long: at most 255 characters are allowed.";

constexpr int kRecordingTimer = 1;
constexpr int kRecordingPeriodMs = 1000;
constexpr uint32_t kFreeSpaceFloorKB = 15000;
constexpr uint32_t kFileAllowanceKB = 4185000;
constexpr int kBarsHeight = 49;        // tool bar and status bar
constexpr int kSmallBarsHeight = 67;   // the same at the smallest video sizes
constexpr int VK_ESCAPE = 27;

// A profile value as a signed decimal: leading blanks and a sign, digits up
// to the first other character, 0 without digits, clamped to 32 bits.
int32_t ProfileTextToInt(const char* text);

// Library codes of the view's indices.
int32_t FormatCodeOfStandard(int32_t standard);  // 1, 3, 6; 0 when the index is outside 0 to 2
int32_t SourceCodeOfConnector(int32_t connector);

struct CommandState {
  bool enabled = true;
  bool checked = false;
  bool checkable = false;
};

class CZorvCapView : public QWidget {
  Q_OBJECT
 public:
  CZorvCapView(ZorvLibrary& library, HostServices& host, ViewHost& frame, QWidget* parent = nullptr);
  ~CZorvCapView() override;

  // ---- members ------------------------------------------------------------
  int32_t m_nStandard = 0;
  int32_t m_nSource = 0;
  int32_t m_nBrightness = 128;
  int32_t m_nContrast = 128;
  int32_t m_nHue = 128;
  int32_t m_nSaturation = 128;
  int32_t m_nElapsed = 0;
  int32_t m_nTimeLimit = 0;
  int32_t m_nViewWidth = 0;
  int32_t m_nViewHeight = 0;
  int32_t m_bTimeLimit = 0;
  int32_t m_bStillShown = 0;
  int32_t m_bFileChosen = 0;
  int32_t m_bCapturing = 0;
  int32_t m_bRecorded = 0;
  int32_t m_nCapWidth = 0;
  int32_t m_nCapHeight = 0;
  int32_t m_nSizeIndex = 1;
  char m_szCaptureFile[256] = "c:\\capture.avi";
  int32_t m_nFrameExtraHeight = 0;
  int32_t m_nFrameExtraWidth = 0;
  int32_t m_nVideoWidth = 320;
  int32_t m_nVideoHeight = 240;
  int32_t m_nAudioQuality = 0;
  int32_t m_bAudioAvailable = 1;
  int32_t m_nTimeLimitSetting = 10;
  int32_t m_bUseTimeLimitSetting = 0;
  char m_szCaptureRoot[256] = "c:\\";
  uint32_t m_dwLimitFreeKB = 0;
  int32_t m_b4GBRule = 0;

  // ---- creation and destruction ----------------------------------------------
  int OnCreate();   // 0, as the creation succeeded
  void OnDestroy(); // writes the settings and closes the library; runs once
  void MeasureFrameBorders();
  // The main frame's borders as they are now (a window manager decorates the
  // frame after it is shown): the measuring step without arming the fitting.
  void RemeasureFrameBorders();

  // ---- messages ----------------------------------------------------------------
  void OnSize(int width, int height);
  void OnPaint();
  void OnTimer(int id);
  void OnKeyDown(int virtualKey);
  // The platform lost a capture device while a graph ran (told on this
  // thread): a recording ends as a disk-space rule ends one, and a message
  // box names the device and the file. Nothing else changes.
  void OnDeviceLost(const std::string& device);

  // ---- commands ------------------------------------------------------------------
  void OnCommand(int id);
  CommandState QueryCommand(int id) const;
  void OnViewPreview();
  void OnPlayback();
  void OnCaptureVideo();
  void OnStopCapture();
  void OnOptionsVideoSource();
  void OnOptionsColorSetup();
  void OnCaptureSetup();
  void OnFileSetCaptureFile();
  void OnFileSaveCaptureAs();
  void OnCaptureSingleFrame();
  void OnFileSaveSingleFrame();

  void DrawStillFrame(HDC dc, int width, int height);
  uint32_t GetFreeDiskKB(const char* root);
  void ApplyLibrarySettings();

  // The still-frame canvas the paint event shows.
  const ImageDrawingContext& Canvas() const { return m_canvas; }
  // Runs the size handler when the client size differs from the one it last
  // handled: once per change, however Qt delivers it.
  void DeliverSize();
  // Starts and stops the view's window timers on Qt's timers.
  void StartWindowTimer(int id, int periodMs);
  void StopWindowTimer(int id);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void timerEvent(QTimerEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void ReadSettings();
  void WriteSettings();
  int32_t ReadProfileInt(const char* section, const char* key, const char* defaultValue);
  void WriteProfileInt(const char* section, const char* key, int32_t value);
  void ReadBackStandard();
  void ReadBackSource();
  void PaintOverlay(int width, int height);
  // The library's video rectangle, given in view pixels.
  void PlaceVideo(int left, int top, int right, int bottom);
  void TakeClientSize();
  void Changed();
  // Runs a file dialog; false on cancel or a refused path. The chosen path
  // (at most 255 characters) is in `path`.
  bool AskFileName(bool save, const char* defaultExt, const char* filterName, const char* pattern,
                   char (&path)[256]);

  ZorvLibrary& m_library;
  HostServices& m_host;
  ViewHost& m_frame;
  ImageDrawingContext m_canvas;
  std::map<int, int> m_qtTimers;  // window timer id -> Qt timer id
  bool m_created = false;
  int m_deliveredWidth = -1, m_deliveredHeight = -1;
  static constexpr int kMaxFitDepth = 4;  // the fitting converges within three runs
  int m_fitDepth = 0;
  bool m_destroyed = false;
};

}  // namespace zorvcap
