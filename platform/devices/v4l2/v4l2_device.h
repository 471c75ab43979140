// V4L2 capture devices (through libv4l2), as the card's capture filter,
// crossbar and tuner see them.
//
// Data flow: V4l2Device::StartStreaming starts one streaming thread that
// waits in poll() on the device and on an eventfd, dequeues the driver's
// buffer, converts it (libv4lconvert) into the RGB layout asked for, and
// hands the callback a FrameLease. A lease is a reference-counted handle;
// its last release gives the memory back (to the driver when the frame was
// passed through without a copy, else to the stream's pool). Leases may
// outlive StopStreaming and Close.
//
// Threads: the methods are called from one thread at a time (the graph's);
// the frame and error callbacks run on the streaming thread and must not
// call StopStreaming or Close (they report an error instead of joining
// themselves). StopStreaming breaks the thread's wait through the eventfd
// and joins it: it never waits on a time-out.
//
// Errors: every device call goes through NamedIoctl, so a failure reads
// "VIDIOC_S_STD on /dev/video0: Invalid argument". A device that vanishes
// or fails mid-stream ends the stream: the error callback gets the reason
// once (ENODEV unplugged, EIO a fatal streaming error), the thread ends, and
// StopStreaming still returns at once. A start call (REQBUFS, QBUF,
// STREAMON) that fails with other than ENODEV or EBUSY is tried again, up to
// four tries; when one works, each failure is reported as a kRetried event.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/devices/v4l2/analog.h"
#include "platform/devices/v4l2/device_config.h"

