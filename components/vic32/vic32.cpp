// libVIC32: the six exported functions over the header parser (bmp_layout)
// and the scaler (resample). Images in memory are always bottom-up BI_RGB
// DIBs at their own depth; 16-bit pixels are 5-5-5, and 1/4/8-bit images
// carry a full colour table. Files are read with bounded reads after their
// headers passed ParseBmp, and written to a fresh file that is renamed over
// the target, so a reader never sees half a bitmap.
#include "components/vic32/vic32.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "components/vic32/bmp_layout.h"
#include "components/vic32/resample.h"
#include "components/vic32/vic32_errors.h"
#include "platform/display/dib.h"
#include "platform/media/formats.h"
#include "platform/os/paths.h"
#include "platform/os/file_guards.h"

namespace vic32 {
namespace {

// Drive-letter names ("c:\\QelTmp.Tmp") go to the user's folders; POSIX names
// pass through.
std::string Mapped(const char* name) { return platform::os::MapPath(name); }

constexpr uint32_t kMagic = 0x32434956;  // "VIC2"
// A readable bitmap: the largest pixel rows, headers and colour table, and
// room for whatever a writer left after them.
constexpr uint64_t kMaxFileBytes = kMaxPixelBytes + (1u << 20);
constexpr int32_t kPelsPerMeter = platform::media::kDibPelsPerMeter;

class Fd {
 public:
  explicit Fd(int fd = -1) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return m_fd; }
  void reset(int fd) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
  }
  int release() { return std::exchange(m_fd, -1); }

 private:
  int m_fd;
};

// Reads exactly n bytes at off: kOk, kTruncated at an early end of file, or
// kReadFailed.
int ReadAt(int fd, void* buf, uint64_t n, uint64_t off) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(n, 1u << 30));
    const ssize_t got = ::pread(fd, p, chunk, static_cast<off_t>(off));
    if (got < 0) {
      if (errno == EINTR) continue;
      return kReadFailed;
    }
    if (got == 0) return kTruncated;
    p += got;
    off += static_cast<uint64_t>(got);
    n -= static_cast<uint64_t>(got);
  }
  return kOk;
}

