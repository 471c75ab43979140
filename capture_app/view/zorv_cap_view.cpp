/*
 * Drives the capture library from a Qt widget. OnCreate reads the colour, source and standard
 * settings from a profile file, opens the library and fits the main frame around the video. Later
 * size changes place the library's video window. A periodic timer shows the recording time and
 * stops the recording on a time limit or on low disk space. m_bCapturing, m_bStillShown and
 * m_bRecorded decide which commands are enabled. Most paths that change the library close it, open
 * it again at the capture size and push the members back in. The Qt events are turned into the
 * On... handlers.
 */
#include "view/zorv_cap_view.h"

#include <QKeyEvent>
#include <QPainter>
#include <QTimerEvent>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "dialogs/capture_setup_dlg.h"
#include "dialogs/color_setup_dlg.h"
#include "dialogs/video_source_dlg.h"
#include "resources/resource.h"
#include "resources/strings.h"
#include "view/host_services.h"
#include "view/view_host.h"
#include "view/zorv_library.h"

namespace zorvcap {

// MeasureFrameBorders sets this at creation. The next OnSize that sees it fits the frame around
// the video and then clears it. OnCaptureSetup clears it after its own resize.
int32_t g_bPendingResize = 0;

// Skips leading whitespace, then reads an optional sign and the digits that follow, ignoring the
// rest; "" or "abc" give 0. The value stops growing at 2^31, so "-2147483648" gives INT32_MIN and
// "99999999999" gives INT32_MAX.
int32_t ProfileTextToInt(const char* text) {
  const char* p = text;
  while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > int64_t{INT32_MAX} + 1) value = int64_t{INT32_MAX} + 1;  // saturate; clamped below
  }
  if (negative) value = -value;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// The stored indices 0, 1 and 2 become library codes 1, 3 and 6. Any other index gives 0, which
// callers take to mean that no format is set. ReadBackStandard is the inverse.
int32_t FormatCodeOfStandard(int32_t standard) {
  switch (standard) {
    case 0: return 1;
    case 1: return 3;
    case 2: return 6;
    default: return 0;
  }
}

// Connector 0 is library source 3 and every other connector is 1, which matches ReadBackSource.
int32_t SourceCodeOfConnector(int32_t connector) { return connector == 0 ? 3 : 1; }

namespace {

// Copies at most 255 characters and always ends the field with a NUL, so a longer source is cut
// short.
void CopyPath(char (&to)[256], const char* from) {
  const size_t n = std::min(std::strlen(from), sizeof to - 1);  // never past the field
  std::memcpy(to, from, n);
  to[n] = '\0';
}

// The root a free-space query uses for a capture file: "X:\" for a path on a
// drive letter, otherwise the file's own folder.
void RootOfPath(const char* path, char (&root)[256]) {
  if (std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') {
    std::snprintf(root, sizeof root, "%c:\\", path[0]);
    return;
  }
  std::string p(path);
  size_t slash = p.find_last_of("/\\");
  // For example, "/home/u/a.avi" gives "/home/u/" and a bare "a.avi" gives an empty root, while
  // "D:\video\a.avi" was already answered with "D:\" above.
  std::string folder = slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
  CopyPath(root, folder.c_str());
}

}  // namespace

CZorvCapView::CZorvCapView(ZorvLibrary& library, HostServices& host, ViewHost& frame, QWidget* parent)
    : QWidget(parent), m_library(library), m_host(host), m_frame(frame) {
  // The library's video window is a child of this window.
  setAttribute(Qt::WA_NativeWindow);
  // paintEvent fills the whole view itself, so Qt does not need to erase it first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::StrongFocus);
  setMinimumSize(1, 1);
}

// OnDestroy runs its body only once, so an earlier explicit call and this one write the settings
// and close the library a single time.
CZorvCapView::~CZorvCapView() { OnDestroy(); }

// ---- creation and destruction ----------------------------------------------

int32_t CZorvCapView::ReadProfileInt(const char* section, const char* key, const char* defaultValue) {
  // The last byte is forced to NUL after the host call, so the parser never reads past the 80
  // bytes even when the host fills all of them.
  char buffer[80] = {};
  m_host.GetPrivateProfileStringA(section, key, defaultValue, buffer, sizeof buffer, kSettingsFile);
  buffer[sizeof buffer - 1] = '\0';
  return ProfileTextToInt(buffer);
}

void CZorvCapView::WriteProfileInt(const char* section, const char* key, int32_t value) {
  char text[16];
  // Any int32 fits here: "-2147483648" is 11 characters plus the NUL.
  std::snprintf(text, sizeof text, "%i", value);
  m_host.WritePrivateProfileStringA(section, key, text, kSettingsFile);
}

