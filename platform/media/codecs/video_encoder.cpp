#include "platform/media/codecs/video_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "platform/media/avi/avi_file.h"

namespace platform::media {
namespace {

std::string AvError(int err) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, text, sizeof text);
  return text;
}

AVPixelFormat InputPixelFormat(const BITMAPINFOHEADER& in) {
  if (in.biCompression == BI_RGB && in.biBitCount == 24) return AV_PIX_FMT_BGR24;
  if (in.biCompression == BI_RGB && in.biBitCount == 32) return AV_PIX_FMT_BGR0;
  if (in.biCompression == FourCC("YUY2") && in.biBitCount == 16) return AV_PIX_FMT_YUYV422;
  return AV_PIX_FMT_NONE;
}

// The bytes of large chunks handed downstream, in blocks the encoder
// reuses. The writer holds a chunk until its batch is on the disk;
// libavcodec's own packet buffers of that size, freed a batch at a time,
// went back to the system through malloc's trim and were faulted in anew
// for each frame (FFV1: some ninety pages a frame). A block given back goes
// on a free list and the next chunk is copied into it while it is still
// mapped and in the cache. Small chunks keep libavcodec's buffer: malloc
// reuses those, and a block for each would cost more than the chunk.
class PacketBlocks : public std::enable_shared_from_this<PacketBlocks> {
 public:
  static constexpr size_t kSmallest = size_t(64) << 10;  // chunks below stay in libavcodec's buffers
  ~PacketBlocks() {
    for (Block* b : m_free) Delete(b);
  }
  // A buffer holding a copy of `size` bytes (and the zeroed padding
  // libavcodec's packets carry), or null when out of memory.
  AVBufferRef* Copy(const uint8_t* data, size_t size) {
    Block* block = nullptr;
    {
      std::lock_guard lock(m_mutex);
      for (size_t i = m_free.size(); i-- > 0;) {
        if (m_free[i]->capacity < size) continue;
        block = m_free[i];
        m_free.erase(m_free.begin() + ptrdiff_t(i));
        m_freeBytes -= block->capacity;
        break;
      }
    }
    if (!block) {
      block = new (std::nothrow) Block;
      if (!block) return nullptr;
      block->capacity = (size + kGrain - 1) / kGrain * kGrain;
      block->bytes = static_cast<uint8_t*>(av_malloc(block->capacity + AV_INPUT_BUFFER_PADDING_SIZE));
      if (!block->bytes) {
        delete block;
        return nullptr;
      }
    }
    std::memcpy(block->bytes, data, size);
    std::memset(block->bytes + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    block->owner = shared_from_this();
    AVBufferRef* ref = av_buffer_create(block->bytes, size, &PacketBlocks::Release, block, 0);
    if (!ref) {
      block->owner.reset();
      Delete(block);
    }
    return ref;
  }

 private:
  struct Block {
    uint8_t* bytes = nullptr;
    size_t capacity = 0;
    std::shared_ptr<PacketBlocks> owner;  // while handed out
  };
  static constexpr size_t kGrain = size_t(16) << 10;
  // What the free list keeps at most: a few batches of the writer's.
  static constexpr size_t kKeepBytes = size_t(16) << 20;

  static void Delete(Block* b) {
    av_free(b->bytes);
    delete b;
  }
  // From the thread that lets go of the last reference (the writer's).
  static void Release(void* opaque, uint8_t*) {
    Block* b = static_cast<Block*>(opaque);
    std::shared_ptr<PacketBlocks> owner = std::move(b->owner);
    {
      std::lock_guard lock(owner->m_mutex);
      if (owner->m_freeBytes + b->capacity <= kKeepBytes) {
        owner->m_free.push_back(b);
        owner->m_freeBytes += b->capacity;
        return;
      }
    }
    Delete(b);
  }

  std::mutex m_mutex;
  std::vector<Block*> m_free;  // the last given back last
  size_t m_freeBytes = 0;
};

}  // namespace

struct VideoEncoder::Av {
  AVCodecContext* context = nullptr;
  // The frames the converter writes into. A codec may keep a reference on
  // the frame it was last given (FFV1 does): the next one then goes into a
  // frame it has let go of, instead of the copy of the old picture that
  // av_frame_make_writable would make only to be overwritten.
  std::vector<AVFrame*> frames;
  AVPacket* packet = nullptr;
  std::shared_ptr<PacketBlocks> blocks = std::make_shared<PacketBlocks>();
  SwsContext* scaler = nullptr;
  // Interlaced frames subsampled vertically are converted a field at a
  // time, so no chroma sample mixes lines of the two fields.
  bool byField = false;
  ~Av() {
    sws_freeContext(scaler);
    av_packet_free(&packet);
    for (AVFrame*& f : frames) av_frame_free(&f);
    avcodec_free_context(&context);
  }
  // A frame of the codec's format that nothing else references; null when
  // out of memory.
  AVFrame* WritableFrame() {
    for (AVFrame* f : frames)
      if (av_frame_is_writable(f)) return f;
    AVFrame* f = av_frame_alloc();
    if (!f) return nullptr;
    f->format = context->pix_fmt;
    f->width = context->width;
    f->height = context->height;
    if (av_frame_get_buffer(f, 0) < 0) {
      av_frame_free(&f);
      return nullptr;
    }
    frames.push_back(f);
    return f;
  }
};

