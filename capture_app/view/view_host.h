// What the view asks of the windows around it: its own window id, client
// size, the main frame's rectangles and resizing, the status bar, the view's
// window timers and modal dialogs. CMainFrame is the program's host; tests
// use a frame that resizes synchronously, as the windowing system the program
// was designed for does.
#pragma once

#include <string>

#include "platform/com/types.h"

namespace zorvcap {

class CDialogBase;

struct WindowRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
};

class ViewHost {
 public:
  virtual ~ViewHost() = default;

  // The view's native window (0 when the display has none).
  virtual HWND ViewWindow() = 0;
  // Sizes and rectangles are in the view's pixels: device-independent
  // pixels, so a video size is the view's size at any scale factor.
  virtual void ViewClientSize(int* width, int* height) = 0;
  // Device pixels per view pixel: the video window's rectangle is scaled by it.
  virtual double DevicePixelRatio() { return 1.0; }
  // Outer rectangle of the main frame, and its client rectangle (which holds
  // the tool bar, the view and the status bar).
  virtual WindowRect FrameWindowRect() = 0;
  virtual WindowRect FrameClientRect() = 0;
  // New outer size of the main frame; it keeps its place and z-order. A size
  // change may reach the view's size handler before this returns.
  // `barsHeight` is the part of `height` the view allowed for the tool bar
  // and the status bar; the frame gives them the room they really take.
  virtual void ResizeFrame(int width, int height, int barsHeight) = 0;
  // Text of the status bar's message pane, redrawn at once.
  virtual void SetStatusText(const std::string& text) = 0;
  virtual void SetTimer(int id, int periodMs) = 0;
  virtual void KillTimer(int id) = 0;
  // Repaint the whole view later, without erasing its background.
  virtual void InvalidateView() = 0;
  // Runs a dialog modally; IDOK or IDCANCEL.
  virtual int RunModal(CDialogBase& dialog) = 0;
  // The view's state changed: refresh the enabled and checked commands.
  virtual void CommandStateChanged() = 0;
};

}  // namespace zorvcap
