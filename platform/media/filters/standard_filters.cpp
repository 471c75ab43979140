// The standard filters: Smart Tee, Colour Space Converter and Video Renderer.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "platform/com/fault.h"
#include "platform/display/gdi.h"
#include "platform/display/video_window.h"
#include "platform/media/base.h"
#include "platform/media/convert/convert.h"
#include "platform/media/convert/deinterlace.h"

namespace platform::media {
namespace {

namespace cv = media::convert;
namespace fault = com::fault;

// Accepts only video whose type carries a video header (Video() is non-null) and whose subtype is
// either an RGB subtype or one of the two packed YUV layouts; the converter's input pin relies on
// this.
bool IsVideoRgbOrYuv(const MediaType& mt) {
  const GUID& s = mt.Get().subtype;
  return mt.Get().majortype == MEDIATYPE_Video && mt.Video() &&
         (IsRgbSubtype(s) || s == MEDIASUBTYPE_YUY2 || s == MEDIASUBTYPE_UYVY);
}

// Any subtype not matched above yields RGB24, so callers depend on the pin checks having admitted
// only subtypes this mapping covers.
cv::Format ConvertFormat(const GUID& s) {
  if (s == MEDIASUBTYPE_RGB32) return cv::Format::RGB32;
  if (s == MEDIASUBTYPE_RGB555) return cv::Format::RGB555;
  if (s == MEDIASUBTYPE_RGB565) return cv::Format::RGB565;
  if (s == MEDIASUBTYPE_YUY2) return cv::Format::YUY2;
  if (s == MEDIASUBTYPE_UYVY) return cv::Format::UYVY;
  return cv::Format::RGB24;
}

// A frame as the media type lays it out in a sample.
cv::ConstFrame FrameOf(const MediaType& mt, const BYTE* data) {
  const auto& b = mt.Video()->bmiHeader;
  cv::Format f = ConvertFormat(mt.Get().subtype);
  // A negative biHeight marks a top-down picture, so the height is taken as its magnitude:
  // biHeight -480 gives h 480 and, below, bottomUp false.
  int w = b.biWidth, h = std::abs(b.biHeight);
  bool rgb = IsRgbSubtype(mt.Get().subtype);
  // A 15-bit count is stored in 16-bit pixels, so the stride is computed with 16.
  int bits = b.biBitCount == 15 ? 16 : b.biBitCount;
  // RGB rows use the DIB stride from DibStride; the YUV layouts use the converter's own row length
  // for the format.
  int stride = rgb ? DibStride(w, bits) : cv::RowBytes(f, w);
  // Only RGB with a positive biHeight is bottom-up; YUV frames are always treated as top-down
  // here.
  return cv::ConstFrame(data, w, h, stride, f, rgb && b.biHeight > 0);
}

// Works from the type alone, with a null data pointer: a stride of 2560 bytes and a height of 480
// give 1228800 bytes. Receive paths use it to reject short samples.
size_t FrameBytes(const MediaType& mt) {
  auto f = FrameOf(mt, nullptr);
  return static_cast<size_t>(f.stride) * f.height;
}

// ---- Smart Tee ------------------------------------------------------------------------

constexpr CLSID kSmartTee = CLSID_SmartTee;

// Splits one video input into a capture branch, which gets every sample on the caller's thread,
// and a preview branch fed through a one-slot handoff to a worker thread. The preview's dropped
// and delivered counts are exposed through IAMDroppedFrames.
class SmartTee : public BaseFilter, public IAMDroppedFrames {
 public:
  // The input is added first: TeeOutput reads Pins()[0] as the input, so this order must hold.
  SmartTee() : BaseFilter(kSmartTee) {
    AddPin(std::make_unique<TeeInput>(this));
    auto capture = std::make_unique<TeeOutput>(this, u"Capture", PIN_CATEGORY_CAPTURE);
    auto preview = std::make_unique<TeeOutput>(this, u"Preview", PIN_CATEGORY_PREVIEW);
    // The raw pointers are taken before ownership moves into the filter's pin list.
    m_capture = capture.get(), m_preview = preview.get();
    AddPin(std::move(capture));
    AddPin(std::move(preview));
  }
  // The worker thread captures this, so it must be joined before the members it uses are
  // destroyed.
  ~SmartTee() override { StopPreviewThread(); }

