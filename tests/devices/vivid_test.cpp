// The V4L2 and ALSA backends against real kernel drivers: the virtual TV
// card (vivid: n_devs=1 node_types=0xd num_inputs=3 input_types=0x29) and
// the ALSA loopback card (snd-aloop). Runs inside the VM (tests/vm).
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "platform/devices/alsa/alsa_capture.h"
#include "platform/devices/v4l2/analog.h"
#include "platform/devices/v4l2/v4l2_device.h"

using namespace platform::devices;
using namespace std::chrono_literals;

namespace {

// Device configuration file written by the enumeration test; it is named through ZORV_DEVICES_CONF
// for one enumeration call only.
const char* kConf = "/tmp/zorv-vivid-devices.conf";

// Enumerates with an empty DeviceConfig, so no configured rule renames the node, and takes the
// first node whose driver reports "vivid". An empty string means none was found, and the fixture's
// SetUp turns that into a failure.
std::string VideoPath() {
  for (const auto& e : EnumerateVideoDevices(DeviceConfig{})) {
    if (e.description.driver == "vivid") return e.path;
  }
  return {};
}

class Vivid : public ::testing::Test {
 protected:
  // Each test gets a freshly opened V4l2Device on the vivid node. A fatal failure here makes gtest
  // skip the test body.
  void SetUp() override {
    path = VideoPath();
    if (path.empty()) GTEST_FAIL() << "no vivid device: is this running inside the VM (tests/vm)?";
    ASSERT_TRUE(dev.Open(path)) << "open " << path;
  }
  std::string path;
  V4l2Device dev;
};

// Waits for `count` frames and keeps the last one's pixels. Stops the
// device's stream when it goes, so an early test exit leaves no callback
// pointing at it.
struct FrameSink {
  // Holds a reference to the device, so the sink must not outlive the V4l2Device it stops.
  explicit FrameSink(V4l2Device& d) : dev(d) {}
  ~FrameSink() { dev.StopStreaming(); }
  V4l2Device& dev;
  std::mutex m;
  std::condition_variable cv;
  // Leases kept past the callback, at most `keep` of them. The lease tests examine what holding
  // them does to the stream's buffers.
  std::vector<FrameLease> held;
  // A copy of the newest frame's bytes, so they survive the lease being given back.
  std::vector<uint8_t> last;
  // One entry per delivered frame, in arrival order. times.size() is the frame count that
  // WaitFrames compares against.
  std::vector<int64_t> times;
  std::vector<uint32_t> sequences;
  // Set by the error callback. A non-empty message ends any WaitFrames wait as a failure.
  std::string error;
  size_t keep = 0;  // leases to hold on to

  // Called from the streaming side while a test thread may be waiting in WaitFrames, so every
  // field is touched only under m. When `keep` is reached, the lease is released as f leaves
  // scope.
  void operator()(FrameLease f) {
    std::lock_guard lock(m);
    last.assign(f->data, f->data + f->size);
    times.push_back(f->timestamp100ns);
    sequences.push_back(f->sequence);
    if (held.size() < keep) held.push_back(std::move(f));
    cv.notify_all();
  }
  void Error(const DeviceStatus& s) {
    std::lock_guard lock(m);
    error = s.message;
    cv.notify_all();
  }
  // True only if n frames arrived within the limit and no error was reported. An error ends the
  // wait early, and the wait then returns false even when enough frames had come.
  bool WaitFrames(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [&] { return times.size() >= n || !error.empty(); }) && error.empty();
  }
};

// Routes both callbacks into the sink by reference, so the sink has to outlive the stream; its
// destructor stops the stream to ensure this. fmt receives the negotiated format, and the tests
// also pass nullptr when they do not need it.
DeviceStatus Stream(V4l2Device& dev, const StreamRequest& req, FrameSink& sink, StreamFormat* fmt) {
  return dev.StartStreaming(req, [&sink](FrameLease f) { sink(std::move(f)); },
                            [&sink](const DeviceStatus& s) { sink.Error(s); }, fmt);
}

// Streams with a default request with rows top-down, waits for `skip` frames, and returns the last
// one's pixels. The result is empty if no frame arrived before the ten-second limit.
std::vector<uint8_t> GrabRgb24(V4l2Device& dev, int skip = 3) {
  FrameSink sink(dev);
  StreamRequest req;
  req.bottomUp = false;
  StreamFormat fmt;
  EXPECT_TRUE(Stream(dev, req, sink, &fmt));
  EXPECT_TRUE(sink.WaitFrames(static_cast<size_t>(skip), 10s)) << sink.error;
  // Stops before copying `last` out, so no callback can be writing into it during the copy.
  dev.StopStreaming();
  return sink.last;
}