bool WriteAll(int fd, const void* buf, size_t n) {
  auto* p = static_cast<const uint8_t*>(buf);
  while (n > 0) {
    const ssize_t put = ::write(fd, p, std::min<size_t>(n, 1u << 30));
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

int OpenBitmap(const char* fileName, Fd* fd, BmpLayout* layout) {
  const std::string path = Mapped(fileName);
  // Only a regular file, opened without blocking: a FIFO or a device at the
  // name is refused at once, with a warning that says what it is.
  std::string problem;
  const int opened = platform::os::OpenRegularFile(path, kMaxFileBytes, &problem);
  const int err = errno;
  fd->reset(opened);
  if (opened < 0) {
    if (err == EINVAL || err == EFBIG) platform::os::WarnOnce("the bitmap " + path + " " + problem);
    return err == EFBIG ? kTooLarge : kOpenFailed;
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return kOpenFailed;
  const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
  uint8_t head[kHeadBytes];
  const size_t headSize = static_cast<size_t>(std::min<uint64_t>(fileSize, kHeadBytes));
  if (int rc = ReadAt(fd->get(), head, headSize, 0); rc != kOk) return rc;
  return ParseBmp(head, headSize, fileSize, layout);
}

int ColorsFor(int bitCount) { return bitCount <= 8 ? 1 << bitCount : 0; }

RGBQUAD* ColorTable(const ImageDescriptor* image) {
  return reinterpret_cast<RGBQUAD*>(static_cast<uint8_t*>(image->info) + sizeof(BITMAPINFOHEADER));
}

// The descriptor holds an image allocimage made and nobody has scribbled on
// its geometry.
bool Holds(const ImageDescriptor* image) {
  if (image == nullptr || image->magic != kMagic || image->pixels == nullptr || image->info == nullptr) return false;
  const int bpp = image->bitCount;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return false;
  if (image->width <= 0 || image->height <= 0 || image->width > kMaxDimension || image->height > kMaxDimension)
    return false;
  return image->stride == DibStride(image->width, bpp) &&
         uint64_t{image->imageSize} == uint64_t{static_cast<uint32_t>(image->stride)} * static_cast<uint32_t>(image->height) &&
         image->colors == ColorsFor(bpp);
}

ImageView ViewOf(const ImageDescriptor* image) {
  ImageView v;
  v.pixels = image->pixels;
  v.width = image->width;
  v.height = image->height;
  v.bitCount = image->bitCount;
  v.stride = image->stride;
  v.colors = ColorTable(image);
  v.colorCount = image->colors;
  return v;
}

uint32_t ScaleChannel(uint32_t pixel, const ChannelMask& m, int bits) {
  if (m.bits == 0) return 0;
  const uint64_t v = (uint64_t{pixel} & m.mask) >> m.shift;
  if (m.bits >= bits) return static_cast<uint32_t>(v >> (m.bits - bits));
  const uint64_t from = (uint64_t{1} << m.bits) - 1, to = (uint64_t{1} << bits) - 1;
  return static_cast<uint32_t>((v * to + from / 2) / from);
}

// Rewrites rows whose masks are not the native 5-5-5 / 8-8-8 ones in place.
void ConvertBitfields(const BmpLayout& l, ImageDescriptor* image) {
  for (int y = 0; y < image->height; ++y) {
    uint8_t* row = image->pixels + static_cast<size_t>(y) * static_cast<size_t>(image->stride);
    for (int x = 0; x < image->width; ++x) {
      if (l.bitCount == 16) {
        uint8_t* p = row + 2 * x;
        const uint32_t v = p[0] | (p[1] << 8);
        const uint32_t out = ScaleChannel(v, l.blue, 5) | (ScaleChannel(v, l.green, 5) << 5) |
                             (ScaleChannel(v, l.red, 5) << 10);
        p[0] = static_cast<uint8_t>(out);
        p[1] = static_cast<uint8_t>(out >> 8);
      } else {
        uint8_t* p = row + 4 * x;
        const uint32_t v = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
        p[0] = static_cast<uint8_t>(ScaleChannel(v, l.blue, 8));
        p[1] = static_cast<uint8_t>(ScaleChannel(v, l.green, 8));
        p[2] = static_cast<uint8_t>(ScaleChannel(v, l.red, 8));
        p[3] = 0;
      }
    }
  }
}

void FlipRows(ImageDescriptor* image) {
  const size_t stride = static_cast<size_t>(image->stride);
  std::vector<uint8_t> tmp(stride);
  for (int top = 0, bottom = image->height - 1; top < bottom; ++top, --bottom) {
    uint8_t* a = image->pixels + static_cast<size_t>(top) * stride;
    uint8_t* b = image->pixels + static_cast<size_t>(bottom) * stride;
    std::memcpy(tmp.data(), a, stride);
    std::memcpy(a, b, stride);
    std::memcpy(b, tmp.data(), stride);
  }
}

int Load(const char* fileName, ImageDescriptor* image) {
  if (fileName == nullptr) return kBadArgument;
  if (!Holds(image)) return kNoImage;
  Fd fd;
  BmpLayout layout;
  if (int rc = OpenBitmap(fileName, &fd, &layout); rc != kOk) return rc;
  if (layout.width != image->width || layout.height != image->height || layout.bitCount != image->bitCount)
    return kMismatch;
  if (int rc = ReadAt(fd.get(), image->pixels, layout.pixelBytes, layout.pixelOffset); rc != kOk) return rc;
  if (layout.topDown) FlipRows(image);
  if (!HasNativeMasks(layout)) ConvertBitfields(layout, image);
  if (image->colors > 0) {
    RGBQUAD* table = ColorTable(image);
    std::memset(table, 0, sizeof(RGBQUAD) * static_cast<size_t>(image->colors));
    std::memcpy(table, layout.colors, sizeof(RGBQUAD) * static_cast<size_t>(layout.colorCount));
  }
  return kOk;
}

int Save(const char* fileName, const ImageDescriptor* image) {
  if (fileName == nullptr) return kBadArgument;
  if (!Holds(image)) return kNoImage;
  const std::string path = Mapped(fileName);
  const size_t tableBytes = sizeof(RGBQUAD) * static_cast<size_t>(image->colors);
  const size_t headBytes = sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER) + tableBytes;

  BITMAPFILEHEADER fh{};
  fh.bfType = 0x4D42;  // "BM"
  fh.bfSize = static_cast<uint32_t>(headBytes + image->imageSize);
  fh.bfOffBits = static_cast<uint32_t>(headBytes);
  BITMAPINFOHEADER ih = platform::media::DibHeader(image->width, image->height, image->bitCount);
  ih.biSizeImage = image->imageSize;
  ih.biXPelsPerMeter = kPelsPerMeter;
  ih.biYPelsPerMeter = kPelsPerMeter;
  ih.biClrUsed = static_cast<uint32_t>(image->colors);
  std::vector<uint8_t> head(headBytes);
  std::memcpy(head.data(), &fh, sizeof fh);
  std::memcpy(head.data() + sizeof fh, &ih, sizeof ih);
  if (tableBytes) std::memcpy(head.data() + sizeof fh + sizeof ih, ColorTable(image), tableBytes);

  // A fresh file in the target's folder, renamed over it once complete. Its
  // name is short, so a target name near the length limit still works.
  static std::atomic<unsigned> counter{0};
  platform::os::FailWritesPastFileSizeLimit();
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string tmp;
  Fd fd;
  for (int attempt = 0; attempt < 16 && fd.get() < 0; ++attempt) {
    tmp = folder + ".vic32-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp";
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.get() < 0 && errno != EEXIST) return kWriteFailed;
  }
  if (fd.get() < 0) return kWriteFailed;
  bool ok = WriteAll(fd.get(), head.data(), head.size()) && WriteAll(fd.get(), image->pixels, image->imageSize);
  ok = (::close(fd.release()) == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return kWriteFailed;
  }
  return kOk;
}

int Alloc(ImageDescriptor* image, int width, int height, int bitCount) {
  if (image == nullptr) return kBadArgument;
  if (bitCount != 1 && bitCount != 4 && bitCount != 8 && bitCount != 16 && bitCount != 24 && bitCount != 32)
    return kBadArgument;
  // A top-down file reports a negative height; the image is stored bottom-up.
  if (width <= 0 || height == 0 || height == INT32_MIN) return kBadArgument;
  if (height < 0) height = -height;
  if (width > kMaxDimension || height > kMaxDimension) return kTooLarge;
  const uint64_t stride = static_cast<uint64_t>(DibStride(width, bitCount));  // fits: width <= kMaxDimension
  const uint64_t bytes = stride * static_cast<uint64_t>(height);
  if (bytes > kMaxPixelBytes) return kTooLarge;

  const int colors = ColorsFor(bitCount);
  void* info = std::calloc(1, sizeof(BITMAPINFOHEADER) + sizeof(RGBQUAD) * static_cast<size_t>(colors));
  auto* pixels = static_cast<uint8_t*>(std::calloc(1, static_cast<size_t>(bytes)));
  if (info == nullptr || pixels == nullptr) {
    std::free(info);
    std::free(pixels);
    return kNoMemory;
  }
  // Every page is mapped in here, where the caller chose to spend the time
  // (a still makes its image while it waits for the frame), not page by
  // page by whatever first writes the pixels.
  for (uint64_t at = 0; at < bytes; at += 4096) static_cast<volatile uint8_t*>(pixels)[at] = 0;
  auto* ih = static_cast<BITMAPINFOHEADER*>(info);
  *ih = platform::media::DibHeader(width, height, bitCount);
  ih->biXPelsPerMeter = kPelsPerMeter;
  ih->biYPelsPerMeter = kPelsPerMeter;
  ih->biClrUsed = static_cast<uint32_t>(colors);

  *image = ImageDescriptor{};
  image->pixels = pixels;
  image->width = width;
  image->height = height;
  image->bitCount = bitCount;
  image->stride = static_cast<int32_t>(stride);
  image->imageSize = static_cast<uint32_t>(bytes);
  image->colors = colors;
  image->info = info;
  // Until a file's table is loaded, a palette image is an even grey ramp.
  RGBQUAD* table = ColorTable(image);
  for (int i = 0; i < colors; ++i) {
    const auto level = static_cast<uint8_t>(i * 255 / (colors - 1));
    table[i] = RGBQUAD{level, level, level, 0};
  }
  image->magic = kMagic;
  return kOk;
}

template <typename F>
int Guarded(F&& f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  } catch (...) {
    return kReadFailed;
  }
}

}  // namespace
}  // namespace vic32

