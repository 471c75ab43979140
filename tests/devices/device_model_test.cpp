// The device layer's tables and configuration, and its error texts for
// nodes that are no capture devices.
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/devices/v4l2/analog.h"
#include "platform/devices/v4l2/device_config.h"
#include "platform/devices/v4l2/v4l2_device.h"

using namespace platform::devices;

// For each table entry, the V4L2 mask must be non-zero, must share no bit with any earlier entry
// (`seen` holds their union), and must map back to the same analog value.
TEST(AnalogStandards, EveryStandardMapsToItsOwnV4l2BitAndBack) {
  uint64_t seen = 0;
  for (const StandardMapping& m : StandardTable()) {
    const uint64_t v = V4l2StdFromAnalog(m.analog);
    EXPECT_NE(v, 0u) << m.name;
    EXPECT_EQ(v & seen, 0u) << m.name << " shares a V4L2 bit with another standard";
    seen |= v;
    EXPECT_EQ(AnalogFromV4l2Std(v), m.analog) << m.name;
  }
  EXPECT_EQ(StandardTable().size(), 20u);
}

// Masks covering several bits (PAL_BG, PAL_DK, NTSC_M) map to a single analog value; masks with no
// counterpart, and zero, map to AnalogVideo_None.
TEST(AnalogStandards, ReadsCompositeAndForeignV4l2Values) {
  struct Case {
    uint64_t v4l2;
    uint32_t analog;
  } cases[] = {
      {V4L2_STD_NTSC_M, AnalogVideo_NTSC_M},
      {V4L2_STD_NTSC_M_JP, AnalogVideo_NTSC_M_J},
      {V4L2_STD_PAL_BG, AnalogVideo_PAL_B},      // B, B1 and G: the first in table order
      {V4L2_STD_PAL_DK, AnalogVideo_PAL_D},
      {V4L2_STD_PAL_I, 0x100},
      {V4L2_STD_PAL_M, 0x200},
      {V4L2_STD_PAL_N, 0x400},
      {V4L2_STD_SECAM_B, 0x1000},
      {V4L2_STD_SECAM_D, 0x2000},
      {V4L2_STD_SECAM_L, AnalogVideo_SECAM_L},
      {V4L2_STD_SECAM_LC, AnalogVideo_SECAM_L1},
      {V4L2_STD_NTSC_M_KR, AnalogVideo_None},    // no counterpart
      {V4L2_STD_ATSC_8_VSB, AnalogVideo_None},
      {0, AnalogVideo_None},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AnalogFromV4l2Std(c.v4l2), c.analog) << std::hex << c.v4l2;
  }
  // Unlike AnalogFromV4l2Std, this returns every analog standard the mask covers, OR-ed together.
  EXPECT_EQ(AnalogSetFromV4l2Std(V4L2_STD_NTSC), AnalogVideo_NTSC_M | AnalogVideo_NTSC_M_J);
  EXPECT_EQ(LinesOfStandard(AnalogVideo_PAL_M), 525);
  EXPECT_EQ(LinesOfStandard(AnalogVideo_PAL_N_COMBO), 625);
  EXPECT_EQ(LinesOfStandard(AnalogVideo_SECAM_K1), 625);
  EXPECT_EQ(V4l2StdFromAnalog(0x3), 0u);  // two standards at once is none
}

