// The library's exports on the kernel's virtual TV card (vivid) and the ALSA
// loopback card (snd-aloop), through the real-device filters. Runs inside the
// VM (tests/vm); the recording it leaves is judged on the host by ffprobe
// (check-recording.sh).
//
// The library is used as a program uses it (libQelapi.so, no display); a
// second handle on the vivid node reads back what the card was told.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <sstream>
#include <thread>

#include "capture_library/exports/Qelapi.h"
#include "platform/devices/filters/device_filters.h"
#include "platform/devices/v4l2/analog.h"
#include "platform/devices/v4l2/v4l2_device.h"
#include "platform/media/base.h"

namespace dev = platform::devices;
using namespace std::chrono_literals;

namespace {

const char* kConf = "/tmp/zorv-filters-devices.conf";

std::string VividPath() {
  for (const auto& e : dev::EnumerateVideoDevices(dev::DeviceConfig{}))
    if (e.description.driver == "vivid") return e.path;
  return {};
}

// vivid's own name is not one the library picks: the configuration names it.
class VividLibrary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::ofstream(kConf) << "[video card=vivid]\nname = Conexant Capture (vivid)\n";
    setenv("ZORV_DEVICES_CONF", kConf, 1);
    unsetenv("DISPLAY");
  }
  void SetUp() override {
    path = VividPath();
    ASSERT_FALSE(path.empty()) << "no vivid device: is this running inside the VM (tests/vm)?";
    ASSERT_TRUE(probe.Open(path)) << path;
  }
  void TearDown() override { ZORV_Close(); }

  int Input() {
    int input = -1;
    EXPECT_TRUE(probe.GetInput(&input));
    return input;
  }
  int32_t Brightness() {
    uint32_t id = 0;
    int32_t v = -1;
    EXPECT_TRUE(probe.FindControl("Brightness", &id));
    EXPECT_TRUE(probe.GetControl(id, &v));
    return v;
  }

  std::string path;
  dev::V4l2Device probe;  // reads back what the library set
};

}  // namespace

TEST_F(VividLibrary, FoundUnderTheConfiguredNameAndItsCrossbarIsTheOneByName) {
  auto video = platform::media::EnumerateDevices(CLSID_VideoInputDeviceCategory);
  ASSERT_GE(video.size(), 2u);
  EXPECT_EQ(video.front().friendlyName, u"Conexant Capture (vivid)");
  EXPECT_EQ(video.front().path, path);
  EXPECT_EQ(video.back().path, "virtual");
  std::optional<CLSID> crossbar;
  for (const auto& f : platform::media::NamedFilters())
    if (f.name == u"Conexant Crossbar") crossbar = f.clsid;
  EXPECT_EQ(crossbar, dev::filters::CLSID_V4l2Crossbar);
}

