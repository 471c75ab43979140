// Line-21 caption bytes from a VBI node, sliced or raw, through read().
#include <libv4l2.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <time.h>

#include <cerrno>

#include "platform/devices/v4l2/line21.h"
#include "platform/devices/v4l2/v4l2_internal.h"

namespace platform::devices {

// State shared by Open, Start, Stop and Close. The reading thread captures it by reference, so it
// must outlive that thread; Stop and Close make sure of this by joining the thread.
struct VbiReader::Impl {
  // Set by Open on the owner's thread; read by the reading thread while it
  // runs (Stop joins it before anything changes).
  int fd = -1;
  std::string path;
  Mode mode = Mode::kAuto;
  v4l2_vbi_format raw{};
  // Bytes asked for in each read(). Sliced mode uses the driver's io_size; raw mode uses
  // samples_per_line times both fields' line counts. Open refuses zero, so the reading buffer is
  // never empty.
  size_t frameBytes = 0;
  // -1 means that field's line is outside the captured range, and the reader skips that field.
  int rawRow[2] = {-1, -1};  // row of line 21 in each field's block

  std::thread thread;
  std::unique_ptr<Wakeup> wakeup;
};

VbiReader::VbiReader() : m_impl(std::make_unique<Impl>()) {}
VbiReader::~VbiReader() { Close(); }

VbiReader::Mode VbiReader::ActiveMode() const { return m_impl->mode; }

// Sliced capture is chosen when the mode allows it and the driver lists the 525-line caption
// service. Otherwise raw capture is used, or the call fails when kSliced was required. Every
// failure closes the node before returning, and the Impl fields are set only after all checks
// pass, so a failed Open leaves the reader closed.
DeviceStatus VbiReader::Open(const std::string& path, Mode mode) {
  Close();
  Impl& d = *m_impl;
  DeviceStatus st;
  int fd = OpenNode(path, &st);
  if (fd < 0) return st;
  V4l2Description desc;
  if (st = QueryDescription(fd, path, &desc); !st) {
    CloseNode(fd);
    return st;
  }
  bool sliced = false;
  if (mode != Mode::kRaw && (desc.caps & V4L2_CAP_SLICED_VBI_CAPTURE)) {
    v4l2_sliced_vbi_cap cap{};
    cap.type = V4L2_BUF_TYPE_SLICED_VBI_CAPTURE;
    sliced = ZORV_IOCTL(fd, path, VIDIOC_G_SLICED_VBI_CAP, &cap).ok() &&
             (cap.service_set & V4L2_SLICED_CAPTION_525);
  }
  if (mode == Mode::kSliced && !sliced) {
    CloseNode(fd);
    return DeviceStatus::Fail(EINVAL, path + " has no sliced line-21 caption service");
  }
  if (!sliced && !(desc.caps & V4L2_CAP_VBI_CAPTURE)) {
    CloseNode(fd);
    return DeviceStatus::Fail(EINVAL, path + " captures no VBI");
  }
  if (!(desc.caps & V4L2_CAP_READWRITE)) {
    CloseNode(fd);
    return DeviceStatus::Fail(EINVAL, path + " cannot be read");
  }

  v4l2_format f{};
  if (sliced) {
    f.type = V4L2_BUF_TYPE_SLICED_VBI_CAPTURE;
    f.fmt.sliced.service_set = V4L2_SLICED_CAPTION_525;
    if (st = ZORV_IOCTL(fd, path, VIDIOC_S_FMT, &f); !st) {
      CloseNode(fd);
      return st;
    }
    d.frameBytes = f.fmt.sliced.io_size;
  } else {
    f.type = V4L2_BUF_TYPE_VBI_CAPTURE;
    // The same struct goes through G_FMT and then S_FMT. This keeps the driver's own raw layout
    // while making it the active format. If G_FMT fails, S_FMT is never reached.
    if (st = ZORV_IOCTL(fd, path, VIDIOC_G_FMT, &f); !st || (st = ZORV_IOCTL(fd, path, VIDIOC_S_FMT, &f), !st)) {
      CloseNode(fd);
      return st;
    }
    d.raw = f.fmt.vbi;
    if (d.raw.sample_format != V4L2_PIX_FMT_GREY) {
      CloseNode(fd);
      return DeviceStatus::Fail(EINVAL, path + " delivers raw VBI in a sample format other than 8-bit grey");
    }
    d.frameBytes = size_t(d.raw.samples_per_line) * (d.raw.count[0] + d.raw.count[1]);
    // Line 21 of the first field and its counterpart (284) in the second.
    const uint32_t lines[2] = {21, 284};
    for (int fld = 0; fld < 2; ++fld) {
      const uint32_t start = d.raw.start[fld];
      if (start <= lines[fld] && lines[fld] < start + d.raw.count[fld]) {
        d.rawRow[fld] = static_cast<int>((fld ? d.raw.count[0] : 0) + (lines[fld] - start));
      }
    }
  }
  // Raw and sliced capture can share one queue whose type follows the last
  // buffer request: ask for zero buffers of this type so read() follows it.
  v4l2_requestbuffers rb{};
  rb.type = f.type;
  rb.memory = V4L2_MEMORY_MMAP;
  // The result is ignored, so Open continues whether or not this request is accepted.
  ZORV_IOCTL(fd, path, VIDIOC_REQBUFS, &rb);  // drivers without streaming refuse; harmless

  if (d.frameBytes == 0) {
    CloseNode(fd);
    return DeviceStatus::Fail(EINVAL, path + " reports an empty VBI frame");
  }
  d.fd = fd;
  d.path = path;
  // Only kSliced or kRaw is stored here, so ActiveMode shows kAuto only while nothing is open.
  d.mode = sliced ? Mode::kSliced : Mode::kRaw;
  return {};
}

namespace {

// Monotonic time in 100 ns units. Example: 2 s and 500 ns gives 20000000 + 5 = 20000005.
int64_t Now100ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 10000000 + ts.tv_nsec / 100;
}

}  // namespace