// A missing key gives 128 for each colour value and 1 for source and standard. The values are not
// range-checked here.
void CZorvCapView::ReadSettings() {
  m_nBrightness = ReadProfileInt("ColorSetup", "Brightness", "128");
  m_nContrast = ReadProfileInt("ColorSetup", "Contrast", "128");
  m_nSaturation = ReadProfileInt("ColorSetup", "Saturation", "128");
  m_nHue = ReadProfileInt("ColorSetup", "Hue", "128");
  m_nSource = ReadProfileInt("SourceSelect", "Source", "1");
  m_nStandard = ReadProfileInt("VideoFormat", "VideoFmt", "1");
}

void CZorvCapView::WriteSettings() {
  WriteProfileInt("ColorSetup", "Brightness", m_nBrightness);
  WriteProfileInt("ColorSetup", "Contrast", m_nContrast);
  WriteProfileInt("ColorSetup", "Saturation", m_nSaturation);
  WriteProfileInt("ColorSetup", "Hue", m_nHue);
  WriteProfileInt("SourceSelect", "Source", m_nSource);
  WriteProfileInt("VideoFormat", "VideoFmt", m_nStandard);
}

void CZorvCapView::ReadBackStandard() {
  switch (m_library.GetVideoFormat()) {
    case 1: m_nStandard = 0; break;
    case 3: m_nStandard = 1; break;
    case 6: m_nStandard = 2; break;
    default: break;  // an unknown code leaves the index as it is
  }
}

// Every source code other than 3 reads back as connector 1.
void CZorvCapView::ReadBackSource() { m_nSource = m_library.GetVideoSource() == 3 ? 0 : 1; }

int CZorvCapView::OnCreate() {
  // The marker file holds Init=1 while the view lives, and OnDestroy writes 0.
  m_host.WritePrivateProfileStringA("QelCapture", "Init", "1", kMarkerFile);
  ReadSettings();
  // Standard 0 opens the library at 320x240 and any other standard at 352x288. The capture size
  // below starts at 320x240 either way.
  if (m_nStandard == 0) {
    m_nVideoWidth = 320;
    m_nVideoHeight = 240;
  } else {
    m_nVideoWidth = 352;
    m_nVideoHeight = 288;
  }
  const HWND window = m_frame.ViewWindow();
  // A zero result from this first Init clears m_bAudioAvailable. The result of the second Init is
  // not checked.
  if (m_library.Init(window, m_nVideoWidth, m_nVideoHeight) == 0) m_bAudioAvailable = 0;
  m_nCapWidth = 320;
  m_nCapHeight = 240;

  if (int32_t code = FormatCodeOfStandard(m_nStandard)) m_library.SetVideoFormat(code);
  m_library.SetVideoSource(SourceCodeOfConnector(m_nSource));
  m_library.SetBrightness(m_nBrightness);
  m_library.SetContrast(m_nContrast);
  m_library.SetHue(m_nHue);
  m_library.SetSaturation(m_nSaturation);

  // After pushing the profile values, the members are read back so they hold the library's own
  // values instead of the profile's.
  ReadBackSource();
  ReadBackStandard();
  m_nBrightness = m_library.GetBrightness();
  m_nContrast = m_library.GetContrast();
  m_nHue = m_library.GetHue();
  m_nSaturation = m_library.GetSaturation();

  // The library is reopened at the same video size, and the members keep the values read back
  // above.
  m_library.Close();
  m_library.Init(window, m_nVideoWidth, m_nVideoHeight);
  // This runs before m_created is set. DeliverSize ignores sizes until then, so the first size it
  // passes on does the frame fit.
  MeasureFrameBorders();
  m_created = true;
  return 0;
}

void CZorvCapView::OnDestroy() {
  if (m_destroyed) return;
  m_destroyed = true;
  // The Qt timers are stopped before the library closes, so no recording tick reaches OnTimer once
  // destruction has begun.
  for (auto& [id, qtId] : m_qtTimers) killTimer(qtId);
  m_qtTimers.clear();
  m_host.WritePrivateProfileStringA("QelCapture", "Init", "0", kMarkerFile);
  WriteSettings();
  m_library.Close();
}

void CZorvCapView::MeasureFrameBorders() {
  g_bPendingResize = 1;
  RemeasureFrameBorders();
}

void CZorvCapView::RemeasureFrameBorders() {
  WindowRect w = m_frame.FrameWindowRect();
  WindowRect c = m_frame.FrameClientRect();
  // These are what the frame adds around its client area. OnSize and OnCaptureSetup add them to
  // the video size to get the outer size they ask of the frame.
  m_nFrameExtraHeight = w.Height() - c.Height();
  m_nFrameExtraWidth = w.Width() - c.Width();
}