  // Each activation starts a fresh worker. The previous one must already have been joined by
  // OnInactive, since assigning over a joinable std::thread terminates the program.
  HRESULT OnActive() override {
    std::lock_guard lock(m_mutex);
    m_stop = false;
    m_pending = nullptr;
    m_previewThread = std::thread([this] { PreviewLoop(); });
    return S_OK;
  }
  void OnInactive() override { StopPreviewThread(); }

  HRESULT OnReceive(InputPin*, IMediaSample* sample) override {
    // The capture branch gets the sample itself on the caller's thread.
    m_capture->Deliver(sample);
    // A preview that never waits (a renderer with nothing to draw on) takes
    // it here, without waking a thread for it.
    if (m_preview->IsConnected() && !m_preview->PeerReceiveCanBlock()) {
      // Delivered inline, this sample still counts toward the not-dropped total.
      m_preview->Deliver(sample);
      ++m_previewDelivered;
      return S_OK;
    }
    // Otherwise the preview branch takes it only if its thread is free: it
    // drops frames rather than ever delay the capture branch.
    if (m_preview->IsConnected()) {
      bool handed = false;
      {
        std::lock_guard lock(m_mutex);
        // A sample is handed over only when the slot is empty and the worker is not mid-delivery.
        // At most one sample waits and one is in flight; any other arrival is counted as dropped.
        handed = !m_pending && !m_busy;
        // Holds its own reference so the sample outlives this Receive call until the worker is
        // done with it.
        if (handed) m_pending = ComPtr<IMediaSample>::Ref(sample);
        else ++m_previewDropped;
      }
      // Woken after the lock is given back, the thread does not wait for it.
      if (handed) m_cv.notify_one();
    }
    // The capture branch's Deliver result is not propagated; the input always sees success.
    return S_OK;
  }

  // Both bases declare IUnknown, so all three calls forward to BaseFilter's single implementation.
  HRESULT QueryInterface(REFIID iid, void** ppv) override { return BaseFilter::QueryInterface(iid, ppv); }
  ULONG AddRef() override { return BaseFilter::AddRef(); }
  ULONG Release() override { return BaseFilter::Release(); }
  void* QueryFilterInterface(REFIID iid) override {
    // Hands out the dropped-frames interface for its IID; every other IID yields nullptr.
    return iid == IAMDroppedFrames::kIid ? static_cast<IAMDroppedFrames*>(this) : nullptr;
  }

  // The input's samples go on to both branches: what the capture branch's
  // peer holds, and the preview's pending and shown samples.
  long BuffersHeld(InputPin*) override {
    // The two are the preview's pending sample and the one it is delivering. The capture peer's
    // requested buffer count is added to this, so a peer asking for 3 gives 5.
    long held = 2;
    if (ComPtr<IPin> peer = m_capture->Peer()) {
      ComPtr<IMemInputPin> input;
      ALLOCATOR_PROPERTIES props{};
      // If either query fails, the count stays at 2.
      if (SUCCEEDED(peer->QueryInterface(IidOf<IMemInputPin>(), input.PutVoid())) &&
          SUCCEEDED(input->GetAllocatorRequirements(&props)))
        held += props.cBuffers;
    }
    return held;
  }

  // The preview branch's counters: frames it skipped and frames it passed on.
  HRESULT GetNumDropped(long* n) override {
    if (!n) return E_POINTER;
    *n = static_cast<long>(m_previewDropped.load());
    return S_OK;
  }
  HRESULT GetNumNotDropped(long* n) override {
    if (!n) return E_POINTER;
    *n = static_cast<long>(m_previewDelivered.load());
    return S_OK;
  }

