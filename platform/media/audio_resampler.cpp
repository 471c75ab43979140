/*
 * Wraps libswresample, loaded at run time with dlopen, as a resampler whose input and output rates
 * are the same and whose soft compensation pulls the output count toward a target. Open checks the
 * format, takes the process-wide table of entry points from LoadApi and creates a context with
 * compensation switched on. Convert works out where the output would stand with no correction,
 * asks for a bounded correction over the frames it is given, and passes them to Run. Run converts
 * packed 8-, 16- or 32-bit frames straight into the caller's vector, and Run24 widens 24-bit
 * frames into 32-bit scratch buffers around the same conversion. Flush drains the filter by
 * running with no input, and m_out counts every frame appended.
 */
#include "platform/media/audio_resampler.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" {
#include <libswresample/swresample.h>
#include <libswresample/version_major.h>
}

namespace platform::media {

// The few entry points used, from the library the headers describe.
struct DriftResampler::Api {
  // Each pointer is typed by decltype of the header's own declaration, so the casts of the dlsym
  // results below take exactly the signatures the headers declare.
  decltype(&swr_alloc_set_opts2) allocSetOpts2;
  decltype(&swr_init) init;
  decltype(&swr_free) free;
  decltype(&swr_convert) convert;
  decltype(&swr_set_compensation) setCompensation;
  decltype(&swr_get_delay) getDelay;
};

namespace {

// Two levels, so that LIBSWRESAMPLE_VERSION_MAJOR is expanded to its number before # turns it into
// text; a single level would make text of the macro's name.
#define ZORV_STR2(x) #x
#define ZORV_STR(x) ZORV_STR2(x)

// Loaded once, kept for the process.
const DriftResampler::Api* LoadApi(std::string* problem) {
  // The soname carries the major version of the headers compiled against. The three statics are
  // initialised only on the first call, in order, so a failed load stays failed for the rest of
  // the process.
  static const std::string file = "libswresample.so." ZORV_STR(LIBSWRESAMPLE_VERSION_MAJOR);
  static void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  static const DriftResampler::Api* api = [] () -> const DriftResampler::Api* {
    if (!handle) return nullptr;
    auto* a = new DriftResampler::Api{
        reinterpret_cast<decltype(&swr_alloc_set_opts2)>(dlsym(handle, "swr_alloc_set_opts2")),
        reinterpret_cast<decltype(&swr_init)>(dlsym(handle, "swr_init")),
        reinterpret_cast<decltype(&swr_free)>(dlsym(handle, "swr_free")),
        reinterpret_cast<decltype(&swr_convert)>(dlsym(handle, "swr_convert")),
        reinterpret_cast<decltype(&swr_set_compensation)>(dlsym(handle, "swr_set_compensation")),
        reinterpret_cast<decltype(&swr_get_delay)>(dlsym(handle, "swr_get_delay")),
    };
    // All six symbols must resolve: a partial table is discarded, so callers see either a full Api
    // or null.
    if (!a->allocSetOpts2 || !a->init || !a->free || !a->convert || !a->setCompensation || !a->getDelay) {
      delete a;
      return nullptr;
    }
    return a;
  }();
  // The problem text is written on every failing call, not only the first; the suffix tells a
  // missing symbol from a missing file.
  if (!api && problem) *problem = file + " could not be loaded" + (handle ? " (a function is missing)" : "");
  return api;
}
}  // namespace

DriftResampler::DriftResampler() = default;

// m_api is always set when m_swr is, because Open assigns m_api before it creates the context.
DriftResampler::~DriftResampler() {
  if (m_swr) m_api->free(reinterpret_cast<SwrContext**>(&m_swr));
}

bool DriftResampler::Open(const WAVEFORMATEX& w, std::string* problem) {
  const int bits = w.wBitsPerSample;
  // nBlockAlign must equal channels times bytes per sample, so padded frames are refused: stereo
  // 24-bit needs 2 × 24 / 8 = 6.
  if ((bits != 8 && bits != 16 && bits != 24 && bits != 32) || (w.nChannels != 1 && w.nChannels != 2) ||
      !w.nSamplesPerSec || w.nBlockAlign != w.nChannels * bits / 8) {
    if (problem) *problem = "only 8-, 16-, 24- or 32-bit PCM of one or two channels is resampled";
    return false;
  }
  m_api = LoadApi(problem);
  if (!m_api) return false;
  AVChannelLayout layout{};
  layout.order = AV_CHANNEL_ORDER_NATIVE;
  layout.nb_channels = w.nChannels;
  layout.u.mask = w.nChannels == 1 ? AV_CH_LAYOUT_MONO : AV_CH_LAYOUT_STEREO;
  // 24-bit sound is resampled as 32-bit, its low byte zero.
  const AVSampleFormat fmt = bits == 8 ? AV_SAMPLE_FMT_U8 : bits == 16 ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_S32;
  SwrContext* swr = nullptr;
  const int rate = int(w.nSamplesPerSec);
  // Layout, format and rate are the same on both sides, so compensation is the only change the
  // context makes; a zero delta spread over one second of frames switches it on.
  if (m_api->allocSetOpts2(&swr, &layout, fmt, rate, &layout, fmt, rate, 0, nullptr) < 0 || m_api->init(swr) < 0 ||
      // Soft compensation needs the resampler itself, even at one rate.
      m_api->setCompensation(swr, 0, rate) < 0) {
    if (swr) m_api->free(&swr);
    if (problem) *problem = "libswresample refused the format";
    return false;
  }
  // Members are set only after success, so after a failed Open m_swr stays null and Convert and
  // Flush do nothing.
  m_swr = swr;
  m_align = w.nBlockAlign;
  m_rate = rate;
  m_bits = w.wBitsPerSample;
  return true;
}

void DriftResampler::Run(const uint8_t* in, int frames, std::vector<uint8_t>& out) {
  if (m_bits == 24) {
    Run24(in, frames, out);
    return;
  }
  auto* swr = static_cast<SwrContext*>(m_swr);
  // Room for the input plus a sixteenth plus 256 frames covers the compensation and what the
  // filter releases: 1024 frames in give room for 1344 out.
  const int room = frames + frames / 16 + 256;
  const size_t at = out.size();
  // The vector grows to the most that can come out and is then cut back to the frames swr_convert
  // reports; a negative return appends nothing.
  out.resize(at + size_t(room) * size_t(m_align));
  uint8_t* dst = out.data() + at;
  const uint8_t* src = in;
  // A null input passes a null source and zero frames, which makes swr_convert drain what it
  // holds; Flush relies on this.
  const int n = m_api->convert(swr, &dst, room, in ? &src : nullptr, in ? frames : 0);
  out.resize(at + size_t(std::max(n, 0)) * size_t(m_align));
  if (n > 0) m_out += n;
}

void DriftResampler::Run24(const uint8_t* in, int frames, std::vector<uint8_t>& out) {
  auto* swr = static_cast<SwrContext*>(m_swr);
  // For 24-bit frames the block align divided by 3 is the channel count: 6 / 3 = 2.
  const int channels = m_align / 3;
  m_wide.resize(size_t(frames) * size_t(channels) * 4);
  // Each 3-byte little-endian sample goes into the top three bytes of a 32-bit slot whose low byte
  // is zero, i.e. the same value times 256 as S32; the output is narrowed back by taking bytes 1
  // to 3 of each slot.
  for (size_t i = 0; i < size_t(frames) * size_t(channels); ++i) {
    m_wide[i * 4] = 0;
    std::memcpy(&m_wide[i * 4 + 1], in + i * 3, 3);
  }
  const int room = frames + frames / 16 + 256;
  m_wideOut.resize(size_t(room) * size_t(channels) * 4);
  uint8_t* dst = m_wideOut.data();
  const uint8_t* src = m_wide.data();
  const int n = m_api->convert(swr, &dst, room, in ? &src : nullptr, in ? frames : 0);
  if (n <= 0) return;
  const size_t at = out.size();
  out.resize(at + size_t(n) * size_t(m_align));
  for (size_t i = 0; i < size_t(n) * size_t(channels); ++i) std::memcpy(&out[at + i * 3], &m_wideOut[i * 4 + 1], 3);
  m_out += n;
}

void DriftResampler::Convert(const uint8_t* in, int frames, int64_t target, std::vector<uint8_t>& out,
                             double maxPpm) {
  if (!m_swr || frames <= 0) return;
  auto* swr = static_cast<SwrContext*>(m_swr);
  // Where the output would stand with no correction: what came out, what
  // the filter holds, and these frames.
  const int64_t plain = m_out + m_api->getDelay(swr, m_rate) + frames;
  // The largest correction allowed in this call is frames × maxPpm / 1e6, and never less than one
  // frame: 4800 frames at 10500 ppm allow 50.4.
  const double most = std::max(1.0, frames * maxPpm / 1e6);
  // The gap between target and uncorrected position is clamped and spread over these frames: a gap
  // of 120 with a limit of 50.4 asks for 50 extra frames now and leaves the rest to later calls.
  const int delta = int(std::clamp(double(target - plain), -most, most));
  m_api->setCompensation(swr, delta, frames);
  Run(in, frames, out);
}

void DriftResampler::Flush(std::vector<uint8_t>& out) {
  if (m_swr) Run(nullptr, 0, out);
}

}  // namespace platform::media