// ---- size, paint, still frame ------------------------------------------------

void CZorvCapView::PlaceVideo(int left, int top, int right, int bottom) {
  // The library places its window in device pixels.
  const double ratio = m_frame.DevicePixelRatio();
  // For example, with a ratio of 1.5 and right = 353, 529.5 rounds to 530.
  auto device = [ratio](int v) { return static_cast<int32_t>(std::lround(v * ratio)); };
  ZORV_RECT rect{device(left), device(top), device(right), device(bottom)};
  m_library.PaintOverlay(&rect);
}

void CZorvCapView::PaintOverlay(int width, int height) { PlaceVideo(0, 0, width, height); }

void CZorvCapView::TakeClientSize() {
  int w = 0, h = 0;
  m_frame.ViewClientSize(&w, &h);
  m_nViewWidth = w;
  m_nViewHeight = h;
}

void CZorvCapView::OnSize(int width, int height) {
  // While a still frame is shown, the video is not placed. The bitmap file is reloaded and
  // stretched onto the canvas at the new client size. If bmpinfo or allocimage fails, the canvas
  // is left as it was, and a failed load still frees the image.
  if (m_bStillShown == 1) {
    HDC dc = &m_canvas;
    m_host.SetBkMode(dc, TRANSPARENT);
    BITMAPINFOHEADER header{};
    if (m_host.bmpinfo(kStillFrameFile, &header) != 0) return;
    ImageDescriptor image{};
    if (m_host.allocimage(&image, header.biWidth, header.biHeight, header.biBitCount & 0xFFFF) != 0) return;
    if (m_host.loadbmp(kStillFrameFile, &image) == 0) {
      TakeClientSize();
      m_canvas.Resize(m_nViewWidth, m_nViewHeight);
      const auto* info = static_cast<const BITMAPINFO*>(image.info);
      m_host.StretchDIBits(dc, 0, 0, m_nViewWidth, m_nViewHeight, 0, 0, info->bmiHeader.biWidth,
                           info->bmiHeader.biHeight, image.pixels, info, DIB_RGB_COLORS, SRCCOPY);
    }
    m_host.freeimage(&image);
    return;
  }

  m_nViewWidth = width;
  m_nViewHeight = height;
  ZORV_RECT rect{0, 0, width, height};
  // A frame that the window system will not give the asked size (a screen
  // too small for it) would otherwise be refitted without end.
  if (g_bPendingResize == 0 || m_fitDepth >= kMaxFitDepth) {
    PlaceVideo(rect.left, rect.top, rect.right, rect.bottom);
    return;
  }
  // A view smaller than the video keeps the video's rectangle, and only a shortfall in height adds
  // to the height asked of the frame.
  int extra = 0;
  if (width < m_nVideoWidth) rect.right = m_nVideoWidth;
  if (height < m_nVideoHeight) {
    rect.bottom = m_nVideoHeight;
    extra = m_nVideoHeight - height;
  }
  // The resize may run this handler again, nested, before it returns.
  ++m_fitDepth;
  // For example, with extra width 16, extra height 60, a 352x288 video and a view 268 high: extra
  // is 20, so this asks for (368, 60 + 20 + 288 + kBarsHeight).
  m_frame.ResizeFrame(m_nFrameExtraWidth + m_nVideoWidth,
                      m_nFrameExtraHeight + extra + m_nVideoHeight + kBarsHeight, kBarsHeight);
  --m_fitDepth;
  // This is cleared only after the nested calls return, so each of them may still refit until the
  // depth limit is reached.
  g_bPendingResize = 0;
  // The view's size is taken to be the video's size, whatever size the frame actually settled at.
  m_nViewWidth = m_nVideoWidth;
  m_nViewHeight = m_nVideoHeight;
  PlaceVideo(rect.left, rect.top, rect.right, rect.bottom);
}

void CZorvCapView::OnPaint() {
  // This draws only into the canvas; paintEvent copies the canvas to the screen.
  if (m_bStillShown == 1) DrawStillFrame(&m_canvas, m_nViewWidth, m_nViewHeight);
}

