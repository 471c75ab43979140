// A per-frame checksum sidecar written while recording, in the format of
// ffmpeg's framemd5 muxer: one line for each frame of the video stream, its
// time in frames and the MD5 of the picture as ffmpeg decodes it (raw
// frames top down and packed, FFV1 decoded). `ffmpeg -i RECORDING -map 0:v
// -f framemd5` of the finished file prints the same hashes. Lossy codecs
// are refused: their pictures are not the recording's frames.
// The work is done by the codec module, loaded when a sidecar is opened.
#pragma once

#include <memory>
#include <string>

#include "platform/media/formats.h"

namespace platform::media {

class FrameMd5Sidecar {
 public:
  // `format`: the video stream's (raw DIB, YUY2 or FFV1 with its private
  // data after the header). Null with `problem` set when it cannot be made.
  static std::unique_ptr<FrameMd5Sidecar> Open(const std::string& path, const BITMAPINFOHEADER& format,
                                               const uint8_t* codecData, size_t codecBytes,
                                               REFERENCE_TIME frameDuration, std::string* problem);
  ~FrameMd5Sidecar();
  FrameMd5Sidecar(const FrameMd5Sidecar&) = delete;
  FrameMd5Sidecar& operator=(const FrameMd5Sidecar&) = delete;
  // One frame as the file stores it, and its start time (100 ns).
  bool Add(const uint8_t* data, size_t size, REFERENCE_TIME start);

 private:
  explicit FrameMd5Sidecar(void* handle) : m_handle(handle) {}
  void* m_handle;
};

// Whether a codec's frames can be checked this way (raw and lossless).
bool FrameMd5Allowed(const std::string& codec);

}  // namespace platform::media
