// The streaming half of V4l2Device: format choice, buffers, the streaming
// thread, conversion into bitmap layouts, and frame leases.
#include <libv4l2.h>
#include <libv4lconvert.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/devices/v4l2/v4l2_internal.h"
#include "platform/display/dib.h"
#include "platform/media/codecs/mjpeg_decode.h"
#include "platform/media/convert/convert.h"

namespace platform::devices {

namespace {

uint32_t NativeFourcc(RgbFormat f) {
  switch (f) {
    case RgbFormat::kRgb24: return V4L2_PIX_FMT_BGR24;
    case RgbFormat::kRgb555: return V4L2_PIX_FMT_RGB555;
    case RgbFormat::kRgb32: return V4L2_PIX_FMT_XBGR32;
  }
  return V4L2_PIX_FMT_BGR24;
}

int64_t MonotonicNow100ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 10000000 + ts.tv_nsec / 100;
}

std::string FourccText(uint32_t f) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((f >> (8 * i)) & 0xff);
  return s;
}

// Driver formats converted here rather than by libv4lconvert: the packed
// and planar YUV of grabbers by our own kernels, Motion JPEG (HDMI
// grabbers) by libavcodec. In this order of preference when the request
// names none.
enum class OwnConversion { kNone, kYuyv, kUyvy, kNv12, kYu12, kMjpeg };
constexpr struct {
  uint32_t fourcc;
  OwnConversion how;
} kOwnFormats[] = {{V4L2_PIX_FMT_YUYV, OwnConversion::kYuyv},
                   {V4L2_PIX_FMT_UYVY, OwnConversion::kUyvy},
                   {V4L2_PIX_FMT_NV12, OwnConversion::kNv12},
                   {V4L2_PIX_FMT_YUV420, OwnConversion::kYu12},
                   {V4L2_PIX_FMT_MJPEG, OwnConversion::kMjpeg}};

OwnConversion OwnConversionOf(uint32_t fourcc) {
  for (const auto& f : kOwnFormats)
    if (f.fourcc == fourcc) return f.how;
  return OwnConversion::kNone;
}

media::convert::Format CvOf(RgbFormat f) {
  switch (f) {
    case RgbFormat::kRgb555: return media::convert::Format::RGB555;
    case RgbFormat::kRgb32: return media::convert::Format::RGB32;
    case RgbFormat::kRgb24: break;
  }
  return media::convert::Format::RGB24;
}

}  // namespace

// State shared by the streaming thread and the leases. The device's fd is
// borrowed: StopStreaming clears `live` (under the mutex) before the fd can
// be closed, and a lease returns a driver buffer only while `live` is set.
struct StreamCore {
  std::string path;
  int fd = -1;
  StreamFormat format;
  v4l2_format source{};  // what the driver delivers
  v4l2_format bgr{};     // libv4lconvert's packed BGR24 output
  v4lconvert_data* convert = nullptr;
  bool needConvert = false;
  OwnConversion own = OwnConversion::kNone;     // set: ours, not libv4lconvert
  std::unique_ptr<media::MjpegDecoder> mjpeg;  // kMjpeg, opened to stream

  struct Mapped {
    void* start = MAP_FAILED;
    size_t length = 0;
  };
  std::vector<Mapped> mapped;          // mmap buffers, fixed while streaming
  std::vector<uint8_t> readBuffer;     // read() source
  std::vector<uint8_t> bgrScratch;     // packed BGR24 before repacking

  // Covered by `mutex`: whether driver buffers may be queued, how many are
  // queued, and the pool of copy buffers.
  std::mutex mutex;
  bool live = false;
  int queued = 0;
  std::vector<std::unique_ptr<uint8_t[]>> freeCopies;
  int copiesAllocated = 0;
  static constexpr int kMaxCopies = 16;

  std::atomic<uint64_t> frames{0};
  std::atomic<uint64_t> driverDropped{0}, damaged{0}, starved{0};
  std::atomic<bool> ended{false};  // the thread returned on its own
  V4l2Device::EventCallback onEvent;  // fixed before the thread starts

  // The input the stream started on, watched by the streaming thread.
  int input = -1;
  v4l2_std_id standard = 0;
  bool signalGone = false;
  int64_t goneAt = 0;

