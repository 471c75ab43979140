// AVI Mux and File Writer. The mux takes video and PCM audio on input pins
// that appear as inputs are connected, and writes the file named by the File
// Writer it is connected to; the disk work runs on the writer's own thread
// behind a bounded queue, so the capture threads that call Receive never
// wait on the disk.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <deque>
#include <span>
#include <utility>

#include "platform/com/fault.h"
#include "platform/media/audio_clock.h"
#include "platform/media/avi/avi_writer.h"
#include "platform/media/base.h"
#include "platform/media/filters/file_target.h"
#include "platform/media/frame_md5.h"
#include "platform/media/host.h"
#include "platform/media/writer_outcome.h"
#include "platform/os/file_guards.h"
#include "platform/os/paths.h"
#include "platform/os/written_files.h"

namespace platform::media {

MediaType MuxStreamType() {
  AM_MEDIA_TYPE t{};
  t.majortype = MEDIATYPE_Stream;
  t.subtype = MEDIASUBTYPE_Avi;
  t.formattype = FORMAT_None;
  t.lSampleSize = 1;
  return MediaType(t);
}

bool IsMuxStreamType(const MediaType& mt) {
  return mt.Get().majortype == MEDIATYPE_Stream && mt.Get().subtype == MEDIASUBTYPE_Avi;
}

namespace {

namespace fault = com::fault;

// Samples an input may keep queued for the disk, at most (small samples
// are bounded by the queue's bytes long before).
constexpr long kMaxBuffersHeld = 1024;

// ---- File Writer -------------------------------------------------------------------

class FileWriter : public BaseFilter, public IFileSinkFilter, public IFileTarget {
 public:
  FileWriter() : BaseFilter(CLSID_FileWriter) { AddPin(std::make_unique<In>(this)); }

  HRESULT QueryInterface(REFIID iid, void** ppv) override { return BaseFilter::QueryInterface(iid, ppv); }
  ULONG AddRef() override { return BaseFilter::AddRef(); }
  ULONG Release() override { return BaseFilter::Release(); }
  void* QueryFilterInterface(REFIID iid) override {
    if (iid == IFileSinkFilter::kIid) return static_cast<IFileSinkFilter*>(this);
    if (iid == IFileTarget::kIid) return static_cast<IFileTarget*>(this);
    return nullptr;
  }

  HRESULT SetFileName(LPCWSTR name, const AM_MEDIA_TYPE*) override {
    if (!name) return E_POINTER;
    if (HRESULT hr = fault::Check("IFileSinkFilter::SetFileName"); FAILED(hr)) return hr;
    if (!*name) return E_INVALIDARG;
    std::lock_guard lock(m_mutex);
    m_name = name;
    return S_OK;
  }
  HRESULT GetCurFile(LPWSTR* name, AM_MEDIA_TYPE* mt) override {
    if (!name) return E_POINTER;
    std::lock_guard lock(m_mutex);
    if (m_name.empty()) {
      *name = nullptr;
      return E_FAIL;
    }
    auto* s = static_cast<WCHAR*>(CoTaskMemAlloc((m_name.size() + 1) * sizeof(WCHAR)));
    std::memcpy(s, m_name.c_str(), (m_name.size() + 1) * sizeof(WCHAR));
    *name = s;
    if (mt) *mt = AM_MEDIA_TYPE{};
    return S_OK;
  }
  std::string TargetPath() override {
    std::lock_guard lock(m_mutex);
    return m_name.empty() ? std::string() : os::MapPath(com::ToUtf8(m_name));
  }