// Writes a top-down BGR24 picture as a binary PPM (RGB order).
void WritePpm(const std::string& file, const std::vector<uint8_t>& bgr, int width, int height) {
  // Binary mode, so pixel bytes reach the file unchanged.
  std::ofstream out(file, std::ios::binary);
  // P6 header: binary RGB, width and height, then 255 as the maximum sample value.
  out << "P6\n" << width << " " << height << "\n255\n";
  // The i + 2 bound drops a trailing partial pixel. A 720x576 BGR24 buffer is 1244160 bytes, which
  // is exactly 414720 whole pixels.
  for (size_t i = 0; i + 2 < bgr.size(); i += 3) {
    // Swaps the blue and red bytes, because PPM stores red first.
    const char rgb[3] = {static_cast<char>(bgr[i + 2]), static_cast<char>(bgr[i + 1]), static_cast<char>(bgr[i])};
    out.write(rgb, 3);
  }
}

// Mean grey level of each file as Pillow computes it; empty when Debian's
// python3-pil is not there.
std::vector<double> PillowMeans(const std::vector<std::string>& files) {
  // A one-shot Python program: for each path in argv it converts the image to 8-bit greyscale
  // ("L") and prints that band's mean, one line per file, in argument order.
  std::string cmd =
      "/usr/bin/python3 -c 'import sys\nfrom PIL import Image, ImageStat\n"
      "for f in sys.argv[1:]: print(ImageStat.Stat(Image.open(f).convert(\"L\")).mean[0])'";
  for (const auto& f : files) cmd += " " + f;
  std::vector<double> means;
  // stderr is discarded, so a missing interpreter or module prints nothing here. The failure shows
  // up in the exit status instead.
  FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return means;
  double v = 0;
  while (std::fscanf(p, "%lf", &v) == 1) means.push_back(v);
  // A non-zero exit clears any partial results, so the caller gets either one mean per file or
  // none and takes its fallback branch.
  if (pclose(p) != 0) means.clear();
  return means;
}

// Averages every byte with the channels mixed together, not a weighted luma. That is enough to
// order pictures by brightness. An empty buffer gives 0, which avoids dividing by zero.
double MeanLevel(const std::vector<uint8_t>& px) {
  double sum = 0;
  for (uint8_t v : px) sum += v;
  return px.empty() ? 0 : sum / static_cast<double>(px.size());
}

}  // namespace

TEST(VividEnumeration, NamedConexantCaptureByTheConfiguration) {
  // Without a configuration, the name and the reason both come from what the driver reports.
  auto plain = EnumerateVideoDevices(DeviceConfig{});
  ASSERT_EQ(plain.size(), 1u) << "one vivid video node";
  EXPECT_EQ(plain[0].friendlyName, "vivid");
  EXPECT_EQ(plain[0].why, "the card name its driver vivid reports");
  EXPECT_EQ(plain[0].description.vbiPath, "/dev/vbi0");
  EXPECT_TRUE(plain[0].description.streaming);
  EXPECT_TRUE(plain[0].description.tuner);

  // A rule that matches by card name, renames the node and marks it as the default.
  std::ofstream(kConf) << "[video card=vivid]\nname = Conexant Capture (vivid)\ndefault = yes\n";
  // The third argument, 1, overwrites any value already set. The variable is unset right after the
  // call so that later enumerations see no rule.
  setenv("ZORV_DEVICES_CONF", kConf, 1);
  auto named = EnumerateVideoDevices();
  unsetenv("ZORV_DEVICES_CONF");
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0].friendlyName, "Conexant Capture (vivid)");
  // The first 16 characters must be exactly the configured prefix.
  EXPECT_EQ(named[0].friendlyName.compare(0, 16, "Conexant Capture"), 0);
  EXPECT_EQ(named[0].why, "named in the device configuration");
  EXPECT_TRUE(named[0].isDefault);
}

TEST_F(Vivid, InputsSwitchAndConnectorsMapByTypeAndName) {
  std::vector<InputInfo> inputs;
  ASSERT_TRUE(dev.Inputs(&inputs));
  ASSERT_EQ(inputs.size(), 3u);
  EXPECT_EQ(inputs[0].name, "TV 0");
  EXPECT_TRUE(inputs[0].tuner);
  EXPECT_EQ(inputs[1].name, "S-Video 0");
  EXPECT_EQ(inputs[2].name, "S-Video 1");

  struct Case {
    Connector c;
    int input;
  } cases[] = {{Connector::kSVideo, 1}, {Connector::kTuner, 0}, {Connector::kComposite, 2},
               {Connector::kSVideo, 1}};
  for (const Case& c : cases) {
    // Connectors() gives the input index for each connector, and RouteConnector must then select
    // exactly that input.
    EXPECT_EQ(dev.Connectors()[c.c], c.input) << ConnectorName(c.c);
    ASSERT_TRUE(dev.RouteConnector(c.c)) << ConnectorName(c.c);
    int now = -1;
    ASSERT_TRUE(dev.GetInput(&now));
    EXPECT_EQ(now, c.input) << ConnectorName(c.c);
  }
  // vivid has inputs 0 to 2, so 3 is refused. The status carries the ioctl name, the node path and
  // the errno text.
  EXPECT_EQ(dev.SetInput(3).message, "VIDIOC_S_INPUT on " + path + ": Invalid argument");

  // The configuration can swap them.
  VideoDeviceRule rule;
  // One connector is given by index and the other by input name. The expectations show both forms
  // resolve, to inputs 2 and 1, and that the tuner keeps input 0.
  rule.svideo = "2";
  rule.composite = "S-Video 0";
  V4l2Device other;
  ASSERT_TRUE(other.Open(path, &rule));
  EXPECT_EQ(other.Connectors()[Connector::kSVideo], 2);
  EXPECT_EQ(other.Connectors()[Connector::kComposite], 1);
  EXPECT_EQ(other.Connectors()[Connector::kTuner], 0);
  EXPECT_TRUE(other.ConnectorProblem().empty());
}