  StreamStats Stats() const {
    StreamStats s{frames, 0, driverDropped, damaged, starved};
    s.dropped = s.driverDropped + s.damaged + s.starved;
    return s;
  }
  void Emit(StreamEvent::Kind kind, uint32_t sequence, int64_t time, uint64_t count, std::string text,
            int64_t length = 0) const {
    if (!onEvent) return;
    StreamEvent e;
    e.kind = kind;
    e.sequence = sequence;
    e.timestamp100ns = time;
    e.count = count;
    e.length100ns = length;
    e.text = std::move(text);
    onEvent(e);
  }
  // The input's status, and whether another program moved the input or the
  // standard (streaming thread; three ioctls).
  void Watch(uint32_t sequence, int64_t time);
  // Watch on a timer rather than once a frame: at most every kWatchEvery,
  // at once when `now` is set (a damaged frame, a gap in the sequence), and
  // at every frame while the signal is gone, so its return is timed to the
  // frame.
  static constexpr int64_t kWatchEvery = 2000000;  // 200 ms in 100 ns units
  int64_t nextWatch = 0;
  void WatchSoon(uint32_t sequence, int64_t time, bool now) {
    if (input < 0) return;
    const int64_t clock = MonotonicNow100ns();
    if (!now && !signalGone && clock < nextWatch) return;
    nextWatch = clock + kWatchEvery;
    Watch(sequence, time);
  }

  ~StreamCore() {
    for (Mapped& m : mapped) {
      if (m.start != MAP_FAILED) v4l2_munmap(m.start, m.length);
    }
    if (convert) v4lconvert_destroy(convert);
  }

  // `report`: a retry is told as an event (the streaming thread's own
  // calls; a lease given back on another thread retries without telling).
  DeviceStatus Queue(uint32_t index, bool report = true) {  // mutex held
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = index;
    DeviceStatus s = ZORV_IOCTL(fd, path, VIDIOC_QBUF, &b);
    if (!s && s.error != ENODEV) {
      // A buffer the driver refused once (a passing fault) is offered again.
      v4l2_buffer again{};
      again.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      again.memory = V4L2_MEMORY_MMAP;
      again.index = index;
      if (ZORV_IOCTL(fd, path, VIDIOC_QBUF, &again)) {
        if (report)
          Emit(StreamEvent::Kind::kRetried, 0, MonotonicNow100ns(), 1, s.message + "; it worked when tried again");
        s = {};
      }
    }
    if (s) ++queued;
    return s;
  }

  std::unique_ptr<uint8_t[]> TakeCopy() {
    std::lock_guard lock(mutex);
    if (!freeCopies.empty()) {
      auto b = std::move(freeCopies.back());
      freeCopies.pop_back();
      return b;
    }
    if (copiesAllocated >= kMaxCopies) return nullptr;
    ++copiesAllocated;
    return std::make_unique<uint8_t[]>(format.imageSize);
  }

  // Source bytes (driver layout) -> delivered layout in dst.
  DeviceStatus Convert(const uint8_t* src, size_t srcSize, uint8_t* dst);
};

namespace {

void CopyRows(const uint8_t* src, uint32_t srcStride, uint8_t* dst, uint32_t dstStride, uint32_t rowBytes,
              int height, bool flip) {
  for (int y = 0; y < height; ++y) {
    const uint8_t* s = src + size_t(srcStride) * (flip ? height - 1 - y : y);
    std::memcpy(dst + size_t(dstStride) * y, s, rowBytes);
  }
}

void PackBgr(const uint8_t* bgr, int width, int height, RgbFormat f, uint32_t dstStride, bool flip,
             uint8_t* dst) {
  const uint32_t srcStride = uint32_t(width) * 3;
  if (f == RgbFormat::kRgb24) {
    CopyRows(bgr, srcStride, dst, dstStride, srcStride, height, flip);
    return;
  }
  for (int y = 0; y < height; ++y) {
    const uint8_t* s = bgr + size_t(srcStride) * (flip ? height - 1 - y : y);
    uint8_t* d = dst + size_t(dstStride) * y;
    if (f == RgbFormat::kRgb32) {
      for (int x = 0; x < width; ++x, s += 3, d += 4) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
        d[3] = 0xff;
      }
    } else {
      for (int x = 0; x < width; ++x, s += 3, d += 2) {
        const uint16_t v = static_cast<uint16_t>(((s[2] >> 3) << 10) | ((s[1] >> 3) << 5) | (s[0] >> 3));
        d[0] = static_cast<uint8_t>(v);
        d[1] = static_cast<uint8_t>(v >> 8);
      }
    }
  }
}

}  // namespace

