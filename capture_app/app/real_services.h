// The program's real services: libQelapi.so behind ZorvLibrary, the platform
// layer and libVIC32 behind HostServices, and the Qt dialogs the platform
// uses for the library's message boxes and file dialogs.
#pragma once

#include <memory>
#include <string>

namespace zorvcap {

class CZorvCapApp;
class HostServices;
class ZorvLibrary;

std::unique_ptr<ZorvLibrary> MakeQelapiLibrary();
std::unique_ptr<HostServices> MakePlatformHost();
void InstallQtProviders();
void RemoveQtProviders();
// Registers the program's host with the library (before the library is
// first used): it hands the choices of the settings file's section of our
// own to the library's recording build: the video compressor
// ("[Recording] Codec=ffv1", "Quality=0..100"; raw video when none is
// named), the container, the sound format and whether the header keeps the
// card's rate (platform/media/recording_settings.h). A value that is none is
// said on stderr and left at its default.
void RegisterMediaHost();
// The name the capture file `name` (as the view names it) is written under:
// with Matroska recordings, an .avi name ends in .mkv instead.
std::string CaptureFileName(const char* name);
// Has the platform tell the app's view, on the user-interface thread, of a
// capture device lost while a graph ran; null: no longer. Registers the
// program's host too, for a caller that did not.
void RouteDeviceLoss(CZorvCapApp* app);

}  // namespace zorvcap
