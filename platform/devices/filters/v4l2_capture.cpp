// The V4L2 card's capture filter and crossbar.
//
// Streaming: the filter starts one device stream when the graph runs, in the
// format of its connected video pin ("Capture" first, else "Preview"). Each
// frame lease becomes a sample over the device's buffer (no copy, so that
// pin's pool stays empty); the other video pin, when connected too in
// another layout of the same size, gets a converted copy in a buffer of its
// pool. The "VBI" pin is fed by a VbiReader on the card's VBI node.
// Frame numbers come from the driver's sequence counter, so a gap in it is a
// gap in the samples' media times and counts as dropped.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/devices/capture_filter.h"
#include "platform/devices/filters/device_filters.h"
#include "platform/devices/filters/device_problems.h"
#include "platform/devices/filters/shared_device.h"
#include "platform/devices/v4l2/analog.h"
#include "platform/media/convert/convert.h"
#include "platform/media/host.h"

namespace platform::devices::filters {

using namespace platform::media;
namespace cv = media::convert;
namespace dev = platform::devices;

namespace {

HRESULT ToHresult(const DeviceStatus& s) {
  if (s.ok()) return S_OK;
  if (s.error == EINVAL || s.error == ERANGE) return E_INVALIDARG;
  if (s.error == EBUSY) return VFW_E_WRONG_STATE;
  return E_FAIL;
}

const GUID kVideoSubtypes[] = {MEDIASUBTYPE_RGB24, MEDIASUBTYPE_RGB555, MEDIASUBTYPE_RGB32};

std::optional<RgbFormat> RgbOf(const GUID& subtype) {
  if (subtype == MEDIASUBTYPE_RGB24) return RgbFormat::kRgb24;
  if (subtype == MEDIASUBTYPE_RGB555) return RgbFormat::kRgb555;
  if (subtype == MEDIASUBTYPE_RGB32) return RgbFormat::kRgb32;
  return std::nullopt;
}

cv::Format CvOf(RgbFormat f) {
  switch (f) {
    case RgbFormat::kRgb555: return cv::Format::RGB555;
    case RgbFormat::kRgb32: return cv::Format::RGB32;
    default: return cv::Format::RGB24;
  }
}

// The stream request a video media type stands for, or nullopt.
std::optional<StreamRequest> RequestOf(const MediaType& mt) {
  const VIDEOINFOHEADER* v = mt.Video();
  if (mt.Get().majortype != MEDIATYPE_Video || !v) return std::nullopt;
  auto rgb = RgbOf(mt.Get().subtype);
  if (!rgb) return std::nullopt;
  const int bits = v->bmiHeader.biBitCount;
  if (!(bits == BitsPerPixel(*rgb) || (bits == 15 && *rgb == RgbFormat::kRgb555))) return std::nullopt;
  if (v->bmiHeader.biCompression != BI_RGB) return std::nullopt;
  StreamRequest r;
  r.width = v->bmiHeader.biWidth;
  r.height = std::abs(v->bmiHeader.biHeight);
  r.format = *rgb;
  r.bottomUp = v->bmiHeader.biHeight > 0;
  if (r.width <= 0 || r.height <= 0) return std::nullopt;
  return r;
}

class V4l2Capture : public CaptureFilter, private SharedVideoDevice::Streamer {
 public:
  V4l2Capture(std::shared_ptr<SharedVideoDevice> device, std::string vbiPath)
      : CaptureFilter(CLSID_V4l2Capture), m_device(std::move(device)), m_vbiPath(std::move(vbiPath)) {
    MediaType initial = InitialFormat();
    for (int i = 0; i < 2; ++i) VideoPin(i)->SetCurrent(initial);
  }
  ~V4l2Capture() override {
    m_device->ClearStreamer(this);
    std::lock_guard lock(m_streamMutex);
    StopLocked();
  }

  REFERENCE_TIME FrameInterval() override {
    uint32_t analog = 0;
    m_device->Call([&](V4l2Device& d) { return d.GetStandard(&analog); });
    return dev::LinesOfStandard(analog) == 525 ? 333667 : 400000;
  }

