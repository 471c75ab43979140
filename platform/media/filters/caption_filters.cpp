// The closed-caption filters:
//   "CC Decoder"       VBI (caption byte pairs, or raw VBI lines) -> "CC" byte pairs
//                      (a sample holds field 1's pair, then field 2's when
//                      the card delivers both; readers of one field read
//                      the first two bytes)
//   "Line 21 Decoder"  byte pairs -> caption image (ARGB32), a converter that
//                      intelligent connect inserts before the Overlay Mixer
//   Overlay Mixer      video + caption image -> video with the captions over it
#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/com/fault.h"
#include "platform/media/base.h"
#include "platform/media/line21/caption_renderer.h"
#include "platform/media/line21/cea608_decoder.h"
#include "platform/media/line21/raw_line21.h"

namespace platform::media {

constexpr CLSID CLSID_CCDecoder = Guid("{5A0C7E11-3B2D-4F6A-9C1E-7D2B8E4F6A10}");

namespace {

namespace l21 = media::line21;
namespace fault = com::fault;

// Raw VBI as a capture card delivers it: 8-bit samples of line 21, at the
// sampling rate in the format block (a VIDEOINFOHEADER whose width is the
// samples per line).
bool IsRawVbi(const MediaType& mt) { return mt.Get().majortype == MEDIATYPE_VBI && mt.Video(); }

MediaType CaptionImageType(int width, int height) {
  MediaType t = MediaType::VideoRgb(MEDIASUBTYPE_RGB32, width, height, 0);
  t.Ptr()->subtype = MEDIASUBTYPE_ARGB32;
  // Caption images are top-down rows.
  t.Video()->bmiHeader.biHeight = -height;
  return t;
}

// ---- CC Decoder ----------------------------------------------------------------------

class CCDecoder : public BaseFilter {
 public:
  // Pin 0 is the VBI input and pin 1 the CC output; OnReceive reaches the output as Pins()[1], so
  // this order must hold.
  CCDecoder() : BaseFilter(CLSID_CCDecoder) {
    AddPin(std::make_unique<VbiIn>(this));
    AddPin(std::make_unique<CCOut>(this));
  }

  // Drops input silently while the CC pin is unconnected. Caption pairs are copied through as they
  // are. Raw VBI is decoded into one pair, so pairBytes stays 2 for it. Short or undecodable
  // samples return S_OK, so streaming goes on without output for them.
  HRESULT OnReceive(InputPin* in, IMediaSample* sample) override {
    auto* out = static_cast<OutputPin*>(Pins()[1]);
    if (!out->IsConnected()) return S_OK;
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    LONG length = sample->GetActualDataLength();
    // Field 1's pair, then field 2's where the card delivers that field.
    uint8_t pair[4];
    size_t pairBytes = 2;
    const MediaType& type = in->ConnectionType();
    if (type.IsCaptionPairs()) {
      if (length < 2) return S_OK;
      // A 3-byte sample gives one pair (2 bytes); a sample of 4 or more gives both fields (4
      // bytes), and anything past the fourth byte is ignored.
      pairBytes = length >= 4 ? 4 : 2;
      std::memcpy(pair, data, pairBytes);
    } else {
      const VIDEOINFOHEADER* v = type.Video();
      int samples = v ? v->bmiHeader.biWidth : 0;
      // The format's dwBitRate is read as the sampling rate of the line; when it is zero, 27 MHz
      // is assumed.
      double rate = v && v->dwBitRate ? v->dwBitRate : 27.0e6;
      // A sample shorter than one line of samples, a zero width, or a failed decode yields no
      // output sample.
      if (samples <= 0 || length < samples || !l21::DecodeRawLine21(data, samples, rate, pair)) return S_OK;
    }
    auto pairSample = com::MakeObject<MediaSample>(pairBytes);
    std::memcpy(pairSample->Data(), pair, pairBytes);
    REFERENCE_TIME t0, t1;
    // Time stamps are copied only when GetTime returns exactly S_OK; otherwise the pair goes out
    // untimed.
    if (sample->GetTime(&t0, &t1) == S_OK) pairSample->SetTime(&t0, &t1);
    return out->Deliver(pairSample.Get());
  }