// Does the same load and stretch as the still branch of OnSize, but does not resize the canvas.
// The whole bitmap is stretched to width by height, and any failure leaves dc untouched.
void CZorvCapView::DrawStillFrame(HDC dc, int width, int height) {
  m_host.SetBkMode(dc, TRANSPARENT);
  BITMAPINFOHEADER header{};
  if (m_host.bmpinfo(kStillFrameFile, &header) != 0) return;
  ImageDescriptor image{};
  if (m_host.allocimage(&image, header.biWidth, header.biHeight, header.biBitCount & 0xFFFF) != 0) return;
  if (m_host.loadbmp(kStillFrameFile, &image) == 0) {
    const auto* info = static_cast<const BITMAPINFO*>(image.info);
    m_host.StretchDIBits(dc, 0, 0, width, height, 0, 0, info->bmiHeader.biWidth, info->bmiHeader.biHeight,
                         image.pixels, info, DIB_RGB_COLORS, SRCCOPY);
  }
  m_host.freeimage(&image);
}

// ---- commands -------------------------------------------------------------------

void CZorvCapView::Changed() { m_frame.CommandStateChanged(); }

// A still frame disables recording, capture setup and video source, but single frame stays enabled
// while no recording runs. Other ids return a default-constructed state.
CommandState CZorvCapView::QueryCommand(int id) const {
  CommandState s;
  const bool live = m_bCapturing == 0 && m_bStillShown == 0;
  switch (id) {
    case ID_VIEW_PREVIEW:
      s.checkable = true;
      s.checked = m_bStillShown == 0;
      break;
    case ID_CAPTURE_SINGLEFRAME: s.enabled = m_bCapturing == 0; break;
    case ID_CAPTURE_VIDEO:
    case ID_CAPTURE_SETUP:
    case ID_OPTIONS_VIDEOSOURCE: s.enabled = live; break;
    case ID_CAPTURE_STOP: s.enabled = m_bCapturing == 1; break;
    case ID_PLAYBACK: s.enabled = m_bRecorded == 1; break;
    default: break;
  }
  return s;
}

// Ids without a handler here, such as ID_APP_ABOUT and ID_APP_EXIT, are ignored.
void CZorvCapView::OnCommand(int id) {
  switch (id) {
    case ID_VIEW_PREVIEW: OnViewPreview(); break;
    case ID_PLAYBACK: OnPlayback(); break;
    case ID_CAPTURE_VIDEO: OnCaptureVideo(); break;
    case ID_CAPTURE_STOP: OnStopCapture(); break;
    case ID_OPTIONS_VIDEOSOURCE: OnOptionsVideoSource(); break;
    case ID_OPTIONS_COLORSETUP: OnOptionsColorSetup(); break;
    case ID_CAPTURE_SETUP: OnCaptureSetup(); break;
    case ID_FILE_SETCAPTUREFILE: OnFileSetCaptureFile(); break;
    case ID_FILE_SAVECAPTUREAS: OnFileSaveCaptureAs(); break;
    case ID_CAPTURE_SINGLEFRAME: OnCaptureSingleFrame(); break;
    case ID_FILE_SAVESINGLEFRAME: OnFileSaveSingleFrame(); break;
    default: break;
  }
}

// The video is placed again at the current client size, and the view is invalidated so that
// paintEvent, now seeing no still, draws only the black background.
void CZorvCapView::OnViewPreview() {
  m_bStillShown = 0;
  TakeClientSize();
  PaintOverlay(m_nViewWidth, m_nViewHeight);
  m_frame.InvalidateView();
  Changed();
}

// Opens the capture file with the shell's default verb; the result is not checked.
void CZorvCapView::OnPlayback() { m_host.ShellExecuteA(0, nullptr, m_szCaptureFile, nullptr, nullptr, SW_SHOW); }

// ---- recording -----------------------------------------------------------------

void CZorvCapView::ApplyLibrarySettings() {
  // Used after each re-Init: the colours first, then the format (skipped when its code is 0), then
  // the source.
  m_library.SetBrightness(m_nBrightness);
  m_library.SetContrast(m_nContrast);
  m_library.SetHue(m_nHue);
  m_library.SetSaturation(m_nSaturation);
  if (int32_t code = FormatCodeOfStandard(m_nStandard)) m_library.SetVideoFormat(code);
  m_library.SetVideoSource(SourceCodeOfConnector(m_nSource));
}