TEST_F(VividLibrary, VideoSourceSwitchesTheCardsInputWhilePreviewing) {
  ASSERT_EQ(ZORV_Init(0, 320, 240) & 1, 1);
  // vivid: 0 "TV 0", 1 "S-Video 0", 2 "S-Video 1". S-Video takes the first
  // S-Video input; Composite, which vivid lacks, the first one left.
  struct Case {
    int source, input;
  } cases[] = {{1, 1}, {3, 2}, {1, 1}, {3, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(ZORV_SetVideoSource(c.source), 1);
    EXPECT_EQ(ZORV_GetVideoSource(), c.source);
    EXPECT_EQ(Input(), c.input);
  }
}

TEST_F(VividLibrary, EveryStandardOfTheTableIsSetAndReadBack) {
  ASSERT_EQ(ZORV_Init(0, 320, 240) & 1, 1);
  struct Case {
    int code;
    uint32_t analog;
  } cases[] = {{1, dev::AnalogVideo_NTSC_M}, {2, dev::AnalogVideo_NTSC_M_J}, {3, dev::AnalogVideo_PAL_B},
               {4, dev::AnalogVideo_PAL_M},  {5, dev::AnalogVideo_PAL_N},   {6, dev::AnalogVideo_SECAM_B}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(ZORV_SetVideoFormat(c.code), 1);
    EXPECT_EQ(ZORV_GetVideoFormat(), c.code);
    uint32_t analog = 0;
    EXPECT_TRUE(probe.GetStandard(&analog));
    EXPECT_EQ(analog, c.analog);
  }
}

TEST_F(VividLibrary, BrightnessEndsReachTheControlsRangeOnEachInput) {
  ASSERT_EQ(ZORV_Init(0, 320, 240) & 1, 1);
  for (int source : {1, 3}) {
    SCOPED_TRACE(source);
    ASSERT_EQ(ZORV_SetVideoSource(source), 1);
    dev::ControlRange range;
    ASSERT_TRUE(probe.ProcAmpRange(dev::ProcAmp::kBrightness, &range));
    EXPECT_EQ(ZORV_SetBrightness(0), 1);
    EXPECT_EQ(Brightness(), range.min);
    EXPECT_EQ(ZORV_GetBrightness(), 0);
    // 255 is 9945 of 10000: within one step of the range's top.
    EXPECT_EQ(ZORV_SetBrightness(255), 1);
    EXPECT_NEAR(Brightness(), range.max, range.step);
    EXPECT_EQ(ZORV_GetBrightness(), 255);
  }
}

// The program reads its colours back and sets them again at every start-up,
// stop and dialog, closing the library in between. On vivid's 0..255 and
// per-input brightness ranges (none a multiple of 39) a value must read back
// as itself and leave the control where it was; a switch of input carries
// the colour onto the new input's range.
TEST_F(VividLibrary, ColoursReadBackAsSetThroughRestartsAndInputSwitches) {
  ASSERT_EQ(ZORV_Init(0, 320, 240) & 1, 1);
  ASSERT_EQ(ZORV_SetVideoSource(1), 1);
  struct Colour {
    int32_t (*set)(int32_t);
    int32_t (*get)();
    const char* control;
  } colours[] = {{ZORV_SetBrightness, ZORV_GetBrightness, "Brightness"},
                 {ZORV_SetContrast, ZORV_GetContrast, "Contrast"},
                 {ZORV_SetSaturation, ZORV_GetSaturation, "Saturation"},
                 {ZORV_SetHue, ZORV_GetHue, "Hue"}};
  auto control = [&](const char* name) {
    uint32_t id = 0;
    int32_t v = -1;
    EXPECT_TRUE(probe.FindControl(name, &id));
    EXPECT_TRUE(probe.GetControl(id, &v));
    return v;
  };
  for (int32_t value : {0, 1, 77, 127, 128, 129, 200, 254, 255}) {
    SCOPED_TRACE(value);
    for (int c = 0; c < 4; ++c) {
      colours[c].set(value);
      EXPECT_EQ(colours[c].get(), value) << colours[c].control;
    }
  }
  // Each re-initialisation costs about a second under emulation: two values.
  for (int32_t value : {128, 200}) {
    SCOPED_TRACE(value);
    int32_t held[4];
    for (int c = 0; c < 4; ++c) {
      colours[c].set(value);
      held[c] = control(colours[c].control);
    }
    for (int cycle = 0; cycle < 3; ++cycle) {  // as a recording's stop does
      int32_t read[4];
      for (int c = 0; c < 4; ++c) read[c] = colours[c].get();
      ZORV_Close();
      ASSERT_EQ(ZORV_Init(0, 320, 240) & 1, 1);
      for (int c = 0; c < 4; ++c) colours[c].set(read[c]);
      ASSERT_EQ(ZORV_SetVideoSource(1), 1);
    }
    for (int c = 0; c < 4; ++c) {
      EXPECT_EQ(colours[c].get(), value) << colours[c].control;
      EXPECT_EQ(control(colours[c].control), held[c]) << colours[c].control;
    }
  }
  // S-Video 0 (128..383) to S-Video 1 (256..511) and back: brightness 128
  // lands on each input's own range and still reads 128.
  ASSERT_EQ(ZORV_SetBrightness(128), 1);
  for (int source : {3, 1, 3}) {
    SCOPED_TRACE(source);
    ASSERT_EQ(ZORV_SetVideoSource(source), 1);
    dev::ControlRange range;
    ASSERT_TRUE(probe.ProcAmpRange(dev::ProcAmp::kBrightness, &range));
    EXPECT_EQ(Brightness(), dev::ProcAmpToDevice(128 * 39, range)) << range.min << ".." << range.max;
    EXPECT_EQ(ZORV_GetBrightness(), 128);
  }
}

// Five seconds from vivid with audio from the loopback card; the file is
// left for the host's ffprobe (ZORV_FILTERS_AVI names it).
TEST_F(VividLibrary, FiveSecondRecordingWithLoopbackAudio) {
  const char* file = getenv("ZORV_FILTERS_AVI");
  if (!file) GTEST_SKIP() << "ZORV_FILTERS_AVI not set";
  std::remove(file);
  auto audio = platform::media::EnumerateDevices(CLSID_AudioInputDeviceCategory);
  ASSERT_GE(audio.size(), 2u);
  EXPECT_NE(audio.front().path, "virtual") << "the loopback card comes before the virtual input";
  ASSERT_EQ(ZORV_Init(0, 320, 240) & 1, 1);
  ASSERT_EQ(ZORV_SetVideoFormat(3), 1);
  ASSERT_EQ(ZORV_CaptureVideo(file, 0, 1), 1);
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(ZORV_CaptureStop(), 1);
  ZORV_Close();
  std::ifstream f(file, std::ios::binary | std::ios::ate);
  EXPECT_GT(static_cast<long>(f.tellg()), 1'000'000L) << "5 s of 320x240 RGB24 and CD audio";
}

// zorvcap-cli keeping vivid's captions beside a recording, from its VBI node
// (line 21 of field 1 reads "Hello world!"), and printing them live. vivid
// sends its two pop-on captions without a position, so where each lands
// depends on the cursor the one before left: the text is looked for, not a
// whole line.
TEST(VividCaptions, CommandLineKeepsAndPrintsTheCardsCaptions) {
  std::ofstream(kConf) << "[video card=vivid]\nname = Conexant Capture (vivid)\n";
  setenv("ZORV_DEVICES_CONF", kConf, 1);
  unsetenv("DISPLAY");
  const auto cli = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin/zorvcap-cli";
  auto run = [&](const std::string& args) {
    std::string out;
    FILE* pipe = popen(("'" + cli.string() + "' " + args + " 2>&1").c_str(), "r");
    if (!pipe) return std::make_pair(-1, out);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int status = pclose(pipe);
    return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, out);
  };
  const std::string srt = "/tmp/zorv-vivid-captions.srt";
  std::remove(srt.c_str());
  auto [status, out] = run("record /tmp/zorv-vivid-captions.avi --seconds 8 --audio none --standard ntsc --captions " + srt);
  EXPECT_EQ(status, 0) << out;
  std::ifstream f(srt);
  std::stringstream text;
  text << f.rdbuf();
  EXPECT_NE(text.str().find("Hello world!"), std::string::npos) << out << "\n" << text.str();
  std::remove("/tmp/zorv-vivid-captions.avi");

  // Field 2 carries vivid's extended data service packets (time of day) and
  // no caption text: CC3 stays empty rather than showing packet bytes.
  const std::string cc3 = "/tmp/zorv-vivid-cc3.srt";
  auto [cc3Status, cc3Out] =
      run("record /tmp/zorv-vivid-captions.avi --seconds 4 --audio none --standard ntsc --channel CC3 --captions " + cc3);
  EXPECT_EQ(cc3Status, 0) << cc3Out;
  EXPECT_NE(cc3Out.find("Kept 0 captions"), std::string::npos) << cc3Out;
  std::remove("/tmp/zorv-vivid-captions.avi");

  auto [liveStatus, live] = run("captions --seconds 8 --standard ntsc");
  EXPECT_EQ(liveStatus, 0) << live;
  EXPECT_NE(live.find("Hello world!"), std::string::npos) << live;
}