 private:
  struct TeeInput : InputPin {
    explicit TeeInput(BaseFilter* f) : InputPin(f, PINDIR_INPUT, u"Input") {}
    HRESULT CheckMediaType(const MediaType& mt) override {
      // Any video subtype and format is accepted; both outputs then copy it exactly.
      return mt.Get().majortype == MEDIATYPE_Video ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
  };
  struct TeeOutput : OutputPin {
    TeeOutput(BaseFilter* f, const char16_t* n, const GUID& c) : OutputPin(f, PINDIR_OUTPUT, n, c) {}
    std::vector<MediaType> MediaTypes() override {
      auto* in = static_cast<BasePin*>(m_filter->Pins()[0]);
      // No types are offered until the input is connected, because each output can only repeat the
      // input's type.
      if (!in->IsConnected()) return {};
      return {in->ConnectionType()};
    }
    HRESULT CheckMediaType(const MediaType& mt) override {
      auto* in = static_cast<BasePin*>(m_filter->Pins()[0]);
      if (!in->IsConnected()) return VFW_E_NOT_CONNECTED;
      const auto& a = mt.Get();
      const auto& b = in->ConnectionType().Get();
      // Requires the same major type, subtype and format bytes as the input. cbFormat is compared
      // first, so the memcmp never reads past the shorter block.
      return a.majortype == b.majortype && a.subtype == b.subtype && a.cbFormat == b.cbFormat &&
                     std::memcmp(a.pbFormat, b.pbFormat, a.cbFormat) == 0
                 ? S_OK
                 : VFW_E_TYPE_NOT_ACCEPTED;
    }
  };

  // The worker sleeps until a sample is pending or stop is set, and stop wins even if a sample is
  // waiting. m_busy stays true for the whole unlocked delivery, so OnReceive will not queue behind
  // a slow preview.
  void PreviewLoop() {
    OutputPin* out = m_preview;
    std::unique_lock lock(m_mutex);
    while (true) {
      m_cv.wait(lock, [&] { return m_stop || m_pending; });
      if (m_stop) return;
      auto sample = std::move(m_pending);
      m_busy = true;
      // The lock is released during Deliver, which may block in the renderer; holding it would
      // stall OnReceive on the capture path.
      lock.unlock();
      out->Deliver(sample.Get());
      ++m_previewDelivered;
      // The reference is dropped before relocking so the sample returns to its pool without the
      // mutex held.
      sample = nullptr;
      lock.lock();
      m_busy = false;
    }
  }

  // The stop flag is set and any waiting sample is discarded under the lock, then all waiters are
  // woken and the worker is joined. A second call finds the thread already joined and only resets
  // state.
  void StopPreviewThread() {
    {
      std::lock_guard lock(m_mutex);
      m_stop = true;
      if (m_pending) ++m_previewDropped;  // taken, never shown
      m_pending = nullptr;
    }
    m_cv.notify_all();
    if (m_previewThread.joinable()) m_previewThread.join();
  }

  std::mutex m_mutex;
  std::condition_variable m_cv;
  ComPtr<IMediaSample> m_pending;  // guarded by m_mutex
  bool m_busy = false;             // guarded by m_mutex
  bool m_stop = false;             // guarded by m_mutex
  std::thread m_previewThread;
  // These are atomic because the receive thread and the worker both increment them while the
  // getters read them from other threads.
  std::atomic<uint64_t> m_previewDropped{0}, m_previewDelivered{0};
  OutputPin *m_capture = nullptr, *m_preview = nullptr;  // the filter's own pins, for its life
};

// ---- Colour Space Converter --------------------------------------------------------------

class ColourConverter : public BaseFilter {
 public:
  // The input is added before the output; both pins and OnReceive index Pins() as 0 for input and
  // 1 for output.
  ColourConverter() : BaseFilter(CLSID_Colour) {
    AddPin(std::make_unique<ConvIn>(this));
    AddPin(std::make_unique<ConvOut>(this));
  }

