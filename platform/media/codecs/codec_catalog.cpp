// The codecs as the platform knows them without libavcodec: their names,
// the recording's choice, their options, and the "video compressors"
// category. The encoder and the compressor filters live in the codec module
// (libzorvcodecs.so), loaded on the first compressor created or codec
// probed: libavcodec and the hundred libraries it needs took 25 ms of every
// start of a program, a still or a raw recording included.
#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/media/base.h"
#include "platform/media/codecs/codec_module.h"
#include "platform/media/codecs/mjpeg_decode.h"
#include "platform/media/codecs/video_encoder.h"
#include "platform/media/frame_md5.h"
#include "platform/media/host.h"
#include "platform/media/matroska.h"

extern "C" {
#include <libavutil/avutil.h>  // FF_QP2LAMBDA, a constant: nothing is linked
}

namespace platform::media {
namespace {

constexpr VideoCodecInfo kCodecs[] = {
    {VideoCodec::kRaw, "raw", u"", BI_RGB},
    {VideoCodec::kFfv1, "ffv1", u"FFV1 lossless video compressor", FourCC("FFV1")},
    {VideoCodec::kMjpeg, "mjpeg", u"Motion JPEG video compressor", FourCC("MJPG")},
    {VideoCodec::kH264, "h264", u"H.264 video compressor (x264)", FourCC("H264")},
};

// Class identifiers of the compressors, one per codec.
constexpr CLSID kClsid[] = {
    GUID_NULL,
    Guid("{5A0F2C61-8E3B-4C1D-9A57-3B6E2D41F001}"),  // FFV1
    Guid("{5A0F2C61-8E3B-4C1D-9A57-3B6E2D41F002}"),  // Motion JPEG
    Guid("{5A0F2C61-8E3B-4C1D-9A57-3B6E2D41F003}"),  // H.264
};

// Threads each codec works with, besides the compressor's own thread.
constexpr int kCodecThreads = 4;


// The codec module, loaded once and kept for the process. Its entries are
// null when it cannot be loaded: then no codec is available.
struct CodecModule {
  ZorvCreateInstanceFn* create = nullptr;
  ZorvCodecAvailableFn* available = nullptr;
  ZorvMjpegOpenFn* mjpegOpen = nullptr;
  ZorvMjpegDecodeFn* mjpegDecode = nullptr;
  ZorvMjpegCloseFn* mjpegClose = nullptr;
  std::string problem;  // why the module did not load
  ZorvMatroskaSummaryFn* summary = nullptr;
  ZorvFrameMd5OpenFn* md5Open = nullptr;
  ZorvFrameMd5AddFn* md5Add = nullptr;
  ZorvFrameMd5CloseFn* md5Close = nullptr;
};

const CodecModule& Module() {
  static const CodecModule module = [] {
    CodecModule m;
    const std::string path = com::LibraryFolder() + "/" + kCodecModuleFile;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      m.problem = dlerror();
      std::fprintf(stderr, "zorv: no video compressors: %s\n", m.problem.c_str());
      return m;
    }
    m.create = reinterpret_cast<ZorvCreateInstanceFn*>(dlsym(handle, ZORV_SERVER_ENTRY));
    m.available = reinterpret_cast<ZorvCodecAvailableFn*>(dlsym(handle, kCodecAvailableEntry));
    m.mjpegOpen = reinterpret_cast<ZorvMjpegOpenFn*>(dlsym(handle, kMjpegOpenEntry));
    m.mjpegDecode = reinterpret_cast<ZorvMjpegDecodeFn*>(dlsym(handle, kMjpegDecodeEntry));
    m.mjpegClose = reinterpret_cast<ZorvMjpegCloseFn*>(dlsym(handle, kMjpegCloseEntry));
    m.summary = reinterpret_cast<ZorvMatroskaSummaryFn*>(dlsym(handle, kMatroskaSummaryEntry));
    m.md5Open = reinterpret_cast<ZorvFrameMd5OpenFn*>(dlsym(handle, kFrameMd5OpenEntry));
    m.md5Add = reinterpret_cast<ZorvFrameMd5AddFn*>(dlsym(handle, kFrameMd5AddEntry));
    m.md5Close = reinterpret_cast<ZorvFrameMd5CloseFn*>(dlsym(handle, kFrameMd5CloseEntry));
    return m;
  }();
  return module;
}

}  // namespace