TEST(ProcAmpScale, EndsCentreAndRoundTripOnEachRange) {
  struct Case {
    ControlRange r;
    int32_t atCentre;
  } cases[] = {
      {{0, 255, 1, 128}, 128},    // 127.5 rounds up
      {{-128, 128, 1, 0}, 0},
      {{128, 383, 1, 256}, 256},
      {{0, 65280, 256, 32768}, 32768},
      {{-10, 10, 5, 0}, 0},
      {{0, 100, 3, 50}, 51},      // a grid that does not reach max
  };
  // The 0..10000 scale is clamped at both ends onto min and max. For 5000 on {0,255,1}, 127.5
  // rounds to 128. On {0,100,3} the grid points are 48 and 51, and 50 lies nearer 51.
  for (const Case& c : cases) {
    const ControlRange& r = c.r;
    EXPECT_EQ(ProcAmpToDevice(0, r), r.min);
    EXPECT_EQ(ProcAmpToDevice(10000, r), r.max);
    EXPECT_EQ(ProcAmpToDevice(-5, r), r.min);
    EXPECT_EQ(ProcAmpToDevice(20000, r), r.max);
    EXPECT_EQ(ProcAmpToDevice(5000, r), c.atCentre) << r.min << ".." << r.max;
    EXPECT_EQ(ProcAmpFromDevice(r.min, r), 0);
    EXPECT_EQ(ProcAmpFromDevice(r.max, r), 10000);
    int32_t prev = r.min;
    // Half a device step in scale units, plus one for rounding. On {0,255,1}: 10000 / 255 = 39,
    // halved to 19, plus 1 gives 20. On {-10,10,5}: 50000 / 20 = 2500, giving 1251.
    const int32_t tolerance = (10000 * r.step) / (r.max - r.min) / 2 + 1;
    for (int32_t v = 0; v <= 10000; v += 37) {
      int32_t dev = ProcAmpToDevice(v, r);
      EXPECT_GE(dev, prev) << "not monotonic at " << v;
      // max is allowed off the grid, since a step may not divide the range: on {0,100,3} the last
      // grid point is 99, yet 10000 maps to 100.
      EXPECT_EQ((dev - r.min) % r.step == 0 || dev == r.max, true) << dev << " is off the grid";
      EXPECT_NEAR(ProcAmpFromDevice(dev, r), v, tolerance) << v;
      prev = dev;
    }
  }
  // With min equal to max, every scale value maps to 5, and 5 maps back to the scale's centre,
  // 5000.
  const ControlRange empty{5, 5, 1, 5};
  EXPECT_EQ(ProcAmpToDevice(9000, empty), 5);
  EXPECT_EQ(ProcAmpFromDevice(5, empty), 5000);
}

// A program that reads a value back and sets what it read (every start-up
// and stop) must not walk it: 256 steps cannot hold the 10001 values, so a
// value set reads back as itself while the device holds what it produced.
TEST(ProcAmpScale, ValueSetReadsBackAsItselfUntilTheDeviceChanges) {
  const ControlRange ranges[] = {{0, 255, 1, 128}, {128, 383, 1, 256}, {256, 511, 1, 384},
                                 {-128, 127, 1, 0}, {0, 100, 3, 50},   {0, 65535, 1, 32768}};
  for (const ControlRange& r : ranges) {
    SCOPED_TRACE(r.min);
    // Each cycle sets the value, records what was set and the device value it produced, then reads
    // back with the device unchanged. If any cycle drifted, value / 39 would no longer equal ui
    // after three cycles.
    for (int32_t ui = 0; ui <= 255; ++ui) {  // the program's values, x39 as the library sends them
      std::optional<ProcAmpSetting> last;
      int32_t value = ui * 39;
      for (int cycle = 0; cycle < 3; ++cycle) {
        const int32_t dev = ProcAmpToDevice(value, r);
        last = ProcAmpSetting{value, dev, r};
        value = ProcAmpReported(last, dev, r);
      }
      ASSERT_EQ(value / 39, ui) << "walked from " << ui;
    }
  }
  // Changed by another program, or a range moved by an input switch: the
  // device's own value, mapped.
  const ControlRange r{0, 255, 1, 128};
  // 4992 maps to 127 on {0,255,1}. Once the device reports 200 instead, the recorded setting is
  // ignored and 200 is mapped directly.
  const ProcAmpSetting set{4992, ProcAmpToDevice(4992, r), r};
  EXPECT_EQ(ProcAmpReported(set, 200, r), ProcAmpFromDevice(200, r));
  const ControlRange moved{128, 383, 1, 256};
  EXPECT_EQ(ProcAmpReported(set, set.device, moved), ProcAmpFromDevice(set.device, moved));
  // With no recorded setting, the device value is mapped as is: 255, the range's max, reads as
  // 10000.
  EXPECT_EQ(ProcAmpReported(std::nullopt, 255, r), 10000);
}