// Start needs a successful Open and allows one reading thread at a time. The eventfd is created
// before the thread starts, so if it fails, nothing is left running.
DeviceStatus VbiReader::Start(PairCallback onPair, ErrorCallback onError) {
  Impl& d = *m_impl;
  if (d.fd < 0) return DeviceStatus::Fail(EBADF, "the VBI device is not open");
  if (d.thread.joinable()) return DeviceStatus::Fail(EBUSY, d.path + " is already being read");
  auto wakeup = std::make_unique<Wakeup>();
  if (!wakeup->valid()) return SysFail("eventfd", d.path, errno);
  const int wakeFd = wakeup->fd();
  d.wakeup = std::move(wakeup);
  d.thread = std::thread([&d, wakeFd, onPair = std::move(onPair), onError = std::move(onError)] {
    std::vector<uint8_t> buf(d.frameBytes);
    uint32_t sequence = 0;
    for (;;) {
      pollfd fds[2] = {{d.fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      // There is no timeout. The loop ends only through the wakeup, an error, or end of stream.
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (onError) onError(SysFail("poll", d.path, errno));
        return;
      }
      // The wakeup is checked before the device, so a Stop wins even when caption data is also
      // ready.
      if (fds[1].revents) return;
      if (fds[0].revents == 0) continue;
      const bool broken = fds[0].revents & (POLLERR | POLLHUP | POLLNVAL);
      ssize_t n = v4l2_read(d.fd, buf.data(), buf.size());
      if (n < 0) {
        // EAGAIN and EINTR are retried only if poll reported no error or hangup. In that other
        // case, EAGAIN is reported as EIO.
        if ((errno == EAGAIN || errno == EINTR) && !broken) continue;
        if (onError) onError(SysFail("read", d.path, errno == EAGAIN ? EIO : errno));
        return;
      }
      if (n == 0) {
        if (onError) onError(DeviceStatus::Fail(ENODEV, "read on " + d.path + ": end of stream"));
        return;
      }
      const int64_t ts = Now100ns();
      // One number per successful read, shared by every pair from that read. It wraps after 2^32
      // reads.
      const uint32_t seq = sequence++;
      // The pairs of one frame (a field each) go out together, the last marked.
      CaptionPair frame[2];
      int pairs = 0;
      if (d.mode == Mode::kSliced) {
        const auto* items = reinterpret_cast<const v4l2_sliced_vbi_data*>(buf.data());
        // Integer division drops any partial trailing item.
        const size_t count = static_cast<size_t>(n) / sizeof(v4l2_sliced_vbi_data);
        for (size_t i = 0; i < count; ++i) {
          if (items[i].id != V4L2_SLICED_CAPTION_525) continue;
          CaptionPair p;
          p.byte[0] = items[i].data[0];
          p.byte[1] = items[i].data[1];
          p.parityOk = OddParity(p.byte[0]) && OddParity(p.byte[1]);
          // A field value of 0 maps to 1; any other value maps to 2.
          p.field = items[i].field ? 2 : 1;
          p.timestamp100ns = ts;
          p.sequence = seq;
          // At most two caption items per read are kept; any further ones are dropped.
          if (pairs < 2) frame[pairs++] = p;
        }
      } else {
        for (int fld = 0; fld < 2; ++fld) {
          if (d.rawRow[fld] < 0) continue;
          const size_t off = size_t(d.rawRow[fld]) * d.raw.samples_per_line;
          // A short read that does not reach this field's row is skipped rather than decoded.
          if (off + d.raw.samples_per_line > static_cast<size_t>(n)) continue;
          auto pair = DecodeLine21({buf.data() + off, d.raw.samples_per_line}, d.raw.sampling_rate);
          if (!pair) continue;
          CaptionPair p;
          p.byte[0] = pair->byte[0];
          p.byte[1] = pair->byte[1];
          p.parityOk = pair->parityOk[0] && pair->parityOk[1];
          p.field = fld + 1;
          p.timestamp100ns = ts;
          p.sequence = seq;
          frame[pairs++] = p;
        }
      }
      // A frame with no decoded pair produces no callback. lastOfFrame marks the final pair, so a
      // receiver can group the pairs of one read.
      for (int i = 0; i < pairs && onPair; ++i) {
        frame[i].lastOfFrame = i == pairs - 1;
        onPair(frame[i]);
      }
    }
  });
  return {};
}

void VbiReader::Stop() {
  Impl& d = *m_impl;
  if (!d.thread.joinable()) return;
  d.wakeup->Signal();
  // A thread cannot join itself. Called from the reading thread, for example inside a callback,
  // Stop only signals. The loop then returns at its next poll, and the wakeup stays alive for it.
  if (d.thread.get_id() == std::this_thread::get_id()) return;  // joined by Close
  d.thread.join();
  d.wakeup.reset();
}

void VbiReader::Close() {
  Impl& d = *m_impl;
  // The join is skipped on the reading thread itself. The node is still closed in that case.
  if (d.thread.joinable() && d.thread.get_id() != std::this_thread::get_id()) {
    d.wakeup->Signal();
    d.thread.join();
    d.wakeup.reset();
  }
  if (d.fd >= 0) {
    CloseNode(d.fd);
    d.fd = -1;
  }
  // path and raw keep their old values; the next Open overwrites them.
  d.mode = Mode::kAuto;
}

}  // namespace platform::devices
