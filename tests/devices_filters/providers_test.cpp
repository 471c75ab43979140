// Device providers on a machine without capture devices, and which crossbar
// answers to "Conexant Crossbar".
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "platform/devices/filters/device_filters.h"
#include "platform/devices/v4l2/device_config.h"
#include "platform/devices/virtual/virtual_card.h"
#include "platform/media/base.h"
#include "tests/support/temp_dir.h"

using namespace platform::media;
namespace filters = platform::devices::filters;
namespace devices = platform::devices;
namespace vc = platform::devices::virtual_card;

namespace {

// Path of the temporary HOME, set once by NoDevices.
std::string g_home;

// No devices: no video node (a path that does not exist), and an ALSA
// "default" with no card behind it.
class NoDevices : public ::testing::Environment {
 public:
  void SetUp() override {
    m_home = std::make_unique<zorv_test::TempDir>("zorv-filters");
    g_home = m_home->Path().string();
    setenv("HOME", g_home.c_str(), 1);
    unsetenv("ALSA_CONFIG_PATH");
    setenv("ZORV_DEVICES_CONF", "", 1);
    // The video device list names a node inside the temporary home, and that node is never
    // created.
    setenv("ZORV_VIDEO_DEVICES", (g_home + "/video0").c_str(), 1);
    unsetenv("ZORV_AUDIO_DEVICE");
    // The same card-less "default" as in the ALSA test, so no real audio device is listed.
    std::ofstream(g_home + "/.asoundrc") << "pcm.!default { type hw card 31 }\n";
  }
  void TearDown() override { m_home.reset(); }

 private:
  std::unique_ptr<zorv_test::TempDir> m_home;
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new NoDevices);

// Returns the CLSID registered under the crossbar name, or nullopt when that name has no
// registration.
std::optional<CLSID> CrossbarClsid() {
  for (const auto& f : NamedFilters())
    if (f.name == u"Conexant Crossbar") return f.clsid;
  return std::nullopt;
}

// The path is derived only from the name's length, e.g. "Integrated Webcam" (17 characters)
// becomes /dev/video17.
devices::VideoDeviceEntry Entry(std::string name) {
  devices::VideoDeviceEntry e;
  e.friendlyName = std::move(name);
  e.path = "/dev/video" + std::to_string(e.friendlyName.size());
  return e;
}

// The existence of /dev/snd counts as having sound cards. The first test then skips, since real
// cards would show up in the list.
bool HasSoundCards() {
  struct stat st;
  return stat("/dev/snd", &st) == 0;
}

}  // namespace

TEST(RealDeviceProviders, ListNothingWithoutDevicesAndTheVirtualCardStaysLast) {
  if (HasSoundCards()) GTEST_SKIP() << "this machine has sound cards";
  EXPECT_TRUE(filters::VideoDeviceEntries().empty());
  EXPECT_TRUE(filters::AudioDeviceEntries().empty());

  auto video = EnumerateDevices(CLSID_VideoInputDeviceCategory);
  ASSERT_FALSE(video.empty());
  EXPECT_EQ(video.back().friendlyName, vc::kCaptureName);
  // The virtual card is the only video device, not merely the last one.
  EXPECT_EQ(video.size(), 1u);
  auto audio = EnumerateDevices(CLSID_AudioInputDeviceCategory);
  ASSERT_FALSE(audio.empty());
  EXPECT_EQ(audio.back().friendlyName, vc::kAudioName);
  EXPECT_EQ(audio.size(), 1u);
  // Enumerating without a real card leaves the virtual crossbar in place.
  EXPECT_EQ(CrossbarClsid(), vc::CLSID_VirtualCrossbar);
}

TEST(RealDeviceProviders, AVideoNodeThatCannotBeOpenedIsNotListedAndCreatesNoCrossbar) {
  // ZORV_VIDEO_DEVICES names a node that does not exist.
  EXPECT_TRUE(filters::VideoDeviceEntries().empty());
  ComPtr<IBaseFilter> crossbar;
  EXPECT_TRUE(FAILED(filters::CreateV4l2Crossbar(crossbar.Put())));
  EXPECT_FALSE(crossbar);
}

TEST(CrossbarRegistration, FollowsTheCardTheLibraryWouldPick) {
  // Names as the device layer gives them: a configured alias, the Conexant
  // drivers' built-in name, or the card's own name.
  auto config = devices::DeviceConfig::Parse(
      "[video card=USB2.0 Grabber]\nname = Conexant Capture (USB grabber)\n"
      "[video /dev/video7]\nname = conexant capture (lower case)\n");
  // The message after << is built only when the assertion fails, so front() is never called on an
  // empty list.
  ASSERT_TRUE(config.warnings.empty()) << config.warnings.front();
  const devices::VideoDeviceRule* grabber = config.Find("/dev/video3", "USB2.0 Grabber", "usb-1");
  const devices::VideoDeviceRule* lower = config.Find("/dev/video7", "Webcam", "usb-2");
  ASSERT_TRUE(grabber && lower);

  // real states both whether PickedCard finds a card and which crossbar the name should then point
  // at.
  struct Case {
    const char* what;
    std::vector<std::string> names;
    bool real;
  } cases[] = {
      {"no real device", {}, false},
      {"a grabber named by the configuration", {grabber->name}, true},
      {"a Conexant driver's card", {"Conexant Capture (cx88)"}, true},
      {"the exact prefix", {"Conexant Capture"}, true},
      {"a webcam before the card", {"Integrated Webcam", "Conexant Capture (bttv)"}, true},
      {"only a webcam", {"Integrated Webcam"}, false},
      {"the name in another case", {lower->name}, false},
      {"fifteen characters of the prefix", {"Conexant Captur"}, false},
  };
  // The cases show the match needs the full 16-character "Conexant Capture" prefix with exact
  // case. A webcam listed first does not stop a later card from being picked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<devices::VideoDeviceEntry> entries;
    for (const auto& n : c.names) entries.push_back(Entry(n));
    const auto* picked = filters::PickedCard(entries);
    EXPECT_EQ(picked != nullptr, c.real);
    filters::UpdateCrossbarRegistration(entries);
    EXPECT_EQ(CrossbarClsid(), c.real ? filters::CLSID_V4l2Crossbar : vc::CLSID_VirtualCrossbar);
  }
  // An empty list puts the virtual crossbar back, which later tests expect.
  filters::UpdateCrossbarRegistration({});
  EXPECT_EQ(CrossbarClsid(), vc::CLSID_VirtualCrossbar);
}

TEST(CrossbarRegistration, LeavesARemovedNameOrAnotherFilterAlone) {
  const std::vector<devices::VideoDeviceEntry> real{Entry("Conexant Capture (cx88)")};
  // With the name unregistered, an update for a real card does not add it back.
  UnregisterNamedFilter(u"Conexant Crossbar");
  filters::UpdateCrossbarRegistration(real);
  EXPECT_EQ(CrossbarClsid(), std::nullopt);

  const CLSID other = platform::com::Guid("{0BADF00D-0000-4000-8000-000000000001}");
  RegisterNamedFilter(u"Conexant Crossbar", other);
  // A name registered to another CLSID is left as it is, both for a real card and for an empty
  // list.
  filters::UpdateCrossbarRegistration(real);
  EXPECT_EQ(CrossbarClsid(), other);
  filters::UpdateCrossbarRegistration({});
  EXPECT_EQ(CrossbarClsid(), other);

  // Restores the virtual crossbar registration for any test that runs afterwards.
  RegisterNamedFilter(u"Conexant Crossbar", vc::CLSID_VirtualCrossbar);
}
