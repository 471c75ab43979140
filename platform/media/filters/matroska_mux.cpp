// Matroska Mux: the AVI Mux's counterpart for Matroska files, written
// through libavformat. Inputs appear as inputs are connected (video: raw
// DIBs or YUY2, FFV1, Motion JPEG, H.264; audio: PCM), the output goes to
// the File Writer, which names the file.
//
// The file is written as archives want it read after a crash: clusters of
// at most half a second, each closed with its CRC-32 and flushed to the
// file as it closes, so a file cut by kill -9 or a power loss plays to
// within a second of the cut; Cues and the duration at the end. Every
// track says the picture's shape, field order and colours.
//
// Matroska has no header rate that could follow the sound's clock, so the
// sound is always brought to the video's: its samples are counted at the
// nominal rate, and a sound card that runs apart from the video card would
// otherwise leave the picture steadily.
//
// Threads: Receive runs on the capture threads and only queues a
// reference on the sample (bounded in bytes; a full queue drops a video
// frame, which stays a gap in the time stamps, and audio); the mux's own
// thread hands packets to libavformat, which interleaves the tracks.
//
// Built into the codec module (libavformat beside libavcodec), created
// through CLSID_MatroskaMux.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/media/audio_clock.h"
#include "platform/media/avi/avi_file.h"
#include "platform/media/base.h"
#include "platform/media/codecs/codec_module.h"
#include "platform/media/codecs/video_encoder.h"
#include "platform/media/filters/file_target.h"
#include "platform/media/frame_md5.h"
#include "platform/media/host.h"
#include "platform/media/matroska.h"
#include "platform/media/writer_outcome.h"
#include "platform/os/file_guards.h"
#include "platform/os/written_files.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

namespace platform::media {
namespace {

// The file under libavformat, through a buffer that holds a whole closed
// cluster: each goes out in one write, flushed with its packet, rather than
// in 32 KB pieces, so a process killed mid-cluster rarely leaves half of
// one behind.
class ClusterFile {
 public:
  static constexpr int kBufferBytes = 16 << 20;

