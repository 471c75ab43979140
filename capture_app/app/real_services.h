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
// Registers the program's host with the library (before the library is
// first used): it hands the video compressor named in the settings file's
// section of our own ("[Recording] Codec=ffv1", "Quality=0..100") to the
// library's recording build; raw video when none is named.
void RegisterMediaHost();
// Has the platform tell the app's view, on the user-interface thread, of a
// capture device lost while a graph ran; null: no longer. Registers the
// program's host too, for a caller that did not.
void RouteDeviceLoss(CZorvCapApp* app);

}  // namespace zorvcap
