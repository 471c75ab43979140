// The base of the card's capture filters (the virtual card, V4L2 cards).
//
// It owns what every capture filter of the card model has: the pins
// "Capture" and "Preview" (video, with IAMStreamConfig) and "VBI" (line-21
// caption byte pairs), IAMAnalogVideoDecoder, IAMVideoProcAmp on the
// 0..10000 scale, IAMDroppedFrames for the capture pin, the stream's start
// and stop around the graph's state, and the stamping of frames with times
// and frame numbers. A device filter states only what its device does,
// through the hooks in the protected section and its tuner: which layouts and sizes it
// delivers, its frame interval, its standards, its picture controls, and how
// its stream starts and stops.
//
// Threads: the hooks for formats, standards and controls run on the caller's
// thread (the graph's, or a dialog's); StartStream and StopStream on the
// graph's thread while it changes state; DeliverFrame on the device's
// streaming thread. StopStream returns after that thread has gone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/media/base.h"

namespace platform::devices {

class CaptureFilter;

// "Capture" and "Preview": a video output that connects in the format last
// set (SetFormat), as capture hardware does; other layouts are reached
// through a converter.
class CaptureVideoPin : public media::OutputPin, public IAMStreamConfig {
 public:
  CaptureVideoPin(CaptureFilter* filter, const char16_t* name, const GUID& category);

  HRESULT QueryInterface(REFIID iid, void** ppv) override { return BasePin::QueryInterface(iid, ppv); }
  ULONG AddRef() override { return BasePin::AddRef(); }
  ULONG Release() override { return BasePin::Release(); }
  void* QueryPinInterface(REFIID iid) override {
    return iid == IAMStreamConfig::kIid ? static_cast<IAMStreamConfig*>(this) : nullptr;
  }

  std::vector<media::MediaType> MediaTypes() override { return {Current()}; }
  HRESULT CheckMediaType(const media::MediaType& mt) override;
  // A frame of the connected format, when the device fills its frames
  // from the pin's pool; else 0 and the pool stays empty.
  long BufferBytes() override;

  HRESULT SetFormat(AM_MEDIA_TYPE* mt) override;
  HRESULT GetFormat(AM_MEDIA_TYPE** mt) override;
  HRESULT GetNumberOfCapabilities(int* count, int* size) override;
  HRESULT GetStreamCaps(int index, AM_MEDIA_TYPE** mt, BYTE* caps) override;

  media::MediaType Current();
  void SetCurrent(const media::MediaType& t);

 private:
  CaptureFilter* Owner() const;
  std::mutex m_formatMutex;
  media::MediaType m_format;  // guarded by m_formatMutex
};

// "VBI": line-21 caption byte pairs, one frame's per sample.
class CaptionPin : public media::OutputPin {
 public:
  explicit CaptionPin(media::BaseFilter* filter);
  std::vector<media::MediaType> MediaTypes() override { return {media::MediaType::CaptionPairs()}; }
  HRESULT CheckMediaType(const media::MediaType& mt) override {
    return mt.IsCaptionPairs() ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  // Sends one pair stamped [start, start + duration) (streaming thread).
  void DeliverPair(uint8_t b1, uint8_t b2, REFERENCE_TIME start, REFERENCE_TIME duration);
  // Field 1's pair, and field 2's when the card delivers that field, in one
  // sample (four bytes; readers of field 1 read the first two).
  void DeliverPairs(const uint8_t field1[2], const uint8_t* field2, REFERENCE_TIME start, REFERENCE_TIME duration);
};

// "Capture" of an audio input: PCM in a fixed list of formats, with
// IAMStreamConfig. A connection tries the format last set first, so a plain
// connect takes what SetFormat chose.
class CaptureAudioPin : public media::OutputPin, public IAMStreamConfig {
 public:
  struct Pcm {
    int channels, rate, bits;
  };
  CaptureAudioPin(media::BaseFilter* filter, std::vector<Pcm> formats);