DeviceStatus StreamCore::Convert(const uint8_t* src, size_t srcSize, uint8_t* dst) {
  const StreamFormat& f = format;
  if (!needConvert) {
    const uint32_t rowBytes = uint32_t(f.width) * BitsPerPixel(f.format) / 8;
    const uint32_t srcStride = source.fmt.pix.bytesperline ? source.fmt.pix.bytesperline : rowBytes;
    if (srcSize < size_t(srcStride) * (f.height - 1) + rowBytes) {
      return DeviceStatus::Fail(EBADMSG, path + " delivered a short frame (" + std::to_string(srcSize) + " bytes)");
    }
    CopyRows(src, srcStride, dst, f.stride, rowBytes, f.height, f.bottomUp);
    if (f.format == RgbFormat::kRgb32) {
      // The driver's fourth byte is undefined; a 32-bit picture is opaque.
      for (uint32_t i = 3; i < f.imageSize; i += 4) dst[i] = 0xff;
    }
    return {};
  }
  const bool direct = f.format == RgbFormat::kRgb24 && !f.bottomUp && f.stride == uint32_t(f.width) * 3;
  uint8_t* out = direct ? dst : bgrScratch.data();
  namespace cv = media::convert;
  const int bpl = static_cast<int>(source.fmt.pix.bytesperline);
  const cv::Frame into{dst, f.width, f.height, static_cast<int>(f.stride), CvOf(f.format), f.bottomUp};
  auto shortFrame = [&] {
    return DeviceStatus::Fail(EIO, path + " delivered a short " + FourccText(source.fmt.pix.pixelformat) + " frame (" +
                                       std::to_string(srcSize) + " bytes)");
  };
  switch (own) {
    case OwnConversion::kYuyv:
    case OwnConversion::kUyvy: {
      const int stride = bpl ? bpl : cv::RowBytes(cv::Format::YUY2, f.width);
      if (srcSize < size_t(stride) * size_t(f.height - 1) + size_t(cv::RowBytes(cv::Format::YUY2, f.width)))
        return shortFrame();
      cv::Convert(cv::ConstFrame(src, f.width, f.height, stride,
                                 own == OwnConversion::kYuyv ? cv::Format::YUY2 : cv::Format::UYVY, false),
                  into);
      return {};
    }
    case OwnConversion::kNv12:
    case OwnConversion::kYu12: {
      const auto layout = own == OwnConversion::kNv12 ? cv::Planar420::NV12 : cv::Planar420::YU12;
      if (!cv::ConvertPlanar420(src, srcSize, f.width, f.height, bpl ? bpl : f.width, layout, into))
        return shortFrame();
      return {};
    }
    case OwnConversion::kMjpeg: {
      std::string problem;
      if (!mjpeg || !mjpeg->Decode(src, srcSize, out, f.width, f.height, f.width * 3, &problem))
        return DeviceStatus::Fail(EIO, "decoding MJPEG from " + path + ": " + (mjpeg ? problem : "no decoder"));
      if (!direct) PackBgr(out, f.width, f.height, f.format, f.stride, f.bottomUp, dst);
      return {};
    }
    case OwnConversion::kNone: break;
  }
  int r = v4lconvert_convert(convert, &source, &bgr, const_cast<uint8_t*>(src), static_cast<int>(srcSize),
                             out, static_cast<int>(bgr.fmt.pix.sizeimage));
  if (r < 0) {
    return DeviceStatus::Fail(EBADMSG, "converting " + FourccText(source.fmt.pix.pixelformat) + " from " + path +
                                       ": " + v4lconvert_get_error_message(convert));
  }
  if (!direct) PackBgr(out, f.width, f.height, f.format, f.stride, f.bottomUp, dst);
  return {};
}

namespace {

// Status bits that mean the picture is not there (no signal, or one the
// decoder cannot lock to).
constexpr uint32_t kNoPicture = V4L2_IN_ST_NO_POWER | V4L2_IN_ST_NO_SIGNAL | V4L2_IN_ST_NO_H_LOCK |
#ifdef V4L2_IN_ST_NO_V_LOCK
                                V4L2_IN_ST_NO_V_LOCK |
#endif
                                V4L2_IN_ST_NO_SYNC;

std::string InputText(int index, const char* name) {
  return "input " + std::to_string(index) + " (" + name + ")";
}

std::string Seconds(int64_t units) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", double(units) / 1e7);
  return text;
}

}  // namespace

