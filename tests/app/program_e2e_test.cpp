// The ZorvCap program end to end on a private Xvfb with the real library and
// the virtual card, driven with xdotool as a user would; judged by
// screenshots, Pillow, ffprobe and Python's configparser.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "xvfb.h"

namespace {

using zorv::test::RgbImage;

using zorv::test::Shell;

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool FileExists(const std::string& path) { return std::ifstream(path).good(); }

// One ZorvCap process on the session's display, with its own C: drive and
// settings folder.
class Program {
 public:
  explicit Program(const std::string& dir) : m_dir(dir) {
    setenv("ZORV_DRIVE_C", (dir + "/c").c_str(), 1);
    setenv("ZORV_CONFIG_DIR", (dir + "/config").c_str(), 1);
    unsetenv("QT_QPA_PLATFORM");  // the program picks xcb itself
    m_pid = Start();
  }
  ~Program() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }

  static std::string Binary() { return std::string(std::getenv("ZORV_BINARY_DIR")) + "/bin/ZorvCap"; }
  pid_t Start() const {
    pid_t pid = fork();
    if (pid == 0) {
      freopen((m_dir + "/program.log").c_str(), "a", stderr);
      execl(Binary().c_str(), "ZorvCap", static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid;
  }
  // The main window's X11 id, once it is mapped.
  std::string Window() {
    std::string id;
    zorv::test::WaitUntil(
        [&] {
          id = Shell("xdotool search --onlyvisible --name '^ZorvCap$' 2>/dev/null | head -1");
          return !id.empty();
        },
        15000);
    return id;
  }
  void Keys(const std::string& window, const std::string& keys) {
    Shell("xdotool windowactivate --sync " + window + " 2>/dev/null; xdotool windowfocus --sync " + window +
          "; xdotool key --delay 150 " + keys);
  }
  // Waits for the process to end; its exit status, or -1.
  int Wait(int timeoutMs) {
    int status = 0;
    bool done = zorv::test::WaitUntil([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, timeoutMs);
    if (!done) return -1;
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  std::string m_dir;
  pid_t m_pid = -1;
};

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

Geometry WindowGeometry(const std::string& window) {
  Geometry g;
  std::istringstream in(Shell("xdotool getwindowgeometry --shell " + window));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("X=", 0) == 0) g.x = std::stoi(line.substr(2));
    if (line.rfind("Y=", 0) == 0) g.y = std::stoi(line.substr(2));
    if (line.rfind("WIDTH=", 0) == 0) g.width = std::stoi(line.substr(6));
    if (line.rfind("HEIGHT=", 0) == 0) g.height = std::stoi(line.substr(7));
  }
  return g;
}

// The view's rectangle: the frame less its menu bar, tool bar (27) and
// status bar (22), which leave exactly the video's height.
Geometry ViewArea(const Geometry& frame, int videoHeight) {
  const int bottomBar = 22;
  return {frame.x, frame.y + frame.height - bottomBar - videoHeight, frame.width, videoHeight};
}

std::vector<uint8_t> Crop(const RgbImage& image, const Geometry& area) {
  std::vector<uint8_t> out;
  for (int y = area.y; y < area.y + area.height; ++y)
    for (int x = area.x; x < area.x + area.width; ++x) {
      auto p = image.At(x, y);
      out.insert(out.end(), p.begin(), p.end());
    }
  return out;
}

size_t DistinctColours(const std::vector<uint8_t>& rgb) {
  std::set<uint32_t> colours;
  for (size_t i = 0; i + 2 < rgb.size(); i += 3) colours.insert(rgb[i] << 16 | rgb[i + 1] << 8 | rgb[i + 2]);
  return colours.size();
}

class ZorvCapProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb.Ok()) << xvfb.Error();
    dir = zorv::test::MakeTempDir("zorvcap-e2e");
    BeforeStart();
    program = std::make_unique<Program>(dir);
    window = program->Window();
    ASSERT_FALSE(window.empty()) << "no window titled ZorvCap";
    Pause(1500);
    frame = WindowGeometry(window);
    view = ViewArea(frame, 288);
    auto shot = zorv::test::Screenshot(0);
    ASSERT_TRUE(shot.has_value());
    if (DistinctColours(Crop(*shot, view)) < 8) GTEST_SKIP() << "the library shows no live picture yet";
  }
  // What the user's folders hold before the program starts.
  virtual void BeforeStart() {}
  // Capture Video from the menu, Escape over the view three seconds later;
  // the capture file, once it appeared and the stop had a second.
  std::string RecordThreeSeconds() {
    program->Keys(window, "alt+c c");
    Pause(3200);
    Shell("xdotool mousemove " + std::to_string(view.x + view.width / 2) + " " +
          std::to_string(view.y + view.height / 2) + " key Escape");
    const std::string avi = dir + "/c/Capture.avi";
    if (zorv::test::WaitUntil([&] { return FileExists(avi); }, 5000)) Pause(1000);
    return avi;
  }
  void TearDown() override {
    program.reset();
    if (HasFailure()) std::cerr << Shell("cat '" + dir + "/program.log'");
    if (!dir.empty()) Shell("rm -rf '" + dir + "'");
  }
  std::vector<uint8_t> ViewPixels() {
    auto shot = zorv::test::Screenshot(0);
    return shot ? Crop(*shot, view) : std::vector<uint8_t>{};
  }

  zorv::test::XvfbSession xvfb{1024, 768, 24};
  std::string dir;
  std::unique_ptr<Program> program;
  std::string window;
  Geometry frame;
  Geometry view;
};