TEST_F(Vivid, EveryStandardOfTheTableIsSetAndReadBack) {
  uint32_t offered = 0;
  ASSERT_TRUE(dev.Standards(&offered));
  for (uint32_t must : {AnalogVideo_NTSC_M, AnalogVideo_NTSC_M_J, AnalogVideo_PAL_B, AnalogVideo_PAL_D,
                        AnalogVideo_PAL_I, AnalogVideo_PAL_M, AnalogVideo_PAL_N, AnalogVideo_SECAM_B,
                        AnalogVideo_SECAM_D, AnalogVideo_SECAM_L}) {
    // Each of these standards must be offered by vivid for the table round trip below to reach
    // them.
    EXPECT_TRUE(offered & must) << std::hex << must;
  }
  int tried = 0;
  for (const StandardMapping& m : StandardTable()) {
    // Only standards that vivid offers are tried. At least 18 table entries must fall in that
    // overlap.
    if (!(offered & m.analog)) continue;
    ++tried;
    ASSERT_TRUE(dev.SetStandard(m.analog)) << m.name;
    uint32_t now = 0;
    ASSERT_TRUE(dev.GetStandard(&now)) << m.name;
    EXPECT_EQ(now, m.analog) << m.name;
  }
  EXPECT_GE(tried, 18);
  // A mask the table does not know is refused by SetStandard itself, with the value in hex in its
  // message.
  EXPECT_EQ(dev.SetStandard(0x3).message, "0x3 is not an analog video standard");
  // Frame size follows the standard's line count.
  ASSERT_TRUE(dev.SetStandard(AnalogVideo_NTSC_M));
  StreamFormat f;
  ASSERT_TRUE(dev.TryFormat({720, 480}, &f));
  EXPECT_EQ(f.height, 480);
  // 333667 units of 100 ns is 33.3667 ms, the 1001/30000 s frame period of 29.97 fps NTSC. The
  // tolerance of 1 allows for rounding.
  EXPECT_NEAR(f.frameInterval100ns, 333667, 1);
  ASSERT_TRUE(dev.SetStandard(AnalogVideo_PAL_B));
  ASSERT_TRUE(dev.TryFormat({720, 576}, &f));
  EXPECT_EQ(f.height, 576);
  // 400000 units of 100 ns is exactly 40 ms, which is 25 fps.
  EXPECT_EQ(f.frameInterval100ns, 400000);
  std::vector<V4l2Device::FrameSize> sizes;
  ASSERT_TRUE(dev.AcceptedSizes(RgbFormat::kRgb24, &sizes));
  for (V4l2Device::FrameSize want : {V4l2Device::FrameSize{320, 240}, V4l2Device::FrameSize{720, 576}}) {
    EXPECT_NE(std::find(sizes.begin(), sizes.end(), want), sizes.end()) << want.width << "x" << want.height;
  }
}

