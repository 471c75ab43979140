/*
 * Adapts the ZorvLibrary interface to the ZORV_ C functions. Each override forwards its arguments
 * and returns the library's result unchanged. CaptureVideo is the one exception: it first passes
 * the file name through CaptureFileName. The class sits in an anonymous namespace, so other code
 * reaches it only through MakeQelapiLibrary, which hands the caller sole ownership of a new
 * instance.
 */
#include <string>

#include "app/real_services.h"
#include "view/zorv_library.h"

namespace zorvcap {

namespace {

class QelapiLibrary final : public ZorvLibrary {
 public:
  int32_t Init(unsigned long window, int32_t width, int32_t height) override {
    return ZORV_Init(window, width, height);
  }
  void Close() override { ZORV_Close(); }
  int32_t SetVideoSource(int32_t source) override { return ZORV_SetVideoSource(source); }
  int32_t GetVideoSource() override { return ZORV_GetVideoSource(); }
  int32_t SetVideoFormat(int32_t format) override { return ZORV_SetVideoFormat(format); }
  int32_t GetVideoFormat() override { return ZORV_GetVideoFormat(); }
  int32_t SetBrightness(int32_t value) override { return ZORV_SetBrightness(value); }
  int32_t SetContrast(int32_t value) override { return ZORV_SetContrast(value); }
  int32_t SetHue(int32_t value) override { return ZORV_SetHue(value); }
  int32_t SetSaturation(int32_t value) override { return ZORV_SetSaturation(value); }
  int32_t GetBrightness() override { return ZORV_GetBrightness(); }
  int32_t GetContrast() override { return ZORV_GetContrast(); }
  int32_t GetHue() override { return ZORV_GetHue(); }
  int32_t GetSaturation() override { return ZORV_GetSaturation(); }
  int32_t CaptureVideo(const char* fileName, int32_t audioQuality, int32_t captureAudio) override {
    // Matroska goes to an .mkv name, never into a file named .avi.
    const std::string name = CaptureFileName(fileName);
    // A null fileName reaches the library as null. Any other name is replaced by its converted
    // form, whose buffer belongs to the local `name` and stays valid until the call returns.
    return ZORV_CaptureVideo(fileName ? name.c_str() : nullptr, audioQuality, captureAudio);
  }
  int32_t CaptureStop() override { return ZORV_CaptureStop(); }
  int32_t CaptureSequence(const char* fileName) override { return ZORV_CaptureSequence(fileName); }
  int32_t PaintOverlay(const ZORV_RECT* rect) override { return ZORV_PaintOverlay(rect); }
  int32_t StopOverlay(int32_t unused) override { return ZORV_StopOverlay(unused); }
};

}  // namespace

// Every call builds a separate adapter; all of them forward to the same ZORV_ functions.
std::unique_ptr<ZorvLibrary> MakeQelapiLibrary() { return std::make_unique<QelapiLibrary>(); }

}  // namespace zorvcap
