// `zorvcap-cli settings [--codec NAME] [--quality N|default] [--container
// avi|mkv] [--audio 48k|48k24|default] [--keep-rate yes|no]`: shows and sets
// the [Recording] section of ZorvCap.ini, the program's settings file,
// which the program reads when it starts. A missing file is first created
// whole with the program's defaults, so that setting a codec never needs
// the program to have run once.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/media/host.h"
#include "platform/media/recording_settings.h"
#include "platform/os/profile_file.h"
#include "platform/os/win32.h"
#include "tools/zorvcap-cli/cli.h"
#include "tools/zorvcap-cli/codec_option.h"

namespace zorvcap_cli {

namespace {

constexpr char kSettingsFile[] = "ZorvCap.ini";

// What the program itself writes when it ends with no settings file: the
// picture settings of a first start (PAL, S-Video, colours at the middle),
// and uncompressed recordings.
constexpr char kDefaults[] =
    "[ColorSetup]\n"
    "Brightness=128\n"
    "Contrast=128\n"
    "Saturation=128\n"
    "Hue=128\n"
    "[SourceSelect]\n"
    "Source=1\n"
    "[VideoFormat]\n"
    "VideoFmt=1\n"
    "[Recording]\n"
    "Codec=raw\n";

std::string ReadRecording(const char* key) {
  char value[256] = {};
  ::GetPrivateProfileStringA("Recording", key, "", value, sizeof value, kSettingsFile);
  return value;
}

bool FileExists(const std::string& path) { return FileSize(path) >= 0; }

void Show(const std::string& path) {
  std::printf("%s%s\n[Recording]\n", path.c_str(), FileExists(path) ? "" : " (not created yet; these are the defaults)");
  std::string codec = ReadRecording("Codec");
  std::printf("Codec=%s\n", codec.empty() ? "raw" : codec.c_str());
  const std::string quality = ReadRecording("Quality");
  if (quality.empty())
    std::printf("; no Quality: the codec's own default\n");
  else
    std::printf("Quality=%s\n", quality.c_str());
  // The keys beyond the codec, when the file has them, and what the program
  // does with a value it cannot read.
  struct Key {
    const char* name;
    std::string (*read)(const std::string&, platform::media::RecordingChoices&);
    const char* instead;
  };
  for (const Key& key : {Key{"Container", platform::media::ReadContainerSetting, "ZorvCap records AVI"},
                         Key{"Audio", platform::media::ReadAudioSetting, "ZorvCap records Capture Setup's quality"},
                         Key{"KeepRate", platform::media::ReadKeepRateSetting,
                             "ZorvCap lets the sound set the header's rate"}}) {
    const std::string value = ReadRecording(key.name);
    if (value.empty()) continue;
    std::printf("%s=%s\n", key.name, value.c_str());
    platform::media::RecordingChoices choices;
    if (const std::string problem = key.read(value, choices); !problem.empty())
      Note(std::string(key.name) + ": " + problem + ": " + key.instead);
  }
  // What the program will make of it: it records uncompressed video instead
  // of a codec it cannot use.
  if (codec.empty()) codec = "raw";
  const auto info = FindRecordingCodec(codec);
  if (!info)
    Note("'" + codec + "' is no video compressor (raw, ffv1, mjpeg or h264): ZorvCap records uncompressed video");
  else if (!platform::media::RecordingCodecAvailable(*info))
    Note("this machine's libavcodec cannot encode " + codec + ": ZorvCap records uncompressed video");
}

}  // namespace

int Settings(const std::vector<std::string>& args) {
  std::string codec;
  std::string quality;  // "" unchanged, "default" removes the key
  std::vector<Option> table = {
      {"--codec", "raw|ffv1|mjpeg|h264", "the video compressor of ZorvCap's recordings",
       [&codec](const std::string& v) {
         const auto info = FindRecordingCodec(v);
         if (!info) return "unknown codec '" + v + "' (raw, ffv1, mjpeg or h264)";
         codec = *info;
         return std::string();
       }},
      {"--quality", "0-100|default", "quality of mjpeg and h264 (default: the codec's own)",
       [&quality](const std::string& v) {
         if (v == "default") {
           quality = v;
           return std::string();
         }
         char* end = nullptr;
         const long q = std::strtol(v.c_str(), &end, 10);
         if (v.empty() || *end || q < 0 || q > 100) return "bad quality '" + v + "' (0 to 100, or default)";
         quality = std::to_string(q);
         return std::string();
       }},
  };
  // The keys beyond the codec: "" unchanged, "default" removes the key.
  std::string container, audio, keepRate;
  auto choice = [](std::string& into, const char* name,
                   std::string (*read)(const std::string&, platform::media::RecordingChoices&)) {
    return [&into, name, read](const std::string& v) {
      if (v == "default") {
        into = v;
        return std::string();
      }
      platform::media::RecordingChoices choices;
      if (v.empty()) return std::string(name) + " needs a value";
      if (std::string problem = read(v, choices); !problem.empty()) return problem;
      // Written as the program's documentation spells it ("mkv", "1").
      into = read == platform::media::ReadContainerSetting ? choices.container
             : read == platform::media::ReadAudioSetting   ? choices.audioFormat
                                                           : std::string(choices.keepRate ? "1" : "0");
      return std::string();
    };
  };
  table.push_back({"--container", "avi|mkv|default", "the container of ZorvCap's recordings (default avi)",
                   choice(container, "--container", platform::media::ReadContainerSetting)});
  table.push_back({"--audio", "48k|48k24|default",
                   "48 kHz stereo at 16 or 24 bits in place of Capture Setup's quality (default: that quality)",
                   choice(audio, "--audio", platform::media::ReadAudioSetting)});
  table.push_back({"--keep-rate", "yes|no|default",
                   "yes: an AVI header keeps the card's frame rate, the sound follows the video's clock (default no)",
                   choice(keepRate, "--keep-rate", platform::media::ReadKeepRateSetting)});
  std::vector<std::string> positional;
  if (int status = ParseCommandLine(args, table, "settings", positional); status >= 0) return status;
  if (!positional.empty()) return UsageError("unexpected argument '" + positional[0] + "'", CommandUsage("settings"));

  const std::string path = platform::os::PrivateProfilePath(kSettingsFile);
  if (!codec.empty() || !quality.empty() || !container.empty() || !audio.empty() || !keepRate.empty()) {
    if (!codec.empty()) {
      if (!platform::media::RecordingCodecAvailable(codec))
        return Fail("this machine's libavcodec cannot encode " + codec + "; " + path + " is unchanged");
    }
    if (int err = platform::os::CreatePrivateProfile(kSettingsFile, kDefaults); err != 0 && err != EEXIST)
      return Fail(path + ": " + std::strerror(err));
    const bool written =
        (codec.empty() || ::WritePrivateProfileStringA("Recording", "Codec", codec.c_str(), kSettingsFile)) &&
        (quality.empty() || ::WritePrivateProfileStringA("Recording", "Quality",
                                                          quality == "default" ? nullptr : quality.c_str(),
                                                          kSettingsFile));
    bool more = true;
    for (const auto& [key, value] : {std::pair<const char*, const std::string&>{"Container", container},
                                     {"Audio", audio},
                                     {"KeepRate", keepRate}})
      if (!value.empty())
        more = more && ::WritePrivateProfileStringA("Recording", key, value == "default" ? nullptr : value.c_str(),
                                                    kSettingsFile);
    if (!written || !more) return Fail("cannot write " + path);
  }
  Show(path);
  return 0;
}

}  // namespace zorvcap_cli
