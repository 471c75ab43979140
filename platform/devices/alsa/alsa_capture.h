// ALSA audio capture (libasound), as the audio input device's capture
// filter sees it.
//
// Data flow: Start runs one streaming thread that waits in poll() on the
// PCM's descriptors and an eventfd, reads interleaved PCM in blocks of one
// period, and hands each block to the callback with its position on the
// capture's own clock: the count of samples captured so far, and the
// moment its first sample was taken (the device's time stamp less what the
// buffer still holds, on CLOCK_MONOTONIC, the graph's clock). Sound that
// never arrived (an overrun recovered with snd_pcm_prepare, a process held
// up, a suspended device) is measured on those time stamps and counted: the
// next block says how many samples are missing before it, and the count
// goes on past them, so the stream's timeline keeps its length.
//
// Threads: Open, Start, Stop and Close come from one thread at a time;
// the block and error callbacks run on the streaming thread and must not
// call Stop or Close. Stop breaks the wait through the eventfd and joins.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace platform::devices {

struct DeviceConfig;

struct AudioDeviceEntry {
  std::string pcm;           // what Open takes: "default", "plughw:CARD=Loopback,DEV=1"
  std::string friendlyName;  // "Loopback PCM (Loopback)", "default"; a name that
                             // two capture devices share gets " [hw:1,0]"
  int card = -1;             // the ALSA card and device, -1 for PCMs that are
  int device = -1;           // no single card's ("default", configured names)
};

struct PcmFormat {
  int rate = 44100;
  int bits = 16;     // 8 (unsigned), 16 or 24 (signed little-endian, 3 bytes a sample)
  int channels = 2;
  int BlockAlign() const { return channels * bits / 8; }
  bool operator==(const PcmFormat&) const = default;
};

struct AudioBlock {
  const uint8_t* data = nullptr;  // interleaved samples, valid during the callback
  uint32_t bytes = 0;
  uint32_t frames = 0;            // sample frames in the block
  uint64_t firstFrame = 0;        // frames before this block on the stream, missing ones included
  int64_t timestamp100ns = 0;     // firstFrame on the capture's clock
  int64_t captured100ns = 0;      // when the first sample was taken (CLOCK_MONOTONIC)
  uint64_t missingFrames = 0;     // sound lost just before this block (firstFrame counts it)
};

struct AudioStats {
  uint64_t frames = 0;    // sample frames delivered
  uint64_t overruns = 0;  // recovered
  bool lost = false;      // the stream ended because the device went away
  uint64_t gaps = 0;           // stretches of sound lost
  uint64_t missingFrames = 0;  // their samples, in all
};

class AlsaCapture {
 public:
  // "default" first, then the configured default device, then each card's
  // capture PCMs (as plughw:CARD=...,DEV=..., so any format converts), then
  // the configuration's extra PCMs.
  // The configuration is read once per listing: the caller's, or devices.conf.
  static std::vector<AudioDeviceEntry> Enumerate(const DeviceConfig& config);
  static std::vector<AudioDeviceEntry> Enumerate();
  // The PCM formats capture devices are offered in, in this fixed order;
  // every format of the capture quality table is among them
  // (44100/16/2, 22050/8/1, 11025/8/1).
  static const std::vector<PcmFormat>& Formats();
  // The formats of Formats() that the device accepts, in the same order.
  static std::vector<PcmFormat> SupportedFormats(const std::string& pcm, std::string* error = nullptr);

  using BlockCallback = std::function<void(const AudioBlock&)>;
  using ErrorCallback = std::function<void(const std::string&)>;

  AlsaCapture();
  ~AlsaCapture();
  AlsaCapture(const AlsaCapture&) = delete;
  AlsaCapture& operator=(const AlsaCapture&) = delete;

  // Opens the PCM for capture in exactly this format. false and LastError()
  // ("snd_pcm_hw_params_set_rate_near on hw:0: rate 44100 not offered (got
  // 48000)") on failure.
  bool Open(const std::string& pcm, const PcmFormat& format, int periodMs = 20);
  bool Start(BlockCallback onBlock, ErrorCallback onError = {});
  void Stop();
  void Close();
  bool IsOpen() const;
  PcmFormat Format() const;
  uint32_t PeriodFrames() const;
  AudioStats Stats() const;
  const std::string& LastError() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace platform::devices