void StreamCore::Watch(uint32_t sequence, int64_t time) {
  if (input < 0) return;
  int now = -1;
  if (ZORV_IOCTL(fd, path, VIDIOC_G_INPUT, &now) && now != input) {
    Emit(StreamEvent::Kind::kInputChanged, sequence, time, 0,
         "the input of " + path + " was changed from " + std::to_string(input) + " to " + std::to_string(now) +
             " by another program");
    input = now;
    signalGone = false;
  }
  v4l2_std_id std = 0;
  if (standard != 0 && ZORV_IOCTL(fd, path, VIDIOC_G_STD, &std) && std != standard) {
    Emit(StreamEvent::Kind::kStandardChanged, sequence, time, 0,
         "the standard of " + path + " was changed by another program");
    standard = std;
  }
  v4l2_input in{};
  in.index = static_cast<uint32_t>(input);
  if (!ZORV_IOCTL(fd, path, VIDIOC_ENUMINPUT, &in)) return;
  const char* name = reinterpret_cast<const char*>(in.name);
  const uint32_t missing = in.status & kNoPicture;
  if (missing && !signalGone) {
    signalGone = true;
    goneAt = time;
    const char* what = (missing & (V4L2_IN_ST_NO_POWER | V4L2_IN_ST_NO_SIGNAL)) ? "no signal" : "no lock";
    Emit(StreamEvent::Kind::kSignalLost, sequence, time, 0,
         std::string(what) + " on " + InputText(input, name) + " of " + path);
  } else if (!missing && signalGone) {
    signalGone = false;
    Emit(StreamEvent::Kind::kSignalRegained, sequence, time, 0,
         "signal back on " + InputText(input, name) + " of " + path + " after " + Seconds(time - goneAt),
         time - goneAt);
  }
}

// ---------------------------------------------------------------- format

