// The card a command uses: device choice, the size check, opening.
//
// The exports always take the first video device whose name begins with
// "Conexant Capture" and the first audio input device. A chosen device is
// the only one the command's host lists to the library, named so that the
// library takes it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "capture_library/exports/Qelapi.h"
#include "tools/zorvcap-cli/cli.h"
#include "tools/zorvcap-cli/cli_host.h"
#include "tools/zorvcap-cli/probe.h"

namespace zorvcap_cli {

namespace media = platform::media;
using platform::com::ComPtr;

namespace {

// Opens the device itself to ask its capture pin whether it delivers width x height. Returns 0
// when it does, kExitUsage with the usual sizes it does deliver when it does not, and Fail's
// status when the device cannot be opened.
int CheckSize(const media::DeviceEntry& entry, int width, int height) {
  ComPtr<IBaseFilter> filter;
  HRESULT hr = entry.create(filter.Put());
  if (FAILED(hr) || !filter) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08x", static_cast<unsigned>(hr));
    return Fail(DeviceName(entry) + " (" + entry.path + ") cannot be opened (" + code + ")");
  }
  ComPtr<IAMStreamConfig> config = CaptureConfig(filter.Get());
  if (!config) return Fail(DeviceName(entry) + " has no capture pin to set a size on");
  if (Takes(config.Get(), width, height)) return 0;
  std::string accepted = UsualSizesTaken(config.Get());
  std::fprintf(stderr, "zorvcap-cli: %s does not deliver %dx%d; it delivers %s\n", DeviceName(entry).c_str(), width, height,
               accepted.empty() ? "none of the usual sizes" : accepted.c_str());
  return kExitUsage;
}

// The video device `wanted` names.
int FindVideo(const std::string& wanted, media::DeviceEntry* entry) {
  // A named device is matched by FindNamedDevice; with no name, the first device whose name has
  // the card prefix is taken.
  const auto devices = media::EnumerateDevices(CLSID_VideoInputDeviceCategory);
  const media::DeviceEntry* found = nullptr;
  if (!wanted.empty()) {
    found = FindNamedDevice(devices, wanted, DeviceName);
  } else {
    for (const auto& e : devices)
      if (!found && HasCardPrefix(DeviceName(e))) found = &e;
  }
  if (found) *entry = *found;
  // entry starts out default, so an empty create function means nothing matched.
  if (!entry->create) {
    if (wanted.empty()) return Fail("no video capture device");
    // Not listed: say why when it is a node that failed.
    if (std::string problem = media::MachineDevices()->VideoProblem(wanted); !problem.empty()) return Fail(problem);
    return Fail("no video device '" + wanted + "' (zorvcap-cli devices lists them)");
  }
  return 0;
}

int ChooseVideo(const std::string& wanted, int width, int height) {
  media::DeviceEntry entry;
  // A chosen device: the problems of the others are not this command's.
  int status = 0;
  {
    // Reports about other devices are kept quiet only when the user named a device.
    QuietDeviceReports quiet(!wanted.empty());
    status = FindVideo(wanted == "virtual" ? "virtual" : wanted, &entry);
  }
  if (status) return status;
  // The size is checked on the chosen device before the library opens it.
  if (int s = CheckSize(entry, width, height)) return s;
  // The default device needs no renaming, because the library picks the first device with the
  // prefix itself.
  if (wanted.empty()) return 0;
  // The library takes the first "Conexant Capture" device: the chosen one
  // is the only one it sees, named so.
  std::string name = DeviceName(entry);
  // A name without the prefix gets it: "USB Grabber" becomes the prefix followed by " (USB
  // Grabber)", and the host then lists this single entry.
  if (!HasCardPrefix(name)) entry.friendlyName = platform::com::ToUtf16(std::string(kCardPrefix) + " (" + name + ")");
  Host().SetDevices(CLSID_VideoInputDeviceCategory, std::vector<media::DeviceEntry>{entry});
  QuietDeviceReports quiet;
  media::MachineDevices()->UseVideo(entry);
  return 0;
}

int ChooseAudio(const std::string& wanted) {
  // Both an empty name and "none" leave the host's audio list as it is.
  if (wanted.empty() || wanted == "none") return 0;
  std::vector<media::DeviceEntry> entries;
  {
    QuietDeviceReports quiet;
    entries = media::EnumerateDevices(CLSID_AudioInputDeviceCategory);
  }
  // Listed devices are tried first, and "virtual" can only be found among them; any other name is
  // then tried as an ALSA PCM through the catalog.
  if (const media::DeviceEntry* e = FindNamedDevice(entries, wanted, DeviceName)) {
    Host().SetDevices(CLSID_AudioInputDeviceCategory, std::vector<media::DeviceEntry>{*e});
    return 0;
  }
  if (wanted == "virtual") return Fail("the virtual audio input is not registered");
  // Any ALSA PCM name ("hw:1,0", "plughw:CARD=X"), if it captures.
  std::string problem;
  std::optional<media::DeviceEntry> entry = media::MachineDevices()->AudioInput(wanted, &problem);
  if (!entry) return Fail(problem);
  Host().SetDevices(CLSID_AudioInputDeviceCategory, std::vector<media::DeviceEntry>{*entry});
  return 0;
}

std::string TakeDevice(std::string& slot, const std::string& value) {
  // Empty values are refused, so an empty slot always means the option was not given.
  if (value.empty()) return "a device name cannot be empty";
  slot = value;
  return {};
}

}  // namespace