std::unique_ptr<MjpegDecoder> MjpegDecoder::Open(std::string* error) {
  const CodecModule& m = Module();
  if (!m.mjpegOpen || !m.mjpegDecode || !m.mjpegClose) {
    if (error) *error = "no MJPEG decoder: " + (m.problem.empty() ? std::string(kCodecModuleFile) + " lacks it" : m.problem);
    return nullptr;
  }
  void* handle = m.mjpegOpen();
  if (!handle) {
    if (error) *error = "no MJPEG decoder: libavcodec has none";
    return nullptr;
  }
  return std::unique_ptr<MjpegDecoder>(new MjpegDecoder(handle));
}

MjpegDecoder::~MjpegDecoder() { Module().mjpegClose(m_handle); }

bool MjpegDecoder::Decode(const uint8_t* data, size_t size, uint8_t* bgr, int width, int height, int stride,
                          std::string* error) {
  char text[160] = "";
  if (Module().mjpegDecode(m_handle, data, size, bgr, width, height, stride, text, sizeof text) == 0) return true;
  if (error) *error = text;
  return false;
}

std::span<const VideoCodecInfo> VideoCodecs() { return kCodecs; }

const VideoCodecInfo* FindVideoCodec(std::string_view name) {
  for (const VideoCodecInfo& c : kCodecs) {
    std::string_view n = c.name;
    if (n.size() == name.size() &&
        std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) { return a == std::tolower(uint8_t(b)); }))
      return &c;
  }
  return nullptr;
}

bool RecordingCodecLossless(const std::string& name) {
  const VideoCodecInfo* info = FindVideoCodec(name);
  return info && (info->codec == VideoCodec::kRaw || info->codec == VideoCodec::kFfv1);
}

std::vector<std::string> RecordingCodecs() {
  std::vector<std::string> out;
  for (const VideoCodecInfo& c : kCodecs) out.push_back(c.name);
  return out;
}

bool RecordingCodecAvailable(const std::string& name) {
  const VideoCodecInfo* info = FindVideoCodec(name);
  return info && VideoCodecAvailable(info->codec);
}

EncoderOptions OptionsFor(VideoCodec codec, int quality, double fps) {
  const std::string threads = std::to_string(kCodecThreads);
  // A key frame at least once a second bounds what a damaged chunk spoils
  // (H.264: every two seconds; its key frames cost more; FFV1: every frame).
  const int second = std::max(1, int(std::ceil(fps - 0.01)));
  switch (codec) {
    case VideoCodec::kFfv1:
      // As archives keep it: version 3 (its configuration in the stream
      // header, each slice checked by a CRC), every frame a key frame so
      // that a damaged frame spoils no other, and a slice for each codec
      // thread (sixteen cost a quarter more CPU and 2% more bytes for no
      // gain in speed on four threads).
      return {"ffv1", "bgr0",
              {{"level", "3"},
               {"slices", std::to_string(kCodecThreads)},
               {"slicecrc", "1"},
               {"g", "1"},
               {"threads", threads},
               {"thread_type", "slice"}}};
    case VideoCodec::kMjpeg: {
      int q = quality < 0 ? 3 : 2 + int(std::lround(29.0 * (100 - quality) / 100.0));
      return {"mjpeg", "yuvj420p",
              {{"flags", "+qscale"},
               {"global_quality", std::to_string(q * FF_QP2LAMBDA)},
               {"g", std::to_string(second)},
               {"threads", threads},
               {"thread_type", "slice"}}};
    }
    case VideoCodec::kH264: {
      int crf = quality < 0 ? 23 : int(std::lround(51.0 * (100 - quality) / 100.0));
      // No B-frames and no look-ahead: each frame comes out as soon as it
      // went in, in order.
      return {"libx264", "yuv420p",
              {{"preset", "veryfast"},
               {"tune", "zerolatency"},
               {"crf", std::to_string(crf)},
               {"bf", "0"},
               {"g", std::to_string(2 * second)},
               {"threads", threads}}};
    }
    case VideoCodec::kRaw:
      break;
  }
  return {};
}

