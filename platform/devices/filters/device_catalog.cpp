// The device layer's answers to a front end (host.h's DeviceCatalog): the
// devices that cannot be used and why, the video nodes, devices.conf, an
// ALSA PCM named by hand, and what a driver lists.
#include <memory>

#include "platform/devices/alsa/alsa_capture.h"
#include "platform/devices/filters/device_filters.h"
#include "platform/devices/filters/device_problems.h"
#include "platform/devices/v4l2/device_config.h"
#include "platform/devices/v4l2/v4l2_device.h"
#include "platform/devices/virtual/virtual_card.h"
#include "platform/media/host.h"

namespace platform::devices::filters {

namespace {

using media::DeviceEntry;

// The crossbar's video inputs by connector type.
std::vector<std::string> CrossbarInputs(IAMCrossbar* crossbar) {
  // The video input names in the crossbar's input order; for inputs typed S-Video, tuner,
  // Composite and audio line it gives "S-Video", "Tuner", "Composite". A null crossbar or a failed
  // pin count gives an empty list, and an input whose info query fails is skipped rather than
  // ending the walk.
  long outputs = 0, inputs = 0;
  std::vector<std::string> names;
  if (!crossbar || crossbar->get_PinCounts(&outputs, &inputs) != S_OK) return names;
  for (long i = 0; i < inputs; ++i) {
    long related = 0, type = 0;
    if (crossbar->get_CrossbarPinInfo(TRUE, i, &related, &type) != S_OK) continue;
    switch (type) {
      case PhysConn_Video_Tuner: names.push_back("Tuner"); break;
      case PhysConn_Video_Composite: names.push_back("Composite"); break;
      case PhysConn_Video_SVideo: names.push_back("S-Video"); break;
      default: break;  // audio pins
    }
  }
  return names;
}

// Keeps no state between calls: each query loads devices.conf or enumerates the devices again, so
// its answers follow what is present at the call.
class Catalog : public media::DeviceCatalog {
 public:
  std::vector<std::string> VideoProblems() override {
    DeviceConfig config = DeviceConfig::Load();
    std::vector<NodeProblem> nodeProblems;
    EnumerateVideoDevices(config, &nodeProblems);
    // The config's own warnings come first, then one line per video node that could not be used.
    std::vector<std::string> out = config.warnings;
    for (const auto& p : nodeProblems) out.push_back(DescribeNodeProblem(p));
    return out;
  }

  std::vector<std::string> AudioProblems() override {
    std::vector<std::string> out;
    for (const auto& e : AlsaCapture::Enumerate(DeviceConfig::Load())) {
      std::string error;
      // An empty error with no formats means the PCM opened but offered nothing PCM, so a fixed
      // reason stands in for the driver's text.
      if (AlsaCapture::SupportedFormats(e.pcm, &error).empty())
        out.push_back(DescribeAudioProblem(e.pcm, error.empty() ? "no capture format it offers is PCM" : error));
    }
    return out;
  }

  std::string VideoProblem(const std::string& wanted) override {
    std::vector<NodeProblem> problems;
    EnumerateVideoDevices(DeviceConfig::Load(), &problems);
    for (const auto& p : problems)
      if (p.path == wanted) return DescribeNodeProblem(p);
    // A path that enumeration did not flag but that names a node is probed directly; a node that
    // opens, or a name without a leading '/', gives an empty string, meaning no problem.
    if (!wanted.empty() && wanted[0] == '/') {
      V4l2Device probe;
      if (DeviceStatus s = probe.Open(wanted); !s) return DescribeNodeProblem({wanted, s});
    }
    return {};
  }

  std::vector<media::VideoNode> VideoNodes() override {
    std::vector<media::VideoNode> out;
    for (const auto& v : EnumerateVideoDevices())
      out.push_back({v.path, v.friendlyName, v.description.card, StableDeviceKey(v.path, v.description.bus)});
    return out;
  }