 private:
  struct VbiIn : InputPin {
    explicit VbiIn(BaseFilter* f) : InputPin(f, PINDIR_INPUT, u"VBI") {}
    // Only caption pairs are offered, but CheckMediaType also accepts raw VBI that an upstream pin
    // proposes.
    std::vector<MediaType> MediaTypes() override { return {MediaType::CaptionPairs()}; }
    HRESULT CheckMediaType(const MediaType& mt) override {
      return mt.IsCaptionPairs() || IsRawVbi(mt) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
  };
  struct CCOut : OutputPin {
    explicit CCOut(BaseFilter* f) : OutputPin(f, PINDIR_OUTPUT, u"CC", PIN_CATEGORY_CC) {}
    std::vector<MediaType> MediaTypes() override { return {MediaType::CaptionPairs()}; }
    HRESULT CheckMediaType(const MediaType& mt) override { return mt.IsCaptionPairs() ? S_OK : VFW_E_TYPE_NOT_ACCEPTED; }
  };
};

// ---- Line 21 Decoder ---------------------------------------------------------------------

class Line21Decoder : public BaseFilter, public IAMLine21Decoder {
 public:
  Line21Decoder() : BaseFilter(CLSID_Line21Decoder) {
    AddPin(std::make_unique<PairsIn>(this));
    AddPin(std::make_unique<ImageOut>(this));
  }

  HRESULT QueryInterface(REFIID iid, void** ppv) override { return BaseFilter::QueryInterface(iid, ppv); }
  ULONG AddRef() override { return BaseFilter::AddRef(); }
  ULONG Release() override { return BaseFilter::Release(); }
  // Only IAMLine21Decoder is answered here; any other iid yields null from this method.
  void* QueryFilterInterface(REFIID iid) override {
    return iid == IAMLine21Decoder::kIid ? static_cast<IAMLine21Decoder*>(this) : nullptr;
  }

  HRESULT GetDrawBackgroundMode(AM_LINE21_DRAWBGMODE* mode) override {
    if (!mode) return E_POINTER;
    std::lock_guard lock(m_mutex);
    *mode = m_renderer.GetBackgroundMode() == l21::BackgroundMode::Opaque ? AM_L21_DRAWBGMODE_Opaque
                                                                           : AM_L21_DRAWBGMODE_Transparent;
    return S_OK;
  }
  HRESULT SetDrawBackgroundMode(AM_LINE21_DRAWBGMODE mode) override {
    // The fault check runs before the mode is validated, so an injected failure is returned even
    // for a valid mode.
    if (HRESULT hr = fault::Check("IAMLine21Decoder::SetDrawBackgroundMode"); FAILED(hr)) return hr;
    if (mode != AM_L21_DRAWBGMODE_Opaque && mode != AM_L21_DRAWBGMODE_Transparent) return E_INVALIDARG;
    std::lock_guard lock(m_mutex);
    m_renderer.SetBackgroundMode(mode == AM_L21_DRAWBGMODE_Opaque ? l21::BackgroundMode::Opaque
                                                                  : l21::BackgroundMode::Transparent);
    // Forces the next received pair to re-render and deliver an image even if the decoder reports
    // no change, so the new background shows without waiting for new caption text.
    m_redraw = true;
    return S_OK;
  }

  // Clearing the decoder on each start and setting m_redraw makes the first pair after a start
  // deliver a fresh image.
  HRESULT OnActive() override {
    std::lock_guard lock(m_mutex);
    m_decoder.Reset();
    m_redraw = true;
    return S_OK;
  }

  // Decodes only the first two bytes, which are field 1's pair. An image is rendered and delivered
  // only when the decoder changed or a redraw is pending. It is copied into a new sample under the
  // lock because m_image is reused, and delivery happens outside the lock so the mode setter never
  // waits on downstream.
  HRESULT OnReceive(InputPin*, IMediaSample* sample) override {
    auto* out = static_cast<OutputPin*>(Pins()[1]);
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    if (!out->IsConnected() || sample->GetActualDataLength() < 2) return S_OK;
    ComPtr<MediaSample> image;
    {
      std::lock_guard lock(m_mutex);
      m_decoder.Decode(data[0], data[1]);
      if (!m_decoder.Changed() && !m_redraw) return S_OK;
      m_decoder.ClearChanged();
      m_redraw = false;
      const VIDEOINFOHEADER* v = out->ConnectionType().Video();
      // Caption types carry a negative height (top-down), so its magnitude is the row count.
      int w = v->bmiHeader.biWidth, h = std::abs(v->bmiHeader.biHeight);
      m_renderer.Render(m_decoder.Displayed(), w, h, m_image);
      // ARGB32 is 4 bytes per pixel; for example, 640x480 gives 1,228,800 bytes.
      image = com::MakeObject<MediaSample>(m_image.pixels.size() * 4);
      std::memcpy(image->Data(), m_image.pixels.data(), m_image.pixels.size() * 4);
    }
    REFERENCE_TIME t0, t1;
    if (sample->GetTime(&t0, &t1) == S_OK) image->SetTime(&t0, &t1);
    return out->Deliver(image.Get());
  }

