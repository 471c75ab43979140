// The frame filter's private interface: single frames taken from the stream
// that passes through it.
#pragma once

#include "platform/com/com.h"

namespace pause_video_filter {

constexpr CLSID CLSID_PauseVideoFilter = platform::com::Guid("{CAECAB03-78A7-43DA-B0B5-76642412AB18}");

using SnapshotDoneFn = void (*)();

struct IFrameSnapshot : IUnknown {
  static constexpr GUID kIid = platform::com::Guid("{B428BC20-FE9F-11D3-AD02-0050BA043618}");
  // Size and depth of the frames passing through (0 when not connected).
  virtual HRESULT GetFrameSize(long* width, long* height, long* bitCount) = 0;
  // Frames that have passed through since the stream started.
  virtual HRESULT GetFrameCount(LONGLONG* frames) = 0;
  // Longest time TakeSnapshot waits for a frame, in milliseconds.
  virtual HRESULT SetSnapshotTimeout(long milliseconds) = 0;
  // Copies the next frame into `buffer` as bottom-up 24-bit BGR rows of the
  // stream's size (width * 3 bytes each, unpadded), then calls `done` once.
  // Returns only when the copy is complete (S_OK, `done` has run) or has
  // been cancelled (S_FALSE: not running, or no frame within the time-out;
  // `done` is not called): the buffer is never written after it returns.
  virtual HRESULT TakeSnapshot(BYTE* buffer, SnapshotDoneFn done) = 0;
  // The same into an area the caller sized: the next frame as a bottom-up
  // 24-bit DIB of width x height (rows padded to 4 bytes, as a bitmap file
  // stores them), scaled when the stream's frames are of another size. The
  // filter never writes outside the area, whatever the stream negotiated.
  virtual HRESULT TakeSnapshotInto(BYTE* buffer, long width, long height, SnapshotDoneFn done) = 0;
};

}  // namespace pause_video_filter
