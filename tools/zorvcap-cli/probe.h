// What a capture filter delivers, asked through its first pin's stream
// configuration (the pin the library records from).
#pragma once

#include <string>

#include "platform/media/host.h"

namespace zorvcap_cli {

// A device's friendly name as the terminal shows it.
inline std::string DeviceName(const platform::media::DeviceEntry& e) { return platform::com::ToUtf8(e.friendlyName); }

platform::com::ComPtr<IAMStreamConfig> CaptureConfig(IBaseFilter* filter);
// Whether the pin takes width x height in its current layout. The pin's
// format changes: use it on a throwaway filter.
bool Takes(IAMStreamConfig* config, int width, int height);
// The usual capture sizes (160x120 to 768x576) the pin takes: "160x120, ...".
std::string UsualSizesTaken(IAMStreamConfig* config);

}  // namespace zorvcap_cli