void CZorvCapView::OnCaptureVideo() {
  m_bRecorded = 0;
  m_bCapturing = 1;
  // The members are refreshed from the library before recording, so the ApplyLibrarySettings in
  // OnStopCapture restores these values.
  ReadBackSource();
  ReadBackStandard();
  m_nBrightness = m_library.GetBrightness();
  m_nContrast = m_library.GetContrast();
  m_nHue = m_library.GetHue();
  m_nSaturation = m_library.GetSaturation();
  // With no file chosen, the default name is used. Any earlier file of that name is deleted before
  // the recording starts.
  if (m_bFileChosen == 0) CopyPath(m_szCaptureFile, kDefaultCaptureFile);
  m_host.DeleteFileA(m_szCaptureFile);
  m_library.CaptureVideo(m_szCaptureFile, m_nAudioQuality, 1);

  // For example, with 5,000,000 KB free, the limit becomes 5,000,000 − kFileAllowanceKB, and
  // OnTimer stops once free space drops below it, after about kFileAllowanceKB more is used. When
  // free space is not above the allowance, only the floor check applies.
  m_b4GBRule = 0;
  const uint32_t freeKB = GetFreeDiskKB(m_szCaptureRoot);
  m_dwLimitFreeKB = freeKB;
  if (freeKB > kFileAllowanceKB) {
    m_b4GBRule = 1;
    m_dwLimitFreeKB = freeKB - kFileAllowanceKB;
  }
  m_frame.SetTimer(kRecordingTimer, kRecordingPeriodMs);
  Changed();
}

// The status shows m_nElapsed before it is incremented, and the limit test uses equality after the
// increment. With m_nTimeLimit 10, the tenth tick shows 9 and stops.
void CZorvCapView::OnTimer(int id) {
  if (id != kRecordingTimer) return;
  char text[128];
  std::snprintf(text, sizeof text, kCapturingText, m_nElapsed);
  m_frame.SetStatusText(text);
  m_nElapsed += 1;
  if (m_bTimeLimit == 1 && m_nElapsed == m_nTimeLimit) {
    OnStopCapture();
    m_nElapsed = 0;
  }
  // Also on the tick that reached the time limit: a low drive stops again.
  const uint32_t freeKB = GetFreeDiskKB(m_szCaptureRoot);
  // The floor is checked first, and its message appears only after the recording has stopped.
  if (freeKB < kFreeSpaceFloorKB) {
    OnStopCapture();
    m_nElapsed = 0;
    m_host.MessageBoxA(0, kNotEnoughSpace, kAppTitle, MB_OK | MB_ICONEXCLAMATION);
  } else if (m_b4GBRule == 1 && freeKB < m_dwLimitFreeKB) {
    OnStopCapture();
    m_nElapsed = 0;
    m_b4GBRule = 0;
    m_host.MessageBoxA(0, kFileLimit, kAppTitle, MB_OK | MB_ICONEXCLAMATION);
  }
}

void CZorvCapView::OnDeviceLost(const std::string& device) {
  // A stop already made (a rule, the user) or a loss seen while previewing
  // leaves the preview as the next recording's start finds it.
  if (m_bCapturing != 1) return;
  OnStopCapture();
  m_nElapsed = 0;
  // The message names the file where it lies on this machine, not the name the program uses.
  const std::string file = m_host.FileSystemPath(m_szCaptureFile);
  char text[1024];
  std::snprintf(text, sizeof text, kDeviceLostText, device.c_str(), file.c_str());
  m_host.MessageBoxA(0, text, kAppTitle, MB_OK | MB_ICONEXCLAMATION);
}

void CZorvCapView::OnKeyDown(int virtualKey) {
  if (virtualKey == VK_ESCAPE && m_bCapturing == 1) OnStopCapture();
}

// Marks a recording as done even on a repeat call, and a second call in the same tick repeats
// CaptureStop and the reopen. The library reopens at the capture size with the members pushed back
// in, so the preview resumes.
void CZorvCapView::OnStopCapture() {
  m_bCapturing = 0;
  m_bRecorded = 1;
  m_library.CaptureStop();
  m_frame.KillTimer(kRecordingTimer);
  m_nElapsed = 0;
  m_frame.SetStatusText(kIdleMessage);
  m_library.Close();
  m_library.Init(m_frame.ViewWindow(), m_nCapWidth, m_nCapHeight);
  ApplyLibrarySettings();
  PaintOverlay(m_nViewWidth, m_nViewHeight);
  Changed();
}

