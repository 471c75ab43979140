// `zorvcap-cli settings [--codec NAME] [--quality N|default]`: shows and
// sets the [Recording] section of ZorvCap.ini, the program's settings file,
// which the program reads when it starts. A missing file is first created
// whole with the program's defaults, so that setting a codec never needs
// the program to have run once.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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
  std::vector<std::string> positional;
  if (int status = ParseCommandLine(args, table, "settings", positional); status >= 0) return status;
  if (!positional.empty()) return UsageError("unexpected argument '" + positional[0] + "'", CommandUsage("settings"));

  const std::string path = platform::os::PrivateProfilePath(kSettingsFile);
  if (!codec.empty() || !quality.empty()) {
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
    if (!written) return Fail("cannot write " + path);
  }
  Show(path);
  return 0;
}

}  // namespace zorvcap_cli