VideoEncoder::~VideoEncoder() = default;

std::unique_ptr<VideoEncoder> VideoEncoder::Create(VideoCodec codec, int quality, const BITMAPINFOHEADER& input,
                                                   REFERENCE_TIME frameDuration, std::string* error,
                                                   const std::optional<VideoFieldInfo>& fields, bool headersApart) {
  auto fail = [&](std::string text) -> std::unique_ptr<VideoEncoder> {
    if (error) *error = std::move(text);
    return nullptr;
  };
  static std::once_flag quiet;
  // The codecs' own console chatter stays out of the program's output.
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });

  const VideoCodecInfo* info = nullptr;
  for (const VideoCodecInfo& c : VideoCodecs())
    if (c.codec == codec && codec != VideoCodec::kRaw) info = &c;
  if (!info) return fail("no compressor for raw video");
  const int width = input.biWidth, height = std::abs(input.biHeight);
  AVPixelFormat inFormat = InputPixelFormat(input);
  if (inFormat == AV_PIX_FMT_NONE || width <= 0 || height <= 0 || width % 2 || height % 2)
    return fail("frames of this format cannot be compressed");
  avi::Rate rate = avi::VideoRateFor(frameDuration);
  if (!rate.rate) return fail("no frame rate");
  EncoderOptions options = OptionsFor(codec, quality, double(rate.rate) / rate.scale);
  // YUY2 frames stay in 4:2:2 for the lossless codec.
  if (codec == VideoCodec::kFfv1 && inFormat == AV_PIX_FMT_YUYV422) options.pixelFormat = "yuv422p";
  const AVCodec* avCodec = avcodec_find_encoder_by_name(options.encoder.c_str());
  if (!avCodec) return fail("libavcodec has no " + options.encoder + " encoder");

  std::unique_ptr<VideoEncoder> enc(new VideoEncoder());
  enc->m_input = input;
  enc->m_av = std::make_unique<Av>();
  Av& av = *enc->m_av;
  av.context = avcodec_alloc_context3(avCodec);
  av.packet = av_packet_alloc();
  if (!av.context || !av.packet) return fail("out of memory");
  AVCodecContext* c = av.context;
  c->width = width;
  c->height = height;
  c->pix_fmt = av_get_pix_fmt(options.pixelFormat.c_str());
  c->time_base = AVRational{int(rate.scale), int(rate.rate)};
  c->framerate = AVRational{int(rate.rate), int(rate.scale)};
  c->sample_aspect_ratio = AVRational{1, 1};
  if (fields) {
    const avi::VideoShape shape = avi::ShapeOf(*fields, width, height, frameDuration);
    if (shape.sampleAspect.num) c->sample_aspect_ratio = AVRational{int(shape.sampleAspect.num), int(shape.sampleAspect.den)};
    c->field_order = !shape.interlaced ? AV_FIELD_PROGRESSIVE : shape.topFieldFirst ? AV_FIELD_TT : AV_FIELD_BB;
    enc->m_interlaced = shape.interlaced;
    enc->m_topFieldFirst = shape.topFieldFirst;
    // x264 codes each macroblock pair as a frame or as two fields; the
    // other codecs keep the frame and leave the order to the container.
    if (shape.interlaced && codec == VideoCodec::kH264)
      c->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
    // BT.601 as the analog standard has it: the colours of 625-line or of
    // 525-line systems, converted with its matrix.
    if (shape.knownStandard) {
      const bool rgb = options.pixelFormat == "bgr0";
      c->color_primaries = shape.lines525 ? AVCOL_PRI_SMPTE170M : AVCOL_PRI_BT470BG;
      c->color_trc = shape.lines525 ? AVCOL_TRC_SMPTE170M : AVCOL_TRC_GAMMA28;
      c->colorspace = rgb ? AVCOL_SPC_RGB : shape.lines525 ? AVCOL_SPC_SMPTE170M : AVCOL_SPC_BT470BG;
      c->color_range = rgb ? AVCOL_RANGE_UNSPECIFIED
                           : options.pixelFormat == "yuvj420p" ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    }
  }
  if (headersApart) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVDictionary* dict = nullptr;
  for (const auto& [key, value] : options.options) av_dict_set(&dict, key.c_str(), value.c_str(), 0);
  // x264 takes the field order when it opens (a frame's own flag is not
  // heard once it runs).
  if (enc->m_interlaced && codec == VideoCodec::kH264)
    av_dict_set(&dict, "x264-params", enc->m_topFieldFirst ? "tff=1" : "bff=1", 0);
  int err = avcodec_open2(c, avCodec, &dict);
  av_dict_free(&dict);
  if (err < 0) return fail("cannot open the " + options.encoder + " encoder: " + AvError(err));

  if (!av.WritableFrame()) return fail("out of memory for a frame");
  const AVPixFmtDescriptor* outDesc = av_pix_fmt_desc_get(c->pix_fmt);
  av.byField = enc->m_interlaced && outDesc && outDesc->log2_chroma_h > 0 && height % 4 == 0;
  const int scaledHeight = av.byField ? height / 2 : height;
  av.scaler = sws_getContext(width, scaledHeight, inFormat, width, scaledHeight, c->pix_fmt, SWS_BICUBIC, nullptr,
                             nullptr, nullptr);
  if (!av.scaler) return fail("no conversion to " + options.pixelFormat);

  BITMAPINFOHEADER& out = enc->m_output;
  out = DibHeader(width, height, 24);
  out.biCompression = info->fourcc;
  out.biSizeImage = uint32_t(width) * uint32_t(height) * 3;
  if (c->extradata && c->extradata_size > 0) enc->m_codecData.assign(c->extradata, c->extradata + c->extradata_size);
  out.biSize = uint32_t(sizeof(BITMAPINFOHEADER) + enc->m_codecData.size());
  return enc;
}