using namespace vic32;

extern "C" {

int bmpinfo(const char* fileName, void* bitmapInfoHeader) {
  if (fileName == nullptr || bitmapInfoHeader == nullptr) return kBadArgument;
  return Guarded([&] {
    Fd fd;
    BmpLayout layout;
    if (int rc = OpenBitmap(fileName, &fd, &layout); rc != kOk) return rc;
    std::memcpy(bitmapInfoHeader, &layout.header, sizeof(BITMAPINFOHEADER));
    return static_cast<int>(kOk);
  });
}

int allocimage(ImageDescriptor* image, int width, int height, int bitCount) {
  return Alloc(image, width, height, bitCount);
}

int loadbmp(const char* fileName, ImageDescriptor* image) {
  return Guarded([&] { return Load(fileName, image); });
}

int resize(ImageDescriptor* source, ImageDescriptor* destination) {
  if (!Holds(source) || !Holds(destination)) return kNoImage;
  if (source == destination) return kOk;
  return Resample(ViewOf(source), ViewOf(destination));
}

int savebmp(const char* fileName, ImageDescriptor* image, int flags) {
  (void)flags;  // callers pass 0; there are no options
  return Guarded([&] { return Save(fileName, image); });
}

int freeimage(ImageDescriptor* image) {
  if (image == nullptr) return kBadArgument;
  if (image->magic != kMagic) return kNoImage;  // zeroed or already freed: nothing to do
  std::free(image->pixels);
  std::free(image->info);
  *image = ImageDescriptor{};
  return kOk;
}

}  // extern "C"