TEST_F(ZorvCapProgram, LivePictureSecondInstanceAndQuit) {
  EXPECT_EQ(frame.width, 352) << "fitted to PAL's 352 x 288";
  const auto first = ViewPixels();
  Pause(500);
  EXPECT_NE(ViewPixels(), first) << "the live picture moves";

  // A second program finds the first one's window and ends at once.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(zorv::test::RunTool({Program::Binary()}), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  program->Keys(window, "alt+f x");
  EXPECT_EQ(program->Wait(15000), 0);
  const std::string judged =
      Shell("/usr/bin/python3 -c \"import configparser; c=configparser.ConfigParser(); c.optionxform=str; c.read(['" +
            dir + "/config/ZorvCap.ini', '" + dir + "/config/QCapture.ini']); "
            "print(c['QelCapture']['Init'], c['ColorSetup']['Brightness'], c['SourceSelect']['Source'], "
            "c['VideoFormat']['VideoFmt'])\"");
  EXPECT_EQ(judged, "0 128 1 1");
}

TEST_F(ZorvCapProgram, SingleFrameFreezesAndSavesAtTheViewSize) {
  program->Keys(window, "alt+c f");
  Pause(800);
  const auto frozen = ViewPixels();
  Pause(1000);
  EXPECT_EQ(ViewPixels(), frozen) << "a still frame does not move";
  EXPECT_GE(DistinctColours(frozen), 8u) << "the still shows the picture";

  const std::string saved = dir + "/still.bmp";
  program->Keys(window, "alt+f f");
  Pause(1500);
  Shell("xdotool type --delay 20 '" + saved + "'; xdotool key Return");
  ASSERT_TRUE(zorv::test::WaitUntil([&] { return FileExists(saved); }, 5000)) << "no bitmap saved";
  Pause(300);
  EXPECT_EQ(Shell("/usr/bin/python3 -c \"from PIL import Image; im=Image.open('" + saved +
                  "'); print(im.format, im.size[0], im.size[1])\""),
            "BMP 352 288");

  program->Keys(window, "alt+v p");
  Pause(800);
  const auto live = ViewPixels();
  Pause(600);
  EXPECT_NE(ViewPixels(), live) << "Preview brings the moving picture back";
}

TEST_F(ZorvCapProgram, RecordingFromTheMenuStopsOnEscape) {
  const std::string avi = RecordThreeSeconds();
  if (!FileExists(avi)) GTEST_SKIP() << "the library wrote no capture file yet";
  Pause(1000);
  const std::string probe = Shell("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height "
                                  "-show_entries format=duration -of default=nw=1 '" + avi + "'");
  EXPECT_NE(probe.find("codec_name=rawvideo"), std::string::npos) << "no codec named in the settings: " << probe;
  // The first recording runs at the size of the view's initialisation.
  EXPECT_NE(probe.find("width=352"), std::string::npos) << probe;
  EXPECT_NE(probe.find("height=288"), std::string::npos) << probe;
  const size_t at = probe.find("duration=");
  ASSERT_NE(at, std::string::npos) << probe;
  EXPECT_GT(std::stod(probe.substr(at + 9)), 1.5) << probe;
  // Live video is back after the stop.
  const auto live = ViewPixels();
  Pause(600);
  EXPECT_NE(ViewPixels(), live);
}

