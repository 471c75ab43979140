// The video compressor filters of the "video compressors" category: "In"
// takes uncompressed frames, "Out" gives compressed ones to the AVI Mux.
//
// Threads: Receive runs on the capture thread and only copies the frame
// into a short queue; the compressor's own thread (and the codec's) encode
// and deliver downstream. When the queue is full the frame is dropped and
// counted, never waited for: the frame after the gap keeps its time, so the
// writer fills the gap with empty chunks and the timeline holds. Stop
// encodes what is queued and what the codec holds before it returns.
//
// Built into the codec module (codec_module.h) with the encoder; the
// platform creates the compressors through the module's entries below.
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

#include "platform/media/base.h"
#include "platform/media/codecs/codec_module.h"
#include "platform/media/codecs/video_encoder.h"
#include "platform/media/host.h"
#include "platform/media/matroska.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace platform::media {
namespace {

constexpr GUID FourccSubtype(uint32_t fourcc) {
  GUID g = MEDIASUBTYPE_YUY2;
  g.Data1 = fourcc;
  return g;
}

bool AcceptsInput(const MediaType& mt) {
  const VIDEOINFOHEADER* v = mt.Video();
  if (mt.Get().majortype != MEDIATYPE_Video || !v) return false;
  const GUID& s = mt.Get().subtype;
  const auto& b = v->bmiHeader;
  bool known = (s == MEDIASUBTYPE_RGB24 && b.biBitCount == 24) || (s == MEDIASUBTYPE_RGB32 && b.biBitCount == 32) ||
               (s == MEDIASUBTYPE_YUY2 && b.biBitCount == 16);
  return known && b.biWidth > 0 && b.biHeight != 0 && b.biWidth % 2 == 0 && std::abs(b.biHeight) % 2 == 0 &&
         v->AvgTimePerFrame > 0;
}

class VideoCompressor : public BaseFilter, public IAMVideoCompression, public IAMDroppedFrames {
 public:
  explicit VideoCompressor(VideoCodec codec)
      : BaseFilter(VideoCompressorClsid(codec)),
        m_codec(codec),
        // Matroska keeps H.264's parameter sets in the track's header, AVI in the stream.
        m_headersApart(codec == VideoCodec::kH264 && CurrentHost()->Recording().container == "mkv") {
    AddPin(std::make_unique<In>(this));
    AddPin(std::make_unique<Out>(this));
  }
  ~VideoCompressor() override { StopWorker(); }

  HRESULT QueryInterface(REFIID iid, void** ppv) override { return BaseFilter::QueryInterface(iid, ppv); }
  ULONG AddRef() override { return BaseFilter::AddRef(); }
  ULONG Release() override { return BaseFilter::Release(); }
  void* QueryFilterInterface(REFIID iid) override {
    if (iid == IAMVideoCompression::kIid) return static_cast<IAMVideoCompression*>(this);
    if (iid == IAMDroppedFrames::kIid) return static_cast<IAMDroppedFrames*>(this);
    return nullptr;
  }

  // IAMVideoCompression: settings take effect at the next run.
  HRESULT put_KeyFrameRate(long) override { return E_NOTIMPL; }
  HRESULT get_KeyFrameRate(long* frames) override {
    if (!frames) return E_POINTER;
    *frames = -1;  // the codec's own
    return S_OK;
  }
  HRESULT put_Quality(double quality) override {
    if (quality > 1.0) return E_INVALIDARG;
    m_quality = quality < 0 ? -1 : int(quality * 100.0 + 0.5);
    return S_OK;
  }
  HRESULT get_Quality(double* quality) override {
    if (!quality) return E_POINTER;
    int q = m_quality;
    *quality = q < 0 ? -1.0 : q / 100.0;
    return S_OK;
  }

  // IAMDroppedFrames: frames the encoder could not keep up with.
  HRESULT GetNumDropped(long* dropped) override {
    if (!dropped) return E_POINTER;
    *dropped = long(m_dropped.load());
    return S_OK;
  }
  HRESULT GetNumNotDropped(long* delivered) override {
    if (!delivered) return E_POINTER;
    *delivered = long(m_encoded.load());
    return S_OK;
  }

