// Built into the codec module (codec_module.h): Motion JPEG from capture
// devices decoded by libavcodec, its full-range YUV turned into BGR24 by
// libswscale (our kernels take the limited range of video only).
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "platform/media/codecs/codec_module.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace {

// One instance per handle. The scaler starts null and is built on the first decode, then reused
// for later frames.
struct MjpegDecoder {
  AVCodecContext* context = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  SwsContext* scaler = nullptr;
};

// Writes `what`, followed by libavutil's text for averr when it is nonzero, into the caller's
// buffer, and returns -1.
int Fail(char* error, unsigned long size, const char* what, int averr = 0) {
  if (error && size) {
    char text[AV_ERROR_MAX_STRING_SIZE] = "";
    if (averr) av_strerror(averr, text, sizeof text);
    std::snprintf(error, size, "%s%s%s", what, averr ? ": " : "", text);
  }
  return -1;
}

}  // namespace

// Returns null when libavcodec has no MJPEG decoder or any allocation or the open fails; whatever
// was allocated is freed first.
extern "C" __attribute__((visibility("default"))) void* ZorvMjpegDecoderOpen() {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
  if (!codec) return nullptr;
  auto* d = new MjpegDecoder;
  d->context = avcodec_alloc_context3(codec);
  d->packet = av_packet_alloc();
  d->frame = av_frame_alloc();
  if (!d->context || !d->packet || !d->frame || avcodec_open2(d->context, codec, nullptr) < 0) {
    avcodec_free_context(&d->context);
    av_packet_free(&d->packet);
    av_frame_free(&d->frame);
    delete d;
    return nullptr;
  }
  return d;
}

extern "C" __attribute__((visibility("default"))) int ZorvMjpegDecode(void* decoder, const unsigned char* data,
                                                                     unsigned long size, unsigned char* bgr, int width,
                                                                     int height, int stride, char* error,
                                                                     unsigned long errorSize) {
  auto* d = static_cast<MjpegDecoder*>(decoder);
  if (!d || !data || !bgr) return Fail(error, errorSize, "no decoder or no frame");
  // The packet borrows the driver's bytes: the decoder neither keeps nor
  // frees them (one frame in, one out, no delay for MJPEG).
  d->packet->data = const_cast<unsigned char*>(data);
  // The size is narrowed to int for libavcodec's packet.
  d->packet->size = static_cast<int>(size);
  int r = avcodec_send_packet(d->context, d->packet);
  // The packet has no buffer of its own, so unreferencing it only resets its fields and drops the
  // borrowed pointer.
  av_packet_unref(d->packet);
  if (r < 0) return Fail(error, errorSize, "the MJPEG frame does not decode", r);
  // Exactly one picture is taken for each packet; anything else is reported as a failure.
  r = avcodec_receive_frame(d->context, d->frame);
  if (r < 0) return Fail(error, errorSize, "the MJPEG frame gave no picture", r);
  if (d->frame->width != width || d->frame->height != height) {
    char what[96];
    std::snprintf(what, sizeof what, "an MJPEG frame of %dx%d in a %dx%d stream", d->frame->width, d->frame->height,
                  width, height);
    // Releasing the picture first leaves the frame empty for the next call.
    av_frame_unref(d->frame);
    return Fail(error, errorSize, what);
  }
  // The cached context is rebuilt only when the source format or size changes. Point sampling is
  // enough because the size stays the same; only the pixel format is converted.
  d->scaler = sws_getCachedContext(d->scaler, width, height, static_cast<AVPixelFormat>(d->frame->format), width,
                                   height, AV_PIX_FMT_BGR24, SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr,
                                   nullptr);
  if (!d->scaler) {
    av_frame_unref(d->frame);
    return Fail(error, errorSize, "the MJPEG frame's pixel format cannot be converted");
  }
  uint8_t* dst[4] = {bgr, nullptr, nullptr, nullptr};
  const int dstStride[4] = {stride, 0, 0, 0};
  // Writes `height` rows of BGR24, each `stride` bytes apart, into the caller's buffer.
  sws_scale(d->scaler, d->frame->data, d->frame->linesize, 0, height, dst, dstStride);
  av_frame_unref(d->frame);
  return 0;
}

// A null handle is accepted and ignored.
extern "C" __attribute__((visibility("default"))) void ZorvMjpegDecoderClose(void* decoder) {
  auto* d = static_cast<MjpegDecoder*>(decoder);
  if (!d) return;
  avcodec_free_context(&d->context);
  av_packet_free(&d->packet);
  av_frame_free(&d->frame);
  sws_freeContext(d->scaler);
  delete d;
}

static_assert(std::is_same_v<decltype(ZorvMjpegDecoderOpen), platform::media::ZorvMjpegOpenFn>);
static_assert(std::is_same_v<decltype(ZorvMjpegDecode), platform::media::ZorvMjpegDecodeFn>);
static_assert(std::is_same_v<decltype(ZorvMjpegDecoderClose), platform::media::ZorvMjpegCloseFn>);
