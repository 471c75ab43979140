// zorvcap-cli devices: what the platform's device enumeration finds, with
// the devices that cannot be used and why.
#include <cstdio>

#include "platform/devices/alsa/alsa_capture.h"
#include "platform/devices/filters/device_problems.h"
#include "platform/devices/v4l2/v4l2_device.h"
#include "platform/media/base.h"
#include "tools/zorvcap-cli/cli.h"

namespace zorvcap_cli {

namespace media = platform::media;
namespace dev = platform::devices;
namespace filters = platform::devices::filters;

namespace {

void ListCategory(const char* title, const GUID& category, const std::vector<std::string>& problems) {
  std::printf("%s:\n", title);
  auto devices = media::EnumerateDevices(category);
  if (devices.empty() && problems.empty()) std::printf("  (none)\n");
  for (const auto& d : devices) {
    std::printf("  %s\n", platform::com::ToUtf8(d.friendlyName).c_str());
    std::printf("      %s%s%s\n", d.path.c_str(), d.why.empty() ? "" : ": ", d.why.c_str());
  }
  for (const auto& p : problems) std::printf("  (cannot be used) %s\n", p.c_str());
}

}  // namespace

int Devices(const std::vector<std::string>& args) {
  const std::string usage = "usage: " + Commands()[2].usage + "\n";
  std::vector<Option> table;
  std::vector<std::string> rest;
  bool help = false;
  if (std::string problem = ParseOptions(args, table, rest, &help); !problem.empty())
    return UsageError(problem, usage);
  if (help) {
    std::printf("%s%s", usage.c_str(), OptionHelp(table).c_str());
    return 0;
  }
  if (!rest.empty()) return UsageError("devices takes no arguments", usage);

  // The problems are listed here, beside the devices, not on stderr.
  filters::SetDeviceReportsQuiet(true);
  dev::DeviceConfig config = dev::DeviceConfig::Load();
  std::vector<dev::NodeProblem> nodeProblems;
  dev::EnumerateVideoDevices(config, &nodeProblems);
  std::vector<std::string> video = config.warnings, audio;
  for (const auto& p : nodeProblems) video.push_back(filters::DescribeNodeProblem(p));
  for (const auto& e : dev::AlsaCapture::Enumerate()) {
    std::string error;
    if (dev::AlsaCapture::SupportedFormats(e.pcm, &error).empty())
      audio.push_back(filters::DescribeAudioProblem(e.pcm, error.empty() ? "no capture format it offers is PCM" : error));
  }
  ListCategory("Video input devices", CLSID_VideoInputDeviceCategory, video);
  ListCategory("Audio input devices", CLSID_AudioInputDeviceCategory, audio);
  filters::SetDeviceReportsQuiet(false);
  return 0;
}

}  // namespace zorvcap_cli