  HRESULT OnActive() override {
    auto* in = static_cast<InputPin*>(Pins()[0]);
    auto* out = static_cast<OutputPin*>(Pins()[1]);
    if (!in->IsConnected() || !out->IsConnected()) return VFW_E_NOT_CONNECTED;
    const VIDEOINFOHEADER* v = in->ConnectionType().Video();
    std::string error;
    m_encoder =
        VideoEncoder::Create(m_codec, m_quality, v->bmiHeader, v->AvgTimePerFrame, &error, in->ConnectionType().Fields(),
                             m_headersApart);
    if (!m_encoder) return E_FAIL;
    // The mux took the codec's private data at connection time.
    const VIDEOINFOHEADER* o = out->ConnectionType().Video();
    const std::vector<uint8_t>& data = m_encoder->CodecData();
    if (!o || o->bmiHeader.biSize != sizeof(BITMAPINFOHEADER) + data.size() ||
        (!data.empty() && std::memcmp(out->ConnectionType().Get().pbFormat + sizeof(VIDEOINFOHEADER), data.data(),
                                      data.size()) != 0))
      return VFW_E_TYPE_NOT_ACCEPTED;
    m_frameBytes = m_encoder->FrameBytes();
    // About half a second of frames may wait for the encoder.
    m_capacity = size_t(std::max<REFERENCE_TIME>(4, kUnitsPerSecond / 2 / v->AvgTimePerFrame));
    m_dropped = 0;
    m_encoded = 0;
    std::lock_guard lock(m_mutex);
    m_queue.clear();
    m_stopping = false;
    m_failed = false;
    m_worker = std::thread([this] { Work(); });
    return S_OK;
  }
  void OnInactive() override { StopWorker(); }

  HRESULT OnReceive(InputPin*, IMediaSample* sample) override {
    Frame f;
    f.timed = SUCCEEDED(sample->GetTime(&f.start, &f.stop));
    f.numbered = sample->GetMediaTime(&f.number, &f.numberEnd) == S_OK;
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    size_t size = size_t(std::max<LONG>(0, sample->GetActualDataLength()));
    {
      std::lock_guard lock(m_mutex);
      if (m_failed || m_stopping) return S_FALSE;
      if (m_queue.size() >= m_capacity || size < m_frameBytes) {
        m_dropped++;
        return S_OK;
      }
      if (!m_spare.empty()) {
        f.bytes = std::move(m_spare.back());
        m_spare.pop_back();
      }
    }
    // One producer (the capture thread): the copy needs no lock. The
    // encoder's converter reads a little past the frame.
    f.bytes.resize(m_frameBytes + VideoEncoder::kInputPadding);
    std::memcpy(f.bytes.data(), data, m_frameBytes);
    std::lock_guard lock(m_mutex);
    m_queue.push_back(std::move(f));
    m_haveWork.notify_one();
    return S_OK;
  }

 private:
  struct Frame {
    std::vector<uint8_t> bytes;
    REFERENCE_TIME start = 0, stop = 0;
    bool timed = false;
    // The card's frame number, kept for the mux's measure of the clocks.
    LONGLONG number = 0, numberEnd = 0;
    bool numbered = false;
  };

  void Work() {
    std::deque<Frame> times;  // frames in the codec, in order: no codec here reorders
    auto out = static_cast<OutputPin*>(Pins()[1]);
    auto deliver = [&](const EncodedChunk& chunk) {
      Frame f;
      if (!times.empty()) {
        f = std::move(times.front());
        times.pop_front();
      }
      // The sample holds the packet's buffer until the writer is done with it.
      AVBufferRef* held = av_buffer_ref(chunk.buffer);
      if (!held) return;
      auto sample = com::MakeObject<MediaSample>(const_cast<uint8_t*>(chunk.data), chunk.size,
                                                 [held]() mutable { av_buffer_unref(&held); });
      if (f.timed) sample->SetTime(&f.start, &f.stop);
      if (f.numbered) sample->SetMediaTime(&f.number, &f.numberEnd);
      sample->SetSyncPoint(chunk.keyframe ? TRUE : FALSE);
      out->Deliver(sample.Get());
      m_encoded++;
    };
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_haveWork.wait(lock, [&] { return !m_queue.empty() || m_stopping; });
      if (m_queue.empty()) break;
      Frame f = std::move(m_queue.front());
      m_queue.pop_front();
      lock.unlock();
      std::vector<uint8_t> bytes = std::move(f.bytes);
      times.push_back(f);
      bool ok = m_encoder->Encode(bytes.data(), bytes.size(), deliver);
      lock.lock();
      m_spare.push_back(std::move(bytes));
      if (!ok) {
        m_failed = true;
        lock.unlock();
        NotifyEvent(EC_ERRORABORT, E_FAIL);
        return;
      }
    }
    lock.unlock();
    if (!m_encoder->Flush(deliver)) NotifyEvent(EC_ERRORABORT, E_FAIL);
  }

  void StopWorker() {
    {
      std::lock_guard lock(m_mutex);
      m_stopping = true;
      m_haveWork.notify_all();
    }
    if (m_worker.joinable()) m_worker.join();
    std::lock_guard lock(m_mutex);
    m_queue.clear();
    m_spare.clear();
    m_encoder.reset();
  }

