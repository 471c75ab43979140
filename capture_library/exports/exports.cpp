// The exported functions for initialisation, device parameters and
// recording, and the module-wide state.
#include <cstdlib>
#include <mutex>
#include <thread>

#include "capture_library/exports/state.h"
#include "platform/display/ddraw.h"

std::unique_ptr<CDSControl> g_pControl;
HWND g_hWndOwner = 0;
int32_t g_nFrameWidth = 0;
int32_t g_nFrameHeight = 0;
int32_t g_bInitialized = 0;
int32_t g_nVideoSource = 0;
int32_t g_nColorFormat = 0;

std::recursive_mutex& LibraryMutex() {
  static auto* mutex = new std::recursive_mutex;  // never destroyed: exports may run during exit
  return *mutex;
}

namespace {

// COM is initialised per thread. The thread whose CoInitialize belongs to
// the current controller must balance it; a Close from another thread
// cannot, so that thread balances it at its own next Init.
std::thread::id g_comThread;         // guarded by the library lock
thread_local bool t_libraryCom = false;  // this thread holds a CoInitialize made by Init

// 1 when the desktop is 16 bits per pixel with a five-bit green (5-5-5).
int32_t ProbeFifteenBitDesktop(HWND window) {
  ComPtr<IDirectDraw> dd;
  if (FAILED(DirectDrawCreate(nullptr, dd.Put(), nullptr)) || !dd) return 0;
  dd->SetCooperativeLevel(window, DDSCL_NORMAL);
  DDSURFACEDESC desc{};
  desc.dwSize = sizeof desc;
  desc.dwFlags = DDSD_CAPS;
  desc.ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE;
  ComPtr<IDirectDrawSurface> surface;
  if (FAILED(dd->CreateSurface(&desc, surface.Put(), nullptr)) || !surface) return 0;
  DDPIXELFORMAT format{};
  format.dwSize = sizeof format;
  if (FAILED(surface->GetPixelFormat(&format))) return 0;
  return format.dwRGBBitCount == 16 && (format.dwGBitMask & 0x07E0) != 0x07E0 ? 1 : 0;
}

// A host that returns from main without ZORV_Close: the controller goes
// (its graphs stopped, its windows closed) before the statics made up to the
// first preview are destroyed, not after them as g_pControl's own destructor
// would. The platform's registries that later calls create are never
// destroyed.
void CloseAtExit() {
  const LibraryLock lock;
  g_pStillImage.reset();
  g_pControl.reset();
  g_bInitialized = 0;
}

// Export standard codes 1..6 and the controller's internal codes.
constexpr int32_t kInternalStandard[] = {0, 1, 2, 4, 3, 7, 9};

}  // namespace