// Sizes the card refuses, and the 320 x 240 preview that CaptureStop builds
// and a second CaptureVideo runs in place: the still holds what the card
// really delivers, a size the driver itself takes exactly (asked on a second
// handle), never the refused one; the fit step then scales it to the view.
TEST_F(VividLibrary, StillOfARefusedSizeHasTheDeliveredSize) {
  char folder[] = "/tmp/zorv-vivid-still-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  setenv("ZORV_DRIVE_C", folder, 1);
  const std::string temp = std::string(folder) + "/QelTmp.Tmp";
  const std::string still = std::string(folder) + "/still.bmp";
  const std::string clip = std::string(folder) + "/clip.avi";
  struct Case {
    int width, height;
    bool afterStop;
  };
  auto u32 = [](const std::string& b, size_t at) {
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
           uint32_t(uint8_t(b[at + 3])) << 24;
  };
  auto read = [](const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (const Case& c : {Case{17, 17, false}, Case{17, 240, false}, Case{2000, 16, false}, Case{8, 8, false},
                        Case{160, 120, true}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + (c.afterStop ? " after a stop" : ""));
    ZORV_Init(0, c.width, c.height);
    if (c.afterStop) {
      ZORV_CaptureVideo(clip.c_str(), 0, 0);
      ZORV_CaptureStop();
      ZORV_CaptureVideo(clip.c_str(), 0, 0);
    }
    ZORV_RECT none{0, 0, 0, 0};  // the fit fails: the file keeps the frame as grabbed
    ASSERT_EQ(ZORV_PaintOverlay(&none), 1);
    ASSERT_EQ(ZORV_StopOverlay(0), 1);
    const std::string file = read(temp);
    ASSERT_GE(file.size(), 54u);
    const int width = int(u32(file, 18)), height = int(u32(file, 22));
    const uint32_t stride = (uint32_t(width) * 3 + 3) / 4 * 4;
    EXPECT_EQ(u32(file, 34), stride * uint32_t(height)) << "biSizeImage";
    EXPECT_EQ(file.size(), 54 + size_t(stride) * height);
    dev::StreamRequest asked;
    asked.width = c.width;
    asked.height = c.height;
    dev::StreamFormat answer;
    const bool takes = probe.TryFormat(asked, &answer).ok() && answer.width == c.width && answer.height == c.height;
    if (c.afterStop) EXPECT_EQ(width, 320);
    else EXPECT_EQ(width == c.width && height == c.height, takes) << "the asked size exactly when the driver takes it";
    dev::StreamRequest request;
    request.width = width;
    request.height = height;
    dev::StreamFormat format;
    ASSERT_TRUE(probe.TryFormat(request, &format).ok());
    EXPECT_EQ(format.width, width) << "a size the driver delivers";
    EXPECT_EQ(format.height, height);
    size_t lit = 0;
    for (size_t i = 54; i < file.size(); ++i) lit += file[i] != 0;
    // Earlier tests leave the card's controls where they put them, so the
    // picture may be dark; a grab without a frame leaves it all black.
    EXPECT_GT(lit, 0u) << "a frame from the card";

    ZORV_RECT view{0, 0, 203, 150};
    ASSERT_EQ(ZORV_PaintOverlay(&view), 1);
    std::remove(still.c_str());
    ZORV_CaptureSequence(still.c_str());
    const std::string fitted = read(still);
    ASSERT_GE(fitted.size(), 54u);
    EXPECT_EQ(u32(fitted, 18), 203u);
    EXPECT_EQ(u32(fitted, 22), 150u);
    ZORV_Close();
  }
  unsetenv("ZORV_DRIVE_C");
  std::filesystem::remove_all(folder);
}
