// Device providers for the real cards, and the registration of the card's
// crossbar under "Conexant Crossbar" when a real card is the one picked.
#include <alsa/asoundlib.h>

#include <algorithm>
#include <mutex>

#include "platform/devices/filters/device_filters.h"
#include "platform/devices/filters/device_problems.h"
#include "platform/devices/virtual/virtual_card.h"

namespace platform::devices::filters {

using namespace platform::media;

namespace {

std::u16string Widen(const std::string& s) {
  // Friendly names are UTF-8 from the driver or the configuration; the
  // graph's strings are UTF-16.
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp = c;
    size_t n = 1;
    if (c >= 0xf0 && i + 3 < s.size()) {
      cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3fu) << 12) | ((s[i + 2] & 0x3fu) << 6) | (s[i + 3] & 0x3fu);
      n = 4;
    } else if (c >= 0xe0 && i + 2 < s.size()) {
      cp = ((c & 0x0fu) << 12) | ((s[i + 1] & 0x3fu) << 6) | (s[i + 2] & 0x3fu);
      n = 3;
    } else if (c >= 0xc0 && i + 1 < s.size()) {
      cp = ((c & 0x1fu) << 6) | (s[i + 1] & 0x3fu);
      n = 2;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xd800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xdc00 + (cp & 0x3ff)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += n;
  }
  return out;
}

constexpr const char16_t* kCrossbarName = u"Conexant Crossbar";

}  // namespace

void UpdateCrossbarRegistration(const std::vector<VideoDeviceEntry>& entries) {
  static std::mutex m;
  std::lock_guard lock(m);
  std::optional<CLSID> current;
  for (const auto& f : NamedFilters())
    if (f.name == kCrossbarName) current = f.clsid;
  if (!current) return;  // removed on purpose: stays removed
  const CLSID want = PickedCard(entries) ? CLSID_V4l2Crossbar : virtual_card::CLSID_VirtualCrossbar;
  // Only our two crossbars are switched; another filter registered under
  // the name (a test's) is left alone.
  if (*current != want && (*current == CLSID_V4l2Crossbar || *current == virtual_card::CLSID_VirtualCrossbar))
    RegisterNamedFilter(kCrossbarName, want);
}

std::vector<DeviceEntry> VideoDeviceEntries() {
  DeviceConfig config = DeviceConfig::Load();
  for (const std::string& w : config.warnings) ReportDeviceProblem(w);
  std::vector<NodeProblem> problems;
  auto found = EnumerateVideoDevices(config, &problems);
  UpdateCrossbarRegistration(found);
  if (!problems.empty()) {
    const VideoDeviceEntry* picked = PickedCard(found);
    const std::string standIn = picked ? "\"" + picked->friendlyName + "\" (" + picked->path + ") stands in"
                                       : "the virtual card stands in";
    for (const NodeProblem& p : problems) ReportDeviceProblem(DescribeNodeProblem(p) + "; " + standIn);
  }
  std::vector<DeviceEntry> out;
  for (const auto& e : found) {
    out.push_back({Widen(e.friendlyName), e.path,
                   [e](IBaseFilter** filter) { return CreateV4l2Capture(e, filter); }, e.why});
  }
  return out;
}

PictureSound PairPictureSound(const std::vector<AudioDeviceEntry>& alsa, const std::string& sysfsRoot) {
  PictureSound out;
  // The card the library will take, as the video category lists it now (a
  // device chosen on the command line included).
  const std::u16string prefix = Widen(kConexantCapturePrefix);
  for (const DeviceEntry& v : EnumerateDevices(CLSID_VideoInputDeviceCategory)) {
    if (v.friendlyName.compare(0, prefix.size(), prefix) != 0) continue;
    if (!v.path.empty() && v.path[0] == '/') out.videoPath = v.path;
    break;
  }
  if (out.videoPath.empty()) {
    out.text = "the virtual card has no sound device of its own";
    return out;
  }
  out.pairing = PairAudio(out.videoPath, alsa, sysfsRoot);
  out.text = out.pairing.Describe(out.videoPath);
  return out;
}

std::vector<DeviceEntry> AudioDeviceEntries() {
  std::vector<DeviceEntry> out;
  const DeviceConfig config = DeviceConfig::Load();
  const std::string& configured = config.defaultAudio;
  std::vector<std::string> refused;
  std::vector<AudioDeviceEntry> alsa = AlsaCapture::Enumerate(config);
  // The picked card's own sound device goes first: the library records the
  // first one, and a grabber's picture belongs with its own sound.
  const PictureSound paired = PairPictureSound(alsa);
  if (paired.pairing.index > 0) {
    std::rotate(alsa.begin(), alsa.begin() + paired.pairing.index, alsa.begin() + paired.pairing.index + 1);
  }
  for (const auto& e : alsa) {
    // A PCM that opens for capture in none of the offered formats (no sound
    // card behind "default") is not listed; the configured one is reported.
    std::string error;
    if (AlsaCapture::SupportedFormats(e.pcm, &error).empty()) {
      if (e.pcm == configured)
        refused.push_back(DescribeAudioProblem(e.pcm, error.empty() ? "no capture format it offers is PCM" : error));
      continue;
    }
    std::string why = "ALSA capture PCM";
    if (paired.pairing.index >= 0 && e.pcm == alsa.front().pcm) why += "; the picture's sound: " + paired.text;
    out.push_back({Widen(e.friendlyName), e.pcm, [e](IBaseFilter** filter) { return CreateAlsaAudio(e, filter); },
                   why});
  }
  if (!out.empty() && paired.pairing.index < 0 && out.front().why == "ALSA capture PCM")
    out.front().why += "; the first capture device, taken for the picture's sound (" + paired.text + ")";
  for (const std::string& r : refused)
    ReportDeviceProblem(r + "; " + (out.empty() ? std::string("the virtual audio input stands in")
                                                : "\"" + platform::com::ToUtf8(out.front().friendlyName) +
                                                      "\" stands in"));
  return out;
}

}  // namespace platform::devices::filters

namespace platform::devices::filters {
void RegisterDeviceCatalog();
}  // namespace platform::devices::filters

namespace platform::media {

void RegisterRealDevices() {
  using namespace platform::devices::filters;
  RegisterDeviceCatalog();
  com::RegisterClass(CLSID_V4l2Crossbar, "Conexant Crossbar (V4L2)", [](REFIID iid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    ComPtr<IBaseFilter> f;
    HRESULT hr = CreateV4l2Crossbar(f.Put());
    if (FAILED(hr)) return hr;
    return f->QueryInterface(iid, ppv);
  });
  RegisterDeviceProvider(CLSID_VideoInputDeviceCategory, kRealDeviceOrder, "v4l2-video", VideoDeviceEntries);
  RegisterDeviceProvider(CLSID_AudioInputDeviceCategory, kRealDeviceOrder, "alsa-audio", AudioDeviceEntries);
}

}  // namespace platform::media
