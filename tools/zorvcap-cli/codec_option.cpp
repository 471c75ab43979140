#include "tools/zorvcap-cli/codec_option.h"

#include <cstdlib>

#include "platform/media/codecs/video_encoder.h"

namespace zorvcap_cli {

void AddCodecOptions(std::vector<Option>& table, CodecChoice& choice) {
  table.push_back({"--codec", "raw|ffv1|mjpeg|h264", "video compression (default raw: uncompressed)",
                   [&choice](const std::string& v) {
                     if (!platform::media::FindVideoCodec(v)) return "unknown codec '" + v + "' (raw, ffv1, mjpeg or h264)";
                     choice.codec = v;
                     return std::string();
                   }});
  table.push_back({"--quality", "0-100", "quality of mjpeg and h264 (default: the codec's own)",
                   [&choice](const std::string& v) {
                     char* end = nullptr;
                     long q = std::strtol(v.c_str(), &end, 10);
                     if (v.empty() || *end || q < 0 || q > 100) return "bad quality '" + v + "' (0 to 100)";
                     choice.quality = int(q);
                     return std::string();
                   }});
}

bool ApplyCodecChoice(const CodecChoice& choice, std::string& problem) {
  using namespace platform::media;
  const VideoCodecInfo* info = FindVideoCodec(choice.codec);
  if (!info || !VideoCodecAvailable(info->codec)) {
    problem = "this machine's libavcodec cannot encode " + choice.codec;
    return false;
  }
  SetRecordingCompressor({info->codec, choice.quality});
  return true;
}

}  // namespace zorvcap_cli
