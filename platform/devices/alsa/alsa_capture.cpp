#include "platform/devices/alsa/alsa_capture.h"

#include <algorithm>
#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <thread>

#include "platform/devices/v4l2/device_config.h"

namespace platform::devices {

namespace {

// libasound prints its own diagnostics to stderr (on a machine without a
// sound card, on every enumeration); each failure is reported through the
// named result texts here instead.
void SilentAlsaErrors(const char*, int, const char*, int, const char*, ...) {}

}  // namespace
}  // namespace platform::devices

// Run once libasound is loaded: bound on first call, or at this library's
// start where it is linked.
extern "C" __attribute__((visibility("hidden"))) void zorv_alsa_loaded() {
  snd_lib_error_set_handler(platform::devices::SilentAlsaErrors);
}

namespace platform::devices {
namespace {

#if !ZORV_LAZY_BOUND
const bool g_alsaQuiet = (zorv_alsa_loaded(), true);
#endif

std::string AlsaFail(const char* call, const std::string& pcm, int err) {
  return std::string(call) + " on " + pcm + ": " + snd_strerror(err);
}

snd_pcm_format_t AlsaFormat(int bits) {
  return bits == 8 ? SND_PCM_FORMAT_U8 : bits == 24 ? SND_PCM_FORMAT_S24_3LE : SND_PCM_FORMAT_S16_LE;
}

// The plug device over a hardware one ("plughw:1,0" for "hw:1,0"), or "".
std::string PlugName(const std::string& name) { return name.rfind("hw:", 0) == 0 ? "plug" + name : std::string(); }

// Sets hw params for exactly `f`; "" on success, else the failure text.
std::string Configure(snd_pcm_t* pcm, const std::string& name, const PcmFormat& f, int periodMs,
                      snd_pcm_uframes_t* periodOut, bool apply, snd_pcm_uframes_t* bufferOut = nullptr) {
  if (f.bits != 8 && f.bits != 16 && f.bits != 24)
    return "only 8-, 16- and 24-bit PCM is captured, not " + std::to_string(f.bits);
  if (f.channels < 1 || f.rate <= 0) return "a PCM format needs channels and a rate";
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  int err = snd_pcm_hw_params_any(pcm, hw);
  if (err < 0) return AlsaFail("snd_pcm_hw_params_any", name, err);
  if ((err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
    return AlsaFail("snd_pcm_hw_params_set_access", name, err);
  if ((err = snd_pcm_hw_params_set_format(pcm, hw, AlsaFormat(f.bits))) < 0)
    return AlsaFail("snd_pcm_hw_params_set_format", name, err);
  if ((err = snd_pcm_hw_params_set_channels(pcm, hw, static_cast<unsigned>(f.channels))) < 0)
    return AlsaFail("snd_pcm_hw_params_set_channels", name, err);
  // No resampling beyond what the PCM itself does: the rate must be exact.
  snd_pcm_hw_params_set_rate_resample(pcm, hw, 1);
  if ((err = snd_pcm_hw_params_set_rate(pcm, hw, static_cast<unsigned>(f.rate), 0)) < 0)
    return AlsaFail("snd_pcm_hw_params_set_rate", name, err);
  if (!apply) return {};
  snd_pcm_uframes_t period = static_cast<snd_pcm_uframes_t>(f.rate) * periodMs / 1000;
  if (period == 0) period = 1;
  int dir = 0;
  snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, &dir);
  snd_pcm_uframes_t buffer = period * 8;
  snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer);
  if ((err = snd_pcm_hw_params(pcm, hw)) < 0) return AlsaFail("snd_pcm_hw_params", name, err);
  snd_pcm_hw_params_get_period_size(hw, &period, &dir);
  *periodOut = period;
  if (bufferOut && snd_pcm_hw_params_get_buffer_size(hw, &buffer) == 0) *bufferOut = buffer;
  // Time stamps on the monotonic clock, where they can be had: how sound
  // that went missing is measured. A PCM without them is timed on reading.
  snd_pcm_sw_params_t* sw = nullptr;
  snd_pcm_sw_params_alloca(&sw);
  if (snd_pcm_sw_params_current(pcm, sw) == 0) {
    snd_pcm_sw_params_set_tstamp_mode(pcm, sw, SND_PCM_TSTAMP_ENABLE);
    snd_pcm_sw_params_set_tstamp_type(pcm, sw, SND_PCM_TSTAMP_TYPE_MONOTONIC);
    snd_pcm_sw_params(pcm, sw);
  }
  return {};
}

}  // namespace

struct AlsaCapture::Impl {
  // Owner's thread: everything but the counters, which the streaming
  // thread updates and Stats() reads.
  snd_pcm_t* pcm = nullptr;
  std::string name;
  PcmFormat format;
  snd_pcm_uframes_t period = 0;
  snd_pcm_uframes_t buffer = 0;  // the ring, in frames
  std::string lastError;
  int wakeFd = -1;
  std::thread thread;
  std::atomic<uint64_t> frames{0};
  std::atomic<uint64_t> overruns{0};
  std::atomic<bool> lost{false};  // set before the error callback runs
  std::atomic<uint64_t> gaps{0};
  std::atomic<uint64_t> missing{0};

