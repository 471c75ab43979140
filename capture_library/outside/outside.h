// What the library needs of its two outside components: the frame filter
// (created by class identifier, reached through IFrameSnapshot) and the
// imaging library (six functions called by name).
#pragma once

#include <cstdint>

#include "platform/com/com.h"

namespace qelapi::outside {

constexpr CLSID CLSID_PauseVideoFilter = platform::com::Guid("{CAECAB03-78A7-43DA-B0B5-76642412AB18}");

// Pause and resume requests of the recording controls, asked of the frame
// filter and of its audio counterpart.
constexpr IID IID_PauseVideo = platform::com::Guid("{870131E0-FE69-11D3-AD02-0050BA043618}");
constexpr IID IID_PauseAudio = platform::com::Guid("{2F07B366-FF40-11D3-AD03-0050BA043618}");
constexpr IID IID_ResumeVideo = platform::com::Guid("{60A1F860-FE76-11D3-AD02-0050BA043618}");
constexpr IID IID_ResumeAudio = platform::com::Guid("{2F07B368-FF40-11D3-AD03-0050BA043618}");

using SnapshotDoneFn = void (*)();

// Three methods the library does not call come before TakeSnapshot.
struct IFrameSnapshot : IUnknown {
  static constexpr GUID kIid = platform::com::Guid("{B428BC20-FE9F-11D3-AD02-0050BA043618}");
  virtual HRESULT Unused1(long*, long*, long*) = 0;
  virtual HRESULT Unused2(LONGLONG*) = 0;
  virtual HRESULT Unused3(long) = 0;
  // Copies the next frame as bottom-up 24-bit BGR rows of the stream's size
  // into `buffer`, then calls `done`.
  virtual HRESULT TakeSnapshot(BYTE* buffer, SnapshotDoneFn done) = 0;
  // Copies the next frame into a width x height area as a bottom-up 24-bit
  // DIB (rows padded to 4 bytes), scaled when the stream's size differs; the
  // filter never writes past the area. S_OK: the frame is there and `done`
  // has run; S_FALSE: no frame will come (the stream is not running).
  virtual HRESULT TakeSnapshotInto(BYTE* buffer, long width, long height, SnapshotDoneFn done) = 0;
};

// The imaging library. Every function returns 0 on success. The library
// treats an image record as opaque storage that allocimage fills (at least
// as large as the imaging library's own record: checked by a test).
struct ImageRecord {
  alignas(void*) unsigned char storage[64];
};

extern "C" {
int bmpinfo(const char* fileName, void* bitmapInfoHeader);
int allocimage(ImageRecord* image, int width, int height, int bitCount);
int loadbmp(const char* fileName, ImageRecord* image);
int resize(ImageRecord* source, ImageRecord* destination);
int savebmp(const char* fileName, ImageRecord* image, int flags);
int freeimage(ImageRecord* image);
}

}  // namespace qelapi::outside
