// The one door through which a front end (zorvcap-cli, ZorvCap) steers what
// the capture library builds beneath its exports, and hears back what
// happened while it ran. A front end needs the library's header and this
// one: what the door carries (device entries, recording choices, the
// caption tap and caption files, the writer's outcome, the codecs on
// offer) comes with it.
//
// Who configures what, and when:
// - A front end derives from Host, overrides what it cares about, and calls
//   RegisterHost once, before its first call into the library (ZorvCap at
//   start-up with its settings' codec; zorvcap-cli before any command runs,
//   each command then setting its choices on its host before it opens the
//   card; tests through platform/testing's host). With no registration the
//   library behaves as the plain program expects: the providers' devices,
//   device problems on stderr, raw AVI recordings, no captions tapped,
//   events and outcomes dropped.
// - The platform asks the host when it needs an answer, on the thread doing
//   that work: Devices as a device list is enumerated, QuietDeviceReports
//   as a device problem is found, Recording as a recording graph is built,
//   Captions as a graph leaves the stopped state (the caption tap watches
//   graphs start through the graph core's observer, base.h), Meter as a
//   recording's mux opens its file. So a choice
//   changed between two recordings applies to the next one. Answers must be
//   cheap and must not call back into the library.
// - Events and outcomes come back on whatever thread saw them (a streaming
//   thread, the writer's thread, the graph's): keep OnEvent and
//   OnWriterOutcome short and never block in them on I/O that may stall
//   (write a log line, count, return). A recording's outcomes go to the
//   host registered as its file opened.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/audio_meter.h"  // a front end's sound meter
#include "platform/media/base.h"
#include "platform/media/caption_tap.h"
#include "platform/media/interfaces.h"
#include "platform/media/line21/caption_files.h"  // a front end's caption files (SRT, SCC)
#include "platform/media/writer_outcome.h"

namespace platform::media {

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
    kStreaming,        // a capture stream delivered its first frame (`frame`, `time`, its `length`)
    kStreamFormat,     // a device's stream started: `text` names what its driver delivers ("YUYV 320x240")
    kAudioFormat,      // the sound device offers no type of the format asked: `text` says what is recorded
  };
  Kind kind;
  REFERENCE_TIME time = 0;   // when it happened, on the stream's timeline
  int64_t frame = -1;        // the video frame number it touches, -1 none
  int64_t count = 0;
  REFERENCE_TIME length = 0;
  double ppm = 0;
  std::string device;        // the device's name or node
  std::string text;          // a plain sentence for a log line
  // The stream's time zero on the graph clock (the steady clock, 100 ns),
  // when the event comes from a running stream; 0 when not known.
  REFERENCE_TIME streamStart = 0;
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
  // Asked as a recording's mux opens its file: a meter to measure the
  // sound the mux takes in (each buffer as it arrives), or null.
  virtual std::shared_ptr<AudioMeter> Meter() { return nullptr; }

  virtual void OnEvent(const HostEvent& /*event*/) {}
  // How a recording's file ended (a write failed, or the file was closed).
  virtual void OnWriterOutcome(const WriterOutcome& /*outcome*/) {}
};

// ---- what a front end may ask the platform directly (any thread) ----------

// The video codecs RecordingChoices::codec may name, as users type them
// ("raw", "ffv1", ...).
std::vector<std::string> RecordingCodecs();
// Whether this machine's encoder library can encode the named codec (raw
// always can, without loading the library; an unknown name cannot).
bool RecordingCodecAvailable(const std::string& name);
// Whether the named codec's decoded frames are exactly the frames recorded
// (raw, ffv1); an unknown name is not.
bool RecordingCodecLossless(const std::string& name);

// What a Matroska file holds, read back from it: the video's size and rate,
// its frame times (from the first to the last packet's) and those of them
// with no picture (gaps in the time stamps: frames dropped), the sound.
struct MatroskaSummary {
  int width = 0, height = 0;
  uint32_t rate = 0, scale = 1;  // frames per second: rate / scale
  uint64_t frameTimes = 0;       // written and dropped
  uint64_t framesDropped = 0;
  uint64_t audioBytes = 0;
};
// False with `problem` set when the file cannot be read (or the codec
// module, which reads it, cannot be loaded).
bool ReadMatroskaSummary(const std::string& path, MatroskaSummary* out, std::string* problem);

// The devices of a category as the library will see them: the host's list
// when it gives one, else the providers' (declared with the registries,
// base.h).
std::vector<DeviceEntry> EnumerateDevices(const GUID& category);

// A video node that works, for a front end that writes devices.conf.
struct VideoNode {
  std::string path;          // "/dev/video0"
  std::string friendlyName;  // as the device list names it
  std::string card;          // the driver's own name for the card
  std::string key;           // how devices.conf names it: a by-id or by-path link, "bus=...", or the node
};

// What a video device's driver lists, for a front end's device listing.
struct DriverFacts {
  std::vector<std::string> inputs;                       // connectors, by name
  std::optional<std::vector<std::string>> pixelFormats;  // FourCCs; nullopt when not asked (no driver, not opened)
};

// What a front end may learn of the machine's devices beyond the device
// lists. The device layer answers, registered as the library loads; with
// none registered, nothing more is known. Device problems it finds go
// through the host's QuietDeviceReports like any other.
class DeviceCatalog {
 public:
  virtual ~DeviceCatalog() = default;
  // One sentence for each device that cannot be used: devices.conf's
  // warnings and the video nodes that fail; the audio inputs that capture
  // nothing.
  virtual std::vector<std::string> VideoProblems() { return {}; }
  virtual std::vector<std::string> AudioProblems() { return {}; }
  // Why `wanted` (a node, a name) is no usable video device; "" when
  // nothing more is known than that it is not listed.
  virtual std::string VideoProblem(const std::string& /*wanted*/) { return {}; }
  virtual std::vector<VideoNode> VideoNodes() { return {}; }
  // Where devices.conf lives ("" when there is none to write).
  virtual std::string ConfigPath() { return {}; }
  // The audio input devices.conf (or ZORV_AUDIO_DEVICE) names as the
  // default, "" none.
  virtual std::string ConfiguredAudio() { return {}; }
  // An audio input the lists do not name ("hw:1,0"), if it captures; else
  // nullopt and `problem` says why.
  virtual std::optional<DeviceEntry> AudioInput(const std::string& /*name*/, std::string* problem) {
    if (problem) *problem = "no audio inputs are known";
    return std::nullopt;
  }
  // The video device the library is about to take (under the name in
  // `entry`): the card's crossbar follows it.
  virtual void UseVideo(const DeviceEntry& /*entry*/) {}
  virtual DriverFacts Facts(const DeviceEntry& /*entry*/) { return {}; }
  // Which audio input the picked card's recordings take and why, as lines
  // for a device listing ("" when nothing is known).
  virtual std::string PictureSound() { return {}; }
};
// The device layer's catalog (once; a later call replaces it).
void RegisterDeviceCatalog(std::shared_ptr<DeviceCatalog> catalog);
// The registered catalog, or one that knows nothing. Never null.
std::shared_ptr<DeviceCatalog> MachineDevices();

// Registers the front end's host (once; a later call replaces it, null
// restores the default). The library keeps a reference.
void RegisterHost(std::shared_ptr<Host> host);
// The registered host, or the default one. Never null.
std::shared_ptr<Host> CurrentHost();

}  // namespace platform::media