  // When the first of the `frames` just read was taken (100 ns, monotonic).
  int64_t CapturedAt(snd_pcm_uframes_t frames) const;
  void Run(BlockCallback onBlock, ErrorCallback onError);
};

AlsaCapture::AlsaCapture() : m_impl(std::make_unique<Impl>()) {}
AlsaCapture::~AlsaCapture() { Close(); }

const std::vector<PcmFormat>& AlsaCapture::Formats() {
  // Never destroyed: a capture thread may read it while the process exits.
  static const auto* formats = new std::vector<PcmFormat>([] {
    std::vector<PcmFormat> out;
    for (int rate : {44100, 48000, 32000, 22050, 16000, 11025, 8000}) {
      for (int bits : {16, 8}) {
        for (int channels : {2, 1}) out.push_back({rate, bits, channels});
      }
    }
    out.push_back({48000, 24, 2});  // archival sound, after the described qualities
    return out;
  }());
  return *formats;
}

std::vector<AudioDeviceEntry> AlsaCapture::Enumerate() { return Enumerate(DeviceConfig::Load()); }

std::vector<AudioDeviceEntry> AlsaCapture::Enumerate(const DeviceConfig& config) {
  std::vector<AudioDeviceEntry> out;
  auto add = [&](const AudioDeviceEntry& entry) {
    for (const AudioDeviceEntry& e : out) {
      if (e.pcm == entry.pcm) return;
    }
    out.push_back(entry);
  };
  add({"default", "default"});
  std::vector<AudioDeviceEntry> cards;
  int card = -1;
  while (snd_card_next(&card) == 0 && card >= 0) {
    snd_ctl_t* ctl = nullptr;
    std::string hw = "hw:" + std::to_string(card);
    if (snd_ctl_open(&ctl, hw.c_str(), 0) < 0) continue;
    snd_ctl_card_info_t* info = nullptr;
    snd_ctl_card_info_alloca(&info);
    std::string cardId = std::to_string(card), cardName = hw;
    if (snd_ctl_card_info(ctl, info) == 0) {
      cardId = snd_ctl_card_info_get_id(info);
      cardName = snd_ctl_card_info_get_name(info);
    }
    int dev = -1;
    while (snd_ctl_pcm_next_device(ctl, &dev) == 0 && dev >= 0) {
      snd_pcm_info_t* pinfo = nullptr;
      snd_pcm_info_alloca(&pinfo);
      snd_pcm_info_set_device(pinfo, static_cast<unsigned>(dev));
      snd_pcm_info_set_subdevice(pinfo, 0);
      snd_pcm_info_set_stream(pinfo, SND_PCM_STREAM_CAPTURE);
      if (snd_ctl_pcm_info(ctl, pinfo) < 0) continue;  // no capture on this device
      std::string pcm = "plughw:CARD=" + cardId + ",DEV=" + std::to_string(dev);
      cards.push_back({pcm, std::string(snd_pcm_info_get_name(pinfo)) + " (" + cardName + ")", card, dev});
    }
    snd_ctl_close(ctl);
  }
  // Two devices of one card often carry one name ("Loopback PCM" twice):
  // those are told apart by card and device number.
  std::vector<std::string> names;
  for (const AudioDeviceEntry& e : cards) names.push_back(e.friendlyName);
  for (AudioDeviceEntry& e : cards) {
    if (std::count(names.begin(), names.end(), e.friendlyName) > 1)
      e.friendlyName += " [hw:" + std::to_string(e.card) + "," + std::to_string(e.device) + "]";
  }
  if (!config.defaultAudio.empty()) {
    AudioDeviceEntry configured{config.defaultAudio, config.defaultAudio};
    for (const AudioDeviceEntry& e : cards) {
      if (e.pcm == config.defaultAudio) configured = e;
    }
    add(configured);
  }
  for (const AudioDeviceEntry& e : cards) add(e);
  for (const std::string& pcm : config.extraPcms) add({pcm, pcm});
  return out;
}

std::vector<PcmFormat> AlsaCapture::SupportedFormats(const std::string& name, std::string* error) {
  std::vector<PcmFormat> out;
  snd_pcm_t* pcm = nullptr;
  int err = snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  if (err < 0) {
    if (error) *error = AlsaFail("snd_pcm_open", name, err);
    return out;
  }
  for (const PcmFormat& f : Formats()) {
    snd_pcm_uframes_t period = 0;
    if (Configure(pcm, name, f, 20, &period, false).empty()) out.push_back(f);
  }
  snd_pcm_close(pcm);
  // The archival formats (48 kHz stereo, 16 and 24 bits) come from any
  // hardware device through ALSA's plug conversion when it lacks them.
  if (const std::string plug = PlugName(name); !plug.empty() &&
      snd_pcm_open(&pcm, plug.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) >= 0) {
    for (const PcmFormat& f : {PcmFormat{48000, 16, 2}, PcmFormat{48000, 24, 2}}) {
      snd_pcm_uframes_t period = 0;
      if (std::find(out.begin(), out.end(), f) == out.end() && Configure(pcm, plug, f, 20, &period, false).empty())
        out.push_back(f);
    }
    snd_pcm_close(pcm);
  }
  return out;
}

bool AlsaCapture::Open(const std::string& name, const PcmFormat& format, int periodMs) {
  Close();
  Impl& d = *m_impl;
  snd_pcm_t* pcm = nullptr;
  int err = snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  if (err < 0) {
    d.lastError = AlsaFail("snd_pcm_open", name, err);
    return false;
  }
  snd_pcm_uframes_t period = 0, buffer = 0;
  std::string problem = Configure(pcm, name, format, periodMs > 0 ? periodMs : 20, &period, true, &buffer);
  if (!problem.empty() && !PlugName(name).empty()) {
    // What the hardware lacks, its plug conversion may give.
    snd_pcm_close(pcm);
    pcm = nullptr;
    const std::string plug = PlugName(name);
    if (snd_pcm_open(&pcm, plug.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) >= 0 &&
        Configure(pcm, plug, format, periodMs > 0 ? periodMs : 20, &period, true, &buffer).empty())
      problem.clear();
  }
  if (!problem.empty()) {
    if (pcm) snd_pcm_close(pcm);
    d.lastError = problem;
    return false;
  }
  d.pcm = pcm;
  d.name = name;
  d.format = format;
  d.period = period;
  d.buffer = buffer > period ? buffer : period * 8;
  d.lastError.clear();
  return true;
}

int64_t AlsaCapture::Impl::CapturedAt(snd_pcm_uframes_t frames) const {
  snd_pcm_status_t* st = nullptr;
  snd_pcm_status_alloca(&st);
  int64_t stamp = 0, held = 0;
  if (snd_pcm_status(pcm, st) == 0) {
    // The device's stamp of its last position, and what it had captured
    // by then beyond what we have read.
    snd_htimestamp_t ts{};
    snd_pcm_status_get_htstamp(st, &ts);
    stamp = int64_t(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
    held = snd_pcm_status_get_delay(st);
  }
  if (stamp <= 0) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    stamp = int64_t(now.tv_sec) * 10000000 + now.tv_nsec / 100;
    const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm);
    held = avail > 0 ? avail : 0;
  }
  return stamp - (std::max<int64_t>(held, 0) + int64_t(frames)) * 10000000 / format.rate;
}