TEST_F(Vivid, BrightnessEndsReachEachInputsRangeAndChangeThePicture) {
  std::set<std::pair<int, int>> ranges;
  for (int input = 0; input < 3; ++input) {
    ASSERT_TRUE(dev.SetInput(input));
    ControlRange r;
    ASSERT_TRUE(dev.ProcAmpRange(ProcAmp::kBrightness, &r));
    ranges.insert({r.min, r.max});
    uint32_t id = 0;
    ASSERT_TRUE(dev.FindControl("Brightness", &id));
    // The ends 0 and 10000 must hit the device's min and max exactly. The loop ends at 5000 so
    // each input is left at the midpoint.
    for (int32_t v : {0, 10000, 5000}) {
      ASSERT_TRUE(dev.SetProcAmp(ProcAmp::kBrightness, v));
      int32_t raw = 0, back = -1;
      ASSERT_TRUE(dev.GetControl(id, &raw));
      ASSERT_TRUE(dev.GetProcAmp(ProcAmp::kBrightness, &back));
      // The raw control value must equal what ProcAmpToDevice computes from the 0..10000 scale and
      // this input's range.
      EXPECT_EQ(raw, ProcAmpToDevice(v, r)) << "input " << input << " value " << v;
      if (v == 0) {
        EXPECT_EQ(raw, r.min);
      }
      if (v == 10000) {
        EXPECT_EQ(raw, r.max);
      }
      // The tolerance is one device step in the 0..10000 scale. For example, a range of 0..255
      // gives 10000 / 255 = 39 after integer division.
      EXPECT_NEAR(back, v, 10000 / (r.max - r.min)) << "input " << input;
    }
  }
  // Three distinct (min, max) pairs, one per input.
  EXPECT_EQ(ranges.size(), 3u) << "vivid's brightness range moves with the input";

  for (ProcAmp p : {ProcAmp::kContrast, ProcAmp::kHue, ProcAmp::kSaturation}) {
    ControlRange r;
    ASSERT_TRUE(dev.ProcAmpRange(p, &r));
    ASSERT_TRUE(dev.SetProcAmp(p, 5000));
    int32_t back = -1;
    ASSERT_TRUE(dev.GetProcAmp(p, &back));
    EXPECT_NEAR(back, 5000, 10000 / (r.max - r.min));
  }

  // S-Video 0 with PAL B, so every grab is 720x576 RGB24.
  ASSERT_TRUE(dev.SetInput(1));
  ASSERT_TRUE(dev.SetStandard(AnalogVideo_PAL_B));
  std::vector<std::string> files;
  std::vector<double> ours;
  for (int32_t v : {0, 5000, 10000}) {
    ASSERT_TRUE(dev.SetProcAmp(ProcAmp::kBrightness, v));
    const auto px = GrabRgb24(dev);
    ASSERT_EQ(px.size(), 720u * 576 * 3);
    files.push_back("/tmp/zorv-brightness-" + std::to_string(v) + ".ppm");
    WritePpm(files.back(), px, 720, 576);
    ours.push_back(MeanLevel(px));
  }
  ASSERT_TRUE(dev.SetProcAmp(ProcAmp::kBrightness, 5000));
  // Each step up in brightness must raise the mean byte level by more than 20 of 255.
  EXPECT_GT(ours[1], ours[0] + 20) << "brightness 0 does not darken the picture";
  EXPECT_GT(ours[2], ours[1] + 20) << "brightness 10000 does not lighten the picture";
  // Pillow, as an outside judge, sees the same order.
  const auto judged = PillowMeans(files);
  // Pillow is missing or failed, so only this program's own means judged the pictures.
  if (judged.empty()) {
    std::printf("note: no /usr/bin/python3 with PIL; the picture was judged here only\n");
  } else {
    ASSERT_EQ(judged.size(), 3u);
    EXPECT_GT(judged[1], judged[0] + 20);
    EXPECT_GT(judged[2], judged[1] + 20);
    std::printf("mean grey at brightness 0/5000/10000: %.1f %.1f %.1f\n", judged[0], judged[1], judged[2]);
  }
}

TEST_F(Vivid, AutoTuneFindsVividsChannelsAndNoOthers) {
  ASSERT_TRUE(dev.RouteConnector(Connector::kTuner));
  ASSERT_TRUE(dev.SetStandard(AnalogVideo_NTSC_M));
  // No settling wait after each retune, which keeps the 155 tunings below quick.
  dev.SetTunerSettleTime(0);
  // vivid's carriers: every 6 MHz from 49.25 MHz, locked within 0.25 MHz.
  auto distanceMHz = [](uint64_t hz) {
    double mhz = hz / 1e6;
    double k = std::round((mhz - 49.25) / 6);
    return std::fabs(mhz - (49.25 + 6 * k));
  };
  struct Table {
    ChannelTable t;
    std::vector<int> channels;
  };
  std::vector<int> ntsc, europe;
  for (int c = 1; c <= 125; ++c) ntsc.push_back(c);
  for (int c = 1; c <= 30; ++c) europe.push_back(c);
  for (const Table& table : {Table{ChannelTable::kNtscBroadcast, ntsc}, Table{ChannelTable::kEuropeCcir, europe}}) {
    dev.SetChannelTable(table.t);
    int hits = 0;
    for (int ch : table.channels) {
      bool found = true;
      ASSERT_TRUE(dev.AutoTune(ch, &found)) << ch;
      auto nominal = ChannelFrequency(table.t, ch);
      // A channel must be found exactly when the table has a frequency for it and that frequency
      // lies within 1 MHz of a carrier. A channel with no table frequency must not be found.
      const bool expected = nominal && distanceMHz(*nominal) <= 1.0;
      EXPECT_EQ(found, expected) << "channel " << ch;
      if (found) {
        ++hits;
        uint64_t hz = 0;
        int signal = 0;
        ASSERT_TRUE(dev.GetFrequency(&hz));
        ASSERT_TRUE(dev.SignalStrength(&signal));
        // After a successful AutoTune the tuner sits within 0.25 MHz of a carrier at full signal,
        // 65535.
        EXPECT_LE(distanceMHz(hz), 0.25) << "tuned off the carrier for channel " << ch;
        EXPECT_EQ(signal, 65535);
      }
    }
    // More than five channels must be found in each table.
    EXPECT_GT(hits, 5);
  }
  // 52.25 MHz is 3 MHz from both 49.25 and 55.25, far outside the lock range, so the signal must
  // be 0.
  ASSERT_TRUE(dev.SetFrequency(52250000));  // midway between two carriers
  int signal = -1;
  ASSERT_TRUE(dev.SignalStrength(&signal));
  EXPECT_EQ(signal, 0);

  ASSERT_TRUE(dev.RouteConnector(Connector::kSVideo));
  bool found = true;
  DeviceStatus s = dev.AutoTune(3, &found);
  // On an input without a tuner, AutoTune fails, names the input and the node, and sets found to
  // false.
  EXPECT_EQ(s.message, "input S-Video 0 of " + path + " has no tuner");
  EXPECT_FALSE(found);
}