TEST(ChannelTables, PublishedCarrierFrequencies) {
  struct Case {
    ChannelTable t;
    int channel;
    double mhz;  // 0: no such channel
  } cases[] = {
      {ChannelTable::kNtscBroadcast, 1, 0},       {ChannelTable::kNtscBroadcast, 2, 55.25},
      {ChannelTable::kNtscBroadcast, 4, 67.25},   {ChannelTable::kNtscBroadcast, 5, 77.25},
      {ChannelTable::kNtscBroadcast, 6, 83.25},   {ChannelTable::kNtscBroadcast, 7, 175.25},
      {ChannelTable::kNtscBroadcast, 13, 211.25}, {ChannelTable::kNtscBroadcast, 14, 471.25},
      {ChannelTable::kNtscBroadcast, 69, 801.25}, {ChannelTable::kNtscBroadcast, 83, 885.25},
      {ChannelTable::kNtscBroadcast, 84, 0},      {ChannelTable::kEuropeCcir, 2, 48.25},
      {ChannelTable::kEuropeCcir, 4, 62.25},      {ChannelTable::kEuropeCcir, 5, 175.25},
      {ChannelTable::kEuropeCcir, 12, 224.25},    {ChannelTable::kEuropeCcir, 13, 0},
      {ChannelTable::kEuropeCcir, 20, 0},         {ChannelTable::kEuropeCcir, 21, 471.25},
      {ChannelTable::kEuropeCcir, 69, 855.25},    {ChannelTable::kEuropeCcir, 70, 0},
      {ChannelTable::kEuropeCcir, 125, 0},
  };
  // Expected frequencies are in Hz, rounded from MHz: 55.25 gives 55250000. A table value of 0
  // expects an empty result, as for NTSC channel 1 and 84 and for CCIR 13 to 20 and past 69.
  for (const Case& c : cases) {
    auto f = ChannelFrequency(c.t, c.channel);
    if (c.mhz == 0) {
      EXPECT_FALSE(f) << c.channel;
    } else {
      ASSERT_TRUE(f) << c.channel;
      EXPECT_EQ(*f, static_cast<uint64_t>(c.mhz * 1e6 + 0.5)) << c.channel;
    }
  }
  // PAL_M uses the NTSC broadcast table, the other PAL and SECAM standards shown use the CCIR
  // table.
  EXPECT_EQ(ChannelTableForStandard(AnalogVideo_NTSC_M), ChannelTable::kNtscBroadcast);
  EXPECT_EQ(ChannelTableForStandard(AnalogVideo_PAL_M), ChannelTable::kNtscBroadcast);
  EXPECT_EQ(ChannelTableForStandard(AnalogVideo_PAL_B), ChannelTable::kEuropeCcir);
  EXPECT_EQ(ChannelTableForStandard(AnalogVideo_SECAM_L), ChannelTable::kEuropeCcir);
}