  std::vector<GUID> Subtypes() override { return {std::begin(kVideoSubtypes), std::end(kVideoSubtypes)}; }
  bool TakesLayout(const MediaType& mt) override { return RequestOf(mt).has_value(); }
  // Whether the driver delivers exactly this size in this layout.
  bool TakesSize(const MediaType& mt) override {
    auto r = RequestOf(mt);
    if (!r) return false;
    StreamFormat f;
    DeviceStatus s = m_device->Call([&](V4l2Device& d) { return d.TryFormat(*r, &f); });
    return s.ok() && f.width == r->width && f.height == r->height;
  }
  // The field layout the driver reports for frames of this size (V4L2's
  // `field`), with the standard and the 4:3 shape of an analog picture.
  VideoFieldInfo Fields(const MediaType& mt) override {
    auto r = RequestOf(mt);
    StreamFormat f;
    if (!r || !m_device->Call([&](V4l2Device& d) { return d.TryFormat(*r, &f); }).ok()) return {};
    uint32_t analog = 0;
    m_device->Call([&](V4l2Device& d) { return d.GetStandard(&analog); });
    VideoFieldInfo info{kVideoFieldInfoTag, 0, 4, 3, analog};
    if (f.fields != dev::FieldLayout::kProgressive)
      info.interlaceFlags = AMINTERLACE_IsInterlaced | AMINTERLACE_FieldPatBothRegular |
                            AMINTERLACE_DisplayModeBobOrWeave |
                            (f.fields == dev::FieldLayout::kTopFirst ? AMINTERLACE_Field1First : 0);
    return info;
  }

  // IAMTVTuner over the current standard's channel table.
  HRESULT put_Channel(long channel, long, long) override {
    auto hz = ChannelHz(channel);
    if (!hz) return E_INVALIDARG;
    DeviceStatus s = m_device->Call([&](V4l2Device& d) { return d.SetFrequency(*hz); });
    if (s) m_channel = channel;
    return ToHresult(s);
  }
  HRESULT get_Channel(long* channel, long* v, long* a) override {
    if (!channel) return E_POINTER;
    *channel = m_channel;
    if (v) *v = AMTUNER_SUBCHAN_DEFAULT;
    if (a) *a = AMTUNER_SUBCHAN_DEFAULT;
    return S_OK;
  }
  HRESULT ChannelMinMax(long* min, long* max) override {
    if (!min || !max) return E_POINTER;
    ChannelTable table = Table();
    *min = 0;
    *max = 0;
    for (long c = 0; c <= 125; ++c) {
      if (!dev::ChannelFrequency(table, static_cast<int>(c))) continue;
      if (*min == 0) *min = c;
      *max = c;
    }
    return S_OK;
  }
  HRESULT AutoTune(long channel, long* found) override {
    if (!found) return E_POINTER;
    bool ok = false;
    DeviceStatus s = m_device->Call([&](V4l2Device& d) { return d.AutoTune(static_cast<int>(channel), &ok); });
    if (!s) return ToHresult(s);
    m_channel = channel;
    *found = ok ? 1 : 0;
    return S_OK;
  }
  HRESULT SignalPresent(long* strength) override {
    if (!strength) return E_POINTER;
    int signal = 0;
    DeviceStatus s = m_device->Call([&](V4l2Device& d) { return d.SignalStrength(&signal); });
    if (!s) return ToHresult(s);
    *strength = signal > 0 ? 1 : 0;
    return S_OK;
  }

  // Only the converted pin ("Preview" beside a connected "Capture") fills
  // buffers of its own; the streaming pin's samples wrap the driver's.
  bool FillsFromPool(CaptureVideoPin* pin) override { return pin == VideoPin(1) && VideoPin(0)->IsConnected(); }

  HRESULT OnActive() override {
    m_device->SetStreamer(this);
    return S_OK;
  }

