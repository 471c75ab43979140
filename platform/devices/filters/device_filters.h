// Filters over real devices: the V4L2 capture filter ("Capture", "Preview",
// "VBI" pins) and its crossbar, and the ALSA audio capture filter ("Capture"
// pin), with the device providers that list them before the virtual card.
//
// Who owns what: a capture filter and a crossbar of the same card share one
// opened V4l2Device through a process-wide registry keyed by the node's path
// (SharedVideoDevice below); the device closes when the last filter holding
// it goes. Frames reach the graph as samples over the device's leased
// buffers; a sample's last Release gives the lease back.
#pragma once

#include <string>
#include <vector>

#include "platform/devices/alsa/alsa_capture.h"
#include "platform/devices/alsa/sound_pairing.h"
#include "platform/devices/v4l2/v4l2_device.h"
#include "platform/media/base.h"

namespace platform::devices::filters {

constexpr CLSID CLSID_V4l2Capture = platform::com::Guid("{6B1D8F22-4C3E-4A7B-8D2F-8E3C9F5B7B01}");
constexpr CLSID CLSID_V4l2Crossbar = platform::com::Guid("{6B1D8F22-4C3E-4A7B-8D2F-8E3C9F5B7B02}");
constexpr CLSID CLSID_AlsaAudio = platform::com::Guid("{6B1D8F22-4C3E-4A7B-8D2F-8E3C9F5B7B03}");

// Provider order: below the virtual card's 100, so real devices come first.
constexpr int kRealDeviceOrder = 50;

// The capture filter for one enumerated device (opens it, or shares the
// opening with the crossbar). A failure code when the node cannot be opened.
HRESULT CreateV4l2Capture(const VideoDeviceEntry& entry, IBaseFilter** out);
// The crossbar of the card the library picks (the first device whose name
// begins with "Conexant Capture"); a failure code when that is no real card.
HRESULT CreateV4l2Crossbar(IBaseFilter** out);
HRESULT CreateAlsaAudio(const AudioDeviceEntry& entry, IBaseFilter** out);

// The first entry whose friendly name begins with "Conexant Capture" (byte
// for byte, case counting), or nullptr: the device the library would pick.
const VideoDeviceEntry* PickedCard(const std::vector<VideoDeviceEntry>& entries);

// Points the name "Conexant Crossbar" at the real card's crossbar when the
// picked card is a real one, and back at the virtual card's otherwise. A
// name that was removed (tests do) stays removed.
void UpdateCrossbarRegistration(const std::vector<VideoDeviceEntry>& entries);

// The sound that goes with the picture of the card the library picks: the
// ALSA device sharing its USB device or PCI card when there is one (listed
// first), else the first capture device of the list (the fallback), with the
// reason in words.
struct PictureSound {
  std::string videoPath;  // the picked card's node; empty: the virtual card
  AudioPairing pairing;   // index into the ALSA entries given
  std::string text;       // "shares /dev/video2's USB device 1-3", or why not
};
PictureSound PairPictureSound(const std::vector<AudioDeviceEntry>& alsa, const std::string& sysfsRoot = "/sys");

// What the providers list: every enumerated V4L2 device; the ALSA capture
// devices that open for capture in at least one of the offered formats, the
// picked card's own sound first.
std::vector<media::DeviceEntry> VideoDeviceEntries();
std::vector<media::DeviceEntry> AudioDeviceEntries();

}  // namespace platform::devices::filters
