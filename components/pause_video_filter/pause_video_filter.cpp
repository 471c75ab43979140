// The frame filter: passes video through unchanged from its input to "Out",
// and hands out single frames on request (IFrameSnapshot).
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "components/pause_video_filter/frame_snapshot.h"
#include "platform/media/base.h"
#include "platform/media/convert/convert.h"

namespace pause_video_filter {
namespace {

using namespace platform::media;
namespace cv = platform::media::convert;

// Only video whose format block Video() can read and whose subtype IsRgbSubtype accepts gets past
// In::CheckMediaType, so Copy never meets a type it cannot map.
bool AcceptedVideo(const MediaType& mt) {
  const GUID& s = mt.Get().subtype;
  return mt.Get().majortype == MEDIATYPE_Video && mt.Video() && IsRgbSubtype(s);
}

// Snapshot callers block in Request on m_cv while the streaming thread, in OnReceive, copies the
// next frame into their buffer under m_mutex and wakes them; each sample still goes on to Out.
class PauseVideoFilter : public BaseFilter, public IFrameSnapshot {
 public:
  PauseVideoFilter() : BaseFilter(CLSID_PauseVideoFilter) {
    // Other methods reach the pins as Pins()[0] and Pins()[1], so In must be added before Out.
    AddPin(std::make_unique<In>(this));
    AddPin(std::make_unique<Out>(this));
  }

  HRESULT QueryInterface(REFIID iid, void** ppv) override { return BaseFilter::QueryInterface(iid, ppv); }
  ULONG AddRef() override { return BaseFilter::AddRef(); }
  ULONG Release() override { return BaseFilter::Release(); }
  void* QueryFilterInterface(REFIID iid) override {
    return iid == IFrameSnapshot::kIid ? static_cast<IFrameSnapshot*>(this) : nullptr;
  }

  HRESULT GetFrameSize(long* width, long* height, long* bitCount) override {
    // Outputs are zeroed first, so an unconnected input still gives S_OK with zeros; the height is
    // made positive so top-down streams report like bottom-up ones.
    if (!width || !height || !bitCount) return E_POINTER;
    *width = *height = *bitCount = 0;
    auto* in = Pins()[0];
    if (const VIDEOINFOHEADER* v = in->IsConnected() ? in->ConnectionType().Video() : nullptr) {
      *width = v->bmiHeader.biWidth;
      *height = std::abs(v->bmiHeader.biHeight);
      *bitCount = v->bmiHeader.biBitCount;
    }
    return S_OK;
  }
  HRESULT GetFrameCount(LONGLONG* frames) override {
    if (!frames) return E_POINTER;
    *frames = m_frames.load();
    return S_OK;
  }
  HRESULT SetSnapshotTimeout(long ms) override {
    // Zero is accepted: Request's wait_for then checks its condition once and, the request being
    // just set and not completed, gives S_FALSE at once.
    if (ms < 0) return E_INVALIDARG;
    std::lock_guard lock(m_mutex);
    m_timeout = std::chrono::milliseconds(ms);
    return S_OK;
  }

  // An empty Area (width 0) tells Copy to write the stream's own size in unpadded width * 3 rows.
  HRESULT TakeSnapshot(BYTE* buffer, SnapshotDoneFn done) override { return Request(buffer, {}, done); }
  HRESULT TakeSnapshotInto(BYTE* buffer, long width, long height, SnapshotDoneFn done) override {
    // Capping each side at 16384 keeps the int casts and the int row sizes in Copy in range (16384
    // * 3 = 49152 bytes a row).
    if (width <= 0 || height <= 0 || width > kMaxArea || height > kMaxArea) return E_INVALIDARG;
    return Request(buffer, Area{static_cast<int>(width), static_cast<int>(height)}, done);
  }

  HRESULT OnReceive(InputPin* in, IMediaSample* sample) override {
    // A failed copy leaves the request pending, so the next frame tries again until Request's wait
    // ends. done runs with m_mutex held, so it must not call SetSnapshotTimeout or a TakeSnapshot
    // method, which lock the same non-recursive mutex.
    ++m_frames;
    {
      std::lock_guard lock(m_mutex);
      if (m_request.buffer && !m_request.completed &&
          Copy(in->ConnectionType(), sample, m_request.buffer, m_request.area)) {
        m_request.completed = true;
        if (m_request.done) m_request.done();
        m_cv.notify_all();
      }
    }
    return static_cast<OutputPin*>(Pins()[1])->Deliver(sample);
  }

  void OnInactive() override {
    // A stopped stream gives no frame: wake a waiting request at once.
    std::lock_guard lock(m_mutex);
    m_cv.notify_all();
  }

 private:
  static constexpr long kMaxArea = 16384;

  // A caller-sized area; none means the stream's own size with unpadded rows.
  struct Area {
    int width = 0, height = 0;
  };
  struct Pending {
    // A non-null buffer marks the one request in flight; Request refuses a second while it is set.
    BYTE* buffer = nullptr;
    SnapshotDoneFn done = nullptr;
    Area area;
    bool completed = false;
  };

