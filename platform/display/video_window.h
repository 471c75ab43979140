// The video renderer's window.
//
// With a display, an X11 window on a connection of its own, and only ever a
// child of its owner's X11 window: it is created inside the first owner that
// SetOwner names, moves straight from one owner to the next, and is destroyed
// when the owner is set to none (never reparented to the root, where a window
// manager would make a top-level window of it). It selects only exposure and structure events and has no background,
// so key presses and clicks over the video reach the owner (which is what
// the message drain stands for). Without a display it is a null window: it
// accepts and remembers every setting and draws nothing; nothing fails.
//
// Threads:
//  - SetOwner, SetStyle, SetVisible, SetMessageDrain, SetPosition and the
//    getters belong to the owner's thread (the thread that drives the graph).
//  - Present is called from a streaming thread.
//  - An internal event thread redraws the last frame on exposure and notices
//    when the window is destroyed with its owner.
//  All of them serialise on one internal lock; every X call is made under it.
//
// The owner may be destroyed at any time (the child goes with it): the window
// stops drawing, Handle() becomes 0, and every call stays safe; a later
// SetOwner naming a live window creates a new video window there. A server that
// goes away likewise leaves a window that accepts everything and draws
// nothing. The destructor joins the event thread and frees every X resource.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/com/types.h"
#include "platform/display/pixel_layout.h"

namespace platform::display {

class VideoWindow {
 public:
  using PixelLayout = display::PixelLayout;

  // Two fields woven line by line (an interlaced frame), and which of them
  // was taken first.
  enum class Fields { Progressive, TopFirst, BottomFirst };

  // A frame lent for the duration of Present; the window keeps a copy.
  struct Frame {
    const uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;  // bytes from one stored row to the next (> 0)
    PixelLayout layout = PixelLayout::BGR24;
    bool bottomUp = false;  // stored rows start with the bottom of the picture
    Fields fields = Fields::Progressive;
  };

  // Makes one picture of a frame's woven fields: writes it into `out`
  // (resized as needed), points `*merged` at it and returns true; false when
  // it cannot (the woven frame is then drawn as it stands). Called only for
  // frames about to be drawn, so frames nobody sees cost nothing: from
  // Present's thread, or from the event thread when a frame kept while the
  // window was hidden is exposed; always under the window's lock, never
  // twice at once.
  using FieldMerger = std::function<bool(const Frame& woven, std::vector<uint8_t>& out, Frame* merged)>;

  // An X11 window (made at the first owner) when a display can be opened,
  // else the null window. Starts hidden, at 0, 0 with 320 x 240 pixels.
  static std::unique_ptr<VideoWindow> Create();
  ~VideoWindow();
  VideoWindow(const VideoWindow&) = delete;
  VideoWindow& operator=(const VideoWindow&) = delete;

  // 0 destroys the X window (Handle() becomes 0; the settings stay);
  // otherwise the window becomes a child of that X11 window, a new one if
  // there was none. An owner that does not exist is remembered, but the
  // window stays where it was.
  void SetOwner(HWND owner);
  HWND Owner() const;
  // Window style bits (WS_CHILD, ...): remembered; the owner decides placement.
  void SetStyle(long style);
  long Style() const;
  void SetVisible(bool visible);
  bool IsVisible() const;
  // The window that should receive the video window's input. Remembered;
  // input reaches the owner by propagation.
  void SetMessageDrain(HWND drain);
  HWND MessageDrain() const;
  // Rectangle in the owner's client area.
  // Width and height below 1 are drawn as 1.
  void SetPosition(int left, int top, int width, int height);
  void GetPosition(int* left, int* top, int* width, int* height) const;
  // The X11 window id; 0 for the null window, before the first owner, without
  // an owner, or once the window is gone.
  HWND Handle() const;
  // True when this is an X11 window (even if it has gone since).
  bool HasDisplay() const;

  // Set before frames arrive; it must outlive the window.
  void SetFieldMerger(FieldMerger merger);

  // Draws the frame scaled to the window's size, unless the window is hidden
  // or unmapped; the copy kept is redrawn on exposure. Frames with missing
  // data or a non-positive size are ignored. Woven frames go through the
  // field merger when (and only when) they are drawn.
  void Present(const Frame& frame);

  class Impl;

 private:
  explicit VideoWindow(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

}  // namespace platform::display
