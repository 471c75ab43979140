// Capture sizes and formats asked of a filter's capture pin.
#include "tools/zorvcap-cli/probe.h"

namespace zorvcap_cli {

using platform::com::ComPtr;

namespace {

// The sizes offered when one is refused and listed by `devices --formats`.
constexpr int kUsualSizes[][2] = {{160, 120}, {176, 144}, {320, 240}, {352, 240}, {352, 288}, {640, 480},
                                  {704, 480}, {704, 576}, {720, 480}, {720, 576}, {768, 576}};

}  // namespace

ComPtr<IAMStreamConfig> CaptureConfig(IBaseFilter* filter) {
  ComPtr<IEnumPins> pins;
  if (!filter || FAILED(filter->EnumPins(pins.Put())) || !pins) return {};
  ComPtr<IPin> pin;
  // The capture pin is the first pin, as the library takes it.
  if (pins->Next(1, pin.Put(), nullptr) != S_OK || !pin) return {};
  return pin.As<IAMStreamConfig>();
}

bool Takes(IAMStreamConfig* config, int width, int height) {
  AM_MEDIA_TYPE* mt = nullptr;
  if (config->GetFormat(&mt) != S_OK || !mt) return false;
  bool ok = false;
  if (mt->cbFormat >= sizeof(VIDEOINFOHEADER) && mt->pbFormat) {
    auto* v = reinterpret_cast<VIDEOINFOHEADER*>(mt->pbFormat);
    v->bmiHeader.biWidth = width;
    v->bmiHeader.biHeight = height;
    ok = config->SetFormat(mt) == S_OK;
  }
  DeleteMediaType(mt);
  return ok;
}

std::string UsualSizesTaken(IAMStreamConfig* config) {
  std::string taken;
  for (const auto& s : kUsualSizes)
    if (Takes(config, s[0], s[1])) taken += (taken.empty() ? "" : ", ") + std::to_string(s[0]) + "x" + std::to_string(s[1]);
  return taken;
}

}  // namespace zorvcap_cli
