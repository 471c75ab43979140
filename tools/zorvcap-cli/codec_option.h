// zorvcap-cli's video compression options for `record`:
//   --codec raw|ffv1|mjpeg|h264   (default raw)
//   --quality N                   (0 to 100; the codec's default when left out)
// The choice goes to the platform, where the library's recording build
// finds it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/media/host.h"
#include "tools/zorvcap-cli/cli.h"

namespace zorvcap_cli {

struct CodecChoice {
  std::string codec = "raw";
  int quality = -1;
};

// The codec's name as the platform spells it (any case given), or nullopt.
std::optional<std::string> FindRecordingCodec(const std::string& name);

// The rows --codec and --quality of a command's option table.
void AddCodecOptions(std::vector<Option>& table, CodecChoice& choice);

// Hands the choice to the platform; false with `problem` set when this
// machine's libavcodec cannot encode the codec.
bool ApplyCodecChoice(const CodecChoice& choice, std::string& problem);

}  // namespace zorvcap_cli