namespace {

// The first of the formats converted here that the driver lists, 0 if none.
uint32_t PreferredOwnFormat(int fd, const std::string& path, const v4l2_format& at) {
  std::vector<uint32_t> listed;
  for (uint32_t i = 0; i < 64; ++i) {
    v4l2_fmtdesc d{};
    d.index = i;
    d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (!ZORV_IOCTL(fd, path, VIDIOC_ENUM_FMT, &d)) break;
    listed.push_back(d.pixelformat);
  }
  for (const auto& f : kOwnFormats) {
    if (std::find(listed.begin(), listed.end(), f.fourcc) == listed.end()) continue;
    v4l2_format t = at;
    t.fmt.pix.pixelformat = f.fourcc;
    if (ZORV_IOCTL(fd, path, VIDIOC_TRY_FMT, &t).ok() && t.fmt.pix.pixelformat == f.fourcc) return f.fourcc;
  }
  return 0;
}

// Chooses the driver format for a request and fills *core's formats.
DeviceStatus NegotiateFormat(int fd, const std::string& path, const StreamRequest& req, bool apply,
                             bool mmap, StreamCore* core) {
  if (req.width <= 0 || req.height <= 0) {
    return DeviceStatus::Fail(EINVAL, "a frame size of " + std::to_string(req.width) + "x" +
                                          std::to_string(req.height) + " was asked of " + path);
  }
  v4l2_format src{};
  src.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  src.fmt.pix.width = static_cast<uint32_t>(req.width);
  src.fmt.pix.height = static_cast<uint32_t>(req.height);
  src.fmt.pix.field = V4L2_FIELD_ANY;

  bool needConvert = true;
  const uint32_t native = NativeFourcc(req.format);
  if (req.sourceFourcc == 0 || req.sourceFourcc == native) {
    // The driver may already deliver the layout asked for.
    v4l2_format tryFmt = src;
    tryFmt.fmt.pix.pixelformat = native;
    if (ZORV_IOCTL(fd, path, VIDIOC_TRY_FMT, &tryFmt).ok() && tryFmt.fmt.pix.pixelformat == native) {
      src = tryFmt;
      needConvert = false;
    }
  }
  if (!core->convert) core->convert = v4lconvert_create(fd);
  if (!core->convert) return DeviceStatus::Fail(ENOMEM, "libv4lconvert could not start on " + path);

  v4l2_format bgr{};
  bgr.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (needConvert) {
    bgr.fmt.pix.width = src.fmt.pix.width;
    bgr.fmt.pix.height = src.fmt.pix.height;
    bgr.fmt.pix.pixelformat = V4L2_PIX_FMT_BGR24;
    bgr.fmt.pix.field = V4L2_FIELD_ANY;
    if (req.sourceFourcc != 0) {
      src.fmt.pix.pixelformat = req.sourceFourcc;
      if (auto s = ZORV_IOCTL(fd, path, VIDIOC_TRY_FMT, &src); !s) return s;
      if (src.fmt.pix.pixelformat != req.sourceFourcc) {
        return DeviceStatus::Fail(EINVAL, path + " does not deliver " + FourccText(req.sourceFourcc));
      }
      bgr.fmt.pix.width = src.fmt.pix.width;
      bgr.fmt.pix.height = src.fmt.pix.height;
    } else if (uint32_t own = PreferredOwnFormat(fd, path, src); own != 0) {
      src.fmt.pix.pixelformat = own;
      if (auto s = ZORV_IOCTL(fd, path, VIDIOC_TRY_FMT, &src); !s) return s;
    } else {
      v4l2_format chosen{};
      if (v4lconvert_try_format(core->convert, &bgr, &chosen) < 0) {
        return DeviceStatus::Fail(EINVAL, path + " offers no format convertible to RGB: " +
                                              v4lconvert_get_error_message(core->convert));
      }
      src = chosen;
    }
  }
  if (apply) {
    if (auto s = ZORV_IOCTL(fd, path, VIDIOC_S_FMT, &src); !s) return s;
  }
  if (needConvert) {
    // The converter's output follows the size the driver settled on.
    bgr.fmt.pix.width = src.fmt.pix.width;
    bgr.fmt.pix.height = src.fmt.pix.height;
    bgr.fmt.pix.bytesperline = src.fmt.pix.width * 3;
    bgr.fmt.pix.sizeimage = bgr.fmt.pix.bytesperline * src.fmt.pix.height;
    bgr.fmt.pix.pixelformat = V4L2_PIX_FMT_BGR24;
  }

  StreamFormat& f = core->format;
  f.width = static_cast<int>(src.fmt.pix.width);
  f.height = static_cast<int>(src.fmt.pix.height);
  f.format = req.format;
  f.bottomUp = req.bottomUp;
  f.stride = static_cast<uint32_t>(DibStride(f.width, BitsPerPixel(f.format)));
  f.imageSize = f.stride * static_cast<uint32_t>(f.height);
  f.sourceFourcc = src.fmt.pix.pixelformat;
  f.passThrough = !needConvert && !req.bottomUp && src.fmt.pix.bytesperline == f.stride && mmap &&
                  req.format != RgbFormat::kRgb32;
  core->source = src;
  core->bgr = bgr;
  core->needConvert = needConvert;
  core->own = needConvert ? OwnConversionOf(src.fmt.pix.pixelformat) : OwnConversion::kNone;
  core->path = path;
  core->fd = fd;

  v4l2_std_id std = 0;
  if (ZORV_IOCTL(fd, path, VIDIOC_G_STD, &std).ok() && std != 0) {
    f.frameInterval100ns = (std & V4L2_STD_525_60) ? 333667 : 400000;
  }
  switch (src.fmt.pix.field) {
    case V4L2_FIELD_INTERLACED_TB: f.fields = FieldLayout::kTopFirst; break;
    case V4L2_FIELD_INTERLACED_BT: f.fields = FieldLayout::kBottomFirst; break;
    case V4L2_FIELD_INTERLACED: {
      // The order follows the standard: 525-line (system M) video sends the
      // bottom field first, every other standard the top field.
      const bool lines525 = std != 0 ? (std & V4L2_STD_525_60) != 0 : f.height <= 480;
      f.fields = lines525 ? FieldLayout::kBottomFirst : FieldLayout::kTopFirst;
      break;
    }
    default:  // one field or a progressive frame; fields one after the other are not woven
      f.fields = FieldLayout::kProgressive;
      break;
  }
  v4l2_streamparm parm{};
  parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (ZORV_IOCTL(fd, path, VIDIOC_G_PARM, &parm).ok() &&
      parm.parm.capture.timeperframe.denominator != 0 && parm.parm.capture.timeperframe.numerator != 0) {
    f.frameInterval100ns = int64_t{10000000} * parm.parm.capture.timeperframe.numerator /
                           parm.parm.capture.timeperframe.denominator;
  }
  return {};
}

}  // namespace

DeviceStatus V4l2Device::TryFormat(const StreamRequest& request, StreamFormat* format) {
  if (auto s = m_impl->RequireOpen(); !s) return s;
  StreamCore core;
  const bool mmap = m_impl->desc.streaming && !request.useRead;
  DeviceStatus s = NegotiateFormat(m_impl->fd, m_impl->desc.path, request, false, mmap, &core);
  core.fd = -1;
  if (s) {
    core.format.mmap = mmap;
    *format = core.format;
  }
  return s;
}

DeviceStatus V4l2Device::AcceptedSizes(RgbFormat format, std::vector<FrameSize>* sizes) {
  sizes->clear();
  if (auto s = m_impl->RequireOpen(); !s) return s;
  static constexpr FrameSize kCandidates[] = {{160, 120}, {176, 144}, {320, 240}, {352, 240}, {352, 288},
                                              {640, 480}, {704, 480}, {704, 576}, {720, 480}, {720, 576},
                                              {768, 576}};
  DeviceStatus last;
  for (const FrameSize& c : kCandidates) {
    StreamRequest r;
    r.width = c.width;
    r.height = c.height;
    r.format = format;
    StreamFormat f;
    last = TryFormat(r, &f);
    if (last && f.width == c.width && f.height == c.height) sizes->push_back(c);
  }
  if (sizes->empty() && !last) return last;
  return {};
}