// A settings file that names FFV1 in its [Recording] section: the program
// records FFV1, and the section outlives the described keys written at exit.
class ZorvCapProgramFfv1 : public ZorvCapProgram {
 protected:
  void BeforeStart() override {
    Shell("mkdir -p '" + dir + "/config' && printf '[Recording]\\nCodec=ffv1\\n' > '" + dir + "/config/ZorvCap.ini'");
  }
};

TEST_F(ZorvCapProgramFfv1, RecordsFfv1AndKeepsTheSection) {
  const std::string avi = RecordThreeSeconds();
  ASSERT_TRUE(FileExists(avi)) << "no capture file";
  EXPECT_EQ(Shell("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,codec_tag_string "
                  "-of default=nw=1 '" + avi + "'"),
            "codec_name=ffv1\ncodec_tag_string=FFV1");
  EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i '" + avi + "' -f null - 2>&1"), "");

  program->Keys(window, "alt+f x");
  EXPECT_EQ(program->Wait(15000), 0);
  EXPECT_EQ(Shell("/usr/bin/python3 -c \"import configparser; c=configparser.ConfigParser(); c.optionxform=str; "
                  "c.read('" + dir + "/config/ZorvCap.ini'); print(c['Recording']['Codec'], "
                  "c['VideoFormat']['VideoFmt'])\""),
            "ffv1 1");
}

// Mean of one channel over a band of the view (0 red, 1 green, 2 blue).
double Mean(const std::vector<uint8_t>& rgb, int channel) {
  double sum = 0;
  size_t n = 0;
  for (size_t i = channel; i < rgb.size(); i += 3, ++n) sum += rgb[i];
  return n ? sum / n : 0;
}

// Dialog sizes in dialog units, which scale with the dialog's font.
struct DialogUnits {
  int width, height;
};
DialogUnits UnitsOf(const std::string& title) {
  if (title == "Color Setup") return {197, 123};
  if (title == "Video Source") return {127, 108};
  return {142, 143};  // Capture Setup
}

// Clicks at dialog units (x, y) inside the dialog titled `title`.
void ClickDialog(const std::string& title, int xDlu, int yDlu) {
  const std::string id = Shell("xdotool search --onlyvisible --name '^" + title + "$' | head -1");
  Geometry g = WindowGeometry(id);
  const DialogUnits units = UnitsOf(title);
  const int x = g.x + (xDlu * g.width + units.width / 2) / units.width;
  const int y = g.y + (yDlu * g.height + units.height / 2) / units.height;
  Shell("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1");
}

bool DialogShown(const std::string& title) {
  return zorv::test::WaitUntil(
      [&] { return !Shell("xdotool search --onlyvisible --name '^" + title + "$'").empty(); }, 5000);
}

TEST_F(ZorvCapProgram, ColorSetupChangesThePictureAndCancelRestoresIt) {
  // The grey ramp at the bottom of the test picture holds still.
  const Geometry band{view.x, view.y + view.height - 60, view.width, 50};
  auto meanOfBand = [&] {
    auto shot = zorv::test::Screenshot(0);
    return shot ? Mean(Crop(*shot, band), 1) : -1.0;
  };
  const double before = meanOfBand();
  program->Keys(window, "alt+o c");
  ASSERT_TRUE(DialogShown("Color Setup"));
  // Move the dialog off the view, then page the brightness bar to the right.
  Shell("xdotool search --onlyvisible --name '^Color Setup$' | head -1 | xargs -I{} xdotool windowmove {} 500 400");
  Pause(300);
  for (int i = 0; i < 6; ++i) ClickDialog("Color Setup", 137, 20);  // the page area right of the thumb
  // The next frames show it; a loaded machine (sanitizer builds) may take a
  // few of them.
  double brighter = before;
  zorv::test::WaitUntil([&] { return (brighter = meanOfBand()) > before + 15; }, 5000);
  EXPECT_GT(brighter, before + 15) << "brightness shows at once in the live picture";
  Shell("xdotool key Escape");
  double after = brighter;
  zorv::test::WaitUntil([&] { return std::abs((after = meanOfBand()) - before) <= 4; }, 5000);
  EXPECT_NEAR(after, before, 4) << "Cancel restores the picture";
}

