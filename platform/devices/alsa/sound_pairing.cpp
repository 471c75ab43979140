/*
 * Finds the USB device or PCI slot that a sysfs class device hangs off, and uses it to pair a V4L2
 * node with an ALSA capture card. ParentOfVideoNode and ParentOfSoundCard both come down to
 * ParentOfClassDevice, which follows the class device's "device" link and walks up the resolved
 * path. PairAudio compares the video node's parent with the parent of each entry's card and
 * returns the first entry that matches. Every lookup reads under the sysfs root it is given.
 */
#include "platform/devices/alsa/sound_pairing.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cctype>
#include <filesystem>

namespace platform::devices {

namespace fs = std::filesystem;

namespace {

// "0000:03:00.1": domain, bus, device and function of a PCI function.
bool IsPciFunction(const std::string& name) {
  // Checks the fixed punctuation first: twelve characters with ':' at positions 4 and 7 and '.' at
  // 10, then hex digits everywhere else but the last.
  if (name.size() != 12 || name[4] != ':' || name[7] != ':' || name[10] != '.') return false;
  for (size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  // The function number is a single digit from 0 to 7.
  return name[11] >= '0' && name[11] <= '7';
}

}  // namespace

std::string HardwareParent::Describe() const {
  switch (bus) {
    case Bus::kUsb: return "USB device " + id;
    case Bus::kPci: return "PCI card " + id;
    case Bus::kNone: break;
  }
  return {};
}

HardwareParent ParentOfClassDevice(const std::string& classDeviceDir) {
  std::error_code ec;
  // Resolves the class device's "device" link to the real device folder; a class device without
  // that link gives an empty parent.
  fs::path p = fs::canonical(fs::path(classDeviceDir) / "device", ec);
  if (ec) return {};
  // Up from the device the class hangs on: the nearest USB device (a USB
  // interface has no idVendor of its own; the device has), else the nearest
  // PCI function. A USB device sits below its host controller's PCI
  // function, so USB is found first.
  for (; p.has_relative_path() && p != p.root_path(); p = p.parent_path()) {
    const std::string name = p.filename().string();
    // The walk stops at the top "devices" folder, so nothing above the device tree is taken for a
    // parent.
    if (name == "devices") break;
    // A USB interface has no idVendor or busnum; requiring both picks out the device itself. A
    // failed exists counts as absent.
    if (fs::exists(p / "idVendor", ec) && fs::exists(p / "busnum", ec)) return {HardwareParent::Bus::kUsb, name};
    // Drops the ".N" function ("0000:03:00.1" gives "0000:03:00"), so the video and sound
    // functions of one card compare equal.
    if (IsPciFunction(name)) return {HardwareParent::Bus::kPci, name.substr(0, 10)};
  }
  return {};
}

HardwareParent ParentOfVideoNode(const std::string& node, const std::string& sysfsRoot) {
  struct stat st {};
  // The dev/char entry for the node's major:minor number resolves even when the node is a by-id
  // link or carries an unusual name; without it, the node's resolved file name is looked up under
  // class/video4linux.
  if (::stat(node.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) {
    const std::string byNumber =
        sysfsRoot + "/dev/char/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    std::error_code ec;
    if (fs::exists(byNumber, ec)) return ParentOfClassDevice(byNumber);
  }
  std::error_code ec;
  fs::path real = fs::canonical(node, ec);
  // If the node cannot be resolved, the name as given is used.
  const std::string name = (ec ? fs::path(node) : real).filename().string();
  return ParentOfClassDevice(sysfsRoot + "/class/video4linux/" + name);
}

HardwareParent ParentOfSoundCard(int card, const std::string& sysfsRoot) {
  if (card < 0) return {};
  return ParentOfClassDevice(sysfsRoot + "/class/sound/card" + std::to_string(card));
}

std::string AudioPairing::Describe(const std::string& node) const {
  if (parent.empty()) return node + " hangs off no USB device or PCI card";
  if (index < 0) return "no sound device shares " + node + "'s " + parent.Describe();
  return "shares " + node + "'s " + parent.Describe();
}

AudioPairing PairAudio(const std::string& videoNode, const std::vector<AudioDeviceEntry>& entries,
                       const std::string& sysfsRoot) {
  AudioPairing out;
  out.parent = ParentOfVideoNode(videoNode, sysfsRoot);
  if (out.parent.empty()) return out;
  // -2 matches no card, so the first card is always looked up. Entries of one card that follow
  // each other reuse the earlier answer instead of reading sysfs again.
  int checkedCard = -2;
  bool checkedMatch = false;
  for (size_t i = 0; i < entries.size(); ++i) {
    const int card = entries[i].card;
    if (card < 0) continue;
    if (card != checkedCard) {
      checkedCard = card;
      checkedMatch = ParentOfSoundCard(card, sysfsRoot) == out.parent;
    }
    if (checkedMatch) {
      out.index = static_cast<int>(i);
      return out;
    }
  }
  return out;
}

}  // namespace platform::devices