void AddCardOptions(std::vector<Option>& table, CardOptions& card) {
  table.push_back({"--size", "WxH", "capture size (default 320x240); refused if the card does not deliver it",
                   [&card](const std::string& v) {
                     return ParseSize(v, card.width, card.height) ? std::string()
                                                                  : "bad size '" + v + "' (WxH, 16 to 4096 each)";
                   }});
  table.push_back({"--standard", "ntsc|pal|secam", "analog video standard", [&card](const std::string& v) {
                     // These are the standard codes that ZORV_SetVideoFormat takes and that
                     // StandardHasCaptions tests; 0 stays "not given".
                     if (v == "ntsc") card.standard = 1;
                     else if (v == "pal") card.standard = 3;
                     else if (v == "secam") card.standard = 6;
                     else return "unknown standard '" + v + "' (ntsc, pal or secam)";
                     return std::string();
                   }});
  table.push_back({"--source", "composite|svideo", "video connector", [&card](const std::string& v) {
                     // A source of 0 means not given, and OpenCard then skips it.
                     if (v == "composite") card.source = 3;
                     else if (v == "svideo") card.source = 1;
                     else return "unknown source '" + v + "' (composite or svideo)";
                     return std::string();
                   }});
  table.push_back({"--device", "NAME|/dev/videoN|virtual", "video device (default: the first Conexant Capture)",
                   [&card](const std::string& v) { return TakeDevice(card.device, v); }});
}

void AddAudioDeviceOption(std::vector<Option>& table, CardOptions& card) {
  table.push_back({"--audio-device", "NAME|none|virtual", "audio device (default: the first audio input)",
                   [&card](const std::string& v) { return TakeDevice(card.audioDevice, v); }});
}

int ChooseDevices(const CardOptions& card) {
  // Video is chosen first, and if it fails the function returns before any audio is set.
  if (int status = ChooseVideo(card.device, card.width, card.height)) return status;
  return ChooseAudio(card.audioDevice);
}

int CheckConfiguredAudio(const CardOptions& card) {
  // Runs only when no --audio-device was given: a configured input that cannot capture fails now,
  // before the card opens.
  if (!card.audioDevice.empty()) return 0;
  const auto catalog = media::MachineDevices();
  const std::string configured = catalog->ConfiguredAudio();
  if (configured.empty()) return 0;
  std::string problem;
  if (catalog->AudioInput(configured, &problem)) return 0;
  // Names the environment variable when it is set and not empty, and the config file otherwise.
  return Fail(problem + " (configured in " +
              (std::getenv("ZORV_AUDIO_DEVICE") && *std::getenv("ZORV_AUDIO_DEVICE") ? std::string("ZORV_AUDIO_DEVICE")
                                                                                       : catalog->ConfigPath()) +
              "; --audio-device chooses another, or none)");
}

bool OpenCard(const CardOptions& card) {
  // A nonzero result from ZORV_Init means a card was found; the standard and source are applied
  // after it, each only when given.
  int32_t found = ZORV_Init(0, card.width, card.height);
  if (card.standard) ZORV_SetVideoFormat(card.standard);
  if (card.source) ZORV_SetVideoSource(card.source);
  return found != 0;
}

}  // namespace zorvcap_cli