  HRESULT QueryInterface(REFIID iid, void** ppv) override { return BasePin::QueryInterface(iid, ppv); }
  ULONG AddRef() override { return BasePin::AddRef(); }
  ULONG Release() override { return BasePin::Release(); }
  void* QueryPinInterface(REFIID iid) override {
    return iid == IAMStreamConfig::kIid ? static_cast<IAMStreamConfig*>(this) : nullptr;
  }
  std::vector<media::MediaType> MediaTypes() override;
  HRESULT CheckMediaType(const media::MediaType& mt) override { return IndexOf(mt) >= 0 ? S_OK : VFW_E_TYPE_NOT_ACCEPTED; }

  HRESULT SetFormat(AM_MEDIA_TYPE* mt) override;
  HRESULT GetFormat(AM_MEDIA_TYPE** mt) override;
  HRESULT GetNumberOfCapabilities(int* count, int* size) override;
  HRESULT GetStreamCaps(int index, AM_MEDIA_TYPE** mt, BYTE* caps) override;

  // The position of `mt` in the format list, or -1.
  int IndexOf(const media::MediaType& mt) const;
  // Blocks of the connected format that last `BlockTime()`: what the pool
  // holds per buffer.
  long BufferBytes() override;
  static constexpr REFERENCE_TIME BlockTime() { return kUnitsPerSecond / 20; }
  media::MediaType Current();