  // Null with errno set when the file cannot be created.
  static AVIOContext* Open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferBytes));
    auto* self = new ClusterFile{fd};
    AVIOContext* pb = buffer ? avio_alloc_context(buffer, kBufferBytes, 1, self, nullptr, Write, Seek) : nullptr;
    if (!pb) {
      av_free(buffer);
      delete self;
      ::close(fd);
      errno = ENOMEM;
      return nullptr;
    }
    pb->seekable = AVIO_SEEKABLE_NORMAL;
    return pb;
  }

  // Flushes, frees and closes; a negative AVERROR when anything failed.
  static int Close(AVIOContext** pb) {
    if (!*pb) return 0;
    avio_flush(*pb);
    int err = (*pb)->error;
    auto* self = static_cast<ClusterFile*>((*pb)->opaque);
    if (::close(self->m_fd) != 0 && err >= 0) err = AVERROR(errno);
    delete self;
    av_freep(&(*pb)->buffer);
    avio_context_free(pb);
    return err;
  }

 private:
  explicit ClusterFile(int fd) : m_fd(fd) {}

  static int Write(void* opaque, uint8_t* data, int size) {
    const int fd = static_cast<ClusterFile*>(opaque)->m_fd;
    for (int done = 0; done < size;) {
      const ssize_t n = ::write(fd, data + done, size_t(size - done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return AVERROR(errno);
      done += int(n);
    }
    return size;
  }
  static int64_t Seek(void* opaque, int64_t offset, int whence) {
    const int fd = static_cast<ClusterFile*>(opaque)->m_fd;
    if (whence == AVSEEK_SIZE) {
      struct stat s {};
      return ::fstat(fd, &s) == 0 ? int64_t(s.st_size) : AVERROR(errno);
    }
    const off_t at = ::lseek(fd, off_t(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : int64_t(at);
  }

  int m_fd;
};

constexpr size_t kQueueBytes = size_t(96) << 20;
constexpr long kMaxBuffersHeld = 1024;
// Audio blocks held back for pictures that have not come, at most.
constexpr size_t kMaxHeldAudio = 256;
constexpr AVRational kTimeBase{1, 1000};  // Matroska's milliseconds
constexpr AVRational kUnits{1, int(kUnitsPerSecond)};

std::string AvError(int err) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, text, sizeof text);
  return text;
}

// BT.601 colours of the standard; `rgb` pictures have no matrix.
void SetColours(AVCodecParameters* p, const avi::VideoShape& shape, bool rgb, bool fullRange) {
  if (!shape.knownStandard) return;
  p->color_primaries = shape.lines525 ? AVCOL_PRI_SMPTE170M : AVCOL_PRI_BT470BG;
  p->color_trc = shape.lines525 ? AVCOL_TRC_SMPTE170M : AVCOL_TRC_GAMMA28;
  p->color_space = rgb ? AVCOL_SPC_RGB : shape.lines525 ? AVCOL_SPC_SMPTE170M : AVCOL_SPC_BT470BG;
  p->color_range = rgb ? AVCOL_RANGE_UNSPECIFIED : fullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
}

class MatroskaMux : public BaseFilter, public IConfigAviMux {
 public:
  MatroskaMux() : BaseFilter(CLSID_MatroskaMux) {
    AddPin(std::make_unique<Out>(this));
    AddPin(std::make_unique<In>(this, 1));
  }
  ~MatroskaMux() override { CloseFile(); }

  HRESULT QueryInterface(REFIID iid, void** ppv) override { return BaseFilter::QueryInterface(iid, ppv); }
  ULONG AddRef() override { return BaseFilter::AddRef(); }
  ULONG Release() override { return BaseFilter::Release(); }
  void* QueryFilterInterface(REFIID iid) override {
    return iid == IConfigAviMux::kIid ? static_cast<IConfigAviMux*>(this) : nullptr;
  }

  // The recording build configures either mux alike. Matroska's time
  // stamps keep both tracks on the one clock and its Cues index the whole
  // file, so neither setting changes what is written.
  HRESULT SetMasterStream(LONG stream) override {
    if (stream < -1 || stream >= static_cast<LONG>(ConnectedInputs().size())) return E_INVALIDARG;
    m_master = stream;
    return S_OK;
  }
  HRESULT GetMasterStream(LONG* stream) override {
    if (!stream) return E_POINTER;
    *stream = m_master;
    return S_OK;
  }
  HRESULT SetOutputCompatibilityIndex(BOOL) override { return S_OK; }
  HRESULT GetOutputCompatibilityIndex(BOOL* oldIndex) override {
    if (!oldIndex) return E_POINTER;
    *oldIndex = FALSE;
    return S_OK;
  }

  long BuffersHeld(InputPin* in) override {
    const long bytes = std::max(1L, long(in->ConnectionType().Get().lSampleSize));
    return std::clamp<long>(long(kQueueBytes / size_t(bytes)) + 1, 2, kMaxBuffersHeld);
  }
  bool ReceiveCanBlock(InputPin*) override { return false; }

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
    platform::os::FailWritesPastFileSizeLimit();
    CloseFile();
    m_path = path;
    m_tracks.clear();
    m_error.clear();
    m_errno = 0;
    m_written = m_dropped = m_bytes = 0;
    m_ppm.reset();
    if (!OpenFile(path)) {
      Publish(true);
      CloseContext();
      return E_ACCESSDENIED;
    }
    Publish(false);
    m_hold = platform::os::HoldWrittenFile(path);
    std::optional<HostEvent> refused;  // the sound cannot follow the video's clock
    {
      std::lock_guard lock(m_mutex);
      m_queue.clear();
      m_queued = 0;
      m_stopping = false;
      m_failed = false;
      m_haveOrigin = false;
      m_videoEnd = 0;
      m_heldAudio.clear();
      m_meter = CurrentHost()->Meter();
      m_clock.reset();
      m_clockTrack = -1;
      // The first audio track, with a video track, is measured against it
      // and follows its clock.
      REFERENCE_TIME frame = 0;
      for (size_t i = 0; i < m_tracks.size(); ++i) {
        const MediaType& mt = m_tracks[i].pin->ConnectionType();
        if (m_tracks[i].video && !frame) frame = mt.Video()->AvgTimePerFrame > 0 ? mt.Video()->AvgTimePerFrame : 400000;
        if (!m_tracks[i].video && m_clockTrack < 0) m_clockTrack = int(i);
      }
      if (frame && m_clockTrack >= 0) {
        m_clock.emplace(*m_tracks[size_t(m_clockTrack)].pin->ConnectionType().Wave(), frame);
        refused = m_clock->Follow();
      } else {
        m_clockTrack = -1;
      }
    }
    if (refused) CurrentHost()->OnEvent(*refused);
    m_worker = std::thread([this] { Work(); });
    return S_OK;
  }
  void OnInactive() override { CloseFile(); }

  HRESULT OnReceive(InputPin* in, IMediaSample* sample) override {
    std::optional<HostEvent> event;
    HRESULT hr = S_OK;
    {
      std::lock_guard lock(m_mutex);
      hr = ReceiveLocked(in, sample, event);
    }
    if (event) CurrentHost()->OnEvent(*event);
    return hr;
  }

 private:
  HRESULT ReceiveLocked(InputPin* in, IMediaSample* sample, std::optional<HostEvent>& event) {
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    const size_t size = size_t(std::max<LONG>(0, sample->GetActualDataLength()));
    REFERENCE_TIME t0 = 0, t1 = 0;
    const bool timed = SUCCEEDED(sample->GetTime(&t0, &t1));
    if (m_stopping || m_failed) return S_FALSE;
    LONGLONG m0 = 0, m1 = 0;
    const bool counted = timed && m_clock && sample->GetMediaTime(&m0, &m1) == S_OK;
    for (size_t i = 0; i < m_tracks.size(); ++i) {
      Track& t = m_tracks[i];
      if (t.pin != in) continue;
      if (t.video) {
        if (!timed) return S_OK;  // a frame without a time has no place on the timeline
        if (counted) event = m_clock->AddVideo(t0, m0);
        if (!m_haveOrigin) {
          m_haveOrigin = true;
          m_origin = t0;
        }
        m_videoEnd = std::max(m_videoEnd, t1 > t0 ? t1 : t0 + t.frameDuration * (kUnitsPerSecond / 1000));
        const int64_t pts = av_rescale_q_rnd(t0 - m_origin, kUnits, kTimeBase, AV_ROUND_NEAR_INF);
        if (pts <= t.lastPts) return S_OK;  // the same millisecond twice cannot be written
        if (!Push(int(i), sample, data, size, pts, t.frameDuration, sample->IsSyncPoint() == S_OK, t0)) {
          m_dropped++;
          return S_OK;
        }
        t.lastPts = pts;
        ReleaseAudioLocked();
      } else {
        if (m_meter) m_meter->Add(*t.pin->ConnectionType().Wave(), data, size);
        if (counted && int(i) == m_clockTrack) m_clock->AddAudio(t0, m0, sample->IsDiscontinuity() == S_OK);
        m_heldAudio.push_back({int(i), ComPtr<IMediaSample>::Ref(sample), data, size, timed ? t0 : -1});
        ReleaseAudioLocked();
      }
    }
    return S_OK;
  }

  struct Track {
    InputPin* pin = nullptr;
    bool video = false;
    AVStream* stream = nullptr;
    int64_t frameDuration = 0;  // video, in the time base
    bool flip = false;          // video: a bottom-up DIB, written top down
    size_t rowBytes = 0;
    int rows = 0;
    int64_t lastPts = -1;
    // audio
    uint32_t blockAlign = 0, rate = 0;
    bool started = false;
    int64_t samples = 0;  // written since `startPts`, at the video's clock
    int64_t captured = 0;  // taken in since `startPts`, at the sound card's
    int64_t startPts = 0;
  };
  struct Item {
    int track;
    ComPtr<IMediaSample> held;
    const uint8_t* data;
    size_t size;
    int64_t pts, duration;
    bool key;
    REFERENCE_TIME start = 0;  // video: the frame's time, for the checksums
    std::vector<uint8_t> owned;  // resampled sound: `data` points here
  };
  struct HeldAudio {
    int track;
    ComPtr<IMediaSample> held;
    const uint8_t* data;
    size_t size;
    REFERENCE_TIME start;  // -1 untimed
  };

  std::vector<InputPin*> ConnectedInputs() {
    std::vector<InputPin*> out;
    for (auto* p : Pins())
      if (p->Direction() == PINDIR_INPUT && p->IsConnected()) out.push_back(static_cast<InputPin*>(p));
    return out;
  }

  bool Fail(const std::string& what, int err) {
    if (m_error.empty()) {
      m_error = what + ": " + AvError(err);
      m_errno = err < 0 && err > -4096 ? -err : EIO;
    }
    return false;
  }

  bool AddVideo(Track& t, const MediaType& mt) {
    const VIDEOINFOHEADER* v = mt.Video();
    const BITMAPINFOHEADER& b = v->bmiHeader;
    AVStream* st = avformat_new_stream(m_ctx, nullptr);
    if (!st) return Fail("adding the video track", AVERROR(ENOMEM));
    AVCodecParameters* p = st->codecpar;
    p->codec_type = AVMEDIA_TYPE_VIDEO;
    p->width = b.biWidth;
    p->height = std::abs(b.biHeight);
    const REFERENCE_TIME duration = v->AvgTimePerFrame > 0 ? v->AvgTimePerFrame : 400000;
    const avi::Rate rate = avi::VideoRateFor(duration);
    st->avg_frame_rate = AVRational{int(rate.rate), int(rate.scale)};
    st->time_base = kTimeBase;
    t.frameDuration = std::max<int64_t>(1, av_rescale_q(duration, kUnits, kTimeBase));
    bool rgb = false, fullRange = false;
    const size_t extra = b.biSize > sizeof(BITMAPINFOHEADER) ? b.biSize - sizeof(BITMAPINFOHEADER) : 0;
    if (b.biCompression == BI_RGB) {
      // Raw RGB goes in as Video for Windows frames, stored top down.
      p->codec_id = AV_CODEC_ID_RAWVIDEO;
      p->bits_per_coded_sample = b.biBitCount;
      p->format = b.biBitCount == 32 ? AV_PIX_FMT_BGRA : AV_PIX_FMT_BGR24;
      t.flip = b.biHeight > 0;
      t.rowBytes = size_t(DibStride(b.biWidth, b.biBitCount));
      t.rows = std::abs(b.biHeight);
      rgb = true;
    } else if (b.biCompression == FourCC("YUY2")) {
      p->codec_id = AV_CODEC_ID_RAWVIDEO;
      p->codec_tag = b.biCompression;
      p->format = AV_PIX_FMT_YUYV422;
      p->bits_per_coded_sample = 16;
    } else if (b.biCompression == FourCC("FFV1")) {
      p->codec_id = AV_CODEC_ID_FFV1;
      rgb = true;  // the lossless codec keeps the card's RGB
    } else if (b.biCompression == FourCC("MJPG")) {
      p->codec_id = AV_CODEC_ID_MJPEG;
      fullRange = true;
    } else if (b.biCompression == FourCC("H264")) {
      p->codec_id = AV_CODEC_ID_H264;
    } else {
      return Fail("the video format", AVERROR(EINVAL));
    }
    if (extra && mt.Get().cbFormat >= sizeof(VIDEOINFOHEADER) + extra) {
      p->extradata = static_cast<uint8_t*>(av_mallocz(extra + AV_INPUT_BUFFER_PADDING_SIZE));
      if (!p->extradata) return Fail("the codec's data", AVERROR(ENOMEM));
      std::memcpy(p->extradata, mt.Get().pbFormat + sizeof(VIDEOINFOHEADER), extra);
      p->extradata_size = int(extra);
    }
    if (const auto fields = mt.Fields()) {
      const avi::VideoShape shape = avi::ShapeOf(*fields, p->width, p->height, duration);
      if (shape.sampleAspect.num)
        st->sample_aspect_ratio = p->sample_aspect_ratio =
            AVRational{int(shape.sampleAspect.num), int(shape.sampleAspect.den)};
      p->field_order = !shape.interlaced ? AV_FIELD_PROGRESSIVE : shape.topFieldFirst ? AV_FIELD_TT : AV_FIELD_BB;
      // FFV1 from YUY2 is YUV; the stream does not say which, so no matrix.
      SetColours(p, shape, rgb, fullRange);
      if (b.biCompression == FourCC("FFV1")) p->color_space = AVCOL_SPC_UNSPECIFIED, p->color_range = AVCOL_RANGE_UNSPECIFIED;
    }
    t.stream = st;
    return true;
  }

  bool AddAudio(Track& t, const WAVEFORMATEX& w) {
    AVStream* st = avformat_new_stream(m_ctx, nullptr);
    if (!st) return Fail("adding the audio track", AVERROR(ENOMEM));
    AVCodecParameters* p = st->codecpar;
    p->codec_type = AVMEDIA_TYPE_AUDIO;
    switch (w.wBitsPerSample) {
      case 8: p->codec_id = AV_CODEC_ID_PCM_U8; break;
      case 16: p->codec_id = AV_CODEC_ID_PCM_S16LE; break;
      case 24: p->codec_id = AV_CODEC_ID_PCM_S24LE; break;
      case 32: p->codec_id = AV_CODEC_ID_PCM_S32LE; break;
      default: return Fail("the audio format", AVERROR(EINVAL));
    }
    p->sample_rate = int(w.nSamplesPerSec);
    av_channel_layout_default(&p->ch_layout, w.nChannels);
    p->bits_per_coded_sample = w.wBitsPerSample;
    p->block_align = w.nBlockAlign;
    st->time_base = kTimeBase;
    t.blockAlign = w.nBlockAlign;
    t.rate = w.nSamplesPerSec;
    t.stream = st;
    return t.blockAlign && t.rate;
  }

  bool OpenFile(const std::string& path) {
    // libavformat's console chatter stays out of the program's output.
    if (av_log_get_level() > AV_LOG_ERROR) av_log_set_level(AV_LOG_ERROR);
    int err = avformat_alloc_output_context2(&m_ctx, nullptr, "matroska", path.c_str());
    if (err < 0 || !m_ctx) return Fail("Matroska", err < 0 ? err : AVERROR(ENOMEM));
    for (InputPin* in : ConnectedInputs()) {
      const MediaType& mt = in->ConnectionType();
      Track t;
      t.pin = in;
      t.video = mt.Video() != nullptr;
      if (t.video ? !AddVideo(t, mt) : !(mt.Wave() && AddAudio(t, *mt.Wave()))) {
        if (m_error.empty()) Fail("the stream's format", AVERROR(EINVAL));
        return false;
      }
      m_tracks.push_back(t);
    }
    m_sidecar.reset();
    if (const std::string sidecar = CurrentHost()->Recording().framemd5Path; !sidecar.empty()) {
      for (const Track& t : m_tracks) {
        if (!t.video) continue;
        const MediaType& mt = t.pin->ConnectionType();
        const VIDEOINFOHEADER* v = mt.Video();
        std::string problem;
        m_sidecar = FrameMd5Sidecar::Open(sidecar, v->bmiHeader, t.stream->codecpar->extradata,
                                          size_t(t.stream->codecpar->extradata_size),
                                          v->AvgTimePerFrame > 0 ? v->AvgTimePerFrame : 400000, &problem);
        if (!m_sidecar) {
          m_error = sidecar + ": " + problem;
          m_errno = EINVAL;
          return false;
        }
      }
    }
    if (!(m_ctx->pb = ClusterFile::Open(path))) return Fail("cannot create " + path, AVERROR(errno));
    m_ctx->flags |= AVFMT_FLAG_FLUSH_PACKETS;
    AVDictionary* options = nullptr;
    // Half-second clusters, each flushed as it closes; the interleaver
    // holds a track back at most that long for the other.
    av_dict_set(&options, "cluster_time_limit", "500", 0);
    av_dict_set(&options, "write_crc32", "1", 0);
    av_dict_set(&options, "allow_raw_vfw", "1", 0);
    av_dict_set(&options, "flush_packets", "1", 0);
    av_dict_set(&options, "max_interleave_delta", "500000", 0);
    err = avformat_write_header(m_ctx, &options);
    av_dict_free(&options);
    if (err < 0) return Fail("writing the header", err);
    avio_flush(m_ctx->pb);
    m_bytes = uint64_t(std::max<int64_t>(0, avio_tell(m_ctx->pb)));
    return true;
  }

  // With m_mutex held. Queues a packet; false (dropped) when the queue is full.
  bool Push(int track, IMediaSample* sample, const uint8_t* data, size_t size, int64_t pts, int64_t duration,
            bool key, REFERENCE_TIME start = 0, std::vector<uint8_t> owned = {}) {
    if (m_queued + size > kQueueBytes) return false;
    m_queue.push_back({track, ComPtr<IMediaSample>::Ref(sample), data, size, pts, duration, key, start, std::move(owned)});
    if (!m_queue.back().owned.empty()) m_queue.back().data = m_queue.back().owned.data();
    m_queued += size;
    m_haveWork.notify_one();
    return true;
  }

  // With m_mutex held: audio waits for the first frame, and what was
  // captured before it stays out, so both tracks start together; from then
  // on its time stamps count its samples, at the video's clock when it
  // follows it. Sound lost and filled by the capture filter is counted as
  // any other, so it keeps its place on the timeline.
  void ReleaseAudioLocked() {
    while (!m_heldAudio.empty()) {
      HeldAudio& h = m_heldAudio.front();
      Track& t = m_tracks[size_t(h.track)];
      if (!t.started) {
        if (!m_haveOrigin) {
          // Sound without pictures is kept for a few seconds at most.
          if (m_heldAudio.size() > 64) m_heldAudio.pop_front();
          return;
        }
        size_t skip = 0;
        if (h.start >= 0 && h.start < m_origin)
          skip = std::min(h.size, size_t((m_origin - h.start) * t.rate / kUnitsPerSecond) * t.blockAlign);
        h.data += skip;
        h.size -= skip;
        if (h.start >= 0) h.start += REFERENCE_TIME(skip / t.blockAlign) * kUnitsPerSecond / t.rate;
        if (h.size == 0) {
          m_heldAudio.pop_front();
          continue;
        }
        t.started = true;
        t.startPts = h.start > m_origin ? av_rescale_q(h.start - m_origin, kUnits, kTimeBase) : 0;
      }
      // Sound goes out as far as the pictures have come, so that both
      // tracks end together; a stalled picture holds it back only so long.
      size_t size = h.size;
      if (h.start >= 0 && m_heldAudio.size() <= kMaxHeldAudio) {
        const REFERENCE_TIME ahead = m_videoEnd - h.start;
        size = ahead <= 0 ? 0 : std::min(h.size, size_t(ahead * t.rate / kUnitsPerSecond) * t.blockAlign);
        if (size == 0) return;
      }
      const int64_t samples = int64_t(size / t.blockAlign);
      if (h.track == m_clockTrack && m_clock->Following()) {
        const std::span<const uint8_t> out = m_clock->Convert(h.data, size, t.captured);
        t.captured += samples;
        PushAudio(h.track, nullptr, out.data(), out.size(), std::vector<uint8_t>(out.begin(), out.end()));
      } else {
        PushAudio(h.track, h.held.Get(), h.data, size);
      }
      if (size < h.size) {
        h.data += size;
        h.size -= size;
        h.start += REFERENCE_TIME(samples) * kUnitsPerSecond / t.rate;
        return;
      }
      m_heldAudio.pop_front();
    }
  }

  // With m_mutex held: sound next on its track's timeline. Sound the
  // queue has no room for is lost, but its time still passes.
  void PushAudio(int track, IMediaSample* sample, const uint8_t* data, size_t size, std::vector<uint8_t> owned = {}) {
    Track& t = m_tracks[size_t(track)];
    const int64_t samples = int64_t(size / t.blockAlign);
    if (!samples) return;
    const int64_t pts = t.startPts + av_rescale(t.samples, 1000, t.rate);
    const int64_t end = t.startPts + av_rescale(t.samples + samples, 1000, t.rate);
    Push(track, sample, data, size, pts, end - pts, true, 0, std::move(owned));
    t.samples += samples;
  }

  void Work() {
    AVPacket* packet = av_packet_alloc();
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_haveWork.wait(lock, [&] { return !m_queue.empty() || m_stopping; });
      if (m_queue.empty()) break;
      Item item = std::move(m_queue.front());
      m_queue.pop_front();
      lock.unlock();
      bool ok = packet && WritePacket(item, packet);
      item.held = nullptr;
      lock.lock();
      m_queued -= item.size;
      if (!ok) {
        m_failed = true;
        m_queue.clear();
        m_queued = 0;
        lock.unlock();
        Publish(false);
        NotifyEvent(EC_ERRORABORT, E_FAIL);
        lock.lock();
        break;
      }
    }
    av_packet_free(&packet);
  }

  bool WritePacket(const Item& item, AVPacket* packet) {
    const Track& t = m_tracks[size_t(item.track)];
    int err = av_new_packet(packet, int(item.size));
    if (err < 0) return Fail("writing", err);
    if (t.flip && t.rows > 0 && item.size >= t.rowBytes * size_t(t.rows)) {
      for (int y = 0; y < t.rows; ++y)
        std::memcpy(packet->data + t.rowBytes * size_t(y), item.data + t.rowBytes * size_t(t.rows - 1 - y), t.rowBytes);
    } else {
      std::memcpy(packet->data, item.data, item.size);
    }
    packet->stream_index = t.stream->index;
    packet->pts = packet->dts = av_rescale_q(item.pts, kTimeBase, t.stream->time_base);
    packet->duration = av_rescale_q(item.duration, kTimeBase, t.stream->time_base);
    if (item.key) packet->flags |= AV_PKT_FLAG_KEY;
    err = av_interleaved_write_frame(m_ctx, packet);
    av_packet_unref(packet);
    if (err < 0) return Fail("writing", err);
    if (t.video) {
      m_written++;
      if (m_sidecar) m_sidecar->Add(item.data, item.size, item.start);
    }
    m_bytes = uint64_t(std::max<int64_t>(0, avio_tell(m_ctx->pb)));
    return true;
  }

  void Publish(bool closed) {
    WriterOutcome o;
    if (closed) o.audioClockPpm = m_ppm;
    o.path = m_path;
    o.closed = closed;
    o.error = m_errno;
    o.errorText = m_error;
    o.framesWritten = m_written;
    o.framesDropped = m_dropped;
    o.fileBytes = m_bytes;
    CurrentHost()->OnWriterOutcome(o);
  }

  void CloseContext() {
    if (!m_ctx) return;
    if (int err = ClusterFile::Close(&m_ctx->pb); err < 0) Fail("closing the file", err);
    avformat_free_context(m_ctx);
    m_ctx = nullptr;
  }

  void CloseFile() {
    {
      std::lock_guard lock(m_mutex);
      if (m_clock && !m_stopping) {
        // The resampler's last samples end the sound where the video does.
        if (m_clockTrack >= 0 && m_tracks[size_t(m_clockTrack)].started) {
          std::vector<uint8_t> tail;
          m_clock->Flush(tail);
          if (!tail.empty()) {
            const uint8_t* bytes = tail.data();
            const size_t size = tail.size();
            PushAudio(m_clockTrack, nullptr, bytes, size, std::move(tail));
          }
        }
        m_ppm = m_clock->Ppm();
      }
      m_clock.reset();
      m_stopping = true;
      m_heldAudio.clear();
      m_haveWork.notify_all();
    }
    if (m_worker.joinable()) m_worker.join();
    if (!m_ctx) return;
    int err = av_write_trailer(m_ctx);
    if (err < 0) Fail("finishing the file", err);
    struct stat s {};
    if (m_ctx->pb) avio_flush(m_ctx->pb);
    if (::stat(m_path.c_str(), &s) == 0) m_bytes = uint64_t(s.st_size);
    CloseContext();
    m_sidecar.reset();
    Publish(true);
    platform::os::ReleaseWrittenFile(std::exchange(m_hold, 0));
  }

  struct Out : OutputPin {
    explicit Out(BaseFilter* f) : OutputPin(f, PINDIR_OUTPUT, u"Matroska Out") {}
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
        const uint32_t c = v->bmiHeader.biCompression;
        const bool known = c == BI_RGB ? v->bmiHeader.biBitCount == 24 || v->bmiHeader.biBitCount == 32
                                       : c == FourCC("YUY2") || c == FourCC("FFV1") || c == FourCC("MJPG") ||
                                             c == FourCC("H264");
        return mt.Get().majortype == MEDIATYPE_Video && known && v->bmiHeader.biWidth > 0 && v->bmiHeader.biHeight != 0
                   ? S_OK
                   : VFW_E_TYPE_NOT_ACCEPTED;
      }
      const WAVEFORMATEX* w = mt.Wave();
      return mt.Get().majortype == MEDIATYPE_Audio && w && (w->wFormatTag == WAVE_FORMAT_PCM || w->wFormatTag == 0xFFFE) &&
                     w->nBlockAlign
                 ? S_OK
                 : VFW_E_TYPE_NOT_ACCEPTED;
    }
  };

  LONG m_master = -1;
  // Set in OnActive while stopped; the worker writes through them.
  AVFormatContext* m_ctx = nullptr;
  std::vector<Track> m_tracks;  // lastPts and the audio counts: under m_mutex
  std::unique_ptr<FrameMd5Sidecar> m_sidecar;  // the worker's while it runs
  std::string m_path;
  uint64_t m_hold = 0;
  std::string m_error;
  int m_errno = 0;
  std::atomic<uint64_t> m_written{0}, m_dropped{0}, m_bytes{0};
  std::thread m_worker;

  std::mutex m_mutex;  // guards what follows
  std::condition_variable m_haveWork;
  std::deque<Item> m_queue;
  size_t m_queued = 0;
  bool m_stopping = false;
  bool m_failed = false;
  bool m_haveOrigin = false;
  REFERENCE_TIME m_origin = 0;
  REFERENCE_TIME m_videoEnd = 0;  // the end of the latest frame taken
  std::deque<HeldAudio> m_heldAudio;
  std::shared_ptr<AudioMeter> m_meter;  // the host's, measuring the sound taken in
  // The first audio track's clock against the video's, and the sound
  // brought to the video's clock.
  std::optional<AudioClock> m_clock;
  int m_clockTrack = -1;
  std::optional<double> m_ppm;  // measured when the file closed
};