TEST_F(Vivid, CaptionBytesFromLine21SlicedAndRaw) {
  // NTSC M on the TV input; the caption bytes are read on this combination.
  ASSERT_TRUE(dev.SetStandard(AnalogVideo_NTSC_M));
  ASSERT_TRUE(dev.SetInput(0));
  const std::string vbi = dev.Describe().vbiPath;
  ASSERT_FALSE(vbi.empty());
  {
    VbiReader probe;
    ASSERT_TRUE(probe.Open(vbi));
    EXPECT_EQ(probe.ActiveMode(), VbiReader::Mode::kSliced) << "the device's own slicer comes first";
  }
  for (VbiReader::Mode mode : {VbiReader::Mode::kSliced, VbiReader::Mode::kRaw}) {
    SCOPED_TRACE(mode == VbiReader::Mode::kSliced ? "sliced" : "raw");
    VbiReader reader;
    ASSERT_TRUE(reader.Open(vbi, mode));
    EXPECT_EQ(reader.ActiveMode(), mode);
    std::mutex m;
    std::condition_variable cv;
    std::string text;
    int badParity = 0, pairs = 0;
    ASSERT_TRUE(reader.Start(
        [&](const VbiReader::CaptionPair& p) {
          std::lock_guard lock(m);
          // Only field 1's pairs count. Their bytes are masked to 7 bits, and only printable ASCII
          // is kept as text.
          if (p.field != 1) return;
          ++pairs;
          if (!p.parityOk) ++badParity;
          for (uint8_t b : p.byte) {
            char c = static_cast<char>(b & 0x7f);
            if (c >= 0x20 && c < 0x7f) text += c;
          }
          cv.notify_all();
        },
        {}));
    {
      std::unique_lock lock(m);
      // Waits up to 8 s for the greeting. The wait's result is not used, because the same search
      // is asserted after Stop.
      cv.wait_for(lock, 8s, [&] { return text.find("Hello world!") != std::string::npos; });
    }
    // After Stop no callback runs, so `text` and the counters are read below without the lock.
    reader.Stop();
    EXPECT_NE(text.find("Hello world!"), std::string::npos) << "read: " << text;
    EXPECT_EQ(badParity, 0) << "of " << pairs;
  }
}