bool VideoEncoder::Fail(const char* what, int err) {
  if (m_error.empty()) m_error = std::string(what) + ": " + AvError(err);
  return false;
}

bool VideoEncoder::Drain(const Deliver& deliver) {
  Av& av = *m_av;
  for (;;) {
    int err = avcodec_receive_packet(av.context, av.packet);
    if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return true;
    if (err < 0) return Fail("encoding", err);
    const bool key = (av.packet->flags & AV_PKT_FLAG_KEY) != 0;
    if (size_t(av.packet->size) < PacketBlocks::kSmallest) {
      if ((err = av_packet_make_refcounted(av.packet)) < 0) return Fail("encoding", err);
      deliver({av.packet->data, size_t(av.packet->size), key, av.packet->buf});
      av_packet_unref(av.packet);
      continue;
    }
    AVBufferRef* chunk = av.blocks->Copy(av.packet->data, size_t(av.packet->size));
    av_packet_unref(av.packet);
    if (!chunk) return Fail("encoding", AVERROR(ENOMEM));
    deliver({chunk->data, chunk->size, key, chunk});
    av_buffer_unref(&chunk);
  }
}

size_t VideoEncoder::FrameBytes() const {
  return size_t(DibStride(m_input.biWidth, m_input.biBitCount)) * size_t(std::abs(m_input.biHeight));
}

bool VideoEncoder::Encode(const uint8_t* pixels, size_t bufferSize, const Deliver& deliver) {
  Av& av = *m_av;
  const int height = std::abs(m_input.biHeight);
  const int stride = DibStride(m_input.biWidth, m_input.biBitCount);
  if (!pixels || bufferSize < FrameBytes() + kInputPadding) return Fail("encoding", AVERROR(EINVAL));
  AVFrame* frame = av.WritableFrame();
  if (!frame) return Fail("encoding", AVERROR(ENOMEM));
  // A bottom-up DIB is read from its last row with a negative stride.
  bool bottomUp = m_input.biCompression == BI_RGB && m_input.biHeight > 0;
  const uint8_t* src[4] = {bottomUp ? pixels + size_t(stride) * size_t(height - 1) : pixels};
  int srcStride[4] = {bottomUp ? -stride : stride};
  if (av.byField) {
    for (int field = 0; field < 2; ++field) {
      const uint8_t* fieldSrc[4] = {src[0] + ptrdiff_t(field) * srcStride[0]};
      int fieldSrcStride[4] = {2 * srcStride[0]};
      uint8_t* dst[4] = {};
      int dstStride[4] = {};
      for (int p = 0; p < 4 && frame->data[p]; ++p) {
        dst[p] = frame->data[p] + ptrdiff_t(field) * frame->linesize[p];
        dstStride[p] = 2 * frame->linesize[p];
      }
      sws_scale(av.scaler, fieldSrc, fieldSrcStride, 0, height / 2, dst, dstStride);
    }
  } else {
    sws_scale(av.scaler, src, srcStride, 0, height, frame->data, frame->linesize);
  }
  frame->pts = m_nextPts++;
  frame->interlaced_frame = m_interlaced;
  frame->top_field_first = m_interlaced && m_topFieldFirst;
  // A fixed quantiser is taken from each frame, as ffmpeg's command line
  // hands it on.
  if (av.context->flags & AV_CODEC_FLAG_QSCALE) frame->quality = av.context->global_quality;
  if (int err = avcodec_send_frame(av.context, frame); err < 0) return Fail("encoding", err);
  return Drain(deliver);
}

bool VideoEncoder::Flush(const Deliver& deliver) {
  int err = avcodec_send_frame(m_av->context, nullptr);
  if (err < 0 && err != AVERROR_EOF) return Fail("encoding", err);
  return Drain(deliver);
}

}  // namespace platform::media