 private:
  struct PairsIn : InputPin {
    explicit PairsIn(BaseFilter* f) : InputPin(f, PINDIR_INPUT, u"In") {}
    HRESULT CheckMediaType(const MediaType& mt) override { return mt.IsCaptionPairs() ? S_OK : VFW_E_TYPE_NOT_ACCEPTED; }
  };
  struct ImageOut : OutputPin {
    explicit ImageOut(BaseFilter* f) : OutputPin(f, PINDIR_OUTPUT, u"Out") {}
    std::vector<MediaType> MediaTypes() override {
      std::vector<MediaType> out;
      // Five fixed frame sizes are offered in this order, each as a top-down ARGB32 type.
      for (auto [w, h] : {std::pair{640, 480}, {720, 480}, {704, 576}, {352, 288}, {320, 240}})
        out.push_back(CaptionImageType(w, h));
      return out;
    }
    HRESULT CheckMediaType(const MediaType& mt) override {
      const VIDEOINFOHEADER* v = mt.Video();
      // Any positive width with a negative height is accepted, not only the five offered sizes.
      return mt.Get().subtype == MEDIASUBTYPE_ARGB32 && v && v->bmiHeader.biWidth > 0 && v->bmiHeader.biHeight < 0
                 ? S_OK
                 : VFW_E_TYPE_NOT_ACCEPTED;
    }
  };

  std::mutex m_mutex;  // the decoder state between the streaming thread and the mode setter
  l21::Cea608Decoder m_decoder;
  l21::CaptionRenderer m_renderer;
  l21::CaptionImage m_image;
  // Starts true so the first decoded pair always produces an image.
  bool m_redraw = true;
};

// ---- Overlay Mixer --------------------------------------------------------------------------

class OverlayMixer : public BaseFilter {
 public:
  OverlayMixer() : BaseFilter(CLSID_OverlayMixer) {
    AddPin(std::make_unique<VideoIn>(this));
    AddPin(std::make_unique<CaptionIn>(this));
    AddPin(std::make_unique<Out>(this));
  }

  // Pin 1 carries captions and only updates the stored image; every other input is video. Each
  // video frame is copied into a new sample, and the caption is blended over the copy, so the
  // upstream buffer is never written.
  HRESULT OnReceive(InputPin* in, IMediaSample* sample) override {
    auto pins = Pins();
    if (in == pins[1]) return TakeCaption(in, sample);
    auto* out = static_cast<OutputPin*>(pins[2]);
    if (!out->IsConnected()) return S_OK;
    const VIDEOINFOHEADER* v = in->ConnectionType().Video();
    int w = v->bmiHeader.biWidth, h = std::abs(v->bmiHeader.biHeight);
    int stride = DibStride(w, 24);
    // The expected RGB24 frame size; a shorter sample is dropped, not delivered.
    size_t bytes = static_cast<size_t>(stride) * h;
    if (static_cast<size_t>(sample->GetActualDataLength()) < bytes) return S_OK;
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    auto mixed = com::MakeObject<MediaSample>(bytes);
    std::memcpy(mixed->Data(), data, bytes);
    {
      std::lock_guard lock(m_mutex);
      if (m_haveCaption) {
        // Rescales lazily when the video size differs from the scaled image, which TakeCaption
        // also forces by zeroing its width.
        if (m_scaled.width != w || m_scaled.height != h) Scale(w, h);
        // A positive biHeight means a bottom-up frame, which BlendOver is told through the last
        // argument.
        l21::BlendOver(m_scaled, mixed->Data(), w, h, stride, v->bmiHeader.biHeight > 0);
      }
    }
    REFERENCE_TIME t0, t1;
    if (sample->GetTime(&t0, &t1) == S_OK) mixed->SetTime(&t0, &t1);
    return out->Deliver(mixed.Get());
  }

  // Dropping the caption on stop keeps a stale caption off the video of the next run.
  void OnInactive() override {
    std::lock_guard lock(m_mutex);
    m_haveCaption = false;
  }