namespace platform::devices {

// The outcome of a device call: error 0 is success.
struct DeviceStatus {
  int error = 0;        // errno of the failing call (or EINVAL, ENODEV ...)
  std::string message;  // "VIDIOC_S_STD on /dev/video0: Invalid argument"
  bool ok() const { return error == 0; }
  explicit operator bool() const { return ok(); }
  static DeviceStatus Fail(int error, std::string message) { return {error, std::move(message)}; }
};

// One choke point for device ioctls (v4l2_ioctl, EINTR retried). name is
// the request's name as the message shows it.
DeviceStatus NamedIoctl(int fd, const std::string& path, unsigned long request,
                        const char* name, void* arg);
#define ZORV_IOCTL(fd, path, request, arg) \
  ::platform::devices::NamedIoctl((fd), (path), (request), #request, (arg))

// What QUERYCAP and the VBI node lookup tell about a device.
struct V4l2Description {
  std::string path;      // /dev/video0
  std::string driver;    // "vivid", "cx88" ...
  std::string card;      // "vivid"
  std::string bus;       // "platform:vivid-000"
  uint32_t caps = 0;     // the node's V4L2_CAP_* (device_caps)
  bool streaming = false;  // mmap streaming; else read() is used
  bool readwrite = false;
  bool tuner = false;
  std::string vbiPath;   // the card's VBI node (/dev/vbi0), empty if none
};

// A video input device as the device enumerator lists it.
struct VideoDeviceEntry {
  std::string friendlyName;  // "Conexant Capture (vivid)", or the card name
  std::string path;
  std::string why;           // how the name came about, for the user
  bool isDefault = false;    // marked default in the configuration
  V4l2Description description;
  VideoDeviceRule rule;      // the configuration's rule, if any (connectors)
};

// A node that was found or configured but cannot be used.
struct NodeProblem {
  std::string path;
  DeviceStatus status;  // "open on /dev/video0: Permission denied", EACCES
};

// Every capture-capable /dev/video* node (or the nodes of
// ZORV_VIDEO_DEVICES), and the nodes the configuration names by path, the
// configured default first, then by node number. Nodes that cannot be
// opened are left out and described in *problems.
std::vector<VideoDeviceEntry> EnumerateVideoDevices(const DeviceConfig& config,
                                                    std::vector<NodeProblem>* problems);
std::vector<VideoDeviceEntry> EnumerateVideoDevices(const DeviceConfig& config,
                                                    std::vector<std::string>* problems = nullptr);
std::vector<VideoDeviceEntry> EnumerateVideoDevices();  // with DeviceConfig::Load()

// Pixel layouts the device layer delivers: those of the bitmap formats
// (RGB24: B,G,R bytes; RGB555: 16-bit little-endian x1r5g5b5; RGB32:
// B,G,R,0xff bytes, always opaque). Rows are padded to four bytes as in a
// bitmap.
enum class RgbFormat { kRgb24, kRgb555, kRgb32 };
int BitsPerPixel(RgbFormat f);

struct StreamRequest {
  int width = 720;
  int height = 576;
  RgbFormat format = RgbFormat::kRgb24;
  bool bottomUp = true;       // bitmap row order (last row first)
  uint32_t sourceFourcc = 0;  // a driver format to convert from; 0 = let
                              // libv4lconvert choose
  int buffers = 4;            // driver buffers to ask for
  bool useRead = false;       // read() even if the device streams
};

// What StartStreaming settled on. The size is what the driver accepts,
// which may differ from the request.
// How a frame holds the picture's lines (V4L2's `field`): one moment, or two
// fields woven line by line, the one named taken first.
enum class FieldLayout { kProgressive, kTopFirst, kBottomFirst };

struct StreamFormat {
  int width = 0;
  int height = 0;
  RgbFormat format = RgbFormat::kRgb24;
  bool bottomUp = true;
  uint32_t stride = 0;        // bytes per delivered row
  uint32_t imageSize = 0;     // stride * height
  uint32_t sourceFourcc = 0;  // the driver's format
  bool passThrough = false;   // frames are the driver's buffers, no copy
  bool mmap = false;          // false: read()
  int64_t frameInterval100ns = 0;  // from the current standard, 0 unknown
  FieldLayout fields = FieldLayout::kProgressive;
};

struct VideoFrame {
  const uint8_t* data = nullptr;
  uint32_t size = 0;           // imageSize
  int64_t timestamp100ns = 0;  // driver time stamp (CLOCK_MONOTONIC), 100 ns
  uint32_t sequence = 0;       // driver frame counter
};
// The lease: the last copy released gives the buffer back.
using FrameLease = std::shared_ptr<const VideoFrame>;

struct StreamStats {
  uint64_t frames = 0;   // delivered
  uint64_t dropped = 0;  // all of the three below
  uint64_t driverDropped = 0;  // sequence gaps: frames the driver skipped
  uint64_t damaged = 0;        // buffers the driver flagged as damaged, not delivered
  uint64_t starved = 0;        // frames no copy buffer was free for (ours)
};

// What the stream saw besides frames. Reported on the streaming thread as
// it happens, except kRetried, which StartStreaming reports on its caller's.
struct StreamEvent {
  enum class Kind {
    kDriverDropped,    // a gap in the driver's sequence: `count` frames
    kStarved,          // frames dropped here, no copy buffer free: `count`
    kDamaged,          // buffers flagged V4L2_BUF_FLAG_ERROR: `count`
    kSignalLost,       // the input reports no signal or no lock
    kSignalRegained,   // `length100ns`: how long it was gone
    kStandardChanged,  // another program set the standard
    kInputChanged,     // another program chose another input
    kRetried,          // a failed start call (REQBUFS, QBUF, STREAMON) worked once more
  };
  Kind kind = Kind::kDriverDropped;
  uint32_t sequence = 0;       // the driver's frame counter at the event
  int64_t timestamp100ns = 0;  // CLOCK_MONOTONIC, as frames are stamped
  uint64_t count = 0;
  int64_t length100ns = 0;
  std::string text;            // a plain sentence ("signal lost on input 1 (S-Video 0)")
};

class V4l2Device {
 public:
  V4l2Device();
  ~V4l2Device();  // stops streaming and closes
  V4l2Device(const V4l2Device&) = delete;
  V4l2Device& operator=(const V4l2Device&) = delete;

  // Opens the node (through libv4l2, its own format conversion off) and
  // reads its description. The connectors are mapped with the rule's
  // overrides when one is given, else with the configuration's rule for the
  // device.
  DeviceStatus Open(const std::string& path, const VideoDeviceRule* rule = nullptr);
  void Close();
  bool IsOpen() const;
  const V4l2Description& Describe() const;

  // The driver's own capture formats (VIDIOC_ENUM_FMT) as four-character
  // codes ("YUYV"), before any conversion.
  DeviceStatus PixelFormats(std::vector<std::string>* fourccs) const;

  // Inputs (VIDIOC_ENUMINPUT), and the current one.
  DeviceStatus Inputs(std::vector<InputInfo>* inputs) const;
  DeviceStatus SetInput(int index);
  DeviceStatus GetInput(int* index) const;
  // The crossbar's connectors mapped onto the inputs; problems with the
  // configured mapping, if any, in ConnectorProblem().
  const ConnectorMap& Connectors() const;
  const std::string& ConnectorProblem() const;
  DeviceStatus RouteConnector(Connector c);  // EINVAL when the device lacks it

  // Analog standards as AnalogVideoStandard bits.
  DeviceStatus Standards(uint32_t* analogSet) const;  // of the current input
  DeviceStatus SetStandard(uint32_t analog);
  DeviceStatus GetStandard(uint32_t* analog) const;   // AnalogVideo_None if unmapped

  // Picture controls in 0..10000 (default 5000), mapped onto the control's
  // current range, which is read again on every call (it can change with
  // the input). A value set reads back as itself while the device holds
  // what it produced (ProcAmpReported), across closes of the node within
  // the process; an input switch sets the values set before onto the new
  // input's ranges (a driver may keep controls, and ranges, per input).
  DeviceStatus ProcAmpRange(ProcAmp p, ControlRange* deviceRange) const;
  DeviceStatus GetProcAmp(ProcAmp p, int32_t* value) const;
  DeviceStatus SetProcAmp(ProcAmp p, int32_t value);

  // Tuner of the current input (EINVAL when the input has none).
  DeviceStatus SetFrequency(uint64_t hz);
  DeviceStatus GetFrequency(uint64_t* hz) const;
  DeviceStatus SignalStrength(int* signal, int* afc = nullptr) const;  // 0..65535
  // Tunes to a channel of the table (by default the current standard's)
  // and judges the signal: when the carrier's own frequency shows a signal
  // but no lock, nearby frequencies within 1 MHz are tried (fine tuning); a
  // frequency with no signal at all is not searched around; found when the
  // best signal reaches three quarters of full strength (a lock, not just
  // a carrier nearby), and the tuner stays on the best frequency. A channel
  // the table lacks is not found (not an error).
  DeviceStatus AutoTune(int channel, bool* found);
  void SetChannelTable(std::optional<ChannelTable> table);
  // Time the tuner is given to settle before its signal is read (30 ms
  // unless set; a virtual tuner needs none).
  void SetTunerSettleTime(int milliseconds);

  // Streaming. The callbacks run on the streaming thread; onError gets the
  // reason once when the stream ends on its own.
  using FrameCallback = std::function<void(FrameLease)>;
  using ErrorCallback = std::function<void(const DeviceStatus&)>;
  using EventCallback = std::function<void(const StreamEvent&)>;
  // Where the next streams report their events (set before StartStreaming;
  // empty drops them). The stream watches the input it started on: its
  // status bits (signal, lock), and whether the input or the standard is
  // changed under it.
  void SetEventCallback(EventCallback onEvent);
  DeviceStatus TryFormat(const StreamRequest& request, StreamFormat* format);
  // The frame sizes of the usual capture list (160x120 up to 768x576) that
  // the driver takes exactly for this layout, smallest first.
  struct FrameSize {
    int width = 0;
    int height = 0;
    bool operator==(const FrameSize&) const = default;
  };
  DeviceStatus AcceptedSizes(RgbFormat format, std::vector<FrameSize>* sizes);
  DeviceStatus StartStreaming(const StreamRequest& request, FrameCallback onFrame,
                              ErrorCallback onError, StreamFormat* format = nullptr);
  void StopStreaming();
  bool IsStreaming() const;
  StreamStats Stats() const;

  // The raw V4L2 control interface, for controls beyond the four picture
  // controls: id by name (VIDIOC_QUERY_EXT_CTRL walk), get and set.
  DeviceStatus FindControl(const std::string& name, uint32_t* id) const;
  DeviceStatus GetControl(uint32_t id, int32_t* value) const;
  DeviceStatus SetControl(uint32_t id, int32_t value);

 private:
  // After an input switch: the values set before, onto the new input's ranges.
  void ReapplyProcAmps();
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// The CEA-608 byte pairs of line 21, from a card's VBI node: the device's
// sliced caption service where it has one, else raw VBI line 21 decoded by
// DecodeLine21. One thread reads; Stop breaks its wait (eventfd) and joins.
class VbiReader {
 public:
  enum class Mode { kAuto, kSliced, kRaw };
  struct CaptionPair {
    uint8_t byte[2] = {0, 0};  // parity bit included
    bool parityOk = false;     // both bytes
    int field = 1;             // 1 or 2
    int64_t timestamp100ns = 0;
    uint32_t sequence = 0;
    bool lastOfFrame = true;   // no more pairs of this VBI frame follow
  };
  using PairCallback = std::function<void(const CaptionPair&)>;
  using ErrorCallback = std::function<void(const DeviceStatus&)>;

  VbiReader();
  ~VbiReader();
  VbiReader(const VbiReader&) = delete;
  VbiReader& operator=(const VbiReader&) = delete;

  // Sets up the node for line-21 capture (format only; no thread yet).
  DeviceStatus Open(const std::string& vbiPath, Mode mode = Mode::kAuto);
  Mode ActiveMode() const;  // kSliced or kRaw after Open
  DeviceStatus Start(PairCallback onPair, ErrorCallback onError);
  void Stop();
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace platform::devices