 protected:
  HRESULT Standards(long* formats) override {
    uint32_t set = 0;
    DeviceStatus s = m_device->Call([&](V4l2Device& d) { return d.Standards(&set); });
    *formats = static_cast<long>(set);
    return ToHresult(s);
  }
  HRESULT SetStandard(long format) override {
    return ToHresult(
        m_device->WithStreamPaused([&](V4l2Device& d) { return d.SetStandard(static_cast<uint32_t>(format)); }));
  }
  HRESULT GetStandard(long* format) override {
    uint32_t analog = 0;
    DeviceStatus s = m_device->Call([&](V4l2Device& d) { return d.GetStandard(&analog); });
    if (!s) return ToHresult(s);
    *format = static_cast<long>(analog);
    return S_OK;
  }
  // Picture controls: 0..10000 onto each control's own range.
  HRESULT ProcAmpAvailable(long property) override {
    ControlRange r;
    return ToHresult(
        m_device->Call([&](V4l2Device& d) { return d.ProcAmpRange(static_cast<ProcAmp>(property), &r); }));
  }
  HRESULT SetProcAmp(long property, long value) override {
    return ToHresult(m_device->Call(
        [&](V4l2Device& d) { return d.SetProcAmp(static_cast<ProcAmp>(property), static_cast<int32_t>(value)); }));
  }
  HRESULT GetProcAmp(long property, long* value) override {
    int32_t v = 0;
    DeviceStatus s =
        m_device->Call([&](V4l2Device& d) { return d.GetProcAmp(static_cast<ProcAmp>(property), &v); });
    if (!s) return ToHresult(s);
    *value = v;
    return S_OK;
  }

  // Lock order: the device's lock, then the stream's (as WithStreamPaused).
  HRESULT StartStream(REFERENCE_TIME) override {
    return m_device->Call([&](V4l2Device&) {
      std::lock_guard lock(m_streamMutex);
      StopLocked();
      m_nextNumber = 0;
      return StartLocked();
    });
  }
  void StopStream() override {
    m_device->Call([&](V4l2Device&) {
      std::lock_guard lock(m_streamMutex);
      StopLocked();
      return 0;
    });
  }

 private:
  MediaType InitialFormat() {
    // 320x240 RGB24 when the driver takes it, else its nearest size.
    StreamRequest r;
    r.width = 320;
    r.height = 240;
    StreamFormat f;
    if (m_device->Call([&](V4l2Device& d) { return d.TryFormat(r, &f); }) && f.width > 0 && f.height > 0) {
      r.width = f.width;
      r.height = f.height;
    }
    MediaType t = MediaType::VideoRgb(MEDIASUBTYPE_RGB24, r.width, r.height, FrameInterval());
    if (const VideoFieldInfo fields = Fields(t); fields.tag == kVideoFieldInfoTag) t.SetFields(fields);
    return t;
  }

  ChannelTable Table() {
    uint32_t analog = 0;
    m_device->Call([&](V4l2Device& d) { return d.GetStandard(&analog); });
    return dev::ChannelTableForStandard(analog);
  }
  std::optional<uint64_t> ChannelHz(long channel) { return dev::ChannelFrequency(Table(), static_cast<int>(channel)); }

  // Streamer: settings the driver takes only while idle.
  bool Suspend() override {
    std::lock_guard lock(m_streamMutex);
    if (!m_running) return false;
    StopLocked();
    return true;
  }
  void Resume() override {
    std::lock_guard lock(m_streamMutex);
    if (FAILED(StartLocked())) NotifyEvent(EC_ERRORABORT, E_FAIL);
  }