  HRESULT Request(BYTE* buffer, Area area, SnapshotDoneFn done) {
    if (!buffer) return E_POINTER;
    std::unique_lock lock(m_mutex);
    if (State() != State_Running || m_request.buffer) return S_FALSE;
    m_request = {buffer, done, area, false};
    // The streaming thread copies under m_mutex, so once this wait ends
    // (done or timed out) and the request is cleared below, no copy can
    // start into the caller's buffer.
    bool completed = m_cv.wait_for(lock, m_timeout, [&] { return m_request.completed || State() != State_Running; }) &&
                     m_request.completed;
    m_request = {};
    return completed ? S_OK : S_FALSE;
  }

  static bool Copy(const MediaType& type, IMediaSample* sample, BYTE* out, Area area) {
    const VIDEOINFOHEADER* v = type.Video();
    BYTE* data = nullptr;
    if (!v || FAILED(sample->GetPointer(&data))) return false;
    const auto& b = v->bmiHeader;
    int w = b.biWidth, h = std::abs(b.biHeight);
    int bits = b.biBitCount == 15 ? 16 : b.biBitCount;
    int stride = DibStride(w, bits);
    // A sample shorter than stride * height is skipped rather than read past its end; the request
    // stays pending.
    if (w <= 0 || h <= 0 || static_cast<int64_t>(sample->GetActualDataLength()) < static_cast<int64_t>(stride) * h)
      return false;
    const GUID& s = type.Get().subtype;
    cv::Format f = s == MEDIASUBTYPE_RGB555   ? cv::Format::RGB555
                   : s == MEDIASUBTYPE_RGB565 ? cv::Format::RGB565
                   : s == MEDIASUBTYPE_RGB32  ? cv::Format::RGB32
                                              : cv::Format::RGB24;
    cv::ConstFrame src(data, w, h, stride, f, b.biHeight > 0);
    // No area: unpadded rows, so a 321-wide frame gives 963-byte rows.
    if (area.width == 0) return cv::Convert(src, cv::Frame{out, w, h, w * 3, cv::Format::RGB24, true});
    const int outStride = DibStride(area.width, 24);
    if (area.width == w && area.height == h)
      return cv::Convert(src, cv::Frame{out, w, h, outStride, cv::Format::RGB24, true});
    // The stream is of another size than the area: fit it (nearest pixel).
    std::vector<uint8_t> whole = cv::ToBgr24Bottom(src);
    if (whole.empty()) return false;
    const int wholeStride = DibStride(w, 24);
    for (int row = 0; row < area.height; ++row) {
      // Rows are bottom-up; the source row is picked from the top, as x is from the left.
      const int64_t fromTop = int64_t(area.height - 1 - row) * h / area.height;
      const uint8_t* from = whole.data() + static_cast<size_t>(h - 1 - fromTop) * wholeStride;
      BYTE* to = out + static_cast<size_t>(row) * outStride;
      // Columns likewise: w 640 into 320 maps x 319 to source column 319 * 640 / 320 = 638.
      for (int x = 0; x < area.width; ++x) std::memcpy(to + x * 3, from + int64_t(x) * w / area.width * 3, 3);
    }
    return true;
  }

  struct In : InputPin {
    explicit In(BaseFilter* f) : InputPin(f, PINDIR_INPUT, u"In") {}
    HRESULT CheckMediaType(const MediaType& mt) override { return AcceptedVideo(mt) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED; }
  };
  // "Out" carries the stream exactly as it came in.
  struct Out : OutputPin {
    explicit Out(BaseFilter* f) : OutputPin(f, PINDIR_OUTPUT, u"Out") {}
    // Out offers only the type In connected with, and nothing before that, so In must be connected
    // first.
    std::vector<MediaType> MediaTypes() override {
      auto* in = m_filter->Pins()[0];
      if (!in->IsConnected()) return {};
      return {in->ConnectionType()};
    }
    HRESULT CheckMediaType(const MediaType& mt) override {
      auto* in = m_filter->Pins()[0];
      if (!in->IsConnected()) return VFW_E_NOT_CONNECTED;
      const auto& a = mt.Get();
      const auto& b = in->ConnectionType().Get();
      // Subtype and format block must match byte for byte; cbFormat is compared first so memcmp
      // never reads past the input's block.
      return a.subtype == b.subtype && a.cbFormat == b.cbFormat && std::memcmp(a.pbFormat, b.pbFormat, a.cbFormat) == 0
                 ? S_OK
                 : VFW_E_TYPE_NOT_ACCEPTED;
    }
  };

  std::mutex m_mutex;
  std::condition_variable m_cv;
  Pending m_request;  // guarded by m_mutex
  std::chrono::milliseconds m_timeout{2000};
  std::atomic<int64_t> m_frames{0};
};

}  // namespace
}  // namespace pause_video_filter

extern "C" __attribute__((visibility("default"))) HRESULT ZorvDllCreateInstance(REFCLSID clsid, REFIID iid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (clsid != pause_video_filter::CLSID_PauseVideoFilter) return REGDB_E_CLASSNOTREG;
  return platform::media::CreateAndQuery<pause_video_filter::PauseVideoFilter>(iid, ppv);
}
