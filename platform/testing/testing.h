// The test control surface: what a test needs to set up the situations the
// capture code must handle. Linked only by tests (libzorvtesting.so); it
// drives seams that the platform layer keeps for hosts and tests.
//
// - the host: a test's host for the library's door (host.h), registered
//   on first use: devices, recording choices, a caption tap;
// - devices: replace the video or audio input devices with given friendly
//   names, each backed by a virtual card, a filter with chosen pins, or none;
// - named filters: register or remove filters found by name;
// - faults: make a named platform call fail with a given result
//   (platform/com/fault.h, re-exported here);
// - device state: read back what the virtual card was told, pull its plug;
// - message boxes and file dialogs: scripted answers, and the requests seen;
// - desktop pixel format and free disk space.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/com/fault.h"
#include "platform/devices/virtual/virtual_card.h"
#include "platform/display/desktop.h"
#include "platform/media/base.h"
#include "platform/media/host.h"
#include "platform/os/providers.h"

namespace platform::testing {

namespace fault = platform::com::fault;

// The test's host: what a front end would choose, set by the test. Every
// setter applies from the next time the platform asks.
class TestHost : public media::Host {
 public:
  std::optional<std::vector<media::DeviceEntry>> Devices(const GUID& category) override;
  media::RecordingChoices Recording() override;
  std::shared_ptr<media::CaptionTap> Captions() override;

  // A category's devices in place of the providers'; nullopt restores them.
  void SetDevices(const GUID& category, std::optional<std::vector<media::DeviceEntry>> devices);
  void SetRecording(media::RecordingChoices choices);
  void SetCaptions(std::shared_ptr<media::CaptionTap> tap);

 private:
  std::mutex m_mutex;  // guards the fields below: tests write, graph and streaming threads read
  std::map<GUID, std::vector<media::DeviceEntry>> m_devices;
  media::RecordingChoices m_recording;
  std::shared_ptr<media::CaptionTap> m_captions;
};
// Registered with the library on first use.
TestHost& Host();

// A device as the enumerator lists it.
struct DeviceSpec {
  std::u16string friendlyName;
  // Creates the device's filter; empty: a new virtual capture card (video) or
  // virtual audio input (audio).
  std::function<HRESULT(IBaseFilter** out)> create;
};

void SetVideoDevices(std::vector<DeviceSpec> devices);
void SetAudioDevices(std::vector<DeviceSpec> devices);
// Back to the machine's own devices and the virtual card's power-on state.
void ResetDevices();

// A filter with output pins of the given names (no media), for devices that
// do not look like a capture card.
HRESULT CreatePinFilter(std::vector<std::u16string> outputPins, IBaseFilter** out);

// Named filters ("Conexant Crossbar", "CC Decoder", ...).
void RegisterNamedFilter(std::u16string name, const CLSID& clsid);
void RemoveNamedFilter(const std::u16string& name);
// Removes a class from the class registry (e.g. the frame filter), and puts
// every removed class back.
void HideClass(const CLSID& clsid);
void RestoreClasses();

// What the virtual card was told.
platform::devices::virtual_card::CardSettings CardState();
// Pulls the virtual card's plug while it streams: its running streams end
// and their graphs and the host hear of a lost device, as from a real
// driver's card that vanished (virtual_card::Unplug).
void UnplugVirtualCard();

// Message boxes: answers are taken in order; with none left, IDOK/IDNO.
struct MessageBoxLog {
  std::vector<platform::os::MessageBoxRequest> seen;
  std::deque<int> answers;
};
MessageBoxLog& MessageBoxes();  // installs the scripted provider on first use
// File dialogs: each answer is a path or nullopt (cancel).
struct FileDialogLog {
  std::vector<platform::os::FileDialogRequest> seen;
  std::deque<std::optional<std::string>> answers;
};
FileDialogLog& FileDialogs();
void ResetDialogs();

// Desktop pixel format seen by the probe (display::kDesktop15, ...);
// nullopt: the real X server. SetNoDisplay: as if no display could be opened.
void SetDesktopFormat(std::optional<platform::display::DesktopFormat> format);
void SetNoDisplay(bool noDisplay);

void SetFreeSpaceKB(std::optional<uint64_t> kilobytes);

}  // namespace platform::testing