 private:
  struct In : InputPin {
    explicit In(BaseFilter* f) : InputPin(f, PINDIR_INPUT, u"in") {}
    std::vector<MediaType> MediaTypes() override { return {MuxStreamType()}; }
    HRESULT CheckMediaType(const MediaType& mt) override { return IsMuxStreamType(mt) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED; }
  };
  // Besides the filter's own locks (base.h): m_mutex guards m_name, set by
  // the application, read as the mux opens the file (graph thread).
  std::mutex m_mutex;
  std::u16string m_name;
};

// ---- AVI Mux --------------------------------------------------------------------------

class AviMux : public BaseFilter, public IConfigAviMux {
 public:
  AviMux() : BaseFilter(CLSID_AviDest) {
    AddPin(std::make_unique<Out>(this));
    AddPin(std::make_unique<In>(this, 1));
  }
  ~AviMux() override { CloseFile(); }

  HRESULT QueryInterface(REFIID iid, void** ppv) override { return BaseFilter::QueryInterface(iid, ppv); }
  ULONG AddRef() override { return BaseFilter::AddRef(); }
  ULONG Release() override { return BaseFilter::Release(); }
  void* QueryFilterInterface(REFIID iid) override {
    return iid == IConfigAviMux::kIid ? static_cast<IConfigAviMux*>(this) : nullptr;
  }

  HRESULT SetMasterStream(LONG stream) override {
    if (HRESULT hr = fault::Check("IConfigAviMux::SetMasterStream"); FAILED(hr)) return hr;
    if (stream < -1 || stream >= static_cast<LONG>(ConnectedInputs().size())) return E_INVALIDARG;
    m_master = stream;
    return S_OK;
  }
  HRESULT GetMasterStream(LONG* stream) override {
    if (!stream) return E_POINTER;
    *stream = m_master;
    return S_OK;
  }
  HRESULT SetOutputCompatibilityIndex(BOOL oldIndex) override {
    m_oldIndex = oldIndex != 0;
    return S_OK;
  }
  HRESULT GetOutputCompatibilityIndex(BOOL* oldIndex) override {
    if (!oldIndex) return E_POINTER;
    *oldIndex = m_oldIndex ? TRUE : FALSE;
    return S_OK;
  }

  // What the writer's queue may hold of this input's samples.
  long BuffersHeld(InputPin* in) override {
    const long bytes = std::max(1L, long(in->ConnectionType().Get().lSampleSize));
    return std::clamp<long>(long(AviWriter::Options{}.queueBytes / size_t(bytes)) + 1, 2, kMaxBuffersHeld);
  }

  // A connected input always leaves a free one behind it.
  void OnPinConnected(BasePin* pin) override {
    if (pin->Direction() != PINDIR_INPUT) return;
    for (auto* p : Pins())
      if (p->Direction() == PINDIR_INPUT && !p->IsConnected()) return;
    AddPin(std::make_unique<In>(this, static_cast<int>(Pins().size())));
  }