void AlsaCapture::Impl::Run(BlockCallback onBlock, ErrorCallback onError) {
  const int count = snd_pcm_poll_descriptors_count(pcm);
  std::vector<pollfd> fds(static_cast<size_t>(std::max(count, 0)) + 1);
  fds[0] = {wakeFd, POLLIN, 0};
  const uint32_t align = static_cast<uint32_t>(format.BlockAlign());
  std::vector<uint8_t> buf(period * align);
  uint64_t delivered = 0;
  // Where the next sample should have been taken, by the last block; and
  // whether an overrun lost sound since.
  int64_t expected = 0;
  bool overran = false;
  uint64_t guessed = 0;  // frames filled for late stamps without an overrun, within the last second
  int64_t guessedAt = 0;
  uint64_t owed = 0;     // of those, frames found filled in error: skipped from the sound to come
  const int64_t periodTime = int64_t(period) * 10000000 / format.rate;
  auto fail = [&](const std::string& text) {
    lost = snd_pcm_state(pcm) == SND_PCM_STATE_DISCONNECTED;
    if (onError) onError(text);
  };
  int err = snd_pcm_start(pcm);
  if (err < 0 && err != -EBADFD) return fail(AlsaFail("snd_pcm_start", name, err));

  for (;;) {
    // Read whatever is ready before sleeping again.
    snd_pcm_sframes_t n = snd_pcm_readi(pcm, buf.data(), period);
    if (n == -EAGAIN) {
      if (snd_pcm_poll_descriptors(pcm, fds.data() + 1, static_cast<unsigned>(count)) < 0) {
        return fail(AlsaFail("snd_pcm_poll_descriptors", name, -EIO));
      }
      int r = ::poll(fds.data(), fds.size(), -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return fail(AlsaFail("poll", name, -errno));
      }
      if (fds[0].revents) return;  // Stop
      unsigned short revents = 0;
      snd_pcm_poll_descriptors_revents(pcm, fds.data() + 1, static_cast<unsigned>(count), &revents);
      if (revents & (POLLERR | POLLNVAL)) {
        // An xrun shows as POLLERR; the next read reports and recovers it.
        snd_pcm_state_t st = snd_pcm_state(pcm);
        if (st != SND_PCM_STATE_XRUN && st != SND_PCM_STATE_RUNNING && st != SND_PCM_STATE_PREPARED) {
          return fail("capture from " + name + " stopped: the device is " + snd_pcm_state_name(st));
        }
      }
      continue;
    }
    if (n == -EPIPE) {  // overrun: the ring filled before we read it
      ++overruns;
      overran = true;
      if ((err = snd_pcm_prepare(pcm)) < 0) return fail(AlsaFail("snd_pcm_prepare", name, err));
      if ((err = snd_pcm_start(pcm)) < 0 && err != -EBADFD) return fail(AlsaFail("snd_pcm_start", name, err));
      continue;
    }
    if (n == -ESTRPIPE) {
      while ((err = snd_pcm_resume(pcm)) == -EAGAIN) {
        pollfd w = {wakeFd, POLLIN, 0};
        if (::poll(&w, 1, 100) > 0) return;
      }
      if (err < 0 && (err = snd_pcm_prepare(pcm)) < 0) return fail(AlsaFail("snd_pcm_prepare", name, err));
      overran = true;
      continue;
    }
    if (n < 0) return fail(AlsaFail("snd_pcm_readi", name, static_cast<int>(n)));
    if (n == 0) continue;
    AudioBlock block;
    block.data = buf.data();
    block.frames = static_cast<uint32_t>(n);
    block.bytes = block.frames * align;
    block.captured100ns = CapturedAt(static_cast<snd_pcm_uframes_t>(n));
    // Sound is lost to an overrun or a suspend: the first block after one,
    // later than the last one's end by more than part of a period, comes
    // after that much sound, which goes before it as silence. A driver run
    // by a timer that fires late (an emulated machine, a starved softirq)
    // can also move its position on by more than its ring in one step: the
    // kernel sees the position modulo the ring, reports no overrun, and
    // whole rings of sound are gone. A block that late by the device's
    // stamps comes after that many rings. A stamp taken beside a position
    // not yet moved on reads late and the next block then reads early:
    // what was filled for it is taken back from the sound that follows.
    if (expected) {
      const int64_t late = block.captured100ns - expected;
      const int64_t ringTime = int64_t(buffer) * 10000000 / format.rate;
      uint64_t lost = 0;
      if (overran && late > periodTime / 2) {
        lost = static_cast<uint64_t>(std::llround(double(late) * format.rate / 1e7));
      } else if (!overran && late > ringTime / 2) {
        lost = uint64_t(std::llround(double(late) / double(ringTime))) * buffer;
        if (block.captured100ns - guessedAt > 10000000) guessed = 0;  // a glitch is put right within a second
        guessed += lost;
        guessedAt = block.captured100ns;
      } else if (!overran && late < -ringTime / 2 && guessed && block.captured100ns - guessedAt <= 10000000) {
        const uint64_t back =
            std::min<uint64_t>(guessed, uint64_t(std::llround(double(-late) / double(ringTime))) * buffer);
        guessed -= back;
        owed += back;
      }
      const uint64_t cancel = std::min(lost, owed);  // a fill owed back meets a new one
      lost -= cancel;
      owed -= cancel;
      if (lost) {
        block.missingFrames = lost;
        delivered += lost;
        ++gaps;
        missing += lost;
      }
    }
    overran = false;
    if (owed) {
      const uint64_t skip = std::min<uint64_t>(owed, block.frames);
      owed -= skip;
      block.data += skip * align;
      block.frames -= static_cast<uint32_t>(skip);
      block.bytes = block.frames * align;
      block.captured100ns += static_cast<int64_t>(skip) * 10000000 / format.rate;
    }
    expected = block.captured100ns + int64_t(block.frames) * 10000000 / format.rate;
    if (block.frames == 0) continue;
    block.firstFrame = delivered;
    block.timestamp100ns = static_cast<int64_t>(delivered * 10000000 / static_cast<uint64_t>(format.rate));
    delivered += block.frames;
    frames += block.frames;
    if (onBlock) onBlock(block);
    // A pending Stop wins over a device that always has data (a file PCM).
    pollfd w = {wakeFd, POLLIN, 0};
    if (::poll(&w, 1, 0) > 0) return;
  }
}