  HRESULT OnReceive(InputPin* in, IMediaSample* sample) override {
    auto* out = static_cast<OutputPin*>(Pins()[1]);
    // If the output is unconnected, the frame is consumed and discarded with success.
    if (!out->IsConnected()) return S_OK;
    BYTE* src = nullptr;
    sample->GetPointer(&src);
    const MediaType& inType = in->ConnectionType();
    const MediaType& outType = out->ConnectionType();
    // A sample shorter than its type's frame size is skipped rather than read past its end.
    if (static_cast<size_t>(sample->GetActualDataLength()) < FrameBytes(inType)) return S_OK;  // short frame: skip
    // From the output's pool: a pool held dry downstream drops this frame.
    ComPtr<IMediaSample> converted;
    if (FAILED(out->GetDeliveryBuffer(converted.Put()))) return S_OK;
    BYTE* data = nullptr;
    converted->GetPointer(&data);
    cv::ConstFrame s = FrameOf(inType, src);
    cv::ConstFrame d = FrameOf(outType, data);
    // Row padding is not pixels: the pool's buffers start cleared and the
    // conversion writes only pixels, so padding stays zero.
    cv::Frame dst{data, d.width, d.height, d.stride, d.fmt, d.bottomUp};
    // A conversion the converter refuses drops the frame silently.
    if (!cv::Convert(s, dst)) return S_OK;
    REFERENCE_TIME t0, t1;
    // Times are copied only on exactly S_OK, which means both start and stop are valid; other
    // success codes leave the output sample's times unset.
    if (sample->GetTime(&t0, &t1) == S_OK) converted->SetTime(&t0, &t1);
    LONGLONG m0, m1;
    if (sample->GetMediaTime(&m0, &m1) == S_OK) converted->SetMediaTime(&m0, &m1);
    if (sample->IsDiscontinuity() == S_OK) converted->SetDiscontinuity(TRUE);
    // Only this delivery's result reaches the caller; every earlier exit reports success.
    return out->Deliver(converted.Get());
  }

 private:
  struct ConvIn : InputPin {
    explicit ConvIn(BaseFilter* f) : InputPin(f, PINDIR_INPUT, u"Input") {}
    HRESULT CheckMediaType(const MediaType& mt) override {
      return IsVideoRgbOrYuv(mt) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
  };
  struct ConvOut : OutputPin {
    explicit ConvOut(BaseFilter* f) : OutputPin(f, PINDIR_OUTPUT, u"XForm Out") {}
    // Each buffer is sized to one frame of the output type, stride times height.
    long BufferBytes() override { return static_cast<long>(FrameBytes(m_type)); }
    std::vector<MediaType> MediaTypes() override {
      auto* in = static_cast<BasePin*>(m_filter->Pins()[0]);
      if (!in->IsConnected()) return {};
      const auto* v = in->ConnectionType().Video();
      int w = v->bmiHeader.biWidth, h = std::abs(v->bmiHeader.biHeight);
      std::vector<MediaType> out;
      // Pixels change, lines stay: the field layout goes on downstream.
      const auto fields = in->ConnectionType().Fields();
      // The four RGB subtypes are offered in this order, with RGB32 first.
      for (const GUID& s : {MEDIASUBTYPE_RGB32, MEDIASUBTYPE_RGB24, MEDIASUBTYPE_RGB565, MEDIASUBTYPE_RGB555}) {
        out.push_back(MediaType::VideoRgb(s, w, h, v->AvgTimePerFrame));
        if (fields) out.back().SetFields(*fields);
      }
      return out;
    }
    HRESULT CheckMediaType(const MediaType& mt) override {
      auto* in = static_cast<BasePin*>(m_filter->Pins()[0]);
      if (!in->IsConnected() || !IsRgbSubtype(mt.Get().subtype) || !mt.Video()) return VFW_E_TYPE_NOT_ACCEPTED;
      const auto* a = mt.Video();
      const auto* b = in->ConnectionType().Video();
      // Same picture size: the converter changes pixels, never dimensions.
      return a->bmiHeader.biWidth == b->bmiHeader.biWidth &&
                     std::abs(a->bmiHeader.biHeight) == std::abs(b->bmiHeader.biHeight)
                 ? S_OK
                 : VFW_E_TYPE_NOT_ACCEPTED;
    }
  };
};

// ---- Video Renderer -------------------------------------------------------------------------

class VideoRenderer : public BaseFilter, public IVideoWindow, public IVMRDeinterlaceControl9 {
 public:
  // Draws RGB samples into a display window, deinterlacing woven frames through a merger the
  // window calls back. It exposes IVideoWindow for window control and IVMRDeinterlaceControl9 for
  // reporting the deinterlace mode.
  VideoRenderer() : BaseFilter(CLSID_VideoRenderer), m_window(display::VideoWindow::Create()) {
    AddPin(std::make_unique<RenderIn>(this));
    // The merger captures this; m_window is declared last, so it is destroyed before the
    // deinterlacer state the merger uses.
    m_window->SetFieldMerger([this](const display::VideoWindow::Frame& woven, std::vector<uint8_t>& out,
                                    display::VideoWindow::Frame* merged) { return Deinterlace(woven, out, merged); });
  }