  HRESULT OnActive() override {
    auto* out = static_cast<BasePin*>(Pins()[0]);
    if (!out->IsConnected()) return VFW_E_NOT_CONNECTED;
    ComPtr<IPin> peer = out->Peer();
    PIN_INFO info{};
    peer->QueryPinInfo(&info);
    auto writer = ComPtr<IBaseFilter>::Adopt(info.pFilter);
    ComPtr<IFileTarget> target;
    if (!writer || FAILED(writer.As(&target))) return E_UNEXPECTED;
    std::string path = target->TargetPath();
    if (path.empty()) return E_INVALIDARG;

    // A file-size limit then ends the recording through the writer's error
    // path (EFBIG, EC_ERRORABORT), as a full disk does, instead of SIGXFSZ
    // killing the process.
    platform::os::FailWritesPastFileSizeLimit();
    // The file's outcomes go to the host of the recording's start, whatever
    // a front end registers while it runs.
    std::shared_ptr<Host> host = CurrentHost();
    // The writer takes its streams once the file is open.
    auto file = std::make_unique<AviWriter>();
    if (file->Open(path) != 0) {
      host->OnWriterOutcome(Outcome(path, true, *file));
      return E_ACCESSDENIED;
    }
    host->OnWriterOutcome(Outcome(path, false, *file));
    m_streams.clear();
    const std::string sidecarPath = CurrentHost()->Recording().framemd5Path;
    std::unique_ptr<FrameMd5Sidecar> sidecar;
    for (InputPin* in : ConnectedInputs()) {
      const MediaType& t = in->ConnectionType();
      int stream = -1;
      if (const VIDEOINFOHEADER* v = t.Video()) {
        // Compressed video carries its codec's private data after the header.
        std::span<const uint8_t> codecData;
        if (v->bmiHeader.biSize > sizeof(BITMAPINFOHEADER) &&
            t.Get().cbFormat >= sizeof(VIDEOINFOHEADER) - sizeof(BITMAPINFOHEADER) + v->bmiHeader.biSize)
          codecData = {t.Get().pbFormat + sizeof(VIDEOINFOHEADER), v->bmiHeader.biSize - sizeof(BITMAPINFOHEADER)};
        stream = file->AddVideoStream(v->bmiHeader, v->AvgTimePerFrame > 0 ? v->AvgTimePerFrame : 400000, codecData);
        if (stream >= 0 && !sidecarPath.empty()) {
          std::string problem;
          sidecar = FrameMd5Sidecar::Open(sidecarPath, v->bmiHeader, codecData.data(), codecData.size(),
                                          v->AvgTimePerFrame > 0 ? v->AvgTimePerFrame : 400000, &problem);
          if (!sidecar) {
            WriterOutcome outcome = Outcome(path, false, *file);
            outcome.error = EINVAL;
            outcome.errorText = sidecarPath + ": " + problem;
            host->OnWriterOutcome(outcome);
            return E_FAIL;
          }
        }
        if (const auto fields = t.Fields(); fields && stream >= 0) file->SetVideoFields(*fields);
      } else if (const WAVEFORMATEX* w = t.Wave()) {
        stream = file->AddAudioStream(*w);
      }
      if (stream < 0) return VFW_E_TYPE_NOT_ACCEPTED;
      m_streams.push_back({in, t.Video() != nullptr});
    }
    const RecordingChoices choices = CurrentHost()->Recording();
    // Keeping the card's rate, the header says the nominal rate and the
    // sound is brought to the video's clock instead.
    if (m_master >= 0 && !choices.keepRate) file->SetMasterStream(m_master);
    file->SetOutputCompatibilityIndex(m_oldIndex);
    file->SetErrorCallback([this, path, host, writer = file.get()](int err) {
      WriterOutcome outcome = Outcome(path, false, *writer);
      outcome.error = err;
      host->OnWriterOutcome(outcome);
      NotifyEvent(EC_ERRORABORT, E_FAIL);
    });
    std::lock_guard lock(m_fileMutex);
    bool hasVideo = false;
    m_gateAudio = false;
    for (auto& s : m_streams) {
      hasVideo = hasVideo || s.video;
      if (!s.video) m_wave = *s.pin->ConnectionType().Wave();
    }
    for (auto& s : m_streams) m_gateAudio = m_gateAudio || (!s.video && hasVideo && m_wave.nBlockAlign);
    m_haveVideo = false;
    m_videoStart = m_videoEnd = 0;
    m_heldAudio.clear();
    m_heldBytes = 0;
    m_audioSamples = 0;
    m_audioEnd = 0;
    m_clock.reset();
    if (m_gateAudio) {
      REFERENCE_TIME frame = 400000;
      for (auto& s : m_streams)
        if (const VIDEOINFOHEADER* v = s.pin->ConnectionType().Video(); v && v->AvgTimePerFrame > 0)
          frame = v->AvgTimePerFrame;
      m_clock.emplace(m_wave, frame);
      if (choices.keepRate)
        if (auto e = m_clock->Follow()) CurrentHost()->OnEvent(*e);
    }
    m_file = std::move(file);
    m_sidecar = std::move(sidecar);
    m_path = path;
    m_host = host;
    m_meter = host->Meter();
    // Nobody moves or deletes the file while it is recorded.
    m_hold = platform::os::HoldWrittenFile(path);
    return S_OK;
  }

