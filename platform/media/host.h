// The one door through which a front end (zorvcap-cli, ZorvCap) steers what
// the capture library builds beneath its exports, and hears back what
// happened while it ran.
//
// Who configures what, and when:
// - A front end derives from Host, overrides what it cares about, and calls
//   RegisterHost once, before its first call into the library. With no
//   registration the library behaves as the plain program expects: the
//   providers' devices, device problems on stderr, raw AVI recordings, no
//   captions tapped, events dropped.
// - The platform asks the host when it needs an answer (a device list is
//   enumerated, a recording graph is built, a graph starts), on the thread
//   doing that work, so a choice changed between two recordings applies to
//   the next one. Answers must be cheap and must not call back into the
//   library.
// - Events and outcomes come back on whatever thread saw them (a streaming
//   thread, the writer's thread, the graph's): keep OnEvent short and never
//   block in it on I/O that may stall (write a log line, count, return).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/base.h"
#include "platform/media/interfaces.h"
#include "platform/media/writer_outcome.h"

namespace platform::media {

class CaptionTap;

// How the next recording is written. Empty strings and -1 leave the
// library's described defaults.
struct RecordingChoices {
  std::string codec;          // "" or "raw", "ffv1", "mjpeg", "h264"
  int quality = -1;           // 0..100, -1 the codec's default
  std::string container;      // "" or "avi", "mkv"
  bool keepRate = false;      // header keeps the card's rate; audio follows the video clock
  std::string audioFormat;    // "" (the described qualities), "48k", "48k24"
  std::string inputFormat;    // FourCC asked of a V4L2 device ("YUYV"), "" the driver's choice
  std::string framemd5Path;   // per-frame checksum sidecar, "" none
};

// Something a running graph saw that the user should be able to read about
// afterwards. Times are stream times of the graph (100 ns units).
struct HostEvent {
  enum class Kind {
    kSignalLost,       // the input lost its signal or lock
    kSignalRegained,   // `length` is how long it was gone
    kDeviceLost,       // unplugged, or a fatal streaming error: the stream ends
    kDriverDropped,    // frames the driver skipped (sequence gaps): `count`
    kDropped,          // frames we dropped (queue full, disk slow): `count`
    kDamaged,          // frames the driver flagged as damaged: `count`
    kAudioGap,         // sound missing (overrun, stall): filled with `length` of silence
    kClockDrift,       // the audio clock runs apart from the video: `ppm`
    kStandardChanged,  // another program changed the standard
    kInputChanged,     // another program changed the input
    kRetried,          // a failed device call was tried again and worked
    kStreaming,        // a capture stream delivered its first frame (`frame`)
    kStreamFormat,     // a device's stream started: `text` names what its driver delivers ("YUYV 320x240")
  };
  Kind kind;
  REFERENCE_TIME time = 0;   // when it happened, on the stream's timeline
  int64_t frame = -1;        // the video frame number it touches, -1 none
  int64_t count = 0;
  REFERENCE_TIME length = 0;
  double ppm = 0;
  std::string device;        // the device's name or node
  std::string text;          // a plain sentence for a log line
};

class Host {
 public:
  virtual ~Host() = default;

  // The devices a category lists instead of the providers' (a device the
  // user named, a test's fixed list); nullopt keeps the providers'.
  virtual std::optional<std::vector<DeviceEntry>> Devices(const GUID& /*category*/) { return std::nullopt; }
  // True when the front end lists device problems itself (no stderr lines).
  virtual bool QuietDeviceReports() { return false; }
  // Asked as each recording graph is built.
  virtual RecordingChoices Recording() { return {}; }
  // Asked as a graph leaves the stopped state: a tap to feed line-21 data
  // to, or null.
  virtual std::shared_ptr<CaptionTap> Captions() { return nullptr; }

  virtual void OnEvent(const HostEvent& /*event*/) {}
  // How a recording's file ended (a write failed, or the file was closed).
  virtual void OnWriterOutcome(const WriterOutcome& /*outcome*/) {}
};

// Registers the front end's host (once; a later call replaces it, null
// restores the default). The library keeps a reference.
void RegisterHost(std::shared_ptr<Host> host);
// The registered host, or the default one. Never null.
std::shared_ptr<Host> CurrentHost();

}  // namespace platform::media