  HRESULT QueryInterface(REFIID iid, void** ppv) override { return BaseFilter::QueryInterface(iid, ppv); }
  ULONG AddRef() override { return BaseFilter::AddRef(); }
  ULONG Release() override { return BaseFilter::Release(); }
  void* QueryFilterInterface(REFIID iid) override {
    if (iid == IVideoWindow::kIid) return static_cast<IVideoWindow*>(this);
    if (iid == IVMRDeinterlaceControl9::kIid) return static_cast<IVMRDeinterlaceControl9*>(this);
    return nullptr;
  }

  // IVMRDeinterlaceControl9
  HRESULT GetActualDeinterlaceMode(DWORD streamId, GUID* mode) override {
    if (!mode) return E_POINTER;
    // Only stream 0 exists.
    if (streamId != 0) return E_INVALIDARG;
    // The mode of the frames drawn: none until one is.
    *mode = m_deinterlacing.load() ? DeinterlaceMode_MotionAdaptive : GUID_NULL;
    return S_OK;
  }
  // A new connection resets the reported mode until a frame is actually deinterlaced.
  void OnPinConnected(BasePin*) override { m_deinterlacing = false; }
  // Without a display nothing is drawn: Receive only notes the frame.
  bool ReceiveCanBlock(InputPin*) override { return m_window->HasDisplay(); }

  HRESULT OnReceive(InputPin* in, IMediaSample* sample) override {
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    const MediaType& t = in->ConnectionType();
    // A short sample is skipped with success rather than read past its end.
    if (static_cast<size_t>(sample->GetActualDataLength()) < FrameBytes(t)) return S_OK;
    cv::ConstFrame f = FrameOf(t, data);
    display::VideoWindow::Frame frame;
    frame.data = data;
    frame.width = f.width;
    frame.height = f.height;
    frame.stride = f.stride;
    frame.bottomUp = f.bottomUp;
    switch (f.fmt) {
      case cv::Format::RGB32: frame.layout = display::VideoWindow::PixelLayout::BGRX32; break;
      case cv::Format::RGB555: frame.layout = display::VideoWindow::PixelLayout::RGB555; break;
      case cv::Format::RGB565: frame.layout = display::VideoWindow::PixelLayout::RGB565; break;
      // RGB24, and any other format, is drawn as BGR24.
      default: frame.layout = display::VideoWindow::PixelLayout::BGR24; break;
    }
    // The window deinterlaces woven frames through Deinterlace, only those it draws.
    if (t.IsInterlaced()) {
      frame.fields = t.TopFieldFirst() ? display::VideoWindow::Fields::TopFirst : display::VideoWindow::Fields::BottomFirst;
    } else {
      // A progressive frame clears the flag so the mode reads GUID_NULL. For interlaced frames,
      // the flag is set by Deinterlace when the window draws them.
      m_deinterlacing = false;
    }
    m_window->Present(frame);
    return S_OK;
  }

