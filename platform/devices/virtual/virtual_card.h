// The virtual capture card: a capture filter ("Conexant Capture (virtual)")
// with "Capture", "Preview" and "VBI" pins, its crossbar ("Conexant
// Crossbar"), a tuner, and a virtual audio input. The card's settings live in
// one process-wide state, shared by every filter instance of the card (the
// crossbar is kept across graph rebuilds while capture filters come and go,
// as with a real card), and readable by tests.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

#include "platform/media/base.h"

namespace platform::devices::virtual_card {

constexpr CLSID CLSID_VirtualCapture = platform::com::Guid("{5A0C7E11-3B2D-4F6A-9C1E-7D2B8E4F6A01}");
constexpr CLSID CLSID_VirtualCrossbar = platform::com::Guid("{5A0C7E11-3B2D-4F6A-9C1E-7D2B8E4F6A02}");
constexpr CLSID CLSID_VirtualAudio = platform::com::Guid("{5A0C7E11-3B2D-4F6A-9C1E-7D2B8E4F6A03}");

constexpr const char16_t* kCaptureName = u"Conexant Capture (virtual)";
constexpr const char16_t* kAudioName = u"Virtual Audio Input";

// Crossbar inputs, by index.
enum CrossbarInput : long { kInputSVideo = 0, kInputTuner = 1, kInputComposite = 2, kInputAudio = 3 };

struct CardSettings {
  long route[2] = {kInputComposite, kInputAudio};  // what outputs 0 (video) and 1 (audio) take
  long standard = AnalogVideo_NTSC_M;
  std::array<long, 4> procAmp = {5000, 5000, 5000, 5000};  // brightness, contrast, hue, saturation
  long channel = 0;
};

// Channels with a signal on the virtual tuner.
bool ChannelHasSignal(long channel);
// Frame duration of a standard in 100 ns units (29.97 fps or 25 fps).
REFERENCE_TIME FrameDuration(long standard);
bool IsKnownStandard(long standard);
// The field layout of a frame `height` lines high under `standard`: both
// fields when it has more lines than one field (240 for the 525-line
// standards, 288 for the 625-line ones), the bottom field first on 525
// lines and the top field first on 625; one field (progressive) otherwise.
// Always a 4:3 picture.
VideoFieldInfo FieldsFor(long standard, int height);

CardSettings Settings();
void ResetSettings();  // back to power-on values (tests)

// Pulls the card out and puts it back at once, as a USB grabber's plug
// that slips: every stream running now ends within a frame, its graph
// hearing the lost device (ReportDeviceLost); streams started afterwards
// run as before (tests).
void Unplug();

}  // namespace platform::devices::virtual_card
