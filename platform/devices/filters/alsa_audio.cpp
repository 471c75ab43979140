// The ALSA audio capture filter: one "Capture" pin offering PCM types in a
// fixed order; the device is opened when the graph runs, in the connected
// format, and each captured block becomes a sample numbered by the count of
// samples before it on the device's clock (its media time) and timed by
// when the device took it, on the graph's clock. Sound the device lost is
// put back as silence of the length its time stamps measure, and told.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/media/host.h"

#include "platform/devices/capture_filter.h"
#include "platform/devices/filters/device_filters.h"
#include "platform/devices/filters/device_problems.h"
#include "platform/media/host.h"

namespace platform::devices::filters {

using namespace platform::media;

namespace {

std::vector<CaptureAudioPin::Pcm> Layouts(const std::vector<PcmFormat>& formats) {
  std::vector<CaptureAudioPin::Pcm> out;
  for (const auto& f : formats) out.push_back({f.channels, f.rate, f.bits});
  return out;
}

class AlsaAudio : public BaseFilter {
 public:
  AlsaAudio(std::string pcm, std::vector<PcmFormat> formats)
      : BaseFilter(CLSID_AlsaAudio), m_pcm(std::move(pcm)), m_formats(std::move(formats)) {
    AddPin(std::make_unique<CaptureAudioPin>(this, Layouts(m_formats)));
  }
  ~AlsaAudio() override { m_capture.Close(); }

  HRESULT OnRun(REFERENCE_TIME start) override {
    m_capture.Close();
    auto* pin = static_cast<CaptureAudioPin*>(Pins()[0]);
    if (!pin->IsConnected()) return S_OK;
    const int index = pin->IndexOf(pin->ConnectionType());
    if (index < 0) return VFW_E_INVALIDMEDIATYPE;
    const PcmFormat& format = m_formats[size_t(index)];
    if (!m_capture.Open(m_pcm, format)) {
      // Busy or gone since it was listed: told, not silent.
      ReportDeviceProblem(DescribeAudioProblem(m_pcm, m_capture.LastError()));
      return E_FAIL;
    }
    const int rate = format.rate;
    const int align = format.BlockAlign();
    const uint8_t silence = format.bits == 8 ? 0x80 : 0;
    bool started = m_capture.Start(
        [this, pin, rate, align, silence, start](const AudioBlock& b) {
          const REFERENCE_TIME t0 = b.captured100ns - start;
          const REFERENCE_TIME length = static_cast<REFERENCE_TIME>(b.missingFrames * kUnitsPerSecond / rate);
          if (b.missingFrames) {
            // The lost sound's place on the timeline, as silence.
            const uint64_t from = b.firstFrame - b.missingFrames;
            const uint64_t step = uint64_t(std::max<long>(align, pin->BufferBytes()) / align);
            for (uint64_t n = from; n < b.firstFrame; n += step) {
              const uint64_t end = std::min(b.firstFrame, n + step);
              Send(pin, nullptr, silence, uint32_t((end - n) * align), n, end, n == from,
                   t0 - static_cast<REFERENCE_TIME>((b.firstFrame - n) * kUnitsPerSecond / rate),
                   t0 - static_cast<REFERENCE_TIME>((b.firstFrame - end) * kUnitsPerSecond / rate));
            }
          }
          Send(pin, b.data, 0, b.bytes, b.firstFrame, b.firstFrame + b.frames, false, t0,
               t0 + static_cast<REFERENCE_TIME>(uint64_t(b.frames) * kUnitsPerSecond / rate));
          if (b.missingFrames) {
            HostEvent e{};
            e.kind = HostEvent::Kind::kAudioGap;
            e.time = t0 - length;
            e.length = length;
            e.count = static_cast<int64_t>(b.missingFrames);
            e.device = m_pcm;
            e.text = "audio device " + m_pcm + " lost " + std::to_string((length + 5000) / 10000) +
                     " ms of sound (an overrun, or the recorder was held up); filled with silence";
            CurrentHost()->OnEvent(e);
          }
        },
        [this](const std::string& why) {
          ReportDeviceProblem("audio device " + m_pcm + " stopped delivering sound: " + why);
          if (m_capture.Stats().lost) {
            // Unplugged: the graph and the front end hear of a lost device.
            HostEvent h{};
            h.kind = HostEvent::Kind::kDeviceLost;
            h.device = m_pcm;
            h.text = "audio device " + m_pcm + " was lost: " + why;
            CurrentHost()->OnEvent(h);
            NotifyEvent(EC_DEVICE_LOST, 0, 0);
          }
          NotifyEvent(EC_ERRORABORT, E_FAIL);
        });
    if (!started) {
      m_capture.Close();
      return E_FAIL;
    }
    return S_OK;
  }
  void OnInactive() override {
    m_capture.Stop();
    m_capture.Close();
  }

 private:
  // Samples [m0, m1) of the stream, taken over [t0, t1): `bytes` of `data`,
  // or of `fill` when there is no data. A block that fits the pool's
  // buffers goes in one; a longer one (a device with long periods) gets a
  // sample of its own.
  // The first sample of a fill is a discontinuity: the count jumps there by
  // a measured length.
  static void Send(CaptureAudioPin* pin, const uint8_t* data, uint8_t fill, uint32_t bytes, uint64_t m0, uint64_t m1,
                   bool discontinuity, REFERENCE_TIME t0, REFERENCE_TIME t1) {
    ComPtr<IMediaSample> sample;
    if (bytes > size_t(pin->BufferBytes()) || FAILED(pin->GetDeliveryBuffer(sample.Put())))
      sample = com::MakeObject<MediaSample>(bytes);
    BYTE* out = nullptr;
    sample->GetPointer(&out);
    if (data)
      std::memcpy(out, data, bytes);
    else
      std::memset(out, fill, bytes);
    sample->SetActualDataLength(static_cast<LONG>(bytes));
    sample->SetTime(&t0, &t1);
    LONGLONG s0 = static_cast<LONGLONG>(m0), s1 = static_cast<LONGLONG>(m1);
    sample->SetMediaTime(&s0, &s1);
    sample->SetDiscontinuity(discontinuity ? TRUE : FALSE);
    pin->Deliver(sample.Get());
  }

  std::string m_pcm;
  const std::vector<PcmFormat> m_formats;
  AlsaCapture m_capture;  // graph thread only (state changes)
};

}  // namespace

HRESULT CreateAlsaAudio(const AudioDeviceEntry& entry, IBaseFilter** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  auto formats = AlsaCapture::SupportedFormats(entry.pcm);
  if (formats.empty()) return E_FAIL;
  auto* f = new AlsaAudio(entry.pcm, std::move(formats));
  HRESULT hr = f->QueryInterface(IidOf<IBaseFilter>(), reinterpret_cast<void**>(out));
  f->Release();
  return hr;
}

}  // namespace platform::devices::filters