const CLSID& VideoCompressorClsid(VideoCodec codec) { return kClsid[int(codec)]; }

bool VideoCodecAvailable(VideoCodec codec) {
  if (codec == VideoCodec::kRaw) return true;
  const CodecModule& m = Module();
  return m.available && m.available(int(codec)) != 0;
}

std::unique_ptr<FrameMd5Sidecar> FrameMd5Sidecar::Open(const std::string& path, const BITMAPINFOHEADER& format,
                                                       const uint8_t* codecData, size_t codecBytes,
                                                       REFERENCE_TIME frameDuration, std::string* problem) {
  const CodecModule& m = Module();
  if (!m.md5Open || !m.md5Add || !m.md5Close) {
    if (problem) *problem = "frame checksums need the codec module";
    return nullptr;
  }
  char text[256] = {};
  void* handle = m.md5Open(path.c_str(), &format, codecData, codecBytes, frameDuration, text, int(sizeof text));
  if (!handle) {
    if (problem) *problem = text;
    return nullptr;
  }
  return std::unique_ptr<FrameMd5Sidecar>(new FrameMd5Sidecar(handle));
}

FrameMd5Sidecar::~FrameMd5Sidecar() { Module().md5Close(m_handle); }

bool FrameMd5Sidecar::Add(const uint8_t* data, size_t size, REFERENCE_TIME start) {
  return Module().md5Add(m_handle, data, size, start) == 0;
}

bool FrameMd5Allowed(const std::string& codec) {
  const VideoCodecInfo* info = FindVideoCodec(codec.empty() ? "raw" : codec);
  return info && (info->codec == VideoCodec::kRaw || info->codec == VideoCodec::kFfv1);
}

bool ReadMatroskaSummary(const std::string& path, MatroskaSummary* out, std::string* problem) {
  const CodecModule& m = Module();
  if (!m.summary) {
    if (problem) *problem = "Matroska cannot be read without the codec module";
    return false;
  }
  char text[256] = {};
  if (m.summary(path.c_str(), out, text, int(sizeof text)) != 0) {
    if (problem) *problem = text;
    return false;
  }
  return true;
}

// Every compressor is registered by class identifier at once; the module is
// loaded when one is created or the category is listed, and a codec this
// machine's libavcodec lacks is neither created nor listed.
void RegisterVideoCompressors() {
  for (const VideoCodecInfo& info : kCodecs) {
    if (info.codec == VideoCodec::kRaw) continue;
    const CLSID clsid = kClsid[int(info.codec)];
    const VideoCodec codec = info.codec;
    com::RegisterClass(clsid, com::ToUtf8(info.friendlyName), [clsid, codec](REFIID iid, void** ppv) -> HRESULT {
      if (!VideoCodecAvailable(codec)) return REGDB_E_CLASSNOTREG;
      return Module().create(clsid, iid, ppv);
    });
  }
  // The Matroska Mux, from the same module.
  com::RegisterClass(CLSID_MatroskaMux, "Matroska Mux", [](REFIID iid, void** ppv) -> HRESULT {
    if (!Module().create) return REGDB_E_CLASSNOTREG;
    return Module().create(CLSID_MatroskaMux, iid, ppv);
  });
  RegisterDeviceProvider(CLSID_VideoCompressorCategory, 0, "video-compressors", [] {
    std::vector<DeviceEntry> entries;
    for (const VideoCodecInfo& info : kCodecs) {
      if (info.codec == VideoCodec::kRaw || !VideoCodecAvailable(info.codec)) continue;
      const CLSID clsid = kClsid[int(info.codec)];
      entries.push_back({info.friendlyName, info.name,
                         [clsid](IBaseFilter** out) {
                           return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IidOf<IBaseFilter>(),
                                                   reinterpret_cast<void**>(out));
                         },
                         std::string("libavcodec's ") + OptionsFor(info.codec, -1, 25).encoder + " encoder"});
    }
    return entries;
  });
}

}  // namespace platform::media