  HRESULT StartLocked() {
    CaptureVideoPin* capture = VideoPin(0);
    CaptureVideoPin* preview = VideoPin(1);
    CaptionPin* vbi = VbiPin();
    m_primary = capture->IsConnected() ? capture : preview->IsConnected() ? preview : nullptr;
    m_secondary = m_primary == capture && preview->IsConnected() ? preview : nullptr;
    m_running = true;
    m_haveFirst = false;
    m_numberBase = m_nextNumber;
    if (m_primary) {
      auto request = RequestOf(m_primary->ConnectionType());
      if (!request) return VFW_E_INVALIDMEDIATYPE;
      m_secondaryType = m_secondary ? m_secondary->ConnectionType() : MediaType();
      m_interval = FrameInterval();
      const std::string path = m_device->Path();
      // The driver format the front end asks for ("YUYV"), else ours to choose.
      const std::string fourcc = CurrentHost()->Recording().inputFormat;
      if (!fourcc.empty()) {
        if (fourcc.size() != 4) {
          ReportDeviceProblem("\"" + fourcc + "\" is no four-character pixel format code");
          m_running = false;
          return E_INVALIDARG;
        }
        request->sourceFourcc = uint32_t(uint8_t(fourcc[0])) | uint32_t(uint8_t(fourcc[1])) << 8 |
                                uint32_t(uint8_t(fourcc[2])) << 16 | uint32_t(uint8_t(fourcc[3])) << 24;
      }
      m_device->Device().SetEventCallback([this](const StreamEvent& e) { OnStreamEvent(e); });
      DeviceStatus s = m_device->Device().StartStreaming(
          *request, [this](FrameLease f) { OnFrame(std::move(f)); },
          [this, path](const DeviceStatus& end) { OnStreamEnd(path, end); }, &m_format);
      m_device->Device().SetEventCallback(nullptr);
      if (!s) {
        // Busy (another program streams from it) or refused: told, not silent.
        ReportDeviceProblem(DescribeNodeProblem({path, s}));
        m_running = false;
        return ToHresult(s);
      }
      std::string delivered(4, ' ');
      for (int i = 0; i < 4; ++i) delivered[size_t(i)] = char((m_format.sourceFourcc >> (8 * i)) & 0xff);
      CurrentHost()->OnEvent({HostEvent::Kind::kStreamFormat, 0, -1, 0, 0, 0, path,
                              delivered + " " + std::to_string(m_format.width) + "x" +
                                  std::to_string(m_format.height)});
    }
    if (vbi->IsConnected() && !m_vbiPath.empty()) {
      m_vbi = std::make_unique<VbiReader>();
      if (m_vbi->Open(m_vbiPath) && m_vbi->Start([this, vbi](const VbiReader::CaptionPair& p) { OnCaption(vbi, p); },
                                                   [this](const DeviceStatus&) { NotifyEvent(EC_ERRORABORT, E_FAIL); })) {
      } else {
        m_vbi.reset();  // no captions from this card; video goes on
      }
    }
    return S_OK;
  }

  void StopLocked() {
    m_running = false;
    m_device->Device().StopStreaming();
    if (m_vbi) {
      m_vbi->Stop();
      m_vbi->Close();
      m_vbi.reset();
    }
  }

  // Streaming thread (a retried start: the graph's, before the stream's
  // thread runs). What the device saw goes to the front end, placed on the
  // recording's timeline by the frame numbers the samples carry.
  void OnStreamEvent(const StreamEvent& e) {
    using K = StreamEvent::Kind;
    HostEvent h{};
    h.kind = HostEvent::Kind::kRetried;
    switch (e.kind) {
      case K::kDriverDropped: h.kind = HostEvent::Kind::kDriverDropped; break;
      case K::kStarved: h.kind = HostEvent::Kind::kDropped; break;
      case K::kDamaged: h.kind = HostEvent::Kind::kDamaged; break;
      case K::kSignalLost: h.kind = HostEvent::Kind::kSignalLost; break;
      case K::kSignalRegained: h.kind = HostEvent::Kind::kSignalRegained; break;
      case K::kStandardChanged: h.kind = HostEvent::Kind::kStandardChanged; break;
      case K::kInputChanged: h.kind = HostEvent::Kind::kInputChanged; break;
      case K::kRetried: h.kind = HostEvent::Kind::kRetried; break;
    }
    h.time = std::max<REFERENCE_TIME>(0, e.timestamp100ns - StreamStart());
    // A retry has no frame of its own: it touches the next one.
    h.frame = m_haveFirst && e.kind != K::kRetried ? m_numberBase + static_cast<LONGLONG>(e.sequence - m_firstSequence)
                                                   : m_nextNumber;
    h.count = static_cast<int64_t>(e.count);
    h.length = e.length100ns;
    h.device = m_device->Path();
    h.text = e.text;
    CurrentHost()->OnEvent(h);
  }

  // Streaming thread, once, when the stream ends on its own. An unplugged
  // device (ENODEV) or a fatal streaming error (EIO) is a lost device: the
  // graph hears EC_DEVICE_LOST before the abort, and the front end a
  // kDeviceLost event; the frames before it stay recorded.
  void OnStreamEnd(const std::string& path, const DeviceStatus& end) {
    ReportDeviceProblem(path + " stopped delivering frames: " + end.message);
    if (end.error == ENODEV || end.error == EIO || end.error == ENXIO) {
      HostEvent h{};
      h.kind = HostEvent::Kind::kDeviceLost;
      const LONGLONG next = m_nextNumber;
      h.frame = next;
      h.time = m_haveFirst ? m_lastStart + m_interval : 0;
      h.device = path;
      h.text = (end.error == EIO ? path + " failed while streaming: " : path + " was lost: ") + end.message;
      CurrentHost()->OnEvent(h);
      NotifyEvent(EC_DEVICE_LOST, 0, 0);
    }
    NotifyEvent(EC_ERRORABORT, E_FAIL);
  }