  // The compressed type for the connected input; codec private data after
  // the header, as the AVI 'strf' holds it.
  MediaType OutputType() {
    auto* in = static_cast<InputPin*>(Pins()[0]);
    if (!in->IsConnected()) return {};
    const VIDEOINFOHEADER* v = in->ConnectionType().Video();
    const auto fields = in->ConnectionType().Fields();
    auto encoder = VideoEncoder::Create(m_codec, m_quality, v->bmiHeader, v->AvgTimePerFrame, nullptr, fields, m_headersApart);
    if (!encoder) return {};
    const std::vector<uint8_t>& data = encoder->CodecData();
    std::vector<uint8_t> format(sizeof(VIDEOINFOHEADER) + data.size());
    VIDEOINFOHEADER vih{};
    vih.AvgTimePerFrame = v->AvgTimePerFrame;
    vih.bmiHeader = encoder->OutputHeader();
    std::memcpy(format.data(), &vih, sizeof vih);
    if (!data.empty()) std::memcpy(format.data() + sizeof vih, data.data(), data.size());
    MediaType t;
    AM_MEDIA_TYPE& m = *t.Ptr();
    m.majortype = MEDIATYPE_Video;
    m.subtype = FourccSubtype(vih.bmiHeader.biCompression);
    m.bFixedSizeSamples = FALSE;
    m.bTemporalCompression = m_codec == VideoCodec::kH264 ? TRUE : FALSE;  // FFV1 and MJPEG: every frame a key frame
    t.SetFormat(FORMAT_VideoInfo, format.data(), format.size());
    // The picture's shape and fields go on to the mux, after the codec's data.
    if (fields) t.SetFields(*fields);
    return t;
  }

  struct In : InputPin {
    explicit In(BaseFilter* f) : InputPin(f, PINDIR_INPUT, u"In") {}
    HRESULT CheckMediaType(const MediaType& mt) override { return AcceptsInput(mt) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED; }
  };
  struct Out : OutputPin {
    explicit Out(VideoCompressor* f) : OutputPin(f, PINDIR_OUTPUT, u"Out"), m_owner(f) {}
    std::vector<MediaType> MediaTypes() override {
      MediaType t = m_owner->OutputType();
      if (!t.IsValid()) return {};
      return {t};
    }
    HRESULT CheckMediaType(const MediaType& mt) override {
      MediaType ours = m_owner->OutputType();
      return ours.IsValid() && mt.Get().majortype == ours.Get().majortype && mt.Get().subtype == ours.Get().subtype &&
                     mt.Get().cbFormat == ours.Get().cbFormat &&
                     std::memcmp(mt.Get().pbFormat, ours.Get().pbFormat, mt.Get().cbFormat) == 0
                 ? S_OK
                 : VFW_E_TYPE_NOT_ACCEPTED;
    }
    VideoCompressor* m_owner;
  };

  const VideoCodec m_codec;
  const bool m_headersApart;
  std::atomic<int> m_quality{-1};
  std::atomic<uint64_t> m_dropped{0}, m_encoded{0};
  // Set in OnActive while stopped; used by the worker and Receive while running.
  std::unique_ptr<VideoEncoder> m_encoder;
  size_t m_frameBytes = 0;
  size_t m_capacity = 0;
  std::thread m_worker;

  std::mutex m_mutex;  // guards what follows
  std::condition_variable m_haveWork;
  std::deque<Frame> m_queue;
  std::vector<std::vector<uint8_t>> m_spare;
  bool m_stopping = false;
  bool m_failed = false;
};

}  // namespace

}  // namespace platform::media

using namespace platform::media;

extern "C" __attribute__((visibility("default"))) int ZorvVideoCodecAvailable(int codec) {
  if (codec <= int(VideoCodec::kRaw) || codec > int(VideoCodec::kH264)) return 0;
  return avcodec_find_encoder_by_name(OptionsFor(VideoCodec(codec), -1, 25).encoder.c_str()) != nullptr;
}

extern "C" __attribute__((visibility("default"))) HRESULT ZorvDllCreateInstance(REFCLSID clsid, REFIID iid,
                                                                                void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (clsid == CLSID_MatroskaMux) return CreateMatroskaMux(iid, ppv);
  for (const VideoCodecInfo& info : VideoCodecs()) {
    if (info.codec == VideoCodec::kRaw || clsid != VideoCompressorClsid(info.codec)) continue;
    if (!ZorvVideoCodecAvailable(int(info.codec))) break;
    auto* filter = new VideoCompressor(info.codec);
    HRESULT hr = filter->QueryInterface(iid, ppv);
    filter->Release();
    return hr;
  }
  return REGDB_E_CLASSNOTREG;
}

static_assert(std::is_same_v<decltype(ZorvVideoCodecAvailable), ZorvCodecAvailableFn>);
static_assert(std::is_same_v<decltype(ZorvDllCreateInstance), ZorvCreateInstanceFn>);
