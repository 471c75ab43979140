// Stand-ins for the program's seams: the 19 library exports, the OS services
// and the frame around the view. Every call is written, with its arguments,
// into one shared log, so a test can assert whole call sequences; answers come
// from scripts the test sets.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "view/host_services.h"
#include "view/view_host.h"
#include "view/zorv_cap_view.h"
#include "view/zorv_library.h"

namespace zorvcap::testing {

using CallLog = std::vector<std::string>;

// Answers of the library's getters and of ZORV_Init: a queue per function,
// then a fixed value once the queue is empty.
class RecordingLibrary : public ZorvLibrary {
 public:
  explicit RecordingLibrary(CallLog& log) : m_log(log) {}

  std::map<std::string, std::deque<int32_t>> queued;
  std::map<std::string, int32_t> fixed = {{"ZORV_Init", 1},          {"ZORV_GetVideoSource", 1},
                                          {"ZORV_GetVideoFormat", 3}, {"ZORV_GetBrightness", 128},
                                          {"ZORV_GetContrast", 128},  {"ZORV_GetHue", 128},
                                          {"ZORV_GetSaturation", 128}};
  // Makes the getters report what the setters last received, as a device does.
  bool echoSetters = false;

  int32_t Init(unsigned long window, int32_t width, int32_t height) override;
  void Close() override;
  int32_t SetVideoSource(int32_t source) override;
  int32_t GetVideoSource() override;
  int32_t SetVideoFormat(int32_t format) override;
  int32_t GetVideoFormat() override;
  int32_t SetBrightness(int32_t value) override;
  int32_t SetContrast(int32_t value) override;
  int32_t SetHue(int32_t value) override;
  int32_t SetSaturation(int32_t value) override;
  int32_t GetBrightness() override;
  int32_t GetContrast() override;
  int32_t GetHue() override;
  int32_t GetSaturation() override;
  int32_t CaptureVideo(const char* fileName, int32_t audioQuality, int32_t captureAudio) override;
  int32_t CaptureStop() override;
  int32_t CaptureSequence(const char* fileName) override;
  int32_t PaintOverlay(const ZORV_RECT* rect) override;
  int32_t StopOverlay(int32_t unused) override;

 private:
  int32_t Answer(const std::string& name);
  int32_t Set(const std::string& name, const std::string& getter, int32_t value);
  CallLog& m_log;
};

// OS services: an in-memory profile store, scripted free space, dialogs and
// windows. Calls the tests look at are logged; profile reads are not.
class RecordingHost : public HostServices {
 public:
  explicit RecordingHost(CallLog& log) : m_log(log) {}

  // file -> section -> key -> value (compared as given; the program's names are fixed).
  std::map<std::string, std::map<std::string, std::map<std::string, std::string>>> profiles;
  std::set<std::string> windowTitles;                // FindWindowA finds these
  std::deque<std::optional<std::string>> fileAnswers;  // file dialogs; nullopt cancels
  DWORD buildNumber = 2600;
  bool kernelHasEx = true;
  bool clusterQueryFails = false;
  int currentDrive = 3;
  std::deque<uint64_t> freeKB;  // one answer per free-space query; the last one repeats
  std::optional<BITMAPINFOHEADER> stillHeader;  // bmpinfo answers; nullopt: no file

  DWORD GetPrivateProfileStringA(const char* section, const char* key, const char* defaultValue, char* out,
                                 DWORD size, const char* fileName) override;
  BOOL WritePrivateProfileStringA(const char* section, const char* key, const char* value,
                                  const char* fileName) override;
  BOOL DeleteFileA(const char* name) override;
  BOOL CopyFileA(const char* existing, const char* newName, BOOL failIfExists) override;
  BOOL MoveFileA(const char* existing, const char* newName) override;
  BOOL GetVersionExA(OSVERSIONINFOA* info) override;
  int GetDrive() override { return currentDrive; }
  int ChangeDrive(int drive) override;
  BOOL GetDiskFreeSpaceA(const char* root, DWORD* sectorsPerCluster, DWORD* bytesPerSector, DWORD* freeClusters,
                         DWORD* totalClusters) override;
  bool KernelOffersDiskFreeSpaceEx() override { return kernelHasEx; }
  BOOL GetDiskFreeSpaceExA(const char* root, uint64_t* freeToCaller, uint64_t* total, uint64_t* totalFree) override;
  int MessageBoxA(HWND owner, const char* text, const char* caption, UINT type) override;
  BOOL GetOpenFileNameA(OPENFILENAMEA* ofn) override;
  BOOL GetSaveFileNameA(OPENFILENAMEA* ofn) override;
  intptr_t ShellExecuteA(HWND owner, const char* verb, const char* file, const char* params, const char* dir,
                         int show) override;
  HWND FindWindowA(const char* className, const char* windowName) override;
  int SetBkMode(HDC dc, int mode) override;
  int StretchDIBits(HDC dc, int xDest, int yDest, int destWidth, int destHeight, int xSrc, int ySrc, int srcWidth,
                    int srcHeight, const void* bits, const BITMAPINFO* info, UINT usage, DWORD rop) override;
  int bmpinfo(const char* fileName, BITMAPINFOHEADER* header) override;
  int allocimage(ImageDescriptor* image, int width, int height, int bitCount) override;
  int loadbmp(const char* fileName, ImageDescriptor* image) override;
  int freeimage(ImageDescriptor* image) override;

  std::string Profile(const std::string& file, const std::string& section, const std::string& key) const;

 private:
  uint64_t NextFreeKB();
  BOOL FileDialog(const char* kind, OPENFILENAMEA* ofn);
  CallLog& m_log;
};

// The frame around the view, behaving as the windowing system the program
// was designed for: a resize that changes the frame's size sends the view its
// size change before it returns; one that changes nothing sends none. The view
// gets the frame's client area less the non-client extras and the bars.
class ScriptedFrame : public ViewHost {
 public:
  explicit ScriptedFrame(CallLog& log) : m_log(log) {}

  CZorvCapView* view = nullptr;
  int extraWidth = 8, extraHeight = 46;  // borders, caption and menu bar
  int barsHeight = 49;
  int frameWidth = 0, frameHeight = 0;   // outer size
  int maxFrameHeight = 1 << 20;          // a screen that is too small clamps the frame
  double pixelRatio = 1.0;               // device pixels per view pixel
  std::function<int(CDialogBase&)> dialogScript;  // answers RunModal after OnInitDialog
  int commandUpdates = 0;

  void SetViewClient(int width, int height) {
    frameWidth = width + extraWidth;
    frameHeight = height + extraHeight + barsHeight;
  }

  HWND ViewWindow() override { return 0x5a; }
  void ViewClientSize(int* width, int* height) override;
  double DevicePixelRatio() override { return pixelRatio; }
  WindowRect FrameWindowRect() override { return {100, 50, 100 + frameWidth, 50 + frameHeight}; }
  WindowRect FrameClientRect() override { return {0, 0, frameWidth - extraWidth, frameHeight - extraHeight}; }
  void ResizeFrame(int width, int height, int barsHeight) override;
  void SetStatusText(const std::string& text) override;
  void SetTimer(int id, int periodMs) override;
  void KillTimer(int id) override;
  void InvalidateView() override;
  int RunModal(CDialogBase& dialog) override;
  void CommandStateChanged() override { ++commandUpdates; }

 private:
  CallLog& m_log;
};

// Only the entries of `log` that begin with one of `prefixes`.
CallLog Only(const CallLog& log, std::initializer_list<const char*> prefixes);

}  // namespace zorvcap::testing