  // IVideoWindow
  HRESULT put_Caption(BSTR) override { return S_OK; }
  HRESULT get_Caption(BSTR* c) override {
    if (!c) return E_POINTER;
    *c = SysAllocString(u"ActiveMovie Window");
    return S_OK;
  }
  HRESULT put_WindowStyle(long style) override {
    // A failure from fault::Check is returned before the window is touched; the other
    // fault-checked setters follow the same rule.
    if (HRESULT hr = fault::Check("IVideoWindow::put_WindowStyle"); FAILED(hr)) return hr;
    m_window->SetStyle(style);
    return S_OK;
  }
  HRESULT get_WindowStyle(long* style) override {
    if (!style) return E_POINTER;
    *style = m_window->Style();
    return S_OK;
  }
  HRESULT put_Visible(long visible) override {
    if (HRESULT hr = fault::Check("IVideoWindow::put_Visible"); FAILED(hr)) return hr;
    // Any value other than OAFALSE counts as visible.
    m_window->SetVisible(visible != OAFALSE);
    return S_OK;
  }
  HRESULT get_Visible(long* visible) override {
    if (!visible) return E_POINTER;
    *visible = m_window->IsVisible() ? OATRUE : OAFALSE;
    return S_OK;
  }
  HRESULT put_Owner(OAHWND owner) override {
    if (HRESULT hr = fault::Check("IVideoWindow::put_Owner"); FAILED(hr)) return hr;
    m_window->SetOwner(owner);
    return S_OK;
  }
  HRESULT get_Owner(OAHWND* owner) override {
    if (!owner) return E_POINTER;
    *owner = m_window->Owner();
    return S_OK;
  }
  HRESULT put_MessageDrain(OAHWND drain) override {
    m_window->SetMessageDrain(drain);
    return S_OK;
  }
  HRESULT get_MessageDrain(OAHWND* drain) override {
    if (!drain) return E_POINTER;
    *drain = m_window->MessageDrain();
    return S_OK;
  }
  HRESULT SetWindowPosition(long left, long top, long width, long height) override {
    if (HRESULT hr = fault::Check("IVideoWindow::SetWindowPosition"); FAILED(hr)) return hr;
    // Zero sizes pass; only negative ones are rejected.
    if (width < 0 || height < 0) return E_INVALIDARG;
    m_window->SetPosition(left, top, width, height);
    return S_OK;
  }
  HRESULT GetWindowPosition(long* left, long* top, long* width, long* height) override {
    if (!left || !top || !width || !height) return E_POINTER;
    // The window reports ints, which are widened to the interface's longs.
    int l, t, w, h;
    m_window->GetPosition(&l, &t, &w, &h);
    *left = l;
    *top = t;
    *width = w;
    *height = h;
    return S_OK;
  }
  HRESULT get_WindowHandle(OAHWND* window) override {
    if (!window) return E_POINTER;
    *window = m_window->Handle();
    return S_OK;
  }

 private:
  struct RenderIn : InputPin {
    explicit RenderIn(BaseFilter* f) : InputPin(f, PINDIR_INPUT, u"Input") {}
    HRESULT CheckMediaType(const MediaType& mt) override {
      // The window draws RGB; anything else goes through a converter.
      return mt.Get().majortype == MEDIATYPE_Video && IsRgbSubtype(mt.Get().subtype) && mt.Video()
                 ? S_OK
                 : VFW_E_TYPE_NOT_ACCEPTED;
    }
  };