  void OnInactive() override { CloseFile(); }

  HRESULT OnReceive(InputPin* in, IMediaSample* sample) override {
    std::optional<HostEvent> event;
    {
      std::lock_guard lock(m_fileMutex);
      if (!m_file) return S_FALSE;
      ReceiveLocked(in, sample, event);
    }
    if (event) CurrentHost()->OnEvent(*event);
    return S_OK;
  }

 private:
  void ReceiveLocked(InputPin* in, IMediaSample* sample, std::optional<HostEvent>& event) {
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    size_t size = static_cast<size_t>(sample->GetActualDataLength());
    REFERENCE_TIME t0 = 0, t1 = 0;
    bool timed = SUCCEEDED(sample->GetTime(&t0, &t1));
    LONGLONG m0 = 0, m1 = 0;
    const bool counted = timed && m_clock && sample->GetMediaTime(&m0, &m1) == S_OK;
    for (auto& s : m_streams) {
      if (s.pin != in) continue;
      if (s.video) {
        // The writer keeps the sample until the frame is written: no copy.
        if (!m_file->WriteVideoFrame(data, size, t0, sample->IsSyncPoint() == S_OK, sample) && m_file->Error() == 0) {
          // The writer's queue was full: a frame dropped here, not by the
          // card; it stays in the file as an empty frame.
          HostEvent h{};
          h.kind = HostEvent::Kind::kDropped;
          LONGLONG m0 = -1, m1 = -1;
          if (SUCCEEDED(sample->GetMediaTime(&m0, &m1))) h.frame = m0;
          h.time = timed ? t0 : 0;
          h.count = 1;
          h.device = m_path;
          h.text = "the disk did not keep up with " + m_path;
          CurrentHost()->OnEvent(h);
        }
        if (m_sidecar && timed) m_sidecar->Add(data, size, t0);
        if (timed) {
          if (!m_haveVideo) m_videoStart = t0;
          m_videoEnd = m_haveVideo ? std::max(m_videoEnd, t1) : t1;
          m_haveVideo = true;
          if (counted)
            if (auto e = m_clock->AddVideo(t0, m0)) event = std::move(e);
          ReleaseAudio();
        }
      } else if (m_gateAudio && timed) {
        if (m_meter) m_meter->Add(m_wave, data, size);
        if (counted) m_clock->AddAudio(t0, m0, sample->IsDiscontinuity() == S_OK);
        m_heldAudio.push_back({t0, 0, ComPtr<IMediaSample>::Ref(sample), data, size});
        m_heldBytes += size;
        ReleaseAudio();
      } else {
        if (m_meter) m_meter->Add(*s.pin->ConnectionType().Wave(), data, size);
        m_file->WriteAudio(data, size, sample);
      }
    }
  }

  // Audio on its way to the file (m_fileMutex held): as it is, or brought
  // to the video's clock when the card's rate is kept.
  void WriteAudioLocked(const BYTE* bytes, size_t size, IMediaSample* holder) {
    if (!m_clock || !m_clock->Following()) {
      m_file->WriteAudio(bytes, size, holder);
      return;
    }
    const std::span<const uint8_t> out = m_clock->Convert(bytes, size, m_audioSamples);
    if (!out.empty()) m_file->WriteAudio(out.data(), out.size());
  }

  struct Stream {
    InputPin* pin;
    bool video;
  };

