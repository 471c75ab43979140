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

#include "platform/media/base.h"
#include "platform/media/codecs/codec_module.h"
#include "platform/media/codecs/video_encoder.h"
#include "platform/media/host.h"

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
};

const CodecModule& Module() {
  static const CodecModule module = [] {
    CodecModule m;
    const std::string path = com::LibraryFolder() + "/" + kCodecModuleFile;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      std::fprintf(stderr, "zorv: no video compressors: %s\n", dlerror());
      return m;
    }
    m.create = reinterpret_cast<ZorvCreateInstanceFn*>(dlsym(handle, ZORV_SERVER_ENTRY));
    m.available = reinterpret_cast<ZorvCodecAvailableFn*>(dlsym(handle, kCodecAvailableEntry));
    return m;
  }();
  return module;
}

}  // namespace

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
  // (H.264: every two seconds; its key frames cost more).
  const int second = std::max(1, int(std::ceil(fps - 0.01)));
  switch (codec) {
    case VideoCodec::kFfv1:
      // Version 3 keeps its configuration in the stream header and checks
      // each slice with a CRC.
      return {"ffv1", "bgr0",
              {{"level", "3"},
               {"slices", "4"},
               {"slicecrc", "1"},
               {"g", std::to_string(second)},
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
