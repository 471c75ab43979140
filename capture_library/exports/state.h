// Module-wide state of the library: one copy per process, zero at load.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "capture_library/ds_control/ds_control.h"
#include "capture_library/exports/Qelapi.h"

// Every export holds this lock for its whole call, so calls from several
// threads run one at a time and never see the controller half built or half
// destroyed. Recursive: exports call exports (CaptureSequence grabs through
// StopOverlay), and a host's nested event loop inside a file dialog may call
// back in on the same thread. Streaming threads never take it.
std::recursive_mutex& LibraryMutex();
struct LibraryLock {
  LibraryLock() : lock(LibraryMutex()) {}
  std::lock_guard<std::recursive_mutex> lock;
};

extern std::unique_ptr<CDSControl> g_pControl;
extern HWND g_hWndOwner;
extern int32_t g_nFrameWidth;
extern int32_t g_nFrameHeight;
extern int32_t g_bInitialized;
extern int32_t g_nVideoSource;
extern int32_t g_nColorFormat;

// The still-frame block: a BITMAPINFOHEADER followed by its pixel area.
struct StillImageDeleter {
  void operator()(uint8_t* p) const;
};
extern std::unique_ptr<uint8_t, StillImageDeleter> g_pStillImage;

extern int32_t g_bFrameShown;
extern int32_t g_bTempFileMade;
extern int32_t g_bBitmapChosen;
extern ZORV_RECT g_rcDisplay;
