// The picture's own sound device, found through sysfs: fixture trees laid
// out as the kernel lays out each kind of grabber and card, built here; and
// how devices.conf remembers a device so that a replug finds it again.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/devices/alsa/sound_pairing.h"
#include "platform/devices/v4l2/device_config.h"

using namespace platform::devices;
namespace fs = std::filesystem;

namespace {

class Tree {
 public:
  Tree() {
    std::string t = (fs::temp_directory_path() / "zorv-sysfs-XXXXXX").string();
    root = ::mkdtemp(t.data());
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // A USB device folder (with the files that mark one) at this path under
  // devices/, e.g. "pci0000:00/0000:00:14.0/usb1/1-3".
  void UsbDevice(const std::string& at) {
    fs::create_directories(root / "devices" / at);
    std::ofstream(root / "devices" / at / "idVendor") << "eb1a\n";
    std::ofstream(root / "devices" / at / "busnum") << "1\n";
  }
  // A class device ("video4linux", "video0") whose `device` is `parent`,
  // linked from class/ as the kernel does.
  void ClassDevice(const std::string& cls, const std::string& name, const std::string& parent) {
    const fs::path real = root / "devices" / parent / cls / name;
    fs::create_directories(real);
    fs::create_directory_symlink(root / "devices" / parent, real / "device");
    fs::create_directories(root / "class" / cls);
    fs::create_directory_symlink(real, root / "class" / cls / name);
  }
  void Video(int n, const std::string& parent) { ClassDevice("video4linux", "video" + std::to_string(n), parent); }
  void Card(int n, const std::string& parent) { ClassDevice("sound", "card" + std::to_string(n), parent); }
  fs::path root;
};

constexpr const char* kXhci = "pci0000:00/0000:00:14.0/usb1";

// The laptop's own microphone: card 0 on the PCI sound chip, in every tree.
void Laptop(Tree& t) {
  fs::create_directories(t.root / "devices/pci0000:00/0000:00:1f.3");
  t.Card(0, "pci0000:00/0000:00:1f.3");
}

std::vector<AudioDeviceEntry> Entries(const std::vector<int>& cards) {
  std::vector<AudioDeviceEntry> out{{"default", "default"}};
  for (int c : cards)
    for (int d : {0, 1}) {
      // Two capture devices each: the first of the paired card is taken.
      out.push_back({"plughw:CARD=c" + std::to_string(c) + ",DEV=" + std::to_string(d), "pcm", c, d});
    }
  return out;
}

}  // namespace

// One table for the kinds of hardware: where the video node hangs, where
// each sound card hangs, and which card the picture's sound must be.
TEST(SoundPairing, EachKindOfGrabberAndCard) {
  const std::string usb = kXhci;
  struct Case {
    const char* what;
    std::vector<std::string> usbDevices;  // folders that are USB devices
    std::string video;                    // the video node's parent
    std::vector<std::pair<int, std::string>> cards;  // besides the laptop's card 0
    int pairedCard;                       // -1: none (the fallback)
    const char* text;
  } cases[] = {
      // em28xx: its own ALSA card on the same interface as the video.
      {"em28xx", {usb + "/1-3"}, usb + "/1-3/1-3:1.0", {{1, usb + "/1-3/1-3:1.0"}}, 1,
       "shares /dev/video0's USB device 1-3"},
      // cx231xx: the audio on another interface of the device.
      {"cx231xx", {usb + "/1-4"}, usb + "/1-4/1-4:1.0", {{1, usb + "/1-4/1-4:1.1"}}, 1,
       "shares /dev/video0's USB device 1-4"},
      // stk1160: USB audio class on its own interface, another grabber's card before it.
      {"stk1160", {usb + "/1-5", usb + "/1-6"}, usb + "/1-5/1-5:1.0",
       {{1, usb + "/1-6/1-6:1.1"}, {2, usb + "/1-5/1-5:1.1"}}, 2, "shares /dev/video0's USB device 1-5"},
      // usbtv: the sound card hangs on the USB device itself.
      {"usbtv", {usb + "/1-7"}, usb + "/1-7/1-7:1.0", {{3, usb + "/1-7"}}, 3,
       "shares /dev/video0's USB device 1-7"},
      // A webcam with a microphone (uvcvideo and snd-usb-audio) behind a hub.
      {"UVC with audio", {usb + "/1-2", usb + "/1-2/1-2.4"}, usb + "/1-2/1-2.4/1-2.4:1.0",
       {{1, usb + "/1-2/1-2.4/1-2.4:1.3"}}, 1, "shares /dev/video0's USB device 1-2.4"},
      // A webcam without one, beside a headset on the same hub: the hub is
      // no shared parent; the laptop's card is not paired either.
      {"UVC without audio", {usb + "/1-2", usb + "/1-2/1-2.1", usb + "/1-2/1-2.2"}, usb + "/1-2/1-2.1/1-2.1:1.0",
       {{1, usb + "/1-2/1-2.2/1-2.2:1.0"}}, -1, "no sound device shares /dev/video0's USB device 1-2.1"},
      // cx88 behind a PCI bridge: video on function 0, cx88-alsa on function 1.
      {"PCI card", {}, "pci0000:00/0000:00:1c.0/0000:03:00.0", {{1, "pci0000:00/0000:00:1c.0/0000:03:00.1"}}, 1,
       "shares /dev/video0's PCI card 0000:03:00"},
      // vivid and snd-aloop: platform devices, neither USB nor PCI.
      {"vivid", {}, "platform/vivid.0", {{1, "platform/snd_aloop.0"}}, -1,
       "/dev/video0 hangs off no USB device or PCI card"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tree t;
    Laptop(t);
    for (const auto& d : c.usbDevices) t.UsbDevice(d);
    fs::create_directories(t.root / "devices" / c.video);
    t.Video(0, c.video);
    std::vector<int> numbers{0};
    for (const auto& [n, parent] : c.cards) {
      fs::create_directories(t.root / "devices" / parent);
      t.Card(n, parent);
      numbers.push_back(n);
    }
    const auto entries = Entries(numbers);
    const AudioPairing p = PairAudio("/dev/video0", entries, t.root.string());
    if (c.pairedCard < 0) {
      EXPECT_EQ(p.index, -1);
    } else {
      ASSERT_GE(p.index, 0);
      EXPECT_EQ(entries[size_t(p.index)].card, c.pairedCard);
      EXPECT_EQ(entries[size_t(p.index)].device, 0);
    }
    EXPECT_EQ(p.Describe("/dev/video0"), c.text);
  }
}

// A node without a sysfs entry (gone, or a file a test names) pairs with
// nothing and says why.
TEST(SoundPairing, UnknownNodeTakesTheFallback) {
  Tree t;
  Laptop(t);
  const AudioPairing p = PairAudio("/dev/video7", Entries({0}), t.root.string());
  EXPECT_EQ(p.index, -1);
  EXPECT_TRUE(p.parent.empty());
}

// devices.conf remembers a device by a name that outlives the node number:
// its by-id link (any port), else its by-path link, else its bus.
TEST(StableDeviceKey, PrefersLinksThatSurviveAReplug) {
  Tree t;
  const fs::path dev = t.root / "dev";
  fs::create_directories(dev / "v4l/by-id");
  fs::create_directories(dev / "v4l/by-path");
  std::ofstream(dev / "video2") << "";
  std::ofstream(dev / "video3") << "";
  std::ofstream(dev / "video4") << "";
  fs::create_symlink("../../video2", dev / "v4l/by-id/usb-eMPIA_Grabber-video-index0");
  fs::create_symlink("../../video2", dev / "v4l/by-path/pci-0000:00:14.0-usb-0:3:1.0-video-index0");
  fs::create_symlink("../../video3", dev / "v4l/by-path/pci-0000:00:14.0-usb-0:4:1.0-video-index0");
  const std::string d = dev.string();
  EXPECT_EQ(StableDeviceKey(d + "/video2", "usb-0000:00:14.0-3", d), d + "/v4l/by-id/usb-eMPIA_Grabber-video-index0");
  EXPECT_EQ(StableDeviceKey(d + "/video3", "usb-0000:00:14.0-4", d),
            d + "/v4l/by-path/pci-0000:00:14.0-usb-0:4:1.0-video-index0");
  EXPECT_EQ(StableDeviceKey(d + "/video4", "platform:vivid-000", d), "bus=platform:vivid-000");
  EXPECT_EQ(StableDeviceKey(d + "/video4", "", d), d + "/video4");

  // The grabber replugged elsewhere is video3 now; the by-id link follows
  // it, and the rule that names the link finds it.
  fs::remove(dev / "v4l/by-id/usb-eMPIA_Grabber-video-index0");
  fs::create_symlink("../../video3", dev / "v4l/by-id/usb-eMPIA_Grabber-video-index0");
  DeviceConfig cfg = DeviceConfig::Parse("[video " + d + "/v4l/by-id/usb-eMPIA_Grabber-video-index0]\nname = Grabber\n");
  ASSERT_TRUE(cfg.warnings.empty());
  const VideoDeviceRule* r = cfg.Find(d + "/video3", "USB2.0 Grabber", "usb-0000:00:14.0-4");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->name, "Grabber");
  EXPECT_EQ(cfg.Find(d + "/video2", "USB2.0 Grabber", "usb-0000:00:14.0-3"), nullptr);
}
