// Video compression on FFmpeg's libavcodec, for recordings that fit on a
// disk: FFV1 (lossless), Motion JPEG and H.264 (libx264). VideoEncoder turns
// uncompressed frames (bottom-up RGB24/RGB32 DIBs or YUY2) into the chunks
// an AVI file stores; the compressor filter runs it on its own thread.
//
// Every codec works without B-frames, so packets come out in the order the
// frames went in (AVI stores no presentation times).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/media/formats.h"

struct AVBufferRef;  // libavutil's

namespace platform::media {

enum class VideoCodec { kRaw, kFfv1, kMjpeg, kH264 };

struct VideoCodecInfo {
  VideoCodec codec;
  const char* name;            // as users type it: "raw", "ffv1", "mjpeg", "h264"
  const char16_t* friendlyName;  // in the video compressor category; empty for raw
  uint32_t fourcc;             // biCompression of the stream; BI_RGB for raw
};
std::span<const VideoCodecInfo> VideoCodecs();
const VideoCodecInfo* FindVideoCodec(std::string_view name);  // case-insensitive; null when unknown

// The options each codec is opened with, in the words of the ffmpeg
// command line ("-c:v libx264 -preset veryfast ..."), so that a peer can be
// given exactly the same.
struct EncoderOptions {
  std::string encoder;  // libavcodec's encoder name
  std::string pixelFormat;
  std::vector<std::pair<std::string, std::string>> options;  // codec options, as -key value
};
EncoderOptions OptionsFor(VideoCodec codec, int quality, double fps);

struct EncodedChunk {
  const uint8_t* data;
  size_t size;
  bool keyframe;
  // The packet's reference-counted buffer holding `data`: av_buffer_ref
  // keeps the bytes past the callback without a copy.
  AVBufferRef* buffer;
};

class VideoEncoder {
 public:
  // Input: the frames' format as a DIB header (BI_RGB 24 or 32 bits, bottom-up
  // when biHeight > 0, or YUY2), and how their lines were taken when known:
  // the codec is told the sample aspect, the field order (H.264 codes woven
  // frames as interlaced) and BT.601's colours of the standard. With
  // `headersApart` the codec's parameter sets go in CodecData() only, not
  // in the stream. Null with `error` set when the codec cannot be opened for it.
  static std::unique_ptr<VideoEncoder> Create(VideoCodec codec, int quality, const BITMAPINFOHEADER& input,
                                              REFERENCE_TIME frameDuration, std::string* error,
                                              const std::optional<VideoFieldInfo>& fields = std::nullopt,
                                              bool headersApart = false);
  ~VideoEncoder();
  VideoEncoder(const VideoEncoder&) = delete;
  VideoEncoder& operator=(const VideoEncoder&) = delete;

  // The stream's header: the FourCC, 24 bits and the largest frame size;
  // biSize counts the codec's private data (CodecData()).
  const BITMAPINFOHEADER& OutputHeader() const { return m_output; }
  const std::vector<uint8_t>& CodecData() const { return m_codecData; }

  // The pixel converter's vector loads read up to this many bytes past the
  // last row in memory, so a frame's buffer holds them after the frame.
  static constexpr size_t kInputPadding = 64;
  // Bytes of one frame of the input format, without the padding.
  size_t FrameBytes() const;

  // Encodes one frame of the input format from a buffer of `bufferSize`
  // bytes (FrameBytes() + kInputPadding at least; less is refused); `deliver`
  // gets the chunks that are ready, in order. Returns false when the codec
  // failed or the buffer is short.
  using Deliver = std::function<void(const EncodedChunk&)>;
  bool Encode(const uint8_t* frame, size_t bufferSize, const Deliver& deliver);
  // The chunks the codec still holds.
  bool Flush(const Deliver& deliver);
  const std::string& ErrorText() const { return m_error; }

 private:
  VideoEncoder() = default;
  bool Drain(const Deliver& deliver);
  bool Fail(const char* what, int err);

  struct Av;
  std::unique_ptr<Av> m_av;
  BITMAPINFOHEADER m_input{};
  BITMAPINFOHEADER m_output{};
  std::vector<uint8_t> m_codecData;
  int64_t m_nextPts = 0;
  bool m_interlaced = false, m_topFieldFirst = true;
  std::string m_error;
};

// The compressor filter of each codec (also listed, with its friendly
// name, in the CLSID_VideoCompressorCategory device category).
const CLSID& VideoCompressorClsid(VideoCodec codec);
// Whether this machine's libavcodec can encode the codec (raw: always).
bool VideoCodecAvailable(VideoCodec codec);

}  // namespace platform::media