TEST_F(Vivid, FramesInEveryLayoutWithTimesAndSequences) {
  ASSERT_TRUE(dev.SetInput(1));
  ASSERT_TRUE(dev.SetStandard(AnalogVideo_PAL_B));
  struct Case {
    const char* what;
    StreamRequest req;
    bool passThrough;
    bool mmap;
  };
  // A source fourcc of 0 leaves the device's pixel format to the backend. useRead asks for read()
  // in place of mapped buffers.
  auto req = [](RgbFormat f, bool bottomUp, uint32_t source = 0, bool read = false) {
    StreamRequest r;
    r.format = f;
    r.bottomUp = bottomUp;
    r.sourceFourcc = source;
    r.useRead = read;
    return r;
  };
  // Pass-through is expected only where the driver's buffer already is the result: top-down RGB24
  // and native RGB555. A bitmap row order, a YUYV source or read() all mean a copy, and read()
  // also means no mmap.
  const Case cases[] = {
      {"rgb24 top-down", req(RgbFormat::kRgb24, false), true, true},
      {"rgb24 bitmap", req(RgbFormat::kRgb24, true), false, true},
      {"rgb555 native", req(RgbFormat::kRgb555, false), true, true},
      {"rgb32 native bitmap", req(RgbFormat::kRgb32, true), false, true},
      {"rgb24 from yuyv", req(RgbFormat::kRgb24, false, v4l2_fourcc('Y', 'U', 'Y', 'V')), false, true},
      {"rgb555 from yuyv", req(RgbFormat::kRgb555, false, v4l2_fourcc('Y', 'U', 'Y', 'V')), false, true},
      {"rgb32 from yuyv", req(RgbFormat::kRgb32, false, v4l2_fourcc('Y', 'U', 'Y', 'V')), false, true},
      {"rgb24 by read", req(RgbFormat::kRgb24, false, 0, true), false, false},
  };
  // 75% colour bars, sampled mid-height in bars 1, 2 and 5: white, yellow, magenta.
  const int barX[3] = {45, 135, 405};
  // 75% of 255 is about 191, stored in BGR order. Yellow is red plus green, so its blue is 0;
  // magenta has no green. With 90-pixel bars across 720, x = 405 is the middle of the fifth bar.
  const int expectBgr[3][3] = {{191, 191, 191}, {0, 191, 191}, {191, 0, 191}};
  std::vector<uint8_t> topDown;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FrameSink sink(dev);
    StreamFormat f;
    ASSERT_TRUE(Stream(dev, c.req, sink, &f));
    EXPECT_EQ(f.width, 720);
    EXPECT_EQ(f.height, 576);
    EXPECT_EQ(f.passThrough, c.passThrough);
    EXPECT_EQ(f.mmap, c.mmap);
    // Rows have no padding. For example, RGB24 gives 720 * 24 / 8 = 2160 bytes, RGB555 gives 1440
    // and RGB32 gives 2880.
    EXPECT_EQ(f.stride, 720u * BitsPerPixel(c.req.format) / 8);
    EXPECT_EQ(f.imageSize, f.stride * 576);
    EXPECT_TRUE(sink.WaitFrames(12, 10s)) << sink.error;
    dev.StopStreaming();
    // Read after the stop, so the counts no longer move while they are compared.
    const StreamStats stats = dev.Stats();
    std::lock_guard lock(sink.m);
    ASSERT_GE(sink.times.size(), 12u);
    for (size_t i = 1; i < sink.times.size(); ++i) {
      EXPECT_GT(sink.times[i], sink.times[i - 1]) << "frame " << i;
      EXPECT_GT(sink.sequences[i], sink.sequences[i - 1]) << "frame " << i;
    }
    if (c.mmap) {
      // With mapped buffers, sequence numbers count every frame the driver made. For example,
      // sequences 10 to 25 span 16 frames; if 14 arrived, exactly 2 must be counted as dropped.
      const uint64_t span = sink.sequences.back() - sink.sequences.front() + 1;
      EXPECT_EQ(stats.frames, sink.times.size());
      EXPECT_EQ(stats.dropped, span - stats.frames) << "sequence gaps are the dropped frames";
    }
    if (c.mmap) {
      // Driver time stamps: one PAL frame period per sequence step, however
      // loaded the machine is.
      const double perStep = double(sink.times.back() - sink.times.front()) /
                             double(sink.sequences.back() - sink.sequences.front());
      // 400000 units of 100 ns (40 ms) per step, within 10%.
      EXPECT_NEAR(perStep, 400000, 40000);
    }

    const std::vector<uint8_t>& px = sink.last;
    ASSERT_EQ(px.size(), f.imageSize);
    for (int b = 0; b < 3; ++b) {
      // Mid-height row 288 plus the bar's pixel offset. For RGB24 at x = 45 that is 288 * 2160 +
      // 135. In the bottom-up layout row 288 from the end is still inside the same bars.
      const size_t at = size_t(288) * f.stride + size_t(barX[b]) * BitsPerPixel(c.req.format) / 8;
      int bgr[3];
      if (c.req.format == RgbFormat::kRgb555) {
        // Little-endian 16-bit value with 5 bits each for blue (low), green and red. Shifting left
        // by 3 scales 0..31 to 0..248, so 191 is stored as 23 and read back as 184, within the
        // tolerance of 24.
        const int v = px[at] | (px[at + 1] << 8);
        bgr[0] = (v & 0x1f) << 3;
        bgr[1] = ((v >> 5) & 0x1f) << 3;
        bgr[2] = ((v >> 10) & 0x1f) << 3;
      } else {
        for (int k = 0; k < 3; ++k) bgr[k] = px[at + k];
      }
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(bgr[k], expectBgr[b][k], 24) << "bar " << b << " channel " << k;
      if (c.req.format == RgbFormat::kRgb32) {
        // The fourth byte of each RGB32 pixel is 0xff.
        EXPECT_EQ(px[at + 3], 0xff);
      }
    }
    // The top-down frame from the first case is kept, so the bitmap case that follows it has a
    // reference to compare against.
    if (c.passThrough) topDown = px;
    if (std::string(c.what) == "rgb24 bitmap") {
      // The text in the picture's top rows sits at the buffer's end.
      ASSERT_EQ(topDown.size(), px.size());
      const size_t stride = f.stride;
      // Sum of absolute byte differences between a row of the top-down frame and a row of this
      // one.
      auto rowDiff = [&](size_t rowA, size_t rowB) {
        long d = 0;
        for (size_t x = 0; x < stride; ++x) d += std::abs(int(topDown[rowA * stride + x]) - int(px[rowB * stride + x]));
        return d;
      };
      long straight = 0, flipped = 0;
      // The top 48 rows of the top-down frame are compared both with the same rows and with their
      // mirrored rows (575 - y) in this frame.
      for (size_t y = 0; y < 48; ++y) {
        straight += rowDiff(y, y);
        flipped += rowDiff(y, 575 - y);
      }
      // The mirrored comparison must differ less than a quarter as much as the straight one.
      EXPECT_LT(flipped * 4, straight) << "rows are not in bitmap order";
    }
  }
}