extern "C" {

QELAPI int32_t ZORV_Init(unsigned long window, int32_t width, int32_t height) {
  const LibraryLock lock;
  g_b15BitDisplay = 0;
  g_b15BitDisplay = ProbeFifteenBitDesktop(window);
  if (t_libraryCom && g_comThread != std::this_thread::get_id()) {
    CoUninitialize();  // left by a Close on another thread
    t_libraryCom = false;
  }
  if (HRESULT hr = CoInitialize(nullptr); hr != S_OK) {
    // The thread already had COM: balance this call so that the caller's own
    // CoUninitialize (or ZORV_Close) still ends it.
    if (SUCCEEDED(hr)) CoUninitialize();
    return 0;
  }
  if (g_pControl) {
    // Initialised from another thread: as for a second Init on one thread,
    // the first Init of the pair keeps its controller.
    CoUninitialize();
    return 0;
  }
  t_libraryCom = true;
  g_comThread = std::this_thread::get_id();
  g_hWndOwner = window;
  g_nFrameWidth = width;
  g_nFrameHeight = height;
  g_pControl = std::make_unique<CDSControl>();
  g_pControl->PreviewInitial(width, height, 1);
  g_pControl->BindWindow(window);
  g_pControl->StartPreview();
  // Registered once the first preview runs, so that it comes after the
  // statics that building one creates.
  static std::once_flag atExit;
  std::call_once(atExit, [] { std::atexit(CloseAtExit); });
  g_bInitialized = 1;
  return g_pControl->FindAudioCaptureFilter() == S_OK ? 1 : 0;
}

QELAPI void ZORV_Close(void) {
  const LibraryLock lock;
  g_pStillImage.reset();
  g_pControl.reset();
  g_bInitialized = 0;
  if (g_comThread == std::thread::id() || g_comThread == std::this_thread::get_id()) {
    CoUninitialize();
    t_libraryCom = false;
  }
  g_comThread = std::thread::id();
}

QELAPI int32_t ZORV_SetVideoSource(int32_t source) {
  const LibraryLock lock;
  int32_t routing, stored;
  switch (source) {
    case 1:
      routing = 2;
      stored = 1;
      break;
    case 2:
    case 3:
    case 4:
      routing = 1;
      stored = 3;
      break;
    default:
      return 0;
  }
  if (!g_pControl) return 0;
  g_pControl->SetVideoInput(routing);
  g_nVideoSource = stored;
  return 1;
}

QELAPI int32_t ZORV_GetVideoSource(void) {
  const LibraryLock lock;
  return g_nVideoSource;
}

QELAPI int32_t ZORV_SetVideoFormat(int32_t format) {
  const LibraryLock lock;
  if (format < 1 || format > 6 || !g_pControl) return 0;
  g_pControl->SetTVFormat(kInternalStandard[format]);
  return 1;
}

QELAPI int32_t ZORV_GetVideoFormat(void) {
  const LibraryLock lock;
  int32_t internal = g_pControl ? g_pControl->GetTVFormat() : 0;
  for (int32_t code = 1; code <= 6; ++code)
    if (kInternalStandard[code] == internal) return code;
  return 1;
}

}  // extern "C"

namespace {

// Each colour export holds the library lock through these.
int32_t SetColour(int32_t property, int32_t value) {
  const LibraryLock lock;
  if (!g_pControl) return 0;
  // The interface's 0..255 are the device's units divided by 39.
  g_pControl->SetVideoProcAmp(property, static_cast<int32_t>(static_cast<uint32_t>(value) * 39u));
  return 1;
}

int32_t GetColour(int32_t property) {
  const LibraryLock lock;
  if (!g_pControl) return 0;
  return g_pControl->GetVideoProcAmp(property) / 39;
}

}  // namespace

extern "C" {

QELAPI int32_t ZORV_SetBrightness(int32_t value) { return SetColour(0, value); }
QELAPI int32_t ZORV_SetContrast(int32_t value) { return SetColour(1, value); }
QELAPI int32_t ZORV_SetHue(int32_t value) { return SetColour(2, value); }
QELAPI int32_t ZORV_SetSaturation(int32_t value) { return SetColour(3, value); }
QELAPI int32_t ZORV_GetBrightness(void) { return GetColour(0); }
QELAPI int32_t ZORV_GetContrast(void) { return GetColour(1); }
QELAPI int32_t ZORV_GetHue(void) { return GetColour(2); }
QELAPI int32_t ZORV_GetSaturation(void) { return GetColour(3); }

QELAPI int32_t ZORV_CaptureVideo(const char* fileName, int32_t audioQuality, int32_t captureAudio) {
  const LibraryLock lock;
  if (!g_pControl) return 0;
  if (captureAudio == 0) {
    g_pControl->VCRRecordInitial(fileName, 3, g_nFrameWidth, g_nFrameHeight);
  } else if (audioQuality >= 0 && audioQuality <= 2) {
    g_pControl->VCRRecordInitial(fileName, audioQuality, g_nFrameWidth, g_nFrameHeight);
  } else {
    // An unknown quality builds nothing; starting whatever graph is in place
    // would record nothing the caller asked for.
    CDSControl::SetLastMessage("Unknown audio quality %d: nothing recorded", audioQuality);
    return 1;
  }
  g_pControl->StartRecord();
  return 1;
}

QELAPI int32_t ZORV_CaptureStop(void) {
  const LibraryLock lock;
  if (!g_pControl) return 0;
  return g_pControl->PreviewInitial(320, 240, 1);
}

}  // extern "C"
