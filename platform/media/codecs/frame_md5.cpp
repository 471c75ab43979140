// The frame checksum sidecar's module side: frames hashed as ffmpeg's
// framemd5 hashes the decoded picture (packed planes, rows top down), raw
// frames directly, FFV1 through libavcodec's own decoder so that every
// byte, padding included, is the one ffmpeg prints.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/media/avi/avi_file.h"
#include "platform/media/codecs/codec_module.h"
#include "platform/media/codecs/video_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/md5.h>
}

namespace platform::media {
namespace {

struct Sidecar {
  FILE* file = nullptr;
  // A copy of the caller's header, taken in Open; its compression decides in Add whether frames
  // are hashed directly or decoded first.
  BITMAPINFOHEADER format{};
  // Set in Open and never zero or negative, since Open refuses such values; Add divides by it.
  REFERENCE_TIME frameDuration = 0;
  // The start time of the first frame added becomes the origin, so the first frame is always index
  // 0.
  bool haveOrigin = false;
  REFERENCE_TIME origin = 0;
  // -1 so that index 0 is the first one written.
  int64_t lastIndex = -1;
  AVCodecContext* decoder = nullptr;  // FFV1
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  AVMD5* md5 = nullptr;
  // A buffer reused from frame to frame for the decoded picture in packed form.
  std::vector<uint8_t> packed;
  ~Sidecar() {
    if (file) std::fclose(file);
    avcodec_free_context(&decoder);
    av_frame_free(&frame);
    av_packet_free(&packet);
    av_free(md5);
  }

  // Writes one line in the header's columns: stream 0, dts and pts both the frame index, duration
  // 1, the byte count hashed, then the 16 digest bytes as 32 hex digits. The flush after each line
  // keeps the file complete up to the last frame written.
  void Line(int64_t index, size_t bytes, const uint8_t digest[16]) {
    std::fprintf(file, "0, %10lld, %10lld, %8d, %8zu, ", static_cast<long long>(index), static_cast<long long>(index), 1,
                 bytes);
    for (int i = 0; i < 16; ++i) std::fprintf(file, "%02x", digest[i]);
    std::fputc('\n', file);
    std::fflush(file);
  }

  bool Add(const uint8_t* data, size_t size, REFERENCE_TIME start) {
    if (!haveOrigin) {
      haveOrigin = true;
      origin = start;
    }
    // Rounds to the nearest frame slot: with frameDuration 400000 and origin 0, a start of 590000
    // gives (590000 + 200000) / 400000 = 1, and 600000 gives 2.
    const int64_t index = (start - origin + frameDuration / 2) / frameDuration;
    // A frame that lands on an index already written, or an empty one, is skipped and still counts
    // as success. Skipped slots leave gaps in the index column.
    if (index <= lastIndex || size == 0) return true;
    lastIndex = index;
    uint8_t digest[16];
    const int width = format.biWidth, height = std::abs(format.biHeight);
    if (format.biCompression == BI_RGB || format.biCompression == FourCC("YUY2")) {
      // Packed rows, top down: a bottom-up DIB is read from its last row.
      const size_t stride = size_t(DibStride(width, format.biBitCount));
      // Only the pixel bytes of a row are hashed; any padding the stride adds past them is left
      // out.
      const size_t row = size_t(width) * format.biBitCount / 8;
      // A buffer too short for every stride of the picture fails the frame.
      if (size < stride * size_t(height)) return false;
      // YUY2 is always read top down; only BI_RGB with a positive height is stored bottom up.
      const bool bottomUp = format.biCompression == BI_RGB && format.biHeight > 0;
      av_md5_init(md5);
      for (int y = 0; y < height; ++y)
        av_md5_update(md5, data + stride * size_t(bottomUp ? height - 1 - y : y), row);
      av_md5_final(md5, digest);
      // The size column is the number of bytes hashed, not the buffer's size.
      Line(index, row * size_t(height), digest);
      return true;
    }
    packet->data = const_cast<uint8_t*>(data);
    packet->size = int(size);
    // Every picture the decoder gives back for this packet is written under the packet's own
    // index.
    if (avcodec_send_packet(decoder, packet) < 0) return false;
    while (avcodec_receive_frame(decoder, frame) == 0) {
      // An alignment of 1 packs the planes without row padding, so the hash covers the picture
      // bytes only.
      const int bytes = av_image_get_buffer_size(AVPixelFormat(frame->format), frame->width, frame->height, 1);
      if (bytes <= 0) return false;
      packed.resize(size_t(bytes));
      av_image_copy_to_buffer(packed.data(), bytes, frame->data, frame->linesize, AVPixelFormat(frame->format),
                              frame->width, frame->height, 1);
      av_md5_sum(digest, packed.data(), bytes);
      Line(index, size_t(bytes), digest);
      // Unreferencing lets the same AVFrame receive the next picture.
      av_frame_unref(frame);
    }
    return true;
  }
};

}  // namespace
}  // namespace platform::media