bool AlsaCapture::Start(BlockCallback onBlock, ErrorCallback onError) {
  Impl& d = *m_impl;
  if (!d.pcm) {
    d.lastError = "the audio device is not open";
    return false;
  }
  if (d.thread.joinable()) {
    d.lastError = d.name + " is already capturing";
    return false;
  }
  d.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (d.wakeFd < 0) {
    d.lastError = AlsaFail("eventfd", d.name, -errno);
    return false;
  }
  d.frames = 0;
  d.overruns = 0;
  d.lost = false;
  d.gaps = 0;
  d.missing = 0;
  d.thread = std::thread(&Impl::Run, &d, std::move(onBlock), std::move(onError));
  return true;
}

void AlsaCapture::Stop() {
  Impl& d = *m_impl;
  if (!d.thread.joinable()) return;
  uint64_t one = 1;
  while (::write(d.wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
  }
  if (d.thread.get_id() == std::this_thread::get_id()) return;  // joined by Close
  d.thread.join();
  ::close(d.wakeFd);
  d.wakeFd = -1;
  if (d.pcm) {
    snd_pcm_drop(d.pcm);
    snd_pcm_prepare(d.pcm);
  }
}

void AlsaCapture::Close() {
  Impl& d = *m_impl;
  if (d.thread.joinable() && d.thread.get_id() != std::this_thread::get_id()) Stop();
  if (d.pcm) {
    snd_pcm_close(d.pcm);
    d.pcm = nullptr;
  }
}

bool AlsaCapture::IsOpen() const { return m_impl->pcm != nullptr; }
PcmFormat AlsaCapture::Format() const { return m_impl->format; }
uint32_t AlsaCapture::PeriodFrames() const { return static_cast<uint32_t>(m_impl->period); }
AudioStats AlsaCapture::Stats() const {
  return {m_impl->frames, m_impl->overruns, m_impl->lost, m_impl->gaps, m_impl->missing};
}
const std::string& AlsaCapture::LastError() const { return m_impl->lastError; }

}  // namespace platform::devices
