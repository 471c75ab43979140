/*
 * Opens and drives V4L2 capture nodes through libv4l2: describing a node, choosing inputs and
 * standards, picture and named controls, tuning, and listing the capture devices present.
 * NamedIoctl retries interrupted ioctls and turns any failure into a DeviceStatus that names the
 * call, the node and the system's error text. V4l2Device keeps its descriptor, description and
 * connector map in Impl, so Open must succeed before the node-touching methods, which start with
 * RequireOpen or CurrentTuner. Picture settings outlive a device object in a process-wide map
 * keyed by node path, so a reopened node or a changed input can get them back. Enumeration reads
 * the user's device configuration to name, order and add nodes.
 */
#include <fcntl.h>
#include <libv4l2.h>
#include <linux/videodev2.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "platform/devices/v4l2/v4l2_internal.h"

namespace platform::devices {

// ---------------------------------------------------------------- helpers

std::string ErrnoText(int error) {
  char buf[128];
  // GNU strerror_r may return a static string instead of filling buf.
  return strerror_r(error, buf, sizeof buf);
}

// The message reads as the action, the node and the error text, and the status keeps the errno
// value so callers can test it, as PixelFormats does for EINVAL.
DeviceStatus SysFail(const std::string& what, const std::string& path, int error) {
  return DeviceStatus::Fail(error, what + " on " + path + ": " + ErrnoText(error));
}

DeviceStatus NamedIoctl(int fd, const std::string& path, unsigned long request, const char* name,
                        void* arg) {
  int r;
  // The call goes through v4l2_ioctl, so a plugin libv4l2 loaded for the node sees it; an
  // interrupting signal only repeats the call, and errno is read straight after the failing call.
  do {
    r = v4l2_ioctl(fd, request, arg);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return SysFail(name, path, errno);
  return {};
}

int OpenNode(const std::string& path, DeviceStatus* status) {
  // O_NONBLOCK makes calls that would wait for data return at once instead; O_CLOEXEC keeps the
  // node out of child processes.
  int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *status = SysFail("open", path, errno);
    return -1;
  }
  // Ask first, so that a node that is no V4L2 device is named as such.
  v4l2_capability cap{};
  if (DeviceStatus s = ZORV_IOCTL(fd, path, VIDIOC_QUERYCAP, &cap); !s) {
    *status = s;
    ::close(fd);
    return -1;
  }
  // libv4l2 may load a plugin for the device; its own conversion stays off
  // because the stream converts explicitly with libv4lconvert.
  if (v4l2_fd_open(fd, V4L2_DISABLE_CONVERSION) < 0) {
    *status = SysFail("v4l2_fd_open", path, errno);
    ::close(fd);
    return -1;
  }
  // From here the descriptor belongs to libv4l2 and must be released through CloseNode; the
  // failure paths above use ::close because libv4l2 had not taken it over.
  return fd;
}

void CloseNode(int fd) {
  // A negative descriptor is ignored, so an unopened or already closed slot may be passed.
  if (fd >= 0) v4l2_close(fd);
}

DeviceStatus QueryDescription(int fd, const std::string& path, V4l2Description* out) {
  v4l2_capability cap{};
  if (auto s = ZORV_IOCTL(fd, path, VIDIOC_QUERYCAP, &cap); !s) return s;
  out->path = path;
  // The driver's fixed-size byte arrays are read as C strings, up to their first zero.
  out->driver = reinterpret_cast<const char*>(cap.driver);
  out->card = reinterpret_cast<const char*>(cap.card);
  out->bus = reinterpret_cast<const char*>(cap.bus_info);
  // With V4L2_CAP_DEVICE_CAPS set, device_caps describes this node alone rather than the whole
  // card, which matters for cards with separate video and VBI nodes.
  out->caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
  out->streaming = out->caps & V4L2_CAP_STREAMING;
  out->readwrite = out->caps & V4L2_CAP_READWRITE;
  out->tuner = out->caps & V4L2_CAP_TUNER;
  return {};
}

// An eventfd counter starting at zero; if eventfd fails, m_fd is negative and the destructor skips
// the close.
Wakeup::Wakeup() : m_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
Wakeup::~Wakeup() {
  if (m_fd >= 0) ::close(m_fd);
}
// Adds one to the counter, which wakes anything polling the descriptor; only an interrupted write
// is retried, and any other failure is dropped.
void Wakeup::Signal() {
  uint64_t one = 1;
  while (::write(m_fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// Storage bits per pixel: RGB555 keeps 15 bits in two bytes, hence 16; a value outside the enum
// falls back to 24.
int BitsPerPixel(RgbFormat f) {
  switch (f) {
    case RgbFormat::kRgb24: return 24;
    case RgbFormat::kRgb555: return 16;
    case RgbFormat::kRgb32: return 32;
  }
  return 24;
}

// ---------------------------------------------------------------- device

DeviceStatus V4l2Device::Impl::RequireOpen() const {
  // Most device methods call this first; EBADF marks the not-open case.
  if (fd < 0) return DeviceStatus::Fail(EBADF, "the video device is not open");
  return {};
}

V4l2Device::V4l2Device() : m_impl(std::make_unique<Impl>()) {}
// Dropping the object stops any stream and releases the node through Close.
V4l2Device::~V4l2Device() { Close(); }

bool V4l2Device::IsOpen() const { return m_impl->fd >= 0; }
const V4l2Description& V4l2Device::Describe() const { return m_impl->desc; }
const ConnectorMap& V4l2Device::Connectors() const { return m_impl->connectors; }
const std::string& V4l2Device::ConnectorProblem() const { return m_impl->connectorProblem; }
void V4l2Device::SetChannelTable(std::optional<ChannelTable> table) { m_impl->channelTable = table; }
// Negative settle times become zero, which makes AutoTune read the signal without waiting.
void V4l2Device::SetTunerSettleTime(int ms) { m_impl->settleMs = std::max(0, ms); }

namespace {

// The VBI node of the same card: a /dev/vbi* node with the same bus
// information and card name.
std::string FindVbiNode(const V4l2Description& video) {
  std::vector<std::string> nodes;
  std::error_code ec;
  // Every /dev entry whose name starts with vbi; an unreadable /dev sets ec and leaves the list,
  // and so the result, empty.
  for (const auto& e : std::filesystem::directory_iterator("/dev", ec)) {
    std::string name = e.path().filename().string();
    if (name.rfind("vbi", 0) == 0) nodes.push_back(e.path().string());
  }
  // Sorted as text, so vbi10 comes before vbi2; the first match in that order wins.
  std::sort(nodes.begin(), nodes.end());
  for (const std::string& node : nodes) {
    DeviceStatus st;
    int fd = OpenNode(node, &st);
    if (fd < 0) continue;
    V4l2Description d;
    // A node matches only when it opens, describes itself, reports the same bus and card as the
    // video node, and can capture raw or sliced VBI.
    bool match = QueryDescription(fd, node, &d).ok() && d.bus == video.bus && d.card == video.card &&
                 (d.caps & (V4L2_CAP_VBI_CAPTURE | V4L2_CAP_SLICED_VBI_CAPTURE));
    CloseNode(fd);
    if (match) return node;
  }
  return {};
}

}  // namespace

DeviceStatus V4l2Device::Open(const std::string& path, const VideoDeviceRule* rule) {
  // Any node already open, and its stream, is released first, so Open can be called again to
  // switch devices.
  Close();
  DeviceStatus st;
  int fd = OpenNode(path, &st);
  if (fd < 0) return st;
  V4l2Description desc;
  if (st = QueryDescription(fd, path, &desc); !st) {
    CloseNode(fd);
    return st;
  }
  // Nodes for metadata, output or radio are refused here with ENODEV.
  if (!(desc.caps & V4L2_CAP_VIDEO_CAPTURE)) {
    CloseNode(fd);
    return DeviceStatus::Fail(ENODEV, path + " (" + desc.card + ") is not a video capture device");
  }
  desc.vbiPath = FindVbiNode(desc);
  // The descriptor is stored before the connector mapping because Inputs below fails through
  // RequireOpen on a device not yet open.
  m_impl->fd = fd;
  m_impl->desc = desc;

  DeviceConfig config;
  // Without a caller's rule the configuration is read now; config lives to the end of the method,
  // so the pointer Find returns stays valid while MapConnectors uses it.
  if (!rule) {
    config = DeviceConfig::Load();
    rule = config.Find(desc.path, desc.card, desc.bus);
  }
  std::vector<InputInfo> inputs;
  Inputs(&inputs);  // no inputs: no connectors
  m_impl->connectorProblem.clear();
  // With a rule, its svideo, tuner and composite settings steer the mapping and any trouble lands
  // in connectorProblem; without one only the inputs decide. Neither outcome fails Open.
  m_impl->connectors = rule ? MapConnectors(inputs, rule->svideo, rule->tuner, rule->composite,
                                            &m_impl->connectorProblem)
                            : MapConnectors(inputs);
  return {};
}

void V4l2Device::Close() {
  // The stream is stopped before the descriptor it uses is closed.
  StopStreaming();
  if (m_impl->fd >= 0) {
    CloseNode(m_impl->fd);
    m_impl->fd = -1;
  }
}

DeviceStatus V4l2Device::PixelFormats(std::vector<std::string>* fourccs) const {
  fourccs->clear();
  if (auto s = m_impl->RequireOpen(); !s) return s;
  // At most 256 formats are asked for; EINVAL marks the end of the driver's list, and any other
  // error fails the call with the formats gathered so far left in the vector.
  for (uint32_t i = 0; i < 256; ++i) {
    v4l2_fmtdesc fmt{};
    fmt.index = i;
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    DeviceStatus s = IMPL_IOCTL(m_impl, VIDIOC_ENUM_FMT, &fmt);
    if (!s) {
      if (s.error == EINVAL) break;  // the end of the list
      return s;
    }
    std::string code;
    // The pixel format packs four characters lowest byte first; trailing spaces are trimmed, so a
    // code padded out to four with spaces comes back shorter.
    for (int b = 0; b < 4; ++b) code += static_cast<char>((fmt.pixelformat >> (8 * b)) & 0xff);
    while (!code.empty() && code.back() == ' ') code.pop_back();
    fourccs->push_back(code);
  }
  return {};
}

DeviceStatus V4l2Device::Inputs(std::vector<InputInfo>* inputs) const {
  inputs->clear();
  if (auto s = m_impl->RequireOpen(); !s) return s;
  // No upper bound: the driver's EINVAL at the first missing index ends the loop.
  for (uint32_t i = 0;; ++i) {
    v4l2_input in{};
    in.index = i;
    DeviceStatus s = IMPL_IOCTL(m_impl, VIDIOC_ENUMINPUT, &in);
    if (!s) {
      if (s.error == EINVAL) break;  // the end of the list
      return s;
    }
    InputInfo info;
    info.index = in.index;
    info.name = reinterpret_cast<const char*>(in.name);
    info.tuner = in.type == V4L2_INPUT_TYPE_TUNER;
    info.std = in.std;
    inputs->push_back(std::move(info));
  }
  return {};
}

DeviceStatus V4l2Device::SetInput(int index) {
  if (auto s = m_impl->RequireOpen(); !s) return s;
  int i = index;
  DeviceStatus s = IMPL_IOCTL(m_impl, VIDIOC_S_INPUT, &i);
  // After a successful switch, remembered picture settings the device no longer holds are put
  // back.
  if (s) ReapplyProcAmps();
  return s;
}

DeviceStatus V4l2Device::GetInput(int* index) const {
  if (auto s = m_impl->RequireOpen(); !s) return s;
  int i = -1;
  DeviceStatus s = IMPL_IOCTL(m_impl, VIDIOC_G_INPUT, &i);
  if (s) *index = i;
  return s;
}

DeviceStatus V4l2Device::RouteConnector(Connector c) {
  // A negative input means MapConnectors found none for this connector.
  int input = m_impl->connectors[c];
  if (input < 0) {
    return DeviceStatus::Fail(EINVAL, m_impl->desc.path + " has no " + ConnectorName(c) + " input");
  }
  return SetInput(input);
}

DeviceStatus V4l2Device::Standards(uint32_t* analogSet) const {
  if (auto s = m_impl->RequireOpen(); !s) return s;
  int current = 0;
  // The standards come from the current input's description, so they change with SetInput.
  if (auto s = GetInput(&current); !s) return s;
  v4l2_input in{};
  in.index = static_cast<uint32_t>(current);
  if (auto s = IMPL_IOCTL(m_impl, VIDIOC_ENUMINPUT, &in); !s) return s;
  *analogSet = AnalogSetFromV4l2Std(in.std);
  return {};
}

DeviceStatus V4l2Device::SetStandard(uint32_t analog) {
  if (auto s = m_impl->RequireOpen(); !s) return s;
  v4l2_std_id id = V4l2StdFromAnalog(analog);
  // A value V4l2StdFromAnalog cannot map yields 0 and is refused before any ioctl.
  if (id == 0) {
    char text[64];
    std::snprintf(text, sizeof text, "0x%x is not an analog video standard", analog);
    return DeviceStatus::Fail(EINVAL, text);
  }
  return IMPL_IOCTL(m_impl, VIDIOC_S_STD, &id);
}

DeviceStatus V4l2Device::GetStandard(uint32_t* analog) const {
  if (auto s = m_impl->RequireOpen(); !s) return s;
  v4l2_std_id id = 0;
  DeviceStatus s = IMPL_IOCTL(m_impl, VIDIOC_G_STD, &id);
  if (s) *analog = AnalogFromV4l2Std(id);
  return s;
}

namespace {

// The picture controls set through us, by node and control, for the life
// of the process: the program closes and opens the node around every
// recording and must read back what it set.
std::mutex g_procAmpMutex;
// Allocated once and never freed, so the map stays usable during static destruction at exit.
std::map<std::pair<std::string, int>, ProcAmpSetting>& ProcAmpSettings() {
  static auto* settings = new std::map<std::pair<std::string, int>, ProcAmpSetting>;
  return *settings;
}

// The setting is copied out under the lock, so later writes do not change what the caller holds.
std::optional<ProcAmpSetting> LastSetting(const std::string& path, ProcAmp p) {
  std::lock_guard lock(g_procAmpMutex);
  auto& all = ProcAmpSettings();
  auto it = all.find({path, static_cast<int>(p)});
  if (it == all.end()) return std::nullopt;
  return it->second;
}

uint32_t ProcAmpControl(ProcAmp p) {
  switch (p) {
    case ProcAmp::kBrightness: return V4L2_CID_BRIGHTNESS;
    case ProcAmp::kContrast: return V4L2_CID_CONTRAST;
    case ProcAmp::kHue: return V4L2_CID_HUE;
    case ProcAmp::kSaturation: return V4L2_CID_SATURATION;
  }
  return 0;
}

}  // namespace

DeviceStatus V4l2Device::ProcAmpRange(ProcAmp p, ControlRange* range) const {
  if (auto s = m_impl->RequireOpen(); !s) return s;
  v4l2_queryctrl q{};
  q.id = ProcAmpControl(p);
  if (auto s = IMPL_IOCTL(m_impl, VIDIOC_QUERYCTRL, &q); !s) return s;
  // A disabled control counts as a failure; otherwise a step of 0 from the driver is reported as
  // 1.
  if (q.flags & V4L2_CTRL_FLAG_DISABLED) {
    return DeviceStatus::Fail(EINVAL, std::string(reinterpret_cast<const char*>(q.name)) + " on " +
                                          m_impl->desc.path + " is disabled");
  }
  *range = ControlRange{q.minimum, q.maximum, q.step > 0 ? q.step : 1, q.default_value};
  return {};
}

DeviceStatus V4l2Device::GetProcAmp(ProcAmp p, int32_t* value) const {
  ControlRange r;
  if (auto s = ProcAmpRange(p, &r); !s) return s;
  int32_t dev = 0;
  // ProcAmpReported is given both the live device value and this node's last setting from
  // SetProcAmp, if any, to form the value reported.
  if (auto s = GetControl(ProcAmpControl(p), &dev); !s) return s;
  *value = ProcAmpReported(LastSetting(m_impl->desc.path, p), dev, r);
  return {};
}

DeviceStatus V4l2Device::SetProcAmp(ProcAmp p, int32_t value) {
  ControlRange r;
  if (auto s = ProcAmpRange(p, &r); !s) return s;
  // The value is held to the program's own scale, kProcAmpMin to kProcAmpMax, before conversion to
  // the driver's range.
  const int32_t clamped = std::clamp(value, kProcAmpMin, kProcAmpMax);
  if (auto s = SetControl(ProcAmpControl(p), ProcAmpToDevice(clamped, r)); !s) return s;
  // What the driver made of it (it may round to its own grid).
  int32_t held = 0;
  // If the value cannot be read back, the set still succeeds, but nothing is remembered for this
  // node and control.
  if (!GetControl(ProcAmpControl(p), &held)) return {};
  std::lock_guard lock(g_procAmpMutex);
  // Stores the caller's value, the driver's value and its range, so a later read or
  // ReapplyProcAmps can tell whether the device still holds it.
  ProcAmpSettings()[{m_impl->desc.path, static_cast<int>(p)}] = ProcAmpSetting{clamped, held, r};
  return {};
}

void V4l2Device::ReapplyProcAmps() {
  for (ProcAmp p : {ProcAmp::kBrightness, ProcAmp::kContrast, ProcAmp::kHue, ProcAmp::kSaturation}) {
    auto last = LastSetting(m_impl->desc.path, p);
    if (!last) continue;
    ControlRange r;
    int32_t dev = 0;
    // Controls that cannot be queried or read are skipped; one is rewritten only when its live
    // value or range differs from what SetProcAmp stored, and the rewrite's status is ignored.
    if (!ProcAmpRange(p, &r) || !GetControl(ProcAmpControl(p), &dev)) continue;
    if (dev != last->device || r != last->range) SetProcAmp(p, last->value);
  }
}

DeviceStatus V4l2Device::GetControl(uint32_t id, int32_t* value) const {
  if (auto s = m_impl->RequireOpen(); !s) return s;
  v4l2_control c{};
  c.id = id;
  DeviceStatus s = IMPL_IOCTL(m_impl, VIDIOC_G_CTRL, &c);
  if (s) *value = c.value;
  return s;
}

DeviceStatus V4l2Device::SetControl(uint32_t id, int32_t value) {
  if (auto s = m_impl->RequireOpen(); !s) return s;
  v4l2_control c{};
  c.id = id;
  c.value = value;
  return IMPL_IOCTL(m_impl, VIDIOC_S_CTRL, &c);
}

DeviceStatus V4l2Device::FindControl(const std::string& name, uint32_t* id) const {
  if (auto s = m_impl->RequireOpen(); !s) return s;
  v4l2_query_ext_ctrl q{};
  // The NEXT flags ask for the first control after the given id, compound ones included, so
  // starting with id 0 walks the whole list in the driver's order.
  q.id = V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND;
  for (;;) {
    DeviceStatus s = IMPL_IOCTL(m_impl, VIDIOC_QUERY_EXT_CTRL, &q);
    if (!s) {
      if (s.error == EINVAL) break;
      return s;
    }
    // Compared against the exact name the driver reports, case included.
    if (name == q.name) {
      *id = q.id;
      return {};
    }
    // q.id now holds the found control's id; setting the flags again asks for the one after it.
    q.id |= V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND;
  }
  return DeviceStatus::Fail(EINVAL, m_impl->desc.path + " has no control named '" + name + "'");
}

// ---------------------------------------------------------------- tuner

DeviceStatus V4l2Device::Impl::CurrentTuner(uint32_t* tunerIndex, uint32_t* capability) const {
  if (auto s = RequireOpen(); !s) return s;
  int current = 0;
  // Only the current input's tuner is used, so the device must be on its tuner input before any
  // tuning call.
  if (auto s = IMPL_IOCTL(this, VIDIOC_G_INPUT, &current); !s) return s;
  v4l2_input in{};
  in.index = static_cast<uint32_t>(current);
  if (auto s = IMPL_IOCTL(this, VIDIOC_ENUMINPUT, &in); !s) return s;
  if (in.type != V4L2_INPUT_TYPE_TUNER) {
    return DeviceStatus::Fail(EINVAL, std::string("input ") + reinterpret_cast<const char*>(in.name) +
                                          " of " + desc.path + " has no tuner");
  }
  v4l2_tuner t{};
  t.index = in.tuner;
  if (auto s = IMPL_IOCTL(this, VIDIOC_G_TUNER, &t); !s) return s;
  *tunerIndex = in.tuner;
  *capability = t.capability;
  return {};
}

namespace {
// Tuner frequencies count 62.5 kHz, or 62.5 Hz with V4L2_TUNER_CAP_LOW.
uint64_t UnitHz(uint32_t capability) { return (capability & V4L2_TUNER_CAP_LOW) ? 0 : 1; }
// Rounds to the nearest unit: without V4L2_TUNER_CAP_LOW a unit is 62.5 kHz, so 55,250,000 Hz
// gives (110,500,000 + 62,500) / 125,000 = 884 units; with it a unit is 62.5 Hz.
uint32_t HzToUnits(uint64_t hz, uint32_t cap) {
  return UnitHz(cap) ? static_cast<uint32_t>((hz * 2 + 62500) / 125000)
                     : static_cast<uint32_t>((hz * 2 + 62) / 125);
}
// The inverse, exact for whole units: 884 × 125,000 / 2 = 55,250,000 Hz.
uint64_t UnitsToHz(uint32_t units, uint32_t cap) {
  return UnitHz(cap) ? uint64_t{units} * 125000 / 2 : uint64_t{units} * 125 / 2;
}
}  // namespace

DeviceStatus V4l2Device::SetFrequency(uint64_t hz) {
  uint32_t tuner = 0, cap = 0;
  if (auto s = m_impl->CurrentTuner(&tuner, &cap); !s) return s;
  v4l2_frequency f{};
  f.tuner = tuner;
  f.type = V4L2_TUNER_ANALOG_TV;
  f.frequency = HzToUnits(hz, cap);
  return IMPL_IOCTL(m_impl, VIDIOC_S_FREQUENCY, &f);
}

DeviceStatus V4l2Device::GetFrequency(uint64_t* hz) const {
  uint32_t tuner = 0, cap = 0;
  if (auto s = m_impl->CurrentTuner(&tuner, &cap); !s) return s;
  v4l2_frequency f{};
  f.tuner = tuner;
  DeviceStatus s = IMPL_IOCTL(m_impl, VIDIOC_G_FREQUENCY, &f);
  if (s) *hz = UnitsToHz(f.frequency, cap);
  return s;
}

DeviceStatus V4l2Device::SignalStrength(int* signal, int* afc) const {
  uint32_t tuner = 0, cap = 0;
  if (auto s = m_impl->CurrentTuner(&tuner, &cap); !s) return s;
  v4l2_tuner t{};
  t.index = tuner;
  DeviceStatus s = IMPL_IOCTL(m_impl, VIDIOC_G_TUNER, &t);
  if (s) {
    *signal = static_cast<int>(t.signal);
    if (afc) *afc = t.afc;
  }
  return s;
}

DeviceStatus V4l2Device::AutoTune(int channel, bool* found) {
  *found = false;
  uint32_t tuner = 0, cap = 0;
  if (auto s = m_impl->CurrentTuner(&tuner, &cap); !s) return s;
  // A table set through SetChannelTable wins; otherwise it follows the current standard, with NTSC
  // broadcast when the standard cannot be read.
  ChannelTable table = ChannelTable::kNtscBroadcast;
  if (m_impl->channelTable) {
    table = *m_impl->channelTable;
  } else {
    uint32_t analog = AnalogVideo_None;
    if (GetStandard(&analog).ok()) table = ChannelTableForStandard(analog);
  }
  std::optional<uint64_t> nominal = ChannelFrequency(table, channel);
  // A channel the table lacks is no error: the call succeeds with found false and the frequency
  // untouched.
  if (!nominal) return {};

  auto signalAt = [&](uint64_t hz, int* signal) -> DeviceStatus {
    if (auto s = SetFrequency(hz); !s) return s;
    // The settle time gives the tuner time to lock before the signal is read.
    if (m_impl->settleMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(m_impl->settleMs));
    return SignalStrength(signal);
  };
  constexpr int kLocked = 0xC000;
  int best = 0;
  uint64_t bestHz = *nominal;
  if (auto s = signalAt(*nominal, &best); !s) return s;
  if (best > 0 && best < kLocked) {
    // A carrier nearby but not locked: fine tuning, nearest offsets first,
    // 250 kHz apart, out to 1 MHz. No signal at all skips it, which keeps a
    // scan over empty channels quick.
    for (int k = 1; k <= 4 && best < kLocked; ++k) {
      for (int sign : {-1, 1}) {
        // Offsets run -250 kHz, +250 kHz, -500 kHz, +500 kHz and so on to ±1 MHz, stopping once a
        // reading reaches kLocked.
        uint64_t hz = *nominal + static_cast<int64_t>(sign) * k * 250000;
        int sig = 0;
        if (auto s = signalAt(hz, &sig); !s) return s;
        if (sig > best) {
          best = sig;
          bestHz = hz;
        }
        if (best >= kLocked) break;
      }
    }
  }
  // The tuner is left on the strongest frequency tried even when none locked, since the last probe
  // may have been elsewhere.
  if (auto s = SetFrequency(bestHz); !s) return s;
  *found = best >= kLocked;
  return {};
}

// ---------------------------------------------------------------- enumeration

std::vector<VideoDeviceEntry> EnumerateVideoDevices() { return EnumerateVideoDevices(DeviceConfig::Load()); }

std::vector<VideoDeviceEntry> EnumerateVideoDevices(const DeviceConfig& config,
                                                    std::vector<std::string>* problems) {
  // Wraps the detailed form and keeps only each problem's message.
  std::vector<NodeProblem> found;
  auto out = EnumerateVideoDevices(config, &found);
  if (problems)
    for (const NodeProblem& p : found) problems->push_back(p.status.message);
  return out;
}

std::vector<VideoDeviceEntry> EnumerateVideoDevices(const DeviceConfig& config,
                                                    std::vector<NodeProblem>* problems) {
  std::vector<std::string> nodes;
  if (const char* list = std::getenv("ZORV_VIDEO_DEVICES")) {
    std::string s = list;
    size_t pos = 0;
    while (pos < s.size()) {
      // Pieces are split at space, tab or colon; empty pieces between repeated separators are
      // skipped.
      size_t end = s.find_first_of(" \t:", pos);
      if (end == std::string::npos) end = s.size();
      if (end > pos) nodes.push_back(s.substr(pos, end - pos));
      pos = end + 1;
    }
  } else {
    std::error_code ec;
    std::vector<std::pair<int, std::string>> numbered;
    for (const auto& e : std::filesystem::directory_iterator("/dev", ec)) {
      std::string name = e.path().filename().string();
      // The length check keeps a bare "video" out, which the all-digits test alone would accept;
      // names with anything but digits after "video" are skipped.
      if (name.rfind("video", 0) != 0 || name.size() == 5) continue;
      if (!std::all_of(name.begin() + 5, name.end(), ::isdigit)) continue;
      numbered.emplace_back(std::stoi(name.substr(5)), e.path().string());
    }
    // Pairs sort by number first, so video2 comes before video10.
    std::sort(numbered.begin(), numbered.end());
    for (auto& n : numbered) nodes.push_back(n.second);
  }

  // A node the configuration names by path is tried even where the scan
  // does not look (a /dev/v4l/by-id link), so that a configured device that
  // is missing or refuses to open is reported, not skipped.
  auto same = [](const std::string& a, const std::string& b) {
    std::error_code ec;
    // With an error code, equivalent returns false rather than throwing when a path is missing, so
    // a missing configured node is still added and then reported.
    return a == b || std::filesystem::equivalent(a, b, ec);
  };
  for (const VideoDeviceRule& r : config.video) {
    if (r.match != VideoDeviceRule::Match::kPath) continue;
    if (std::none_of(nodes.begin(), nodes.end(), [&](const std::string& n) { return same(n, r.key); }))
      nodes.push_back(r.key);
  }

  std::vector<VideoDeviceEntry> out;
  for (const std::string& node : nodes) {
    DeviceStatus st;
    int fd = OpenNode(node, &st);
    if (fd < 0) {
      // Nodes that fail to open or describe are reported only when problems is given; nodes that
      // are simply not capture devices are dropped without a report.
      if (problems) problems->push_back({node, st});
      continue;
    }
    VideoDeviceEntry e;
    st = QueryDescription(fd, node, &e.description);
    CloseNode(fd);
    if (!st) {
      if (problems) problems->push_back({node, st});
      continue;
    }
    if (!(e.description.caps & V4L2_CAP_VIDEO_CAPTURE)) continue;  // metadata, output, radio ...
    e.description.vbiPath = FindVbiNode(e.description);
    e.path = node;
    const VideoDeviceRule* rule = config.Find(node, e.description.card, e.description.bus);
    if (rule) e.rule = *rule;
    // The friendly name is a configured one, else a Conexant-prefixed card name for Conexant
    // drivers, else the driver's card name; why records which applied.
    if (rule && !rule->name.empty()) {
      e.friendlyName = rule->name;
      e.why = "named in the device configuration";
    } else if (IsConexantDriver(e.description.driver)) {
      e.friendlyName = std::string(kConexantCapturePrefix) + " (" + e.description.card + ")";
      e.why = "its driver " + e.description.driver + " serves Conexant capture chips";
    } else {
      e.friendlyName = e.description.card;
      e.why = "the card name its driver " + e.description.driver + " reports";
    }
    e.isDefault = rule && rule->isDefault;
    out.push_back(std::move(e));
  }
  // Default devices move to the front and both groups keep their scan order, so several defaults
  // appear in the order they were found.
  std::stable_partition(out.begin(), out.end(), [](const VideoDeviceEntry& e) { return e.isDefault; });
  return out;
}

}  // namespace platform::devices