// Frame times and drops of the first video track, by its time stamps.
int Summarize(const char* path, MatroskaSummary* out, std::string* problem) {
  AVFormatContext* ctx = nullptr;
  int err = avformat_open_input(&ctx, path, nullptr, nullptr);
  if (err < 0) {
    *problem = AvError(err);
    return 1;
  }
  struct Closer {
    AVFormatContext** c;
    ~Closer() { avformat_close_input(c); }
  } closer{&ctx};
  int video = -1;
  for (unsigned i = 0; i < ctx->nb_streams; ++i)
    if (ctx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && video < 0) video = int(i);
  if (video < 0) {
    *problem = "no video track";
    return 1;
  }
  AVStream* st = ctx->streams[video];
  out->width = st->codecpar->width;
  out->height = st->codecpar->height;
  AVRational fps = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
  if (fps.num <= 0 || fps.den <= 0) fps = AVRational{25, 1};
  const avi::Rate rate = avi::VideoRateFor(REFERENCE_TIME(std::llround(double(kUnitsPerSecond) * fps.den / fps.num)));
  out->rate = rate.rate;
  out->scale = rate.scale;
  const double frameSeconds = double(rate.scale) / rate.rate;
  AVPacket* packet = av_packet_alloc();
  int64_t first = AV_NOPTS_VALUE, last = AV_NOPTS_VALUE;
  uint64_t packets = 0;
  while (packet && av_read_frame(ctx, packet) >= 0) {
    AVStream* s = ctx->streams[packet->stream_index];
    if (packet->stream_index == video && packet->pts != AV_NOPTS_VALUE) {
      if (first == AV_NOPTS_VALUE) first = packet->pts;
      last = std::max(last, packet->pts);
      packets++;
    } else if (s->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      out->audioBytes += uint64_t(packet->size);
    }
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  if (packets) {
    const double span = double(last - first) * av_q2d(st->time_base);
    out->frameTimes = std::max<uint64_t>(packets, uint64_t(std::llround(span / frameSeconds)) + 1);
    out->framesDropped = out->frameTimes - packets;
  }
  return 0;
}

}  // namespace

HRESULT CreateMatroskaMux(REFIID iid, void** ppv) { return CreateAndQuery<MatroskaMux>(iid, ppv); }

}  // namespace platform::media

extern "C" __attribute__((visibility("default"))) int ZorvMatroskaSummary(const char* path,
                                                                           platform::media::MatroskaSummary* out,
                                                                           char* problem, int size) {
  std::string text;
  *out = {};
  int status = platform::media::Summarize(path, out, &text);
  if (status && problem && size > 0) std::snprintf(problem, size_t(size), "%s", text.c_str());
  return status;
}
static_assert(std::is_same_v<decltype(ZorvMatroskaSummary), platform::media::ZorvMatroskaSummaryFn>);