  std::string ConfigPath() override { return DeviceConfigPath(); }
  std::string ConfiguredAudio() override { return DeviceConfig::Load().defaultAudio; }

  std::optional<DeviceEntry> AudioInput(const std::string& name, std::string* problem) override {
    std::string error;
    if (AlsaCapture::SupportedFormats(name, &error).empty()) {
      if (problem) *problem = DescribeAudioProblem(name, error.empty() ? "no capture format it offers is PCM" : error);
      return std::nullopt;
    }
    // The factory keeps its own copy of the entry; CreateAlsaAudio queries the formats again and
    // fails with E_FAIL if they have gone by then.
    AudioDeviceEntry alsa{name, name};
    return DeviceEntry{com::ToUtf16(name), name, [alsa](IBaseFilter** f) { return CreateAlsaAudio(alsa, f); },
                       "ALSA capture PCM"};
  }

  void UseVideo(const DeviceEntry& entry) override {
    std::vector<VideoDeviceEntry> picked;
    // "virtual", or a path not among the enumerated nodes, leaves `picked` empty, so the crossbar
    // registration is updated with no V4L2 device.
    if (entry.path != "virtual")
      for (auto& d : EnumerateVideoDevices())
        if (d.path == entry.path) {
          // The front end's friendly name replaces the driver's in what gets registered.
          d.friendlyName = com::ToUtf8(entry.friendlyName);
          picked.assign(1, d);
        }
    UpdateCrossbarRegistration(picked);
  }

  media::DriverFacts Facts(const DeviceEntry& entry) override {
    media::DriverFacts facts;
    if (entry.path == "virtual") {
      ComPtr<IAMCrossbar> crossbar;
      // A failed creation leaves the pointer null, which CrossbarInputs answers with an empty
      // list.
      CoCreateInstance(virtual_card::CLSID_VirtualCrossbar, nullptr, CLSCTX_INPROC_SERVER, IidOf<IAMCrossbar>(),
                       crossbar.PutVoid());
      facts.inputs = CrossbarInputs(crossbar.Get());
      return facts;
    }
    V4l2Device device;
    // A node that will not open gives empty facts rather than an error.
    if (!device.Open(entry.path)) return facts;
    std::vector<InputInfo> list;
    device.Inputs(&list);
    for (const auto& in : list) facts.inputs.push_back(in.name);
    std::vector<std::string> fourccs;
    device.PixelFormats(&fourccs);
    facts.pixelFormats = std::move(fourccs);
    return facts;
  }

  std::string PictureSound() override {
    const auto alsa = AlsaCapture::Enumerate(DeviceConfig::Load());
    const struct PictureSound sound = PairPictureSound(alsa);
    const auto audios = media::EnumerateDevices(CLSID_AudioInputDeviceCategory);
    // With no audio input at all, the line still carries what pairing found.
    if (audios.empty()) return "  none: no audio input device (" + sound.text + ")\n";
    const std::string first = "\"" + com::ToUtf8(audios.front().friendlyName) + "\" (" + audios.front().path + ")";
    const bool paired = sound.pairing.index >= 0;
    // Pairing chose a PCM, but the first audio input listed is another device: that first device
    // is reported as the one used, and the paired PCM as capturing in none of the offered formats.
    if (paired && audios.front().path != alsa[size_t(sound.pairing.index)].pcm)
      return "  " + first + ", the first capture device (fallback: " + sound.text + ", " +
             alsa[size_t(sound.pairing.index)].pcm + ", captures in none of the offered formats)\n";
    if (paired) return "  " + first + ", paired: it " + sound.text + "\n";
    return "  " + first + ", the first capture device (fallback: " + sound.text + ")\n";
  }
};

}  // namespace

// One shared catalog instance serves every front-end query.
void RegisterDeviceCatalog() { media::RegisterDeviceCatalog(std::make_shared<Catalog>()); }

}  // namespace platform::devices::filters