  // Audio waits until video of the same time has arrived and is written only
  // for the span the video covers: what came before the first frame or after
  // the last one is left out, so both streams start and end together and
  // the video rate that follows the audio clock is the true one.
  struct HeldAudio {
    REFERENCE_TIME start;  // time of the block's first sample
    size_t offset;         // bytes already written or skipped
    ComPtr<IMediaSample> sample;  // holds the bytes
    const BYTE* bytes;
    size_t size;
  };
  // Samples of the audio format in `t` (100 ns units), to the nearest.
  int64_t SamplesIn(REFERENCE_TIME t) const {
    if (t <= 0) return 0;
    return (t * m_wave.nSamplesPerSec + kUnitsPerSecond / 2) / kUnitsPerSecond;
  }
  // With m_fileMutex held.
  void ReleaseAudio() {
    const size_t align = m_wave.nBlockAlign;
    // A video branch that stalls must not hold audio without bound.
    const size_t maxHeld = size_t(m_wave.nAvgBytesPerSec) * 4;
    while (!m_heldAudio.empty()) {
      HeldAudio& h = m_heldAudio.front();
      size_t end = h.size;
      size_t from = h.offset, to = end;
      if (m_heldBytes <= maxHeld) {
        if (!m_haveVideo) return;
        from = std::max(from, std::min(end, size_t(SamplesIn(m_videoStart - h.start)) * align));
        to = std::min(end, size_t(SamplesIn(m_videoEnd - h.start)) * align);
      }
      if (to > from) {
        if (m_audioSamples == 0 && m_haveVideo) {
          // Sound that starts after the first frame (a sound card opens
          // slower than a video card streams) starts as late in the file:
          // the span before it is silence, so the sound keeps its place
          // and the streams their lengths.
          const int64_t lead = SamplesIn(h.start + REFERENCE_TIME(from / align * kUnitsPerSecond / m_wave.nSamplesPerSec) - m_videoStart);
          if (lead > 0) {
            std::vector<uint8_t> silence(size_t(lead) * align, m_wave.wBitsPerSample == 8 ? 0x80 : 0);
            WriteAudioLocked(silence.data(), silence.size(), nullptr);
            m_audioSamples += lead;
          }
        }
        WriteAudioLocked(h.bytes + from, to - from, h.sample.Get());
        m_audioSamples += (to - from) / align;
        m_audioEnd = h.start + REFERENCE_TIME((to / align) * kUnitsPerSecond / m_wave.nSamplesPerSec);
      }
      if (to < end) {
        m_heldBytes -= std::max(to, h.offset) - h.offset;
        h.offset = std::max(to, h.offset);
        return;
      }
      m_heldBytes -= end - h.offset;
      m_heldAudio.pop_front();
    }
  }

  std::vector<InputPin*> ConnectedInputs() {
    std::vector<InputPin*> out;
    for (auto* p : Pins())
      if (p->Direction() == PINDIR_INPUT && p->IsConnected()) out.push_back(static_cast<InputPin*>(p));
    return out;
  }

  static WriterOutcome Outcome(const std::string& path, bool closed, const AviWriter& file) {
    WriterOutcome o;
    o.path = path;
    o.closed = closed;
    o.error = file.Error();
    o.errorText = file.ErrorText();
    o.framesWritten = file.FramesWritten();
    o.framesDropped = file.FramesDropped();
    o.fileBytes = file.FileBytes();
    return o;
  }

  void CloseFile() {
    std::unique_ptr<AviWriter> file;
    std::string path;
    std::shared_ptr<Host> host;
    uint64_t hold = 0;
    std::optional<double> ppm;
    {
      std::lock_guard lock(m_fileMutex);
      file = std::move(m_file);
      m_sidecar.reset();
      path = m_path;
      host = std::move(m_host);
      hold = std::exchange(m_hold, 0);
      // Audio past the last frame stays out of the file. Audio the device
      // had not delivered yet when the recording stopped (at most a short
      // period) is written as silence, so that both streams end together:
      // measured on the stream's times, as the clocks may run apart.
      if (file && m_gateAudio && m_haveVideo) {
        std::vector<uint8_t> tail;
        if (m_clock) m_clock->Flush(tail);
        int64_t missing = m_audioSamples ? SamplesIn(m_videoEnd - m_audioEnd)
                                         : SamplesIn(m_videoEnd - m_videoStart);
        if (missing > 0 && missing <= SamplesIn(kUnitsPerSecond / 10))
          tail.resize(tail.size() + size_t(missing) * m_wave.nBlockAlign, m_wave.wBitsPerSample == 8 ? 0x80 : 0);
        if (!tail.empty()) file->WriteAudio(tail.data(), tail.size());
      }
      if (m_clock) ppm = m_clock->Ppm();
      m_heldAudio.clear();
      m_heldBytes = 0;
    }
    if (file) {
      file->Close();
      WriterOutcome outcome = Outcome(path, true, *file);
      outcome.audioClockPpm = ppm;
      if (host) host->OnWriterOutcome(outcome);
    }
    platform::os::ReleaseWrittenFile(hold);
  }