TEST(Connectors, MappedByTypeAndNameOrByConfiguration) {
  auto in = [](uint32_t i, const char* name, bool tuner = false) {
    InputInfo x;
    x.index = i;
    x.name = name;
    x.tuner = tuner;
    return x;
  };
  // With nothing configured, vivid's S-Video goes to its first S-Video input, its tuner to input
  // 0, and its composite to the remaining S-Video input. On bttv, Composite1 takes composite. A
  // webcam's single input becomes composite.
  const std::vector<InputInfo> vivid = {in(0, "TV 0", true), in(1, "S-Video 0"), in(2, "S-Video 1")};
  const std::vector<InputInfo> bttv = {in(0, "Television", true), in(1, "Composite1"), in(2, "S-Video"),
                                       in(3, "Composite3")};
  const std::vector<InputInfo> webcam = {in(0, "Camera 1")};
  struct Case {
    const char* what;
    const std::vector<InputInfo>* inputs;
    const char *svideo, *tuner, *composite;
    int expect[3];  // S-Video, tuner, Composite
    bool problem;
  } cases[] = {
      {"vivid", &vivid, "", "", "", {1, 0, 2}, false},
      {"bttv", &bttv, "", "", "", {2, 0, 1}, false},
      {"webcam", &webcam, "", "", "", {-1, -1, 0}, false},
      {"by name", &vivid, "S-Video 1", "", "S-Video 0", {2, 0, 1}, false},
      {"by index", &bttv, "", "", "3", {2, 0, 3}, false},
      {"wrong name", &vivid, "s-video 0", "", "", {-1, 0, 1}, true},
      {"bad index", &webcam, "", "", "7", {0, -1, -1}, true},
      {"none", nullptr, "", "", "", {-1, -1, -1}, false},
  };
  const std::vector<InputInfo> none;
  // A configured name must match exactly, case included. A mismatch (wrong name) or an unknown
  // index (bad index) leaves that connector at -1 and reports a problem. In those cases an input
  // the configuration failed to claim takes another slot: composite 1 on vivid, S-Video 0 on the
  // webcam. Null inputs map nothing and report nothing.
  for (const Case& c : cases) {
    std::string problem;
    ConnectorMap m = MapConnectors(c.inputs ? *c.inputs : none, c.svideo, c.tuner, c.composite, &problem);
    EXPECT_EQ(m[Connector::kSVideo], c.expect[0]) << c.what;
    EXPECT_EQ(m[Connector::kTuner], c.expect[1]) << c.what;
    EXPECT_EQ(m[Connector::kComposite], c.expect[2]) << c.what;
    EXPECT_EQ(!problem.empty(), c.problem) << c.what << ": " << problem;
  }
  std::string problem;
  MapConnectors(vivid, "Camera", "", "", &problem);
  // The problem text is compared whole, including its trailing space.
  EXPECT_EQ(problem, "S-Video is set to 'Camera', which names no input of this device. ");
}

TEST(Connectors, ConexantDriversByName) {
  // Names are compared exactly and case-sensitively, so "BTTV" and a bare "cx" are refused.
  for (const char* d : {"bttv", "cx88", "cx8800", "cx23885", "cx18", "cx231xx"}) EXPECT_TRUE(IsConexantDriver(d)) << d;
  for (const char* d : {"vivid", "uvcvideo", "em28xx", "saa7134", "BTTV", "cx"}) EXPECT_FALSE(IsConexantDriver(d)) << d;
}

TEST(DeviceConfigFile, ParsesSectionsKeysAndReportsMistakes) {
  const char* text =
      "# comment\n"
      "[video /dev/video2]\n"
      "name = Conexant Capture (USB grabber)  ; trailing comment\n"
      "svideo = S-Video 0\n"
      "composite = 1\n"
      "default = yes\n"
      "\n"
      "[video card=USB2.0 Grabber]\n"
      "tuner=TV 0\n"
      "nmae = oops\n"
      "[video bus=usb-0000:00:14.0-3]\n"
      "default = maybe\n"
      "[audio]\n"
      "default = hw:CARD=Loopback,DEV=1\n"
      "pcm = filecap\n"
      "pcm = other#notacomment\n"
      "[sound]\n"
      "x = 1\n"
      "[video ]\n"
      "stray line\n";
  DeviceConfig c = DeviceConfig::Parse(text, "test.conf");
  ASSERT_EQ(c.video.size(), 3u);
  EXPECT_EQ(c.video[0].match, VideoDeviceRule::Match::kPath);
  EXPECT_EQ(c.video[0].key, "/dev/video2");
  EXPECT_EQ(c.video[0].name, "Conexant Capture (USB grabber)");
  EXPECT_EQ(c.video[0].svideo, "S-Video 0");
  EXPECT_EQ(c.video[0].composite, "1");
  EXPECT_TRUE(c.video[0].isDefault);
  EXPECT_EQ(c.video[1].match, VideoDeviceRule::Match::kCard);
  EXPECT_EQ(c.video[1].key, "USB2.0 Grabber");
  EXPECT_EQ(c.video[1].tuner, "TV 0");
  EXPECT_EQ(c.video[2].match, VideoDeviceRule::Match::kBus);
  // "maybe" is rejected, so the rule keeps isDefault false.
  EXPECT_FALSE(c.video[2].isDefault);
  EXPECT_EQ(c.defaultAudio, "hw:CARD=Loopback,DEV=1");
  EXPECT_EQ(c.extraPcms, (std::vector<std::string>{"filecap", "other#notacomment"}));
  EXPECT_EQ(c.warnings, (std::vector<std::string>{
                            "test.conf line 10: unknown key 'nmae'",
                            "test.conf line 12: default wants yes or no, not 'maybe'",
                            "test.conf line 17: unknown section [sound]",
                            "test.conf line 19: unknown section [video]",
                            "test.conf line 20: expected key = value",
                        }));

  // Each rule matches only by its own kind of key: path, card or bus. Card names are compared
  // case-sensitively, so a lower-case card finds nothing.
  EXPECT_EQ(c.Find("/dev/video2", "x", "y"), &c.video[0]);
  EXPECT_EQ(c.Find("/dev/video5", "USB2.0 Grabber", "y"), &c.video[1]);
  EXPECT_EQ(c.Find("/dev/video5", "z", "usb-0000:00:14.0-3"), &c.video[2]);
  EXPECT_EQ(c.Find("/dev/video5", "usb2.0 grabber", "y"), nullptr);
}