  // Streaming thread.
  void OnFrame(FrameLease frame) {
    if (!m_haveFirst) {
      m_firstSequence = frame->sequence;
      m_haveFirst = true;
    }
    // A restarted stream (after an input or standard change) counts on from
    // the frames before it.
    const LONGLONG number = m_numberBase + static_cast<LONGLONG>(frame->sequence - m_firstSequence);
    m_nextNumber = number + 1;
    const REFERENCE_TIME t0 = frame->timestamp100ns - StreamStart();
    m_lastStart = t0;
    if (m_secondary) DeliverConverted(*frame, t0, number);
    BYTE* data = const_cast<BYTE*>(frame->data);
    const uint32_t size = frame->size;
    auto sample = com::MakeObject<MediaSample>(data, size, [lease = std::move(frame)]() mutable { lease.reset(); });
    DeliverFrame(m_primary, sample.Get(), number, t0, m_interval);
  }

  void DeliverConverted(const VideoFrame& frame, REFERENCE_TIME t0, LONGLONG number) {
    auto req = RequestOf(m_secondaryType);
    if (!req || req->width != m_format.width || req->height != m_format.height) return;
    const int bits = BitsPerPixel(req->format);
    const int stride = DibStride(req->width, bits);
    // A dry pool (every buffer still held downstream) skips this frame of
    // the preview; the counted pin is the other one.
    ComPtr<IMediaSample> sample;
    if (FAILED(m_secondary->GetDeliveryBuffer(sample.Put()))) return;
    BYTE* data = nullptr;
    if (FAILED(sample->GetPointer(&data)) || sample->GetSize() < stride * req->height) return;
    // Row padding is not pixels: the pool's buffers start cleared and a
    // conversion never writes it.
    cv::ConstFrame src(frame.data, m_format.width, m_format.height, static_cast<int>(m_format.stride),
                       CvOf(m_format.format), m_format.bottomUp);
    cv::Frame dst{data, req->width, req->height, stride, CvOf(req->format), req->bottomUp};
    if (!cv::Convert(src, dst)) return;
    DeliverFrame(m_secondary, sample.Get(), number, t0, m_interval);
  }

  // VBI thread. One sample per VBI frame: field 1's pair, then field 2's
  // when the card delivers it (a missing field-1 pair reads as no data).
  void OnCaption(CaptionPin* pin, const VbiReader::CaptionPair& p) {
    const int f = p.field == 2 ? 1 : 0;
    m_captionFields[f][0] = p.byte[0];
    m_captionFields[f][1] = p.byte[1];
    m_haveCaptionField[f] = true;
    if (!p.lastOfFrame) return;
    const uint8_t none[2] = {0, 0};
    pin->DeliverPairs(m_haveCaptionField[0] ? m_captionFields[0] : none,
                      m_haveCaptionField[1] ? m_captionFields[1] : nullptr, p.timestamp100ns - StreamStart(),
                      m_interval);
    m_haveCaptionField[0] = m_haveCaptionField[1] = false;
  }

  std::shared_ptr<SharedVideoDevice> m_device;
  std::string m_vbiPath;
  // Stream state: changed on the graph thread (or inside WithStreamPaused)
  // under m_streamMutex, read by the streaming threads only while they run.
  std::mutex m_streamMutex;
  bool m_running = false;
  CaptureVideoPin* m_primary = nullptr;
  CaptureVideoPin* m_secondary = nullptr;
  MediaType m_secondaryType;
  StreamFormat m_format;
  REFERENCE_TIME m_interval = 400000;
  std::unique_ptr<VbiReader> m_vbi;
  // The VBI thread's pairs of the frame being read.
  uint8_t m_captionFields[2][2] = {};
  bool m_haveCaptionField[2] = {false, false};
  // Streaming thread's own counters.
  bool m_haveFirst = false;
  uint32_t m_firstSequence = 0;
  LONGLONG m_numberBase = 0;  // set before the stream starts
  LONGLONG m_nextNumber = 0;
  REFERENCE_TIME m_lastStart = 0;  // of the last frame delivered
  std::atomic<long> m_channel{0};
};

// ---- crossbar --------------------------------------------------------------------------

// Inputs 0 S-Video, 1 tuner, 2 Composite (the device's inputs by the
// connector mapping), 3 audio; outputs 0 video, 1 audio.
class V4l2Crossbar : public CardCrossbar {
 public:
  explicit V4l2Crossbar(std::shared_ptr<SharedVideoDevice> device)
      : CardCrossbar(CLSID_V4l2Crossbar), m_device(std::move(device)) {}