  struct Out : OutputPin {
    explicit Out(BaseFilter* f) : OutputPin(f, PINDIR_OUTPUT, u"AVI Out") {}
    std::vector<MediaType> MediaTypes() override { return {MuxStreamType()}; }
    HRESULT CheckMediaType(const MediaType& mt) override { return IsMuxStreamType(mt) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED; }
  };
  struct In : InputPin {
    In(BaseFilter* f, int n) : InputPin(f, PINDIR_INPUT, Name(n)) {}
    static std::u16string Name(int n) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "Input %02d", n);
      return com::ToUtf16(buf);
    }
    HRESULT CheckMediaType(const MediaType& mt) override {
      if (const VIDEOINFOHEADER* v = mt.Video()) {
        return mt.Get().majortype == MEDIATYPE_Video && v->bmiHeader.biWidth > 0 && v->bmiHeader.biHeight != 0
                   ? S_OK
                   : VFW_E_TYPE_NOT_ACCEPTED;
      }
      const WAVEFORMATEX* w = mt.Wave();
      return mt.Get().majortype == MEDIATYPE_Audio && w && w->wFormatTag == WAVE_FORMAT_PCM && w->nBlockAlign
                 ? S_OK
                 : VFW_E_TYPE_NOT_ACCEPTED;
    }
  };

  // Besides the filter's own locks (base.h), m_fileMutex below.
  // Set by the application while stopped, read as the file opens.
  LONG m_master = -1;
  bool m_oldIndex = true;
  std::vector<Stream> m_streams;  // set while stopped, read while running
  std::mutex m_fileMutex;         // orders the streaming threads' writes with close
  std::unique_ptr<AviWriter> m_file;
  std::unique_ptr<FrameMd5Sidecar> m_sidecar;  // guarded by m_fileMutex
  std::string m_path;             // m_file's; guarded by m_fileMutex
  std::shared_ptr<Host> m_host;   // told of m_file's outcome; guarded by m_fileMutex
  std::shared_ptr<AudioMeter> m_meter;  // the host's, measuring the sound taken in; guarded by m_fileMutex
  uint64_t m_hold = 0;            // the file's mark as being written; guarded by m_fileMutex
  // Audio alignment, guarded by m_fileMutex (set in OnActive while stopped).
  bool m_gateAudio = false;  // both a video and an audio stream
  WAVEFORMATEX m_wave{};
  bool m_haveVideo = false;
  REFERENCE_TIME m_videoStart = 0, m_videoEnd = 0;
  std::deque<HeldAudio> m_heldAudio;
  size_t m_heldBytes = 0;
  int64_t m_audioSamples = 0;  // written since the first frame (as captured)
  REFERENCE_TIME m_audioEnd = 0;  // stream time of the end of the last audio written
  // The clocks, guarded by m_fileMutex: their drift (with both streams),
  // and the sound brought to the video's clock (keeping the card's rate).
  std::optional<AudioClock> m_clock;
};

}  // namespace

void RegisterRecordingFilters() {
  com::RegisterClass(CLSID_AviDest, "AVI Mux", CreateAndQuery<AviMux>);
  com::RegisterClass(CLSID_FileWriter, "File writer", CreateAndQuery<FileWriter>);
}

}  // namespace platform::media