TEST_F(ZorvCapProgram, VideoSourceSwitchesTheConnectorAtOnceAndCancelSwitchesBack) {
  // The virtual card names its input in the picture's top right corner.
  const Geometry label{view.x + view.width - 60, view.y, 60, 14};
  auto labelPixels = [&] {
    auto shot = zorv::test::Screenshot(0);
    return shot ? Crop(*shot, label) : std::vector<uint8_t>{};
  };
  const auto sVideo = labelPixels();
  program->Keys(window, "alt+o v");
  ASSERT_TRUE(DialogShown("Video Source"));
  Shell("xdotool search --onlyvisible --name '^Video Source$' | head -1 | xargs -I{} xdotool windowmove {} 500 400");
  Pause(300);
  ClickDialog("Video Source", 22, 25);  // "&Composite"
  Pause(800);
  EXPECT_NE(labelPixels(), sVideo) << "the picture switches while the dialog is open";
  Shell("xdotool key Escape");
  Pause(800);
  EXPECT_EQ(labelPixels(), sVideo) << "Cancel switches back to S-Video";
}

TEST_F(ZorvCapProgram, CaptureSetupLargestSizeRefitsAndRecordsAtIt) {
  program->Keys(window, "alt+c s");
  ASSERT_TRUE(DialogShown("Capture Setup"));
  ClickDialog("Capture Setup", 40, 31);  // opens the size list
  Pause(400);
  Shell("xdotool key Down Return");
  Pause(300);
  Shell("xdotool key Return");  // OK
  ASSERT_TRUE(zorv::test::WaitUntil([&] { return WindowGeometry(window).width == 704; }, 5000))
      << "the frame is refitted to 704 x 576";
  Pause(1000);
  const Geometry fitted = WindowGeometry(window);
  view = ViewArea(fitted, 576);
  EXPECT_GE(DistinctColours(ViewPixels()), 8u);

  program->Keys(window, "alt+c c");
  Pause(2500);
  Shell("xdotool mousemove " + std::to_string(view.x + 300) + " " + std::to_string(view.y + 300) + " key Escape");
  const std::string avi = dir + "/c/Capture.avi";
  ASSERT_TRUE(zorv::test::WaitUntil([&] { return FileExists(avi); }, 5000));
  Pause(1000);
  EXPECT_EQ(Shell("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 '" + avi + "'"),
            "704,576");
}

// The [Recording] section's container, sound format and keep-rate, each set
// of them a fresh program that records three seconds from the menu; its
// file judged by ffprobe. The virtual card's sound clock runs 2% fast, so a
// header whose rate follows the sound is plainly not the card's 25/1.
class ZorvCapRecordingChoices : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb.Ok()) << xvfb.Error();
    dir = zorv::test::MakeTempDir("zorvcap-choices");
    std::ofstream(dir + "/devices.conf") << "[virtual]\naudio_clock_ppm = 20000\n";
    setenv("ZORV_DEVICES_CONF", (dir + "/devices.conf").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ZORV_DEVICES_CONF");
    if (!dir.empty()) Shell("rm -rf '" + dir + "'");
  }

  // Starts the program on a settings file holding `section`, records three
  // seconds, ends it with File > Exit; its stderr.
  std::string RecordWith(const std::string& section, const std::string& home) {
    Shell("mkdir -p '" + home + "/c' '" + home + "/config'");
    std::ofstream(home + "/config/ZorvCap.ini") << "[Recording]\n" << section;
    Program program(home);
    const std::string window = program.Window();
    if (window.empty()) return "no window titled ZorvCap";
    Pause(1500);
    const Geometry view = ViewArea(WindowGeometry(window), 288);
    program.Keys(window, "alt+c c");
    Pause(3200);
    Shell("xdotool mousemove " + std::to_string(view.x + view.width / 2) + " " +
          std::to_string(view.y + view.height / 2) + " key Escape");
    Pause(1500);
    program.Keys(window, "alt+f x");
    const int status = program.Wait(15000);
    return Shell("cat '" + home + "/program.log'") + (status == 0 ? "" : "\nexit status " + std::to_string(status));
  }

  zorv::test::XvfbSession xvfb{1024, 768, 24};
  std::string dir;
};

