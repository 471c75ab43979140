/*
 * Turns --codec and --quality into a CodecChoice, then writes that choice into the host's
 * recording choices, where the library's recording build reads it. Codec names are matched against
 * the platform's list without regard to ASCII case, once when the option is parsed and again when
 * the choice is applied, so the name stored on the host is the platform's spelling.
 */
#include "tools/zorvcap-cli/codec_option.h"

#include <cstdlib>

#include "tools/zorvcap-cli/cli_host.h"

namespace zorvcap_cli {

namespace {

// The codec's name as the platform spells it (any case given), or null.
const std::string* FindCodec(const std::vector<std::string>& codecs, const std::string& name) {
  // Equal lengths plus a case-blind suffix test amount to case-blind equality: "H264" matches
  // "h264", but "xh264" does not.
  for (const auto& c : codecs)
    if (c.size() == name.size() && EndsWithNoCase(name, c)) return &c;
  return nullptr;
}

}  // namespace

std::optional<std::string> FindRecordingCodec(const std::string& name) {
  const auto codecs = platform::media::RecordingCodecs();
  if (const auto* c = FindCodec(codecs, name)) return *c;
  return std::nullopt;
}

void AddCodecOptions(std::vector<Option>& table, CodecChoice& choice) {
  table.push_back({"--codec", "raw|ffv1|mjpeg|h264", "video compression (default raw: uncompressed)",
                   [&choice](const std::string& v) {
                     const auto* codec = FindCodec(platform::media::RecordingCodecs(), v);
                     if (!codec) return "unknown codec '" + v + "' (raw, ffv1, mjpeg or h264)";
                     // This keeps the user's spelling; ApplyCodecChoice later maps it to the
                     // platform's.
                     choice.codec = v;
                     return std::string();
                   }});
  table.push_back({"--quality", "0-100", "quality of mjpeg and h264 (default: the codec's own)",
                   [&choice](const std::string& v) {
                     char* end = nullptr;
                     long q = std::strtol(v.c_str(), &end, 10);
                     // Rejects empty text, trailing characters such as "7x", and values outside
                     // 0..100; the default of -1 leaves the codec's own quality.
                     if (v.empty() || *end || q < 0 || q > 100) return "bad quality '" + v + "' (0 to 100)";
                     choice.quality = int(q);
                     return std::string();
                   }});
}

bool ApplyCodecChoice(const CodecChoice& choice, std::string& problem) {
  const auto codecs = platform::media::RecordingCodecs();
  const std::string* codec = FindCodec(codecs, choice.codec);
  if (!codec || !platform::media::RecordingCodecAvailable(*codec)) {
    problem = "this machine's libavcodec cannot encode " + choice.codec;
    return false;
  }
  // Only codec and quality are replaced; every other recording choice already on the host is kept.
  platform::media::RecordingChoices recording = Host().Recording();
  recording.codec = *codec;
  recording.quality = choice.quality;
  Host().SetRecording(std::move(recording));
  return true;
}

}  // namespace zorvcap_cli