TEST(DeviceConfigFile, VirtualClocksTakeSignedPpmAndRefuseNonsense) {
  DeviceConfig c = DeviceConfig::Parse(
      "[virtual]\naudio_clock_ppm = -2000\nvideo_clock_ppm = +12.5\n"
      "[virtual]\naudio_clock_ppm = fast\nvideo_clock_ppm = 1e9\nclock = 3\n",
      "t.conf");
  // Both [virtual] sections fill the same fields. A rejected value warns and leaves the earlier
  // value in place, so -2000 survives "fast". "+12.5" is accepted, and 1e9 lies outside ±100000.
  EXPECT_EQ(c.virtualAudioPpm, -2000);
  EXPECT_EQ(c.virtualVideoPpm, 12.5);
  EXPECT_EQ(c.warnings, (std::vector<std::string>{
                            "t.conf line 5: audio_clock_ppm wants parts per million from -100000 to 100000, not 'fast'",
                            "t.conf line 6: video_clock_ppm wants parts per million from -100000 to 100000, not '1e9'",
                            "t.conf line 7: unknown key 'clock'",
                        }));
  EXPECT_EQ(DeviceConfig::Parse("").virtualAudioPpm, 0);
}

TEST(DeviceConfigFile, VirtualSoundLevelsTakeDbfsOrOff) {
  DeviceConfig c = DeviceConfig::Parse(
      "[virtual]\ntone_dbfs = -6.0206\nclick_dbfs = off\n"
      "[virtual]\ntone_dbfs = 3\ntone_dbfs = loud\nclick_dbfs = -130\nclick_dbfs =\n",
      "t.conf");
  // dBFS becomes linear amplitude: -6.0206 dB gives 10^(-6.0206/20) ≈ 0.5, and 0 gives 1.0. "off"
  // gives 0. Above 0, below -120, non-numeric or empty values are refused and leave the earlier
  // value.
  EXPECT_NEAR(c.virtualToneLevel, 0.5, 1e-5);
  EXPECT_EQ(c.virtualClickLevel, 0);
  EXPECT_EQ(c.warnings, (std::vector<std::string>{
                            "t.conf line 5: tone_dbfs wants a peak in dBFS from -120 to 0, not '3'",
                            "t.conf line 6: tone_dbfs wants a peak in dBFS from -120 to 0, not 'loud'",
                            "t.conf line 7: click_dbfs wants a peak in dBFS from -120 to 0 or off, not '-130'",
                            "t.conf line 8: click_dbfs wants a peak in dBFS from -120 to 0 or off, not ''",
                        }));
  // Unset, the tone and the click keep their levels of old.
  EXPECT_EQ(DeviceConfig::Parse("").virtualToneLevel, 0.25);
  // The default click level, against the tone's 0.25 on the line above.
  EXPECT_EQ(DeviceConfig::Parse("").virtualClickLevel, 0.9);
  EXPECT_EQ(DeviceConfig::Parse("[virtual]\ntone_dbfs = 0\n").virtualToneLevel, 1.0);
}