  // The window's field merger: the picture of the first field's moment, so
  // what moves shows no comb of two fields. Sixteen-bit pixels are widened
  // first. Runs under the window's lock only.
  bool Deinterlace(const display::VideoWindow::Frame& frame, std::vector<uint8_t>& out,
                   display::VideoWindow::Frame* merged) {
    using Layout = display::VideoWindow::PixelLayout;
    // Anything other than BottomFirst, Progressive included, is processed as top field first.
    const bool topFieldFirst = frame.fields != display::VideoWindow::Fields::BottomFirst;
    // The picture starts as BGR24 at 3 bytes per pixel, and the branches below adjust it.
    cv::Deinterlacer::Picture in{frame.data, frame.width, frame.height, frame.stride, 3, frame.bottomUp};
    Layout layout = frame.layout;
    if (frame.layout == Layout::BGRX32) {
      in.bytesPerPixel = 4;
    } else if (frame.layout != Layout::BGR24) {
      // Widened rows are tightly packed: 720 by 480 RGB565 becomes 2160-byte rows in 1036800
      // bytes.
      const int stride = frame.width * 3;
      // m_widened is reused across frames and only resized, which is why it may be touched only
      // under the window's lock.
      m_widened.resize(static_cast<size_t>(stride) * frame.height);
      cv::ConstFrame src(frame.data, frame.width, frame.height, frame.stride,
                         frame.layout == Layout::RGB555 ? cv::Format::RGB555 : cv::Format::RGB565, frame.bottomUp);
      cv::Frame dst{m_widened.data(), frame.width, frame.height, stride, cv::Format::RGB24, frame.bottomUp};
      if (!cv::Convert(src, dst)) {
        // The flag is cleared on failure, so the mode reports GUID_NULL for a frame drawn without
        // deinterlacing.
        m_deinterlacing = false;
        return false;
      }
      in.data = m_widened.data();
      in.stride = stride;
      layout = Layout::BGR24;
    }
    // Output rows are packed too: a 720-wide BGRX32 frame gives a 2880-byte stride.
    const int outStride = frame.width * in.bytesPerPixel;
    out.resize(static_cast<size_t>(outStride) * frame.height);
    const bool ok = m_deinterlacer.Process(in, topFieldFirst, out.data(), outStride);
    m_deinterlacing = ok;
    if (!ok) return false;
    *merged = frame;
    merged->data = out.data();
    merged->stride = outStride;
    merged->layout = layout;
    merged->fields = display::VideoWindow::Fields::Progressive;
    return true;
  }

  // Used by the field merger only (under the window's lock); declared before
  // the window so that they outlive its event thread.
  cv::Deinterlacer m_deinterlacer;
  std::vector<uint8_t> m_widened;
  // This is atomic because the merger writes it under the window's lock while
  // GetActualDeinterlaceMode reads it without that lock.
  std::atomic<bool> m_deinterlacing{false};  // the last frame drawn was deinterlaced
  std::unique_ptr<display::VideoWindow> m_window;
};

}  // namespace

void RegisterRecordingFilters();
void RegisterCaptionFilters();
void RegisterCaptionTap();

// Registers the other filter groups, then the three classes in this file under their CLSIDs and
// display names, each with a factory that creates and queries the object.
void RegisterStandardFilters() {
  RegisterRecordingFilters();
  RegisterCaptionFilters();
  RegisterCaptionTap();
  com::RegisterClass(CLSID_SmartTee, "Smart Tee", CreateAndQuery<SmartTee>);
  com::RegisterClass(CLSID_Colour, "Color Space Converter", CreateAndQuery<ColourConverter>);
  com::RegisterClass(CLSID_VideoRenderer, "Video Renderer", CreateAndQuery<VideoRenderer>);
  // The colour filter is also recorded through RegisterConverter under its display name.
  RegisterConverter(CLSID_Colour, u"Color Space Converter");
}

}  // namespace platform::media