// The drive number comes from the letter, so 'C' gives 67 − 64 = 3. The current drive is switched
// to it before any query.
uint32_t CZorvCapView::GetFreeDiskKB(const char* root) {
  OSVERSIONINFOA version{};
  version.dwOSVersionInfoSize = sizeof version;
  m_host.GetVersionExA(&version);
  const bool haveRoot = root != nullptr && root[0] != '\0';
  const int rootDrive = haveRoot ? std::toupper(static_cast<unsigned char>(root[0])) - 64 : 0;
  if (haveRoot) m_host.ChangeDrive(rootDrive);

  // Free kilobytes from the cluster counts; false when the drive is unknown.
  auto clusterFreeKB = [&](uint64_t* kb) {
    DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, totalClusters = 0;
    // When the query with the root fails, it is retried with no root only if the root's drive is
    // now the current drive.
    if (!m_host.GetDiskFreeSpaceA(root, &sectorsPerCluster, &bytesPerSector, &freeClusters, &totalClusters)) {
      if (!haveRoot || rootDrive != m_host.GetDrive()) return false;
      if (!m_host.GetDiskFreeSpaceA(nullptr, &sectorsPerCluster, &bytesPerSector, &freeClusters, &totalClusters))
        return false;
    }
    // For example, 8 sectors × 512 bytes × 1000 clusters / 1024 gives 4000 KB. The product is
    // computed in double, so it cannot overflow.
    const double value = static_cast<double>(sectorsPerCluster) * bytesPerSector * freeClusters / 1024.0;
    *kb = value >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(value);
    return true;
  };

  uint64_t kb = 0;
  // When the low 16 bits of the build number are under 1000, only the cluster count is used.
  if ((version.dwBuildNumber & 0xFFFF) < 1000) {
    if (!clusterFreeKB(&kb)) return 0;
    return static_cast<uint32_t>(kb);
  }
  const bool haveEx = m_host.KernelOffersDiskFreeSpaceEx();
  // The cluster query must succeed even when the Ex query will give the answer; a failure here
  // returns 0.
  if (!clusterFreeKB(&kb)) return 0;
  if (!haveEx) return static_cast<uint32_t>(kb);  // the cluster count is the best answer left
  uint64_t freeToCaller = 0, total = 0, totalFree = 0;
  if (!m_host.GetDiskFreeSpaceExA(root, &freeToCaller, &total, &totalFree)) return 0;
  // totalFree, not freeToCaller, is shifted by 10 to turn bytes into KB, and the result is
  // truncated to 32 bits.
  return static_cast<uint32_t>(totalFree >> 10);
}

// ---- dialogs ----------------------------------------------------------------------

void CZorvCapView::OnOptionsVideoSource() {
  CVideoSourceDlg dialog(m_library, window());
  // The dialog and the members are both seeded from what the library reports now, not from the
  // stored settings.
  if (m_library.GetVideoSource() == 3) {
    dialog.m_nConnector = 0;
    m_nSource = 0;
  } else {
    dialog.m_nConnector = 1;
    m_nSource = 1;
  }
  // A row's position is the standard index and its value is the library code. An unknown code
  // leaves both indices as they were.
  const int32_t rows[3] = {1, 3, 6};
  for (int index = 0; index < 3; ++index) {
    if (m_library.GetVideoFormat() == rows[index]) {
      dialog.m_nStandard = index;
      m_nStandard = index;
    }
  }
  if (m_frame.RunModal(dialog) == IDOK) {
    switch (dialog.m_nStandard) {
      case 0: m_library.SetVideoFormat(1); m_nStandard = 0; break;
      case 1: m_library.SetVideoFormat(3); m_nStandard = 1; break;
      case 2: m_library.SetVideoFormat(6); m_nStandard = 2; break;
      default: break;
    }
    if (dialog.m_nConnector == 0) {
      m_library.SetVideoSource(3);
      m_nSource = 0;
    } else {
      m_library.SetVideoSource(1);
      m_nSource = 1;
    }
    // After OK, the library reopens at the capture size and all settings are pushed back in. The
    // format comes from m_nStandard: 0 gives 1, 1 gives 3 and anything else gives 6.
    m_library.Close();
    m_library.Init(m_frame.ViewWindow(), m_nCapWidth, m_nCapHeight);
    m_library.SetVideoFormat(m_nStandard == 0 ? 1 : m_nStandard == 1 ? 3 : 6);
    m_library.SetBrightness(m_nBrightness);
    m_library.SetContrast(m_nContrast);
    m_library.SetHue(m_nHue);
    m_library.SetSaturation(m_nSaturation);
    m_library.SetVideoSource(SourceCodeOfConnector(m_nSource));
    TakeClientSize();
    PaintOverlay(m_nViewWidth, m_nViewHeight);
  } else {
    // On cancel, only the source is pushed back.
    m_library.SetVideoSource(SourceCodeOfConnector(m_nSource));
  }
  Changed();
}

void CZorvCapView::OnOptionsColorSetup() {
  CColorSetupDlg dialog(m_library, window());
  // Each chained assignment seeds both the dialog and the member with the library's current value.
  m_nBrightness = dialog.m_nBrightness = m_library.GetBrightness();
  m_nContrast = dialog.m_nContrast = m_library.GetContrast();
  m_nHue = dialog.m_nHue = m_library.GetHue();
  m_nSaturation = dialog.m_nSaturation = m_library.GetSaturation();
  if (m_frame.RunModal(dialog) == IDOK) {
    m_library.SetBrightness(dialog.m_nBrightness);
    m_library.SetContrast(dialog.m_nContrast);
    m_library.SetHue(dialog.m_nHue);
    m_library.SetSaturation(dialog.m_nSaturation);
    m_nBrightness = m_library.GetBrightness();
    m_nContrast = m_library.GetContrast();
    m_nHue = m_library.GetHue();
    m_nSaturation = m_library.GetSaturation();
  } else {
    // Pushes back the values read before the dialog opened.
    m_library.SetBrightness(m_nBrightness);
    m_library.SetContrast(m_nContrast);
    m_library.SetHue(m_nHue);
    m_library.SetSaturation(m_nSaturation);
  }
}