using namespace platform::media;

extern "C" __attribute__((visibility("default"))) void* ZorvFrameMd5Open(const char* path,
                                                                          const BITMAPINFOHEADER* format,
                                                                          const uint8_t* codecData, size_t codecBytes,
                                                                          int64_t frameDuration, char* problem,
                                                                          int size) {
  // Copies the message into the caller's buffer, truncated to its size, and returns null.
  auto fail = [&](const std::string& text) -> void* {
    if (problem && size > 0) std::snprintf(problem, size_t(size), "%s", text.c_str());
    return nullptr;
  };
  const bool raw = (format->biCompression == BI_RGB && (format->biBitCount == 24 || format->biBitCount == 32)) ||
                   (format->biCompression == FourCC("YUY2") && format->biBitCount == 16);
  const bool ffv1 = format->biCompression == FourCC("FFV1");
  if (!raw && !ffv1) return fail("frame checksums are kept for raw and lossless (FFV1) video only");
  // The frame duration is the divisor of Add's index computation, so it must be positive.
  if (frameDuration <= 0) return fail("no frame rate");
  // Held in a unique_ptr, so each early return frees what was allocated so far through ~Sidecar.
  auto s = std::make_unique<Sidecar>();
  s->format = *format;
  s->frameDuration = frameDuration;
  s->md5 = av_md5_alloc();
  s->packet = av_packet_alloc();
  s->frame = av_frame_alloc();
  if (!s->md5 || !s->packet || !s->frame) return fail("out of memory");
  const int width = format->biWidth, height = std::abs(format->biHeight);
  if (ffv1) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_FFV1);
    if (!codec || !(s->decoder = avcodec_alloc_context3(codec))) return fail("libavcodec has no FFV1 decoder");
    s->decoder->width = width;
    s->decoder->height = height;
    if (codecBytes) {
      // The extradata is allocated with zeroed padding past its end, as libavcodec expects of
      // extradata; the context frees it with itself.
      s->decoder->extradata = static_cast<uint8_t*>(av_mallocz(codecBytes + AV_INPUT_BUFFER_PADDING_SIZE));
      if (!s->decoder->extradata) return fail("out of memory");
      std::memcpy(s->decoder->extradata, codecData, codecBytes);
      s->decoder->extradata_size = int(codecBytes);
    }
    if (avcodec_open2(s->decoder, codec, nullptr) < 0) return fail("cannot open the FFV1 decoder");
  }
  // The file is created only once the decoder has opened, so a failure before this point leaves no
  // file behind.
  s->file = std::fopen(path, "w");
  if (!s->file) return fail(std::string("cannot create ") + path + ": " + std::strerror(errno));
  const avi::Rate rate = avi::VideoRateFor(frameDuration);
  // The codec_id line says rawvideo for every input, since what is hashed is always the decoded
  // picture.
  std::fprintf(s->file,
               "#format: frame checksums\n#version: 2\n#hash: MD5\n#tb 0: %u/%u\n#media_type 0: video\n"
               "#codec_id 0: rawvideo\n#dimensions 0: %dx%d\n#stream#, dts,        pts, duration,     size, hash\n",
               rate.scale, rate.rate, width, height);
  std::fflush(s->file);
  // The caller owns the handle from here and releases it with ZorvFrameMd5Close.
  return s.release();
}

extern "C" __attribute__((visibility("default"))) int ZorvFrameMd5Add(void* handle, const uint8_t* data, size_t size,
                                                                       int64_t start) {
  // Returns 0 on success and 1 on failure.
  return static_cast<Sidecar*>(handle)->Add(data, size, start) ? 0 : 1;
}

extern "C" __attribute__((visibility("default"))) void ZorvFrameMd5Close(void* handle) {
  // Deleting a null handle does nothing.
  delete static_cast<Sidecar*>(handle);
}

// These keep each exported signature identical to its pointer type; any change fails to compile.
static_assert(std::is_same_v<decltype(ZorvFrameMd5Open), ZorvFrameMd5OpenFn>);
static_assert(std::is_same_v<decltype(ZorvFrameMd5Add), ZorvFrameMd5AddFn>);
static_assert(std::is_same_v<decltype(ZorvFrameMd5Close), ZorvFrameMd5CloseFn>);