TEST_F(Vivid, LeasesOutliveTheStreamAndHeldLeasesDoNotStarveIt) {
  ASSERT_TRUE(dev.SetInput(1));
  FrameSink sink(dev);
  sink.keep = 8;  // more than the driver's four buffers
  StreamRequest req;
  req.bottomUp = false;
  StreamFormat f;
  ASSERT_TRUE(Stream(dev, req, sink, &f));
  // A default request with rows top-down must pass the driver's buffers through, so the held
  // leases are driver buffers.
  ASSERT_TRUE(f.passThrough);
  EXPECT_TRUE(sink.WaitFrames(16, 10s)) << sink.error;
  dev.StopStreaming();
  std::vector<FrameLease> held;
  {
    std::lock_guard lock(sink.m);
    // Swapped out under the lock, so the leases live on in this scope after the stream stops and
    // the device closes.
    held.swap(sink.held);
  }
  ASSERT_EQ(held.size(), 8u);
  dev.Close();
  // Every held frame is still a whole picture: bar 1 is still white.
  for (const FrameLease& l : held) {
    // Green byte of bar 0 at mid-height, read from each lease after Close.
    const uint8_t* p = l->data + 288 * f.stride + 45 * 3;
    EXPECT_NEAR(p[1], 191, 24);
  }
  // All leases are released first, then the node is opened and streamed again to show it is still
  // usable.
  held.clear();
  ASSERT_TRUE(dev.Open(path));
  FrameSink again(dev);
  ASSERT_TRUE(Stream(dev, req, again, nullptr));
  EXPECT_TRUE(again.WaitFrames(3, 10s)) << again.error;
}

TEST_F(Vivid, FramesWithNoFreeBufferAreCountedAsDropped) {
  ASSERT_TRUE(dev.SetInput(1));
  FrameSink sink(dev);
  sink.keep = 1000;  // hold every copied frame: the stream's pool runs dry
  StreamRequest req;
  // Bottom-up rows need a copy of each frame, so every lease is a copy from the stream's own pool,
  // and holding them all drains it.
  req.bottomUp = true;  // a copy per frame
  StreamFormat f;
  ASSERT_TRUE(Stream(dev, req, sink, &f));
  ASSERT_FALSE(f.passThrough);
  const auto t0 = std::chrono::steady_clock::now();
  while (dev.Stats().dropped < 3 && std::chrono::steady_clock::now() - t0 < 20s) std::this_thread::sleep_for(50ms);
  const StreamStats dry = dev.Stats();
  EXPECT_GE(dry.dropped, 3u);
  {
    std::lock_guard lock(sink.m);
    EXPECT_EQ(sink.held.size(), dry.frames) << "frames were delivered while every buffer was held";
    // Releasing the held leases gives their buffers back to the stream's pool.
    sink.held.clear();  // give them all back
  }
  const uint64_t before = dev.Stats().frames;
  // Measured from the same start time, so the whole test is bounded by 30 s.
  while (dev.Stats().frames < before + 3 && std::chrono::steady_clock::now() - t0 < 30s) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(dev.Stats().frames, before + 3) << "the stream did not recover once buffers came back";
}

TEST_F(Vivid, StopFromTheFrameCallbackEndsTheStreamWithoutJoiningItself) {
  ASSERT_TRUE(dev.SetInput(1));
  std::atomic<int> calls{0};
  // The frame callback stops its own stream. The empty error callback ({}) means errors are not
  // watched here.
  ASSERT_TRUE(dev.StartStreaming(StreamRequest{}, [&](FrameLease) {
    ++calls;
    dev.StopStreaming();
  }, {}));
  while (calls == 0) std::this_thread::sleep_for(10ms);
  // A further 300 ms to catch any frame that arrives after the stop.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls.load(), 1) << "frames after a stop from the callback";
  // A new stream joins the old thread first.
  FrameSink sink(dev);
  DeviceStatus st = Stream(dev, StreamRequest{}, sink, nullptr);
  ASSERT_TRUE(st) << st.message;
  EXPECT_TRUE(sink.WaitFrames(2, 10s)) << sink.error;
}

TEST_F(Vivid, StopReturnsPromptlyWhateverTheStreamIsDoing) {
  ASSERT_TRUE(dev.SetInput(1));
  for (int round = 0; round < 8; ++round) {
    FrameSink sink(dev);
    StreamRequest req;
    // Odd rounds use read() and even rounds use mapped buffers. Rounds 0 and 4 wait for a frame
    // first, so some stops hit a stream that is delivering and others one that has not yet
    // delivered.
    req.useRead = round % 2 == 1;
    DeviceStatus st = Stream(dev, req, sink, nullptr);
    ASSERT_TRUE(st) << st.message << " in round " << round;
    if (round % 4 == 0) sink.WaitFrames(1, 5s);
    // A stop that waited for a frame or a poll timeout would show in the
    // emulated guest as seconds; the driver's own stop of a read() stream
    // has been seen to take up to 1.4 s there after the recording tests.
    const auto t0 = std::chrono::steady_clock::now();
    dev.StopStreaming();
    // A stop must return within 500 ms for mapped buffers and within 2 s for read().
    EXPECT_LT(std::chrono::steady_clock::now() - t0, req.useRead ? 2000ms : 500ms) << "round " << round;
    EXPECT_FALSE(dev.IsStreaming());
  }
}