  HRESULT CanRoute(long output, long input) override {
    if (output == 0) {
      if (input < 0 || input >= dev::kConnectorCount) return S_FALSE;
      int mapped = m_device->Call([&](V4l2Device& d) { return d.Connectors()[static_cast<Connector>(input)]; });
      return mapped >= 0 ? S_OK : S_FALSE;
    }
    if (output == 1) return input == 3 || input == 1 ? S_OK : S_FALSE;
    return E_INVALIDARG;
  }
  HRESULT Route(long output, long input) override {
    if (output < 0 || output > 1) return E_INVALIDARG;
    if (input != -1 && CanRoute(output, input) != S_OK) return E_INVALIDARG;
    if (output == 1 || input == -1) {
      // Audio has no device input behind it here, and a video input cannot
      // be cut on V4L2: both are remembered only.
      m_route[output] = input;
      return S_OK;
    }
    HRESULT hr = ToHresult(m_device->WithStreamPaused(
        [&](V4l2Device& d) { return d.RouteConnector(static_cast<Connector>(input)); }));
    if (SUCCEEDED(hr)) m_route[0] = input;
    return hr;
  }
  HRESULT get_IsRoutedTo(long output, long* input) override {
    if (!input) return E_POINTER;
    if (output < 0 || output > 1) return E_INVALIDARG;
    if (output == 1) {
      *input = m_route[1];
      return S_OK;
    }
    int current = -1;
    ConnectorMap map;
    DeviceStatus s = m_device->Call([&](V4l2Device& d) {
      map = d.Connectors();
      return d.GetInput(&current);
    });
    if (!s) return ToHresult(s);
    *input = -1;
    for (int c = 0; c < dev::kConnectorCount; ++c)
      if (map.input[c] == current) {
        *input = c;
        break;
      }
    return S_OK;
  }

 private:
  std::shared_ptr<SharedVideoDevice> m_device;
  std::atomic<long> m_route[2] = {-1, 3};
};

template <class T>
HRESULT Hand(T* obj, IBaseFilter** out) {
  HRESULT hr = obj->QueryInterface(IidOf<IBaseFilter>(), reinterpret_cast<void**>(out));
  obj->Release();
  return hr;
}

}  // namespace

HRESULT CreateV4l2Capture(const VideoDeviceEntry& entry, IBaseFilter** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  DeviceStatus s;
  auto device = SharedVideoDevice::Acquire(entry.path, &entry.rule, &s);
  if (!device) return ToHresult(s) == S_OK ? E_FAIL : ToHresult(s);
  return Hand(new V4l2Capture(std::move(device), entry.description.vbiPath), out);
}

HRESULT CreateV4l2Crossbar(IBaseFilter** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  auto entries = EnumerateVideoDevices();
  const VideoDeviceEntry* card = PickedCard(entries);
  if (!card) return VFW_E_NOT_FOUND;
  DeviceStatus s;
  auto device = SharedVideoDevice::Acquire(card->path, &card->rule, &s);
  if (!device) return E_FAIL;
  return Hand(new V4l2Crossbar(std::move(device)), out);
}

const VideoDeviceEntry* PickedCard(const std::vector<VideoDeviceEntry>& entries) {
  constexpr size_t n = sizeof(kConexantCapturePrefix) - 1;
  for (const auto& e : entries)
    if (e.friendlyName.size() >= n && e.friendlyName.compare(0, n, kConexantCapturePrefix) == 0) return &e;
  return nullptr;
}

}  // namespace platform::devices::filters
