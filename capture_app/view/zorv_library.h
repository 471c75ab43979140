// The capture library as the program sees it: the 19 exports it imports.
// The program's logic calls the library only through this table, so the
// logic runs the same against libQelapi.so and against a recording stand-in.
#pragma once

#include <cstdint>

#include "capture_library/exports/Qelapi.h"

namespace zorvcap {

class ZorvLibrary {
 public:
  virtual ~ZorvLibrary() = default;

  virtual int32_t Init(unsigned long window, int32_t width, int32_t height) = 0;
  virtual void Close() = 0;
  virtual int32_t SetVideoSource(int32_t source) = 0;
  virtual int32_t GetVideoSource() = 0;
  virtual int32_t SetVideoFormat(int32_t format) = 0;
  virtual int32_t GetVideoFormat() = 0;
  virtual int32_t SetBrightness(int32_t value) = 0;
  virtual int32_t SetContrast(int32_t value) = 0;
  virtual int32_t SetHue(int32_t value) = 0;
  virtual int32_t SetSaturation(int32_t value) = 0;
  virtual int32_t GetBrightness() = 0;
  virtual int32_t GetContrast() = 0;
  virtual int32_t GetHue() = 0;
  virtual int32_t GetSaturation() = 0;
  virtual int32_t CaptureVideo(const char* fileName, int32_t audioQuality, int32_t captureAudio) = 0;
  virtual int32_t CaptureStop() = 0;
  virtual int32_t CaptureSequence(const char* fileName) = 0;
  virtual int32_t PaintOverlay(const ZORV_RECT* rect) = 0;
  virtual int32_t StopOverlay(int32_t unused) = 0;
};

}  // namespace zorvcap