 private:
  const std::vector<Pcm> m_formats;
  std::mutex m_mutex;
  media::MediaType m_format;  // guarded by m_mutex
};

class CaptureFilter : public media::BaseFilter,
                      public IAMAnalogVideoDecoder,
                      public IAMVideoProcAmp,
                      public IAMDroppedFrames,
                      public IAMTVTuner {
 public:
  explicit CaptureFilter(const CLSID& clsid);

  HRESULT QueryInterface(REFIID iid, void** ppv) override { return BaseFilter::QueryInterface(iid, ppv); }
  ULONG AddRef() override { return BaseFilter::AddRef(); }
  ULONG Release() override { return BaseFilter::Release(); }
  void* QueryFilterInterface(REFIID iid) override;

  // IAMAnalogVideoDecoder
  HRESULT get_AvailableTVFormats(long* formats) override;
  HRESULT put_TVFormat(long format) override;
  HRESULT get_TVFormat(long* format) override;
  HRESULT get_HorizontalLocked(long* locked) override;
  HRESULT put_VCRHorizontalLocking(long) override { return S_OK; }
  HRESULT get_VCRHorizontalLocking(long* lock) override;
  HRESULT get_NumberOfLines(long* lines) override;
  HRESULT put_OutputEnable(long) override { return S_OK; }
  HRESULT get_OutputEnable(long* enable) override;

  // IAMVideoProcAmp: brightness, contrast, hue and saturation, each
  // 0..10000 with 5000 neutral, whatever the device's own ranges are.
  HRESULT GetRange(long property, long* min, long* max, long* step, long* def, long* flags) override;
  HRESULT Set(long property, long value, long flags) override;
  HRESULT Get(long property, long* value, long* flags) override;

  // IAMDroppedFrames: frames of the capture stream never delivered, and
  // frames delivered, since the graph last ran.
  HRESULT GetNumDropped(long* dropped) override;
  HRESULT GetNumNotDropped(long* delivered) override;

  // IAMTVTuner: the device's own (channel tables differ).

  CaptureVideoPin* VideoPin(int index);  // 0 "Capture", 1 "Preview"
  CaptionPin* VbiPin();

  // What a device states about its video (any thread).
  virtual REFERENCE_TIME FrameInterval() = 0;
  // Layouts offered by GetStreamCaps, in order.
  virtual std::vector<GUID> Subtypes() = 0;
  // Whether `mt` is one of the device's layouts (subtype, bit count, ...).
  virtual bool TakesLayout(const media::MediaType& mt) = 0;
  // Whether the device delivers the size of `mt` (in one of its layouts).
  virtual bool TakesSize(const media::MediaType& mt) = 0;
  // How the device's frames of the size of `mt` hold their fields (woven
  // or one moment), with the standard and the picture's shape; untagged
  // (tag 0) when the device does not say.
  virtual VideoFieldInfo Fields(const media::MediaType&) { return {}; }
  // Whether the frames of `pin` are written into buffers of its pool; a
  // device whose samples wrap its own buffers says no, and that pin's pool
  // is not filled (called while stopped, with the connections made).
  virtual bool FillsFromPool(CaptureVideoPin*) { return true; }

 protected:
  // Decoder: the standards the device offers, and its current one.
  virtual HRESULT Standards(long* set) = 0;
  virtual HRESULT SetStandard(long standard) = 0;
  virtual HRESULT GetStandard(long* standard) = 0;
  // Picture controls on the 0..10000 scale (property 0..3, value in range).
  virtual HRESULT ProcAmpAvailable(long) { return S_OK; }
  virtual HRESULT SetProcAmp(long property, long value) = 0;
  virtual HRESULT GetProcAmp(long property, long* value) = 0;
  // The stream, started when the graph runs and stopped when it stops.
  virtual HRESULT StartStream(REFERENCE_TIME start) = 0;
  virtual void StopStream() = 0;

  // The connected video pins, "Capture" first: the one the drop counts
  // follow, and the other one (or null).
  CaptureVideoPin* CountedPin();

  // Stamps frame `number` with [start, start + FrameInterval()) and its
  // number as media time, delivers it, and counts it when `pin` is the
  // counted pin (streaming thread).
  HRESULT DeliverFrame(CaptureVideoPin* pin, IMediaSample* sample, LONGLONG number, REFERENCE_TIME start,
                       REFERENCE_TIME duration);
  // Counts frame `number` of the counted pin as lost (streaming thread).
  void CountLost(LONGLONG number);
  // The device went away (unplugged, or its stream failed for good) at
  // stream time `at`, after frame `frame`: the graph hears EC_DEVICE_LOST
  // and then EC_ERRORABORT, the front end's host a kDeviceLost event that
  // names `device`. The caller's stream delivers nothing more (streaming
  // thread).
  void ReportDeviceLost(const std::string& device, const std::string& why, REFERENCE_TIME at, LONGLONG frame);

  HRESULT OnRun(REFERENCE_TIME start) override;
  void OnInactive() override;

 private:
  std::atomic<int64_t> m_dropped{0}, m_delivered{0};
};

// The card's crossbar: video inputs 0 S-Video, 1 tuner, 2 Composite and
// 3 audio line; outputs 0 video decoder, 1 audio decoder. A device states
// which routes it can make and makes them.
class CardCrossbar : public media::BaseFilter, public IAMCrossbar {
 public:
  explicit CardCrossbar(const CLSID& clsid) : BaseFilter(clsid) {}
  HRESULT QueryInterface(REFIID iid, void** ppv) override { return BaseFilter::QueryInterface(iid, ppv); }
  ULONG AddRef() override { return BaseFilter::AddRef(); }
  ULONG Release() override { return BaseFilter::Release(); }
  void* QueryFilterInterface(REFIID iid) override {
    return iid == IAMCrossbar::kIid ? static_cast<IAMCrossbar*>(this) : nullptr;
  }
  HRESULT get_PinCounts(long* outputs, long* inputs) override;
  HRESULT get_CrossbarPinInfo(BOOL isInput, long index, long* related, long* type) override;
  static constexpr long kTunerInput = 1;
};

// A streaming thread that sleeps until deadlines on the graph clock and
// wakes at once when stopped (no polled flag). A sleep is one futex wait on
// the stop flag: no lock taken and none handed back at each wake-up.
class StreamThread {
 public:
  ~StreamThread() { Stop(); }
  // Runs `body` on a new thread (stopping a previous one first).
  void Start(std::function<void()> body);
  // Wakes the thread and joins it.
  void Stop();
  // Sleeps until `due` (graph time, 100 ns on the steady clock); false
  // when the thread is being stopped.
  bool WaitUntil(REFERENCE_TIME due);

 private:
  std::thread m_thread;
  std::atomic<uint32_t> m_stop{0};  // the futex word: 1 while stopping
};

}  // namespace platform::devices