TEST(DeviceConfigFile, LoadsFromTheConfigFolderWithEnvironmentOverrides) {
  // mkdtemp replaces the X's in place, so the template must be a writable array.
  char tmpl[] = "/tmp/zorv-devconf-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  const std::string dir = tmpl;
  std::filesystem::create_directories(dir + "/ZorvCap");
  std::ofstream(dir + "/ZorvCap/devices.conf") << "[audio]\ndefault = fromfile\n";
  std::ofstream(dir + "/other.conf") << "[audio]\ndefault = fromother\n";

  // Cleared first so that overrides already set in the environment don't steer the paths under
  // test.
  unsetenv("ZORV_CONFIG_DIR");
  unsetenv("ZORV_DEVICES_CONF");
  unsetenv("ZORV_AUDIO_DEVICE");
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  EXPECT_EQ(DeviceConfigPath(), dir + "/ZorvCap/devices.conf");
  EXPECT_EQ(DeviceConfig::Load().defaultAudio, "fromfile");

  // ZORV_DEVICES_CONF replaces the folder lookup, ZORV_AUDIO_DEVICE then overrides the file's
  // default, and an empty ZORV_DEVICES_CONF loads no file at all.
  setenv("ZORV_DEVICES_CONF", (dir + "/other.conf").c_str(), 1);
  EXPECT_EQ(DeviceConfig::Load().defaultAudio, "fromother");
  setenv("ZORV_AUDIO_DEVICE", "fromenv", 1);
  EXPECT_EQ(DeviceConfig::Load().defaultAudio, "fromenv");
  setenv("ZORV_DEVICES_CONF", "", 1);
  unsetenv("ZORV_AUDIO_DEVICE");
  EXPECT_TRUE(DeviceConfig::Load().defaultAudio.empty());
  // Cleared again so later tests in the process don't inherit these overrides.
  unsetenv("ZORV_DEVICES_CONF");
  unsetenv("XDG_CONFIG_HOME");
  std::filesystem::remove_all(dir);
}

TEST(V4l2Errors, NamesTheCallTheNodeAndTheReason) {
  V4l2Device dev;
  DeviceStatus s = dev.Open("/dev/null");
  // /dev/null opens but refuses the capability query. The message names the call, the node and the
  // system's text, and the error keeps the errno.
  EXPECT_EQ(s.message, "VIDIOC_QUERYCAP on /dev/null: Inappropriate ioctl for device");
  EXPECT_EQ(s.error, ENOTTY);
  s = dev.Open("/nonexistent/video7");
  EXPECT_EQ(s.message, "open on /nonexistent/video7: No such file or directory");
  EXPECT_FALSE(dev.IsOpen());

  // A closed device refuses politely, streaming included.
  int32_t v = 0;
  // A closed device answers with a status rather than failing. The tests check the "not open" text
  // here and EBADF in the two calls below; StopStreaming on a closed device is expected to do no
  // harm.
  EXPECT_EQ(dev.GetProcAmp(ProcAmp::kHue, &v).message, "the video device is not open");
  EXPECT_EQ(dev.SetStandard(AnalogVideo_PAL_B).error, EBADF);
  EXPECT_EQ(dev.StartStreaming({}, {}, {}).error, EBADF);
  dev.StopStreaming();

  // The listed nodes are probed. Neither is a capture device, so the list comes back empty and
  // each failure is reported, in the order listed.
  setenv("ZORV_VIDEO_DEVICES", "/dev/null /nonexistent/video7", 1);
  std::vector<std::string> problems;
  auto list = EnumerateVideoDevices(DeviceConfig{}, &problems);
  unsetenv("ZORV_VIDEO_DEVICES");
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(problems, (std::vector<std::string>{
                          "VIDIOC_QUERYCAP on /dev/null: Inappropriate ioctl for device",
                          "open on /nonexistent/video7: No such file or directory",
                      }));

  VbiReader vbi;
  // The VBI reader reports in the same form: the call, the node and the reason, or "not open"
  // before Open succeeds.
  EXPECT_EQ(vbi.Open("/dev/null").message, "VIDIOC_QUERYCAP on /dev/null: Inappropriate ioctl for device");
  EXPECT_EQ(vbi.Start({}, {}).message, "the VBI device is not open");
}