void CZorvCapView::OnCaptureSetup() {
  CCaptureSetupDlg dialog(m_library, m_host, window());
  dialog.m_nSizeIndex = m_nSizeIndex;
  dialog.m_bAudioAvailable = m_bAudioAvailable;
  dialog.m_nTimeLimit = m_nTimeLimitSetting;
  dialog.m_bUseTimeLimit = m_bUseTimeLimitSetting;
  dialog.m_nAudioQuality = m_nAudioQuality;
  // The audio checkbox always starts set, whatever was chosen last time.
  dialog.m_bCaptureAudio = 1;
  if (m_frame.RunModal(dialog) != IDOK) return;

  m_nAudioQuality = dialog.m_nAudioQuality;
  m_bAudioAvailable = dialog.m_bAudioAvailable;
  m_nSizeIndex = dialog.m_nSizeIndex;
  m_nTimeLimitSetting = dialog.m_nTimeLimit;
  m_bUseTimeLimitSetting = dialog.m_bUseTimeLimit;
  // m_bTimeLimit follows the checkbox, but m_nTimeLimit changes only when the box is checked, so
  // unchecking it keeps the old limit.
  m_bTimeLimit = dialog.m_bUseTimeLimit;
  if (dialog.m_bUseTimeLimit == 1) m_nTimeLimit = dialog.m_nTimeLimit;

  m_library.Close();
  // Row 0 is used for standard 0 and row 1 for any other. For example, standard 2 with size index
  // 2 gives 704x576, and an index out of range uses the middle size.
  static const int sizes[2][3][2] = {{{160, 120}, {320, 240}, {640, 480}}, {{176, 144}, {352, 288}, {704, 576}}};
  const int row = m_nStandard == 0 ? 0 : 1;
  const int index = m_nSizeIndex >= 0 && m_nSizeIndex < 3 ? m_nSizeIndex : 1;  // the list always has a choice
  m_nCapWidth = m_nVideoWidth = sizes[row][index][0];
  m_nCapHeight = m_nVideoHeight = sizes[row][index][1];
  m_library.Init(m_frame.ViewWindow(), m_nVideoWidth, m_nVideoHeight);
  ApplyLibrarySettings();

  // The two smallest sizes ask the frame for the smaller bar allowance.
  const bool smallest = (m_nVideoWidth == 160 && m_nVideoHeight == 120) ||
                        (m_nVideoWidth == 176 && m_nVideoHeight == 144);
  const int allowance = smallest ? kSmallBarsHeight : kBarsHeight;
  m_frame.ResizeFrame(m_nFrameExtraWidth + m_nVideoWidth, m_nFrameExtraHeight + m_nVideoHeight + allowance, allowance);
  // Cleared so that the OnSize triggered by the resize only places the video and does not refit.
  g_bPendingResize = 0;
  m_nViewWidth = m_nVideoWidth;
  m_nViewHeight = m_nVideoHeight;
  PaintOverlay(m_nVideoWidth, m_nVideoHeight);
  Changed();
}

// ---- capture files and still frames ------------------------------------------------

bool CZorvCapView::AskFileName(bool save, const char* defaultExt, const char* filterName, const char* pattern,
                               char (&path)[256]) {
  // The list is name, NUL, pattern, and the zeroed rest ends it, as in "(.avi) \0*.avi\0\0".
  char filter[64] = {};
  const size_t nameLength = std::strlen(filterName);
  std::memcpy(filter, filterName, nameLength);
  std::memcpy(filter + nameLength + 1, pattern, std::strlen(pattern));
  // Room for any path the dialog may return; what does not fit the view's
  // 256-character fields is refused below.
  std::string buffer(4096, '\0');
  OPENFILENAMEA ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = 0;
  ofn.lpstrFilter = filter;
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = buffer.data();
  ofn.nMaxFile = static_cast<DWORD>(buffer.size());
  ofn.Flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT;
  ofn.lpstrDefExt = defaultExt;
  const BOOL chosen = save ? m_host.GetSaveFileNameA(&ofn) : m_host.GetOpenFileNameA(&ofn);
  if (!chosen) return false;
  std::string name(buffer.c_str());
  if (name.empty()) return false;
  // Only the last path component is searched for a dot: "C:\v.d\clip" becomes "C:\v.d\clip.AVI".
  const size_t base = name.find_last_of("/\\");
  if (name.find('.', base == std::string::npos ? 0 : base + 1) == std::string::npos)
    name += std::string(".") + defaultExt;
  // The limit is 255 so that the name and its NUL fit a 256-character field.
  if (name.size() > 255) {
    m_host.MessageBoxA(0, kPathTooLong, kAppTitle, MB_OK | MB_ICONEXCLAMATION);
    return false;
  }
  CopyPath(path, name.c_str());
  return true;
}