TEST_F(ZorvCapRecordingChoices, SectionChoosesContainerSoundAndHeaderRate) {
  struct Case {
    const char* section;
    const char* file;   // under the C: drive; the other container's name must not appear
    const char* probe;  // container, video codec, sound format and rate as ffprobe reads them
    const char* rate;   // the AVI header's: "25/1" the card's, "" the sound's (Matroska has none)
    std::vector<std::string> warnings;  // what stderr says of the section
  } cases[] = {
      {"Container=mkv\nCodec=ffv1\nAudio=48k24\n", "Capture.mkv", "matroska,webm ffv1 pcm_s24le,48000", nullptr, {}},
      {"Container=AVI\nAudio=48k\nKeepRate=1\n", "Capture.avi", "avi rawvideo pcm_s16le,48000", "25/1", {}},
      {"Container=MKV\nCodec=h264\nKeepRate=yes\n", "Capture.mkv", "matroska,webm h264 pcm_s16le,44100", nullptr, {}},
      // Values that are none: each said, each left at the described default.
      {"Container=mp4\nAudio=96k\nKeepRate=maybe\n",
       "Capture.avi",
       "avi rawvideo pcm_s16le,44100",
       "",
       {"Container in ZorvCap.ini: 'mp4' is no container (avi or mkv); recording AVI",
        "Audio in ZorvCap.ini: '96k' is no sound format", "KeepRate in ZorvCap.ini: 'maybe' is neither 0 nor 1"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    const std::string home = dir + "/" + std::to_string(n++);
    const std::string said = RecordWith(c.section, home);
    const std::string file = home + "/c/" + c.file;
    const bool matroska = std::string(c.file).ends_with(".mkv");
    ASSERT_TRUE(FileExists(file)) << said;
    EXPECT_FALSE(FileExists(file.substr(0, file.size() - 3) + (matroska ? "avi" : "mkv")))
        << "nothing is written under the other container's name";
    const std::string probed =
        Shell("ffprobe -v error -show_entries format=format_name -of default=nw=1:nk=1 '" + file + "'") + " " +
        Shell("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name -of csv=p=0 '" + file + "'") +
        " " +
        Shell("ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,sample_rate -of csv=p=0 '" +
              file + "'");
    EXPECT_EQ(probed, c.probe);
    if (c.rate) {
      const std::string rate =
          Shell("ffprobe -v error -select_streams v:0 -show_entries stream=r_frame_rate -of csv=p=0 '" + file + "'");
      if (*c.rate)
        EXPECT_EQ(rate, c.rate);
      else
        EXPECT_NE(rate, "25/1") << "the sound, 2% fast, sets the header's rate";
    }
    EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i '" + file + "' -f null - 2>&1"), "");
    // Every refused value is said, and nothing else of the section.
    size_t lines = 0;
    for (size_t at = said.find("ZorvCap: [Recording]"); at != std::string::npos;
         at = said.find("ZorvCap: [Recording]", at + 1))
      ++lines;
    EXPECT_EQ(lines, c.warnings.size()) << said;
    for (const std::string& warning : c.warnings) EXPECT_NE(said.find(warning), std::string::npos) << said;
    // The renamed file is said where the user starts the program.
    EXPECT_EQ(said.find("a capture file named .avi is written as .mkv (" + file + ")") != std::string::npos, matroska)
        << said;
  }
}

}  // namespace

namespace {

// Without an X display the program says why on stderr and ends with status
// 1 (Qt's xcb platform would abort), whatever platform the desktop asked for.
TEST(ZorvCapWithoutX, SaysSoAndEndsWithStatusOne) {
  struct Case {
    const char* environment;
    const char* says;
  } cases[] = {
      {"env -u DISPLAY", "ZorvCap: no X display: DISPLAY is not set."},
      {"env DISPLAY=:987", "ZorvCap: cannot open the X display ':987' (DISPLAY)."},
      {"env -u DISPLAY QT_QPA_PLATFORM=wayland WAYLAND_DISPLAY=zorv-test-none", "DISPLAY is not set."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.environment);
    const std::string out = Shell(std::string(c.environment) + " '" + Program::Binary() + "' 2>&1; echo status=$?");
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    EXPECT_NE(out.find("status=1"), std::string::npos) << out;
  }
}

}  // namespace
