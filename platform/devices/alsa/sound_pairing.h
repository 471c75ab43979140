// Which sound device belongs to a picture: USB grabbers (em28xx, cx231xx,
// stk1160, usbtv, UVC with a microphone) and PCI cards register their ALSA
// card on the same USB device or PCI slot as their V4L2 node, so the sound
// card found under the video node's hardware parent in sysfs is the one to
// record with it.
//
// The sysfs root is a parameter so that tests can build fixture trees; the
// real one is "/sys".
#pragma once

#include <string>
#include <vector>

#include "platform/devices/alsa/alsa_capture.h"

namespace platform::devices {

// The USB device ("1-3", the port path) or the PCI slot ("0000:03:00",
// every function of the card) a class device hangs off; empty when it hangs
// off neither (vivid is a platform device, snd-aloop has no parent).
struct HardwareParent {
  enum class Bus { kNone, kUsb, kPci };
  Bus bus = Bus::kNone;
  std::string id;
  bool empty() const { return bus == Bus::kNone; }
  bool operator==(const HardwareParent&) const = default;
  std::string Describe() const;  // "USB device 1-3", "PCI card 0000:03:00", ""
};

// The parent of a class device folder ("SYSFS/class/sound/card1").
HardwareParent ParentOfClassDevice(const std::string& classDeviceDir);
// The parent of a V4L2 node ("/dev/video2", or a /dev/v4l/by-id link): the
// node's character device number when it exists, else its name.
HardwareParent ParentOfVideoNode(const std::string& node, const std::string& sysfsRoot = "/sys");
HardwareParent ParentOfSoundCard(int card, const std::string& sysfsRoot = "/sys");

struct AudioPairing {
  int index = -1;          // into the entries given; -1: no sound device shares the parent
  HardwareParent parent;   // the video node's
  std::string Describe(const std::string& node) const;  // for the device list
};

// The first capture entry whose card shares the video node's parent.
AudioPairing PairAudio(const std::string& videoNode, const std::vector<AudioDeviceEntry>& entries,
                       const std::string& sysfsRoot = "/sys");

}  // namespace platform::devices