 private:
  // Copies the whole ARGB image and delivers nothing downstream. A sample shorter than width times
  // height times 4 is ignored, and the previous caption stays shown.
  HRESULT TakeCaption(InputPin* in, IMediaSample* sample) {
    const VIDEOINFOHEADER* v = in->ConnectionType().Video();
    int w = v->bmiHeader.biWidth, h = std::abs(v->bmiHeader.biHeight);
    size_t bytes = static_cast<size_t>(w) * h * 4;
    if (static_cast<size_t>(sample->GetActualDataLength()) < bytes) return S_OK;
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    std::lock_guard lock(m_mutex);
    m_caption.width = w;
    m_caption.height = h;
    m_caption.pixels.resize(static_cast<size_t>(w) * h);
    std::memcpy(m_caption.pixels.data(), data, bytes);
    m_haveCaption = true;
    m_scaled.width = 0;  // scale again at the next frame
    return S_OK;
  }

  // The caption image resampled (nearest) to the video size.
  void Scale(int w, int h) {
    m_scaled.width = w;
    m_scaled.height = h;
    m_scaled.pixels.assign(static_cast<size_t>(w) * h, 0);
    m_scaled.spans.assign(h, {0, 0});
    for (int y = 0; y < h; ++y) {
      // Nearest source row: with a 480-row caption and 576-row video, y = 575 maps to 575*480/576
      // = 479. The 64-bit product keeps large sizes from overflowing.
      int sy = static_cast<int>(int64_t(y) * m_caption.height / h);
      int first = w, last = 0;
      for (int x = 0; x < w; ++x) {
        uint32_t p = m_caption.At(static_cast<int>(int64_t(x) * m_caption.width / w), sy);
        m_scaled.pixels[static_cast<size_t>(y) * w + x] = p;
        // Any nonzero alpha marks a pixel visible. The row's span becomes [first, last) of its
        // visible columns; for example, visible pixels 100 through 199 give {100, 200}. Rows with
        // none keep {0, 0}.
        if (p >> 24) {
          first = std::min(first, x);
          last = x + 1;
        }
      }
      if (first < last) m_scaled.spans[y] = {first, last};
    }
  }

  struct VideoIn : InputPin {
    explicit VideoIn(BaseFilter* f) : InputPin(f, PINDIR_INPUT, u"Input0") {}
    HRESULT CheckMediaType(const MediaType& mt) override {
      // Only RGB24 is accepted, which matches the 24-bit stride OnReceive computes.
      return mt.Get().majortype == MEDIATYPE_Video && mt.Get().subtype == MEDIASUBTYPE_RGB24 && mt.Video()
                 ? S_OK
                 : VFW_E_TYPE_NOT_ACCEPTED;
    }
  };
  struct CaptionIn : InputPin {
    explicit CaptionIn(BaseFilter* f) : InputPin(f, PINDIR_INPUT, u"Input1") {}
    HRESULT CheckMediaType(const MediaType& mt) override {
      const VIDEOINFOHEADER* v = mt.Video();
      return mt.Get().subtype == MEDIASUBTYPE_ARGB32 && v && v->bmiHeader.biHeight < 0 ? S_OK
                                                                                       : VFW_E_TYPE_NOT_ACCEPTED;
    }
  };
  struct Out : OutputPin {
    explicit Out(BaseFilter* f) : OutputPin(f, PINDIR_OUTPUT, u"Output") {}
    std::vector<MediaType> MediaTypes() override {
      // The output offers exactly the video input's connection type, and nothing while that input
      // is unconnected.
      auto* in = m_filter->Pins()[0];
      if (!in->IsConnected()) return {};
      return {in->ConnectionType()};
    }
    HRESULT CheckMediaType(const MediaType& mt) override {
      auto* in = m_filter->Pins()[0];
      // Accepts only a type whose subtype matches the connected video input's.
      return in->IsConnected() && mt.Get().subtype == in->ConnectionType().Get().subtype ? S_OK
                                                                                          : VFW_E_TYPE_NOT_ACCEPTED;
    }
  };

  std::mutex m_mutex;  // the latest caption, between the caption and video threads
  bool m_haveCaption = false;
  l21::CaptionImage m_caption;
  // The caption at the current video size, with per-row spans of visible pixels for blending.
  l21::CaptionImage m_scaled;
};

}  // namespace

void RegisterCaptionFilters() {
  com::RegisterClass(CLSID_CCDecoder, "CC Decoder", CreateAndQuery<CCDecoder>);
  com::RegisterClass(CLSID_Line21Decoder, "Line 21 Decoder", CreateAndQuery<Line21Decoder>);
  com::RegisterClass(CLSID_OverlayMixer, "Overlay Mixer", CreateAndQuery<OverlayMixer>);
  RegisterNamedFilter(u"CC Decoder", CLSID_CCDecoder);
  RegisterConverter(CLSID_Line21Decoder, u"Line 21 Decoder");
}

}  // namespace platform::media
