// The program's real services: libQelapi.so behind ZorvLibrary, the platform
// layer and libVIC32 behind HostServices, and the Qt dialogs the platform
// uses for the library's message boxes and file dialogs.
#pragma once

#include <memory>

namespace zorvcap {

class CZorvCapApp;
class HostServices;
class ZorvLibrary;

std::unique_ptr<ZorvLibrary> MakeQelapiLibrary();
std::unique_ptr<HostServices> MakePlatformHost();
void InstallQtProviders();
void RemoveQtProviders();
// Hands the video compressor named in the settings file's section of our
// own ("[Recording] Codec=ffv1", "Quality=0..100") to the platform, where
// the library's recording build finds it; raw video when none is named.
void ApplyRecordingSettings();
// Has the platform tell the app's view, on the user-interface thread, of a
// capture device lost while a graph ran; null: no longer. The program's
// registration of the platform's door (platform/media/host.h).
void RouteDeviceLoss(CZorvCapApp* app);

}  // namespace zorvcap