void CZorvCapView::OnFileSetCaptureFile() {
  m_bFileChosen = 1;
  char path[256];
  if (!AskFileName(false, "AVI", "(.avi) ", "*.avi", path)) return;
  CopyPath(m_szCaptureFile, path);
  // The root used for the free-space checks follows the chosen file.
  RootOfPath(m_szCaptureFile, m_szCaptureRoot);
}

void CZorvCapView::OnFileSaveCaptureAs() {
  char path[256];
  if (!AskFileName(true, "AVI", "(.avi) ", "*.avi", path)) return;
  // Moves the current capture file to the chosen name; the result is not checked.
  m_host.MoveFileA(m_szCaptureFile, path);
}

void CZorvCapView::OnCaptureSingleFrame() {
  // The order matters: the video is placed, the overlay stops, the canvas is sized, the still is
  // drawn, and then the invalidate lets paintEvent show it.
  m_bStillShown = 1;
  TakeClientSize();
  PaintOverlay(m_nViewWidth, m_nViewHeight);
  m_library.StopOverlay(0);
  m_canvas.Resize(m_nViewWidth, m_nViewHeight);
  DrawStillFrame(&m_canvas, m_nViewWidth, m_nViewHeight);
  m_frame.InvalidateView();
  Changed();
}

void CZorvCapView::OnFileSaveSingleFrame() {
  char path[256];
  if (!AskFileName(true, "BMP", "(.bmp) ", "*.bmp", path)) return;
  // A shown still is copied from its file; otherwise the library captures a new frame to the
  // chosen path.
  if (m_bStillShown == 1)
    m_host.CopyFileA(kStillFrameCopyName, path, FALSE);
  else
    m_library.CaptureSequence(path);
}

// ---- Qt events ------------------------------------------------------------------------

void CZorvCapView::StartWindowTimer(int id, int periodMs) {
  // A running timer with the same id is replaced, not duplicated.
  StopWindowTimer(id);
  m_qtTimers[id] = startTimer(periodMs);
}

void CZorvCapView::StopWindowTimer(int id) {
  auto it = m_qtTimers.find(id);
  if (it == m_qtTimers.end()) return;
  killTimer(it->second);
  m_qtTimers.erase(it);
}

void CZorvCapView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  DeliverSize();
}

void CZorvCapView::DeliverSize() {
  // Sizes before OnCreate or after destruction are ignored. A repeat of the last delivered size is
  // dropped, so Qt resizes that leave the client size unchanged never refit.
  if (!m_created || m_destroyed) return;
  int w = 0, h = 0;
  m_frame.ViewClientSize(&w, &h);
  if (w == m_deliveredWidth && h == m_deliveredHeight) return;
  m_deliveredWidth = w;
  m_deliveredHeight = h;
  OnSize(w, h);
}

void CZorvCapView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // Black lies under everything. For a still, the canvas keeps its image if its size is unchanged
  // and is then redrawn from the file on every paint.
  painter.fillRect(rect(), Qt::black);
  if (m_bStillShown == 1) {
    int w = 0, h = 0;
    m_frame.ViewClientSize(&w, &h);
    m_canvas.Resize(w, h);
    OnPaint();
    if (!m_canvas.Image().isNull()) painter.drawImage(QPoint(0, 0), m_canvas.Image());
  }
}

void CZorvCapView::timerEvent(QTimerEvent* event) {
  // Maps the Qt timer id back to the program's own timer id; unknown ids go to the base class.
  for (const auto& [id, qtId] : m_qtTimers) {
    if (qtId == event->timerId()) {
      OnTimer(id);
      return;
    }
  }
  QWidget::timerEvent(event);
}

void CZorvCapView::keyPressEvent(QKeyEvent* event) {
  // Escape reaches OnKeyDown, and the base class still sees every key.
  if (event->key() == Qt::Key_Escape) OnKeyDown(VK_ESCAPE);
  QWidget::keyPressEvent(event);
}

}  // namespace zorvcap