TEST(LoopbackAudio, SamplesCountedOnTheirOwnClockAndOverrunsRecovered) {
  auto devices = AlsaCapture::Enumerate();
  std::string pcm;
  for (const auto& d : devices) {
    // Capture is on device 1 of the loopback card; aplay below plays into device 0.
    if (d.pcm == "plughw:CARD=Loopback,DEV=1") pcm = d.pcm;
  }
  ASSERT_FALSE(pcm.empty()) << "no loopback capture device listed";
  // The listing begins with the "default" entry.
  EXPECT_EQ(devices[0].pcm, "default");

  // Play noise into the loopback's other end for the whole test.
  FILE* player = popen("exec aplay -q -D hw:Loopback,0 -t raw -f S16_LE -r 44100 -c 2 -d 5 /dev/urandom", "r");
  ASSERT_TRUE(player);
  std::this_thread::sleep_for(300ms);

  // Under emulation aplay can take a while to configure its end, and until
  // it has, the loopback may refuse the capture side's parameters.
  AlsaCapture cap;
  bool opened = false;
  // Up to ten attempts, 300 ms apart. The assignment inside the condition ends the loop on the
  // first success.
  for (int i = 0; i < 10 && !(opened = cap.Open(pcm, {44100, 16, 2}, 20)); ++i) std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(opened) << cap.LastError();
  std::mutex m;
  uint64_t frames = 0, nonZero = 0, timeline = 0;
  bool contiguous = true;
  // exchange(false) lets exactly one callback see the flag and stall.
  std::atomic<bool> stall{false};
  ASSERT_TRUE(cap.Start([&](const AudioBlock& b) {
    if (stall.exchange(false)) std::this_thread::sleep_for(1200ms);  // let the ring (160 ms) overflow
    std::lock_guard lock(m);
    // Sound lost to the overrun is counted on the timeline before the
    // block that follows it, so the stream keeps its length.
    contiguous = contiguous && b.firstFrame == timeline + b.missingFrames;
    timeline = b.firstFrame + b.frames;
    frames += b.frames;
    // Counts non-zero bytes, which shows that the played noise actually arrived.
    for (uint32_t i = 0; i < b.bytes; ++i) nonZero += b.data[i] != 0;
  }));
  // A warm-up before the rate is measured.
  std::this_thread::sleep_for(500ms);
  const auto wall0 = std::chrono::steady_clock::now();
  uint64_t f0;
  {
    std::lock_guard lock(m);
    f0 = frames;
  }
  std::this_thread::sleep_for(1500ms);
  uint64_t f1;
  {
    std::lock_guard lock(m);
    f1 = frames;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  // Frames counted per second of wall time must be within 15% of 44100.
  EXPECT_NEAR((f1 - f0) / secs, 44100, 44100 * 0.15);
  stall = true;
  // Covers the 1.2 s stall and the recovery after it, before Stop.
  std::this_thread::sleep_for(2000ms);
  cap.Stop();
  pclose(player);
  const AudioStats stats = cap.Stats();
  EXPECT_GE(stats.overruns, 1u);
  EXPECT_TRUE(contiguous);
  // The 1.2 s held up, less what the ring kept, measured by the device's
  // own time stamps (loosely: the emulated machine's timing wanders).
  EXPECT_GE(stats.gaps, 1u);
  // Between half a second and one and a half seconds of frames must be reported as lost.
  EXPECT_GT(stats.missingFrames, 44100u / 2);
  EXPECT_LT(stats.missingFrames, 44100u * 3 / 2);
  EXPECT_EQ(stats.frames, frames);
  // At 4 bytes per 16-bit stereo frame, this needs on average more than one non-zero byte per
  // frame.
  EXPECT_GT(nonZero, frames);  // the played noise arrived
  std::printf("loopback: %llu frames, %llu overruns, %llu frames of sound lost and filled\n",
              static_cast<unsigned long long>(frames), static_cast<unsigned long long>(stats.overruns),
              static_cast<unsigned long long>(stats.missingFrames));
}

// Last: vivid's Disconnect button unregisters the device for good.
TEST_F(Vivid, ZDeviceVanishingMidStreamEndsTheStreamWithAnError) {
  ASSERT_TRUE(dev.SetInput(1));
  uint32_t disconnect = 0;
  // vivid's control of this name unregisters the device when set.
  ASSERT_TRUE(dev.FindControl("Disconnect", &disconnect));
  FrameSink sink(dev);
  ASSERT_TRUE(Stream(dev, StreamRequest{}, sink, nullptr));
  ASSERT_TRUE(sink.WaitFrames(3, 10s)) << sink.error;
  ASSERT_TRUE(dev.SetControl(disconnect, 0));
  {
    std::unique_lock lock(sink.m);
    // The error callback must fire within 5 s, and its message must name the node.
    ASSERT_TRUE(sink.cv.wait_for(lock, 5s, [&] { return !sink.error.empty(); })) << "no error after disconnect";
    EXPECT_NE(sink.error.find(path), std::string::npos) << sink.error;
    std::printf("stream ended with: %s\n", sink.error.c_str());
  }
  const auto t0 = std::chrono::steady_clock::now();
  dev.StopStreaming();
  // After the device is gone, stopping must still return within 500 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  int32_t v = 0;
  // Controls fail and a new stream is refused on the vanished device.
  EXPECT_FALSE(dev.GetProcAmp(ProcAmp::kBrightness, &v));
  FrameSink again(dev);
  EXPECT_FALSE(Stream(dev, StreamRequest{}, again, nullptr));
  dev.Close();
}