// ---------------------------------------------------------------- thread

namespace {

// A frame in one of the core's copy buffers; the lease's last release gives
// the buffer back to the pool.
FrameLease LeaseCopy(const std::shared_ptr<StreamCore>& core, std::unique_ptr<uint8_t[]> copy, int64_t timestamp,
                     uint32_t sequence) {
  auto frame = new VideoFrame{copy.get(), core->format.imageSize, timestamp, sequence};
  copy.release();
  return FrameLease(frame, [core](const VideoFrame* f) {
    std::lock_guard lock(core->mutex);
    core->freeCopies.emplace_back(const_cast<uint8_t*>(f->data));
    delete f;
  });
}

void RunStream(std::shared_ptr<StreamCore> core, int wakeFd, V4l2Device::FrameCallback onFrame,
               V4l2Device::ErrorCallback onError) {
  StreamCore& c = *core;
  const std::string& path = c.path;
  bool haveSequence = false;
  uint32_t lastSequence = 0;
  uint32_t readSequence = 0;
  using Kind = StreamEvent::Kind;

  auto fail = [&](const DeviceStatus& s) {
    c.ended = true;
    if (onError) onError(s);
  };
  // Whether the frame came after a gap in the driver's numbers.
  auto countSequence = [&](uint32_t seq, int64_t ts) {
    const bool gap = haveSequence && seq > lastSequence + 1;
    if (gap) {
      const uint32_t gap = seq - lastSequence - 1;
      c.driverDropped += gap;
      c.Emit(Kind::kDriverDropped, seq, ts, gap,
             path + " skipped " + std::to_string(gap) + (gap == 1 ? " frame" : " frames"));
    }
    haveSequence = true;
    lastSequence = seq;
    return gap;
  };
  auto starve = [&](uint32_t seq, int64_t ts) {
    ++c.starved;
    c.Emit(Kind::kStarved, seq, ts, 1, "no buffer was free for a frame of " + path);
  };

  // A driver that sends nothing while the signal is gone still has its
  // input watched.
  constexpr int kIdlePollMs = 200;
  for (;;) {
    pollfd fds[2] = {{c.fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int r = ::poll(fds, 2, kIdlePollMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(SysFail("poll", path, errno));
    }
    if (fds[1].revents) return;  // StopStreaming
    if (fds[0].revents == 0) {
      c.WatchSoon(haveSequence ? lastSequence + 1 : 0, MonotonicNow100ns(), true);
      continue;
    }
    const bool broken = fds[0].revents & (POLLERR | POLLHUP | POLLNVAL);

    if (!c.format.mmap) {
      ssize_t n = v4l2_read(c.fd, c.readBuffer.data(), c.readBuffer.size());
      if (n < 0) {
        if ((errno == EAGAIN || errno == EINTR) && !broken) continue;
        return fail(SysFail("read", path, errno == EAGAIN ? EIO : errno));
      }
      if (n == 0) return fail(DeviceStatus::Fail(ENODEV, "read on " + path + ": end of stream"));
      const int64_t now = MonotonicNow100ns();
      c.WatchSoon(readSequence, now, false);
      auto copy = c.TakeCopy();
      if (!copy) {
        starve(readSequence++, now);
        continue;
      }
      if (auto s = c.Convert(c.readBuffer.data(), static_cast<size_t>(n), copy.get()); !s) return fail(s);
      FrameLease lease = LeaseCopy(core, std::move(copy), now, readSequence++);
      ++c.frames;
      if (onFrame) onFrame(std::move(lease));
      continue;
    }

    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    DeviceStatus s = ZORV_IOCTL(c.fd, path, VIDIOC_DQBUF, &b);
    if (!s) {
      if (s.error == EAGAIN && !broken) continue;
      if (s.error == EAGAIN) s = DeviceStatus::Fail(EIO, "poll on " + path + ": the device reported an error");
      return fail(s);
    }
    {
      std::lock_guard lock(c.mutex);
      --c.queued;
    }
    const int64_t ts = int64_t{b.timestamp.tv_sec} * 10000000 + b.timestamp.tv_usec * 10;
    const bool gap = countSequence(b.sequence, ts);
    c.WatchSoon(b.sequence, ts, gap || (b.flags & V4L2_BUF_FLAG_ERROR));
    auto requeue = [&]() -> DeviceStatus {
      std::lock_guard lock(c.mutex);
      return c.Queue(b.index);
    };
    if (b.flags & V4L2_BUF_FLAG_ERROR || b.index >= c.mapped.size()) {
      // Not delivered: its number stays a gap, so the recording keeps its
      // timeline with an empty frame there.
      ++c.damaged;
      c.Emit(Kind::kDamaged, b.sequence, ts, 1, path + " flagged a frame as damaged");
      if (auto q = requeue(); !q) return fail(q);
      continue;
    }
    const uint8_t* src = static_cast<const uint8_t*>(c.mapped[b.index].start);
    bool lend = false;
    if (c.format.passThrough) {
      std::lock_guard lock(c.mutex);
      lend = c.queued >= 2;  // keep the driver fed; copy when it runs short
    }
    if (lend) {
      auto frame = new VideoFrame{src, c.format.imageSize, ts, b.sequence};
      const uint32_t index = b.index;
      FrameLease lease(frame, [core, index](const VideoFrame* f) {
        delete f;
        std::lock_guard lock(core->mutex);
        if (core->live) core->Queue(index, false);  // a failure shows up in the thread's next DQBUF
      });
      ++c.frames;
      if (onFrame) onFrame(std::move(lease));
      continue;
    }
    auto copy = c.TakeCopy();
    DeviceStatus conv;
    if (copy) conv = c.Convert(src, b.bytesused ? b.bytesused : c.mapped[b.index].length, copy.get());
    if (auto q = requeue(); !q) return fail(q);
    if (!copy) {
      starve(b.sequence, ts);
      continue;
    }
    if (!conv) return fail(conv);
    FrameLease lease = LeaseCopy(core, std::move(copy), ts, b.sequence);
    ++c.frames;
    if (onFrame) onFrame(std::move(lease));
  }
}

// Driver buffers for streaming: requested, mapped, queued, and the stream
// switched on. On failure everything is undone, so the call can be made
// again.
DeviceStatus StartBuffers(int fd, const std::string& path, int count, StreamCore* core) {
  auto undo = [&](DeviceStatus s) {
    {
      std::lock_guard lock(core->mutex);
      core->live = false;
      core->queued = 0;
    }
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ZORV_IOCTL(fd, path, VIDIOC_STREAMOFF, &type);
    for (auto& m : core->mapped) {
      if (m.start != MAP_FAILED) v4l2_munmap(m.start, m.length);
    }
    core->mapped.clear();
    v4l2_requestbuffers none{};
    none.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    none.memory = V4L2_MEMORY_MMAP;
    ZORV_IOCTL(fd, path, VIDIOC_REQBUFS, &none);
    return s;
  };
  v4l2_requestbuffers rb{};
  rb.count = static_cast<uint32_t>(std::max(2, count));
  rb.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  rb.memory = V4L2_MEMORY_MMAP;
  if (auto s = ZORV_IOCTL(fd, path, VIDIOC_REQBUFS, &rb); !s) return undo(s);
  if (rb.count < 2) return undo(DeviceStatus::Fail(ENOMEM, path + " granted fewer than two buffers"));
  core->mapped.assign(rb.count, {});
  for (uint32_t i = 0; i < rb.count; ++i) {
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = i;
    if (auto s = ZORV_IOCTL(fd, path, VIDIOC_QUERYBUF, &b); !s) return undo(s);
    void* p = v4l2_mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, b.m.offset);
    if (p == MAP_FAILED) return undo(SysFail("mmap", path, errno));
    core->mapped[i] = {p, b.length};
  }
  DeviceStatus queued;
  {
    std::lock_guard lock(core->mutex);
    core->live = true;
    for (uint32_t i = 0; i < rb.count && queued; ++i) {
      v4l2_buffer b{};
      b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      b.memory = V4L2_MEMORY_MMAP;
      b.index = i;
      queued = ZORV_IOCTL(fd, path, VIDIOC_QBUF, &b);
      if (queued) ++core->queued;
    }
  }
  if (!queued) return undo(queued);
  v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (auto s = ZORV_IOCTL(fd, path, VIDIOC_STREAMON, &type); !s) return undo(s);
  return {};
}

}  // namespace

DeviceStatus V4l2Device::StartStreaming(const StreamRequest& request, FrameCallback onFrame,
                                        ErrorCallback onError, StreamFormat* format) {
  if (auto s = m_impl->RequireOpen(); !s) return s;
  if (m_impl->thread.joinable() && m_impl->core && m_impl->core->ended) StopStreaming();
  if (m_impl->thread.joinable()) return DeviceStatus::Fail(EBUSY, m_impl->desc.path + " is already streaming");
  const std::string& path = m_impl->desc.path;
  const int fd = m_impl->fd;

  auto core = std::make_shared<StreamCore>();
  const bool mmap = m_impl->desc.streaming && !request.useRead;
  if (auto s = NegotiateFormat(fd, path, request, true, mmap, core.get()); !s) return s;
  core->format.mmap = mmap;
  if (!core->format.mmap && !m_impl->desc.readwrite) {
    return DeviceStatus::Fail(EINVAL, path + " can neither stream nor be read");
  }
  if (core->needConvert) core->bgrScratch.resize(core->bgr.fmt.pix.sizeimage);
  if (core->own == OwnConversion::kMjpeg) {
    // The codec module loads here, with the first MJPEG stream.
    std::string problem;
    core->mjpeg = media::MjpegDecoder::Open(&problem);
    if (!core->mjpeg) return DeviceStatus::Fail(ENOTSUP, path + " delivers MJPEG, but there is " + problem);
  }

  auto wakeup = std::make_unique<Wakeup>();
  if (!wakeup->valid()) return SysFail("eventfd", path, errno);

  core->onEvent = m_impl->onEvent;
  if (core->format.mmap) {
    // A driver may refuse a start call now and then (a passing fault): a
    // few more tries, each failure told as a retry once a try works. A busy
    // or vanished device is not tried again.
    constexpr int kTries = 4;
    std::vector<std::string> failures;
    DeviceStatus s;
    for (int attempt = 0; attempt < kTries; ++attempt) {
      s = StartBuffers(fd, path, request.buffers, core.get());
      if (s || s.error == ENODEV || s.error == EBUSY) break;
      failures.push_back(s.message);
    }
    if (!s) return s;
    for (const std::string& f : failures)
      core->Emit(StreamEvent::Kind::kRetried, 0, MonotonicNow100ns(), 1, f + "; tried again");
  } else {
    core->readBuffer.resize(std::max<size_t>(core->source.fmt.pix.sizeimage, 1));
  }

  // The input and standard the stream starts on, which the thread watches.
  if (int input = -1; ZORV_IOCTL(fd, path, VIDIOC_G_INPUT, &input)) core->input = input;
  if (v4l2_std_id std = 0; ZORV_IOCTL(fd, path, VIDIOC_G_STD, &std)) core->standard = std;

  m_impl->core = core;
  m_impl->wakeup = std::move(wakeup);
  m_impl->thread = std::thread(RunStream, core, m_impl->wakeup->fd(), std::move(onFrame), std::move(onError));
  if (format) *format = core->format;
  return {};
}

void V4l2Device::StopStreaming() {
  Impl& d = *m_impl;
  if (!d.thread.joinable()) return;
  if (d.thread.get_id() == std::this_thread::get_id()) {
    // Called from a callback: the thread cannot join itself. It ends when
    // the callback returns because the wakeup is signalled; the join
    // happens at the next Start, Stop or Close from the owner's thread.
    d.wakeup->Signal();
    if (d.core) d.core->ended = true;
    return;
  }
  d.wakeup->Signal();
  d.thread.join();
  if (d.core && d.core->format.mmap) {
    {
      std::lock_guard lock(d.core->mutex);
      d.core->live = false;
    }
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ZORV_IOCTL(d.fd, d.desc.path, VIDIOC_STREAMOFF, &type);
    // Free the driver's buffers now unless a lease still maps one; then
    // they go when the last lease does (and the next REQBUFS).
    if (d.core.use_count() == 1) {
      for (auto& m : d.core->mapped) {
        if (m.start != MAP_FAILED) v4l2_munmap(m.start, m.length);
        m.start = MAP_FAILED;
      }
      v4l2_requestbuffers rb{};
      rb.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      rb.memory = V4L2_MEMORY_MMAP;
      ZORV_IOCTL(d.fd, d.desc.path, VIDIOC_REQBUFS, &rb);
    }
  }
  if (d.core && !d.core->format.mmap && d.fd >= 0) {
    // The driver's read() keeps its buffers until the file is closed, and
    // refuses format changes and buffer requests until then: reopen.
    CloseNode(d.fd);
    DeviceStatus st;
    d.fd = OpenNode(d.desc.path, &st);  // -1 if the device went away
  }
  if (d.core) d.lastStats = d.core->Stats();
  d.core.reset();
  d.wakeup.reset();
}

bool V4l2Device::IsStreaming() const { return m_impl->thread.joinable(); }

StreamStats V4l2Device::Stats() const {
  if (!m_impl->core) return m_impl->lastStats;
  return m_impl->core->Stats();
}

void V4l2Device::SetEventCallback(EventCallback onEvent) { m_impl->onEvent = std::move(onEvent); }

}  // namespace platform::devices
