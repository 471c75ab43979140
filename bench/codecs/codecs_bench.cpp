// codecs_bench: our compressor's encoder and AVI writer on frames read from
// a file, for run.sh to set beside ffmpeg doing the same.
//
//   codecs_bench args CODEC FPS      the ffmpeg arguments of our settings
//   codecs_bench encode CODEC FRAMES.raw W H FPS OUT.avi
//   codecs_bench read FRAMES.raw W H  the floor: reading the frames alone
//
// FRAMES.raw holds bottom-up bgr24 frames, the DIBs a capture pin delivers
// (run.sh flips ffmpeg's top-down frames once, before anything is timed);
// each is read as ffmpeg reads a frame of its own file: one system call that
// puts the bytes where they are encoded from, no copy of our own. The chunks
// go to the writer as the AVI Mux hands them on: held by their packet's
// buffer, not copied. Prints
// "cpu=SECONDS frames=N bytes=FILE_BYTES" (user + system time of the
// process, every thread).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/media/avi/avi_writer.h"
#include "platform/media/base.h"
#include "platform/media/codecs/video_encoder.h"

extern "C" {
#include <libavutil/buffer.h>
}

using namespace platform::media;

namespace {

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Reads bottom-up frames into a DIB, a frame a read() as ffmpeg's rawvideo
// input does (rows padded to four bytes are read a row at a time).
class FrameReader {
 public:
  FrameReader(const char* path, int w, int h) : m_fd(::open(path, O_RDONLY | O_CLOEXEC)), m_w(w), m_h(h) {
    const size_t stride = size_t(DibStride(w, 24)), row = size_t(w) * 3;
    m_dib.resize(stride * size_t(h) + VideoEncoder::kInputPadding, 0);
    if (stride == row)
      m_rows.push_back({m_dib.data(), row * size_t(h)});
    else
      for (int y = 0; y < h; ++y) m_rows.push_back({&m_dib[size_t(y) * stride], row});
  }
  ~FrameReader() {
    if (m_fd >= 0) ::close(m_fd);
  }
  bool Ok() const { return m_fd >= 0; }
  // False at the end of the file (a partial last frame included).
  bool Next() {
    for (const iovec& part : m_rows) {
      for (size_t done = 0; done < part.iov_len;) {
        ssize_t got = ::read(m_fd, static_cast<uint8_t*>(part.iov_base) + done, part.iov_len - done);
        if (got <= 0) return false;
        done += size_t(got);
      }
    }
    return true;
  }
  const std::vector<uint8_t>& Dib() const { return m_dib; }

 private:
  int m_fd;
  int m_w, m_h;
  std::vector<uint8_t> m_dib;
  std::vector<iovec> m_rows;  // where each read goes
};

BITMAPINFOHEADER Rgb24(int w, int h) {
  return platform::media::DibHeader(w, h, 24);
}

int Usage() {
  std::fprintf(stderr,
               "usage: codecs_bench args CODEC FPS | encode CODEC FRAMES.raw W H FPS OUT.avi | read FRAMES.raw W H\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string mode = argv[1];
  if (mode == "args" && argc == 4) {
    const VideoCodecInfo* info = FindVideoCodec(argv[2]);
    if (!info || info->codec == VideoCodec::kRaw) return Usage();
    EncoderOptions o = OptionsFor(info->codec, -1, std::atof(argv[3]));
    std::printf("-c:v %s -pix_fmt %s", o.encoder.c_str(), o.pixelFormat.c_str());
    for (const auto& [k, v] : o.options) std::printf(" -%s %s", k.c_str(), v.c_str());
    std::printf("\n");
    return 0;
  }
  if (mode == "read" && argc == 5) {
    FrameReader reader(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    if (!reader.Ok()) return 1;
    double t0 = CpuSeconds();
    int n = 0;
    while (reader.Next()) n++;
    std::printf("cpu=%.4f frames=%d bytes=0\n", CpuSeconds() - t0, n);
    return 0;
  }
  if (mode == "encode" && argc == 8) {
    const VideoCodecInfo* info = FindVideoCodec(argv[2]);
    int w = std::atoi(argv[4]), h = std::atoi(argv[5]);
    double fps = std::atof(argv[6]);
    if (!info || info->codec == VideoCodec::kRaw || w <= 0 || h <= 0 || fps <= 0) return Usage();
    FrameReader reader(argv[3], w, h);
    if (!reader.Ok()) return 1;
    double t0 = CpuSeconds();
    auto frameTime = REFERENCE_TIME(std::llround(1e7 / fps));
    std::string error;
    auto encoder = VideoEncoder::Create(info->codec, -1, Rgb24(w, h), frameTime, &error);
    if (!encoder) {
      std::fprintf(stderr, "codecs_bench: %s\n", error.c_str());
      return 1;
    }
    AviWriter::Options options;
    options.waitWhenFull = true;
    AviWriter writer(options);
    if (writer.Open(argv[7]) || writer.AddVideoStream(encoder->OutputHeader(), frameTime, encoder->CodecData()) != 0)
      return 1;
    int n = 0;
    auto deliver = [&](const EncodedChunk& c) {
      AVBufferRef* held = av_buffer_ref(c.buffer);
      if (!held) return;
      auto sample = platform::com::MakeObject<MediaSample>(const_cast<uint8_t*>(c.data), c.size,
                                                 [held]() mutable { av_buffer_unref(&held); });
      writer.WriteVideoFrame(c.data, c.size, n * frameTime, c.keyframe, sample.Get());
    };
    for (; reader.Next(); ++n)
      if (!encoder->Encode(reader.Dib().data(), reader.Dib().size(), deliver)) return 1;
    encoder->Flush(deliver);
    if (writer.Close()) return 1;
    std::printf("cpu=%.4f frames=%d bytes=%llu\n", CpuSeconds() - t0, n,
                static_cast<unsigned long long>(writer.FileBytes()));
    return 0;
  }
  return Usage();
}
