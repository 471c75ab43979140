// ZorvCap itself on the kernel's virtual TV card (vivid), inside the VM
// (tests/vm): Xvfb and openbox in the guest, vivid named "Conexant Capture
// (vivid)" by a devices.conf, sound from the ALSA loopback card with
// speaker-test playing into it. The program is driven with xdotool as a
// user drives it; a second handle on the vivid node reads back what the
// driver was told. Judges: screenshots (ImageMagick's import) and
// configparser for the settings file here; the recordings and the still are
// left for ffprobe, ffmpeg and Pillow on the host (tests/vm/check-program.sh).
//
// One test, in the order a user's session would take, because a Qt start
// takes about 15 s under emulation: start-up picture, three record/stop
// cycles and two restarts that must leave the driver's controls and the
// settings file where they were, Video Source (inputs and the three
// standards), every Capture Setup size, Color Setup, a still, and last an
// unplug while recording (vivid cannot come back without reloading it).
#include <fcntl.h>
#include <linux/videodev2.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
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

#include "platform/devices/filters/device_filters.h"
#include "platform/devices/v4l2/analog.h"
#include "platform/devices/v4l2/v4l2_device.h"
#include "xvfb.h"

namespace {

namespace dev = platform::devices;
using zorv::test::RgbImage;
using zorv::test::Shell;

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A line per step with the time since the start: under emulation a run
// takes minutes, and a time-out shows where it was.
void Step(const std::string& what) {
  static const auto start = std::chrono::steady_clock::now();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  std::printf("[%4llds] %s\n", static_cast<long long>(s), what.c_str());
  std::fflush(stdout);
}

off_t FileSize(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}


struct Box {
  int x = 0, y = 0, width = 0, height = 0;
};

Box GeometryOf(const std::string& window) {
  Box g;
  std::istringstream in(Shell("xdotool getwindowgeometry --shell " + window + " 2>/dev/null"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("X=", 0) == 0) g.x = std::stoi(line.substr(2));
    if (line.rfind("Y=", 0) == 0) g.y = std::stoi(line.substr(2));
    if (line.rfind("WIDTH=", 0) == 0) g.width = std::stoi(line.substr(6));
    if (line.rfind("HEIGHT=", 0) == 0) g.height = std::stoi(line.substr(7));
  }
  return g;
}

std::vector<uint8_t> Crop(const RgbImage& image, const Box& b) {
  std::vector<uint8_t> out;
  for (int y = std::max(0, b.y); y < std::min(image.height, b.y + b.height); ++y)
    for (int x = std::max(0, b.x); x < std::min(image.width, b.x + b.width); ++x) {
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

std::string VividPath() {
  for (const auto& e : dev::EnumerateVideoDevices(dev::DeviceConfig{}))
    if (e.description.driver == "vivid") return e.path;
  return {};
}

class VividProgram : public ::testing::Test {
 protected:
  static constexpr int kQtStartMs = 90000;  // about 15 s under emulation, more on a busy host

  void SetUp() override {
    ASSERT_TRUE(m_xvfb.Ok()) << m_xvfb.Error();
    m_path = VividPath();
    ASSERT_FALSE(m_path.empty()) << "no vivid device: is this running inside the VM (tests/vm)?";
    ASSERT_TRUE(m_probe.Open(m_path)) << m_path;
    m_dir = zorv::test::MakeTempDir("zorvcap-vivid");
    std::ofstream(m_dir + "/devices.conf") << "[video card=vivid]\nname = Conexant Capture (vivid)\n";
    setenv("ZORV_DEVICES_CONF", (m_dir + "/devices.conf").c_str(), 1);
    setenv("ZORV_DRIVE_C", (m_dir + "/c").c_str(), 1);
    setenv("ZORV_CONFIG_DIR", (m_dir + "/config").c_str(), 1);
    setenv("HOME", m_dir.c_str(), 1);
    unsetenv("QT_QPA_PLATFORM");  // the program picks xcb itself
    m_wm = fork();
    if (m_wm == 0) {
      freopen((m_dir + "/wm.log").c_str(), "a", stderr);
      execlp("openbox", "openbox", static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_TRUE(zorv::test::WaitUntil(
        [] { return Shell("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null").find("window id") != std::string::npos; },
        30000))
        << "openbox did not start";
  }
  void TearDown() override {
    if (m_program > 0) {
      kill(m_program, SIGKILL);
      waitpid(m_program, nullptr, 0);
    }
    if (m_wm > 0) {
      kill(m_wm, SIGTERM);
      waitpid(m_wm, nullptr, 0);
    }
    if (HasFailure()) std::printf("program's log:\n%s\n", Shell("tail -30 '" + m_dir + "/program.log'").c_str());
  }

  // ---- the program ----
  void Start() {
    m_program = fork();
    if (m_program == 0) {
      freopen((m_dir + "/program.log").c_str(), "a", stderr);
      const std::string binary = std::string(std::getenv("ZORV_BINARY_DIR")) + "/bin/ZorvCap";
      execl(binary.c_str(), "ZorvCap", static_cast<char*>(nullptr));
      _exit(127);
    }
    m_window = FindWindows("ZorvCap", 1, kQtStartMs);
    ASSERT_FALSE(m_window.empty()) << "no window titled ZorvCap";
  }
  // Exit from the File menu; the exit status.
  int Exit() {
    Keys(m_window, "alt+f x");
    int status = 0;
    const bool done =
        zorv::test::WaitUntil([&] { return waitpid(m_program, &status, WNOHANG) == m_program; }, 60000);
    if (!done) return -1;
    m_program = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The first of `count` visible windows with that title, once there are
  // that many (a message box shares the main window's title).
  std::string FindWindows(const std::string& title, size_t count, int timeoutMs) {
    std::string first;
    zorv::test::WaitUntil(
        [&] {
          std::istringstream ids(Shell("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null"));
          std::vector<std::string> found;
          for (std::string id; std::getline(ids, id);)
            if (!id.empty()) found.push_back(id);
          if (found.size() < count) return false;
          first = found.back();
          return true;
        },
        timeoutMs);
    return first;
  }
  bool Gone(const std::string& title, size_t remaining = 0) {
    return zorv::test::WaitUntil(
        [&] {
          std::istringstream ids(Shell("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null"));
          size_t n = 0;
          for (std::string id; std::getline(ids, id);) n += !id.empty();
          return n <= remaining;
        },
        20000);
  }
  void Keys(const std::string& window, const std::string& keys) {
    Shell("xdotool windowactivate --sync " + window + " 2>/dev/null; xdotool windowfocus --sync " + window +
          " 2>/dev/null; xdotool key --delay 200 " + keys);
  }
  std::string Dialog(const std::string& keys, const std::string& title) {
    Keys(m_window, keys);
    return FindWindows(title, 1, 20000);
  }

  // The view: the library's video window inside the main window.
  Box View() {
    const std::string video = Shell("xdotool search --name '^Video Renderer$' 2>/dev/null | head -1");
    return video.empty() ? Box{} : GeometryOf(video);
  }
  // The picture in the view changes between two screenshots and has colour.
  void ExpectMovingPicture(const std::string& step) {
    SCOPED_TRACE(step);
    Box view;
    ASSERT_TRUE(zorv::test::WaitUntil([&] { return (view = View()).width > 0; }, 20000)) << "no video window";
    std::optional<RgbImage> first, second;
    const bool moving = zorv::test::WaitUntil(
        [&] {
          first = zorv::test::ImportScreenshot(m_dir + "/a.ppm");
          Pause(400);
          second = zorv::test::ImportScreenshot(m_dir + "/b.ppm");
          return first && second && Crop(*first, view) != Crop(*second, view);
        },
        20000);
    EXPECT_TRUE(moving) << "the picture in the view does not move";
    if (second) {
      EXPECT_GE(DistinctColours(Crop(*second, view)), 8u) << "vivid's colour bars";
    }
  }

  // ---- the driver, read on a second handle ----
  int32_t Control(const char* name) {
    uint32_t id = 0;
    int32_t v = -1;
    EXPECT_TRUE(m_probe.FindControl(name, &id)) << name;
    EXPECT_TRUE(m_probe.GetControl(id, &v)) << name;
    return v;
  }
  std::string Controls() {
    return std::to_string(Control("Brightness")) + " " + std::to_string(Control("Contrast")) + " " +
           std::to_string(Control("Saturation")) + " " + std::to_string(Control("Hue"));
  }
  int Input() {
    int input = -1;
    EXPECT_TRUE(m_probe.GetInput(&input));
    return input;
  }
  uint32_t Standard() {
    uint32_t analog = 0;
    EXPECT_TRUE(m_probe.GetStandard(&analog));
    return analog;
  }
  // The size the driver captures at now (VIDIOC_G_FMT on a plain handle).
  std::pair<int, int> DriverSize() {
    const int fd = open(m_path.c_str(), O_RDWR | O_NONBLOCK);
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    const bool ok = fd >= 0 && ioctl(fd, VIDIOC_G_FMT, &f) == 0;
    if (fd >= 0) close(fd);
    return ok ? std::make_pair(int(f.fmt.pix.width), int(f.fmt.pix.height)) : std::make_pair(-1, -1);
  }
  std::pair<int, int> TakenSize(int width, int height) {
    dev::StreamRequest asked;
    asked.width = width;
    asked.height = height;
    dev::StreamFormat answer;
    if (!m_probe.TryFormat(asked, &answer)) return {-1, -1};
    return {answer.width, answer.height};
  }
  // A file for the host's judges (check-program.sh): ffprobe, ffmpeg and
  // Pillow run there, not under emulation.
  void Keep(const std::string& file, const std::string& name) {
    const char* out = std::getenv("ZORV_PROGRAM_OUT");
    if (out) {
      EXPECT_EQ(std::rename(file.c_str(), (std::string(out) + "/" + name).c_str()), 0) << name;
    }
  }
  std::string Settings() {
    return Shell("/usr/bin/python3 -c \"import configparser; c=configparser.ConfigParser(); c.optionxform=str; "
                 "c.read('" + m_dir + "/config/ZorvCap.ini'); "
                 "print(' '.join(k + '=' + v for s in c.sections() for k, v in c[s].items()))\"");
  }

  // A recording of about `ms`, stopped with Escape; the file it left.
  std::string Record(int ms) {
    const std::string avi = m_dir + "/c/Capture.avi";
    Keys(m_window, "alt+c c");
    off_t before = -1;
    EXPECT_TRUE(zorv::test::WaitUntil(
        [&] {
          const off_t now = FileSize(avi);
          const bool grew = before > 0 && now > before;
          before = now;
          return grew;
        },
        20000))
        << "no recording started";
    Pause(ms);
    Keys(m_window, "Escape");
    return avi;
  }

  zorv::test::XvfbSession m_xvfb{1024, 768, 24};
  std::string m_path, m_dir, m_window;
  dev::V4l2Device m_probe;
  pid_t m_wm = -1, m_program = -1;
};

TEST_F(VividProgram, ASessionOnTheDriver) {
  // ---- start-up: the driver's picture in the view, moving ----
  Step("start-up");
  ASSERT_NO_FATAL_FAILURE(Start());
  Step("window up");
  ExpectMovingPicture("start-up");
  EXPECT_EQ(Input(), 1) << "S-Video (the settings' default) is vivid's S-Video 0";
  const std::string controls = Controls();
  {
    // The program's 128 on each control's range (S-Video 0's brightness is 128..383).
    dev::ControlRange range;
    ASSERT_TRUE(m_probe.ProcAmpRange(dev::ProcAmp::kBrightness, &range));
    EXPECT_EQ(Control("Brightness"), dev::ProcAmpToDevice(128 * 39, range));
  }

  // ---- three record/stop cycles: the controls stay; the last file is kept ----
  std::string avi;
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    Step("record/stop " + std::to_string(cycle));
    avi = Record(3000);
    EXPECT_TRUE(zorv::test::WaitUntil([&] { return View().width > 0; }, 30000)) << "no preview after the stop";
    EXPECT_EQ(Controls(), controls) << "a stop moved vivid's controls";
  }
  ExpectMovingPicture("after three stops");
  Keep(avi, "recording.avi");

  // ---- two restarts: controls and settings where they were ----
  Step("exit");
  ASSERT_EQ(Exit(), 0);
  const std::string settings = Settings();
  EXPECT_NE(settings.find("Brightness=128 Contrast=128 Saturation=128 Hue=128"), std::string::npos) << settings;
  for (int restart = 0; restart < 2; ++restart) {
    SCOPED_TRACE("restart " + std::to_string(restart));
    Step("restart " + std::to_string(restart));
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(Controls(), controls);
    ASSERT_EQ(Exit(), 0);
    EXPECT_EQ(Settings(), settings);
  }
  ASSERT_NO_FATAL_FAILURE(Start());

  // ---- Video Source: the connector switches vivid's input at once; the
  // standard reaches the driver on OK ----
  struct SourceStep {
    const char* keys;  // in the dialog: the connector's mnemonic, then the standard's list
    int input;
    uint32_t standard;
  } sources[] = {
      {"alt+c Tab N Return", 2, dev::AnalogVideo_NTSC_M},
      {"alt+s Tab S Return", 1, dev::AnalogVideo_SECAM_B},
      {"alt+c Tab P Return", 2, dev::AnalogVideo_PAL_B},
  };
  for (const SourceStep& s : sources) {
    SCOPED_TRACE(s.keys);
    Step(std::string("Video Source ") + s.keys);
    const std::string dialog = Dialog("alt+o v", "Video Source");
    ASSERT_FALSE(dialog.empty());
    Keys(dialog, s.keys);
    ASSERT_TRUE(Gone("Video Source"));
    EXPECT_TRUE(zorv::test::WaitUntil([&] { return Input() == s.input; }, 10000)) << Input();
    EXPECT_EQ(Standard(), s.standard);
  }
  ExpectMovingPicture("after Video Source");

  // ---- Capture Setup: every size of both standards reaches the driver ----
  struct SizeStep {
    const char* standardKeys;  // Video Source first, when the standard changes
    char key;                  // first character of the size's list text
    int width, height;
  } sizes[] = {{nullptr, '1', 176, 144},  {nullptr, '3', 352, 288}, {nullptr, '7', 704, 576},
               {"Tab Tab Tab N Return", '1', 160, 120}, {nullptr, '3', 320, 240}, {nullptr, '6', 640, 480}};
  for (const SizeStep& s : sizes) {
    SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
    Step("Capture Setup " + std::to_string(s.width) + "x" + std::to_string(s.height));
    if (s.standardKeys) {
      const std::string dialog = Dialog("alt+o v", "Video Source");
      ASSERT_FALSE(dialog.empty());
      Keys(dialog, s.standardKeys);
      ASSERT_TRUE(Gone("Video Source"));
    }
    const std::string dialog = Dialog("alt+c s", "Capture Setup");
    ASSERT_FALSE(dialog.empty());
    Keys(dialog, std::string("Tab Tab ") + s.key + " Return");
    ASSERT_TRUE(Gone("Capture Setup"));
    const auto taken = TakenSize(s.width, s.height);
    EXPECT_TRUE(zorv::test::WaitUntil([&] { return DriverSize() == taken; }, 10000))
        << "the driver captures " << DriverSize().first << "x" << DriverSize().second << ", and takes "
        << taken.first << "x" << taken.second << " for the size asked";
  }
  ExpectMovingPicture("after Capture Setup");

  // ---- Color Setup: page steps on the brightness and contrast bars move
  // vivid's controls; OK keeps them ----
  {
    Step("Color Setup");
    const std::string dialog = Dialog("alt+o c", "Color Setup");
    ASSERT_FALSE(dialog.empty());
    const Box d = GeometryOf(dialog);
    // The trough right of the thumb (dialog units 51 + 79 of 197 across, short
    // of the arrow; the bars at 15 and 35 + 5 of 123 down): a page step right
    // each click.
    auto click = [&](int yUnits) {
      const int x = d.width * 130 / 197, y = d.height * yUnits / 123;
      Shell("xdotool mousemove --window " + dialog + " " + std::to_string(x) + " " + std::to_string(y) +
            " click --delay 300 --repeat 2 1");
    };
    click(20);
    click(40);
    Pause(500);
    dev::ControlRange brightness, contrast;
    ASSERT_TRUE(m_probe.ProcAmpRange(dev::ProcAmp::kBrightness, &brightness));
    ASSERT_TRUE(m_probe.ProcAmpRange(dev::ProcAmp::kContrast, &contrast));
    EXPECT_EQ(Control("Brightness"), dev::ProcAmpToDevice(148 * 39, brightness)) << "while the dialog is open";
    EXPECT_EQ(Control("Contrast"), dev::ProcAmpToDevice(148 * 39, contrast));
    Keys(dialog, "Return");
    ASSERT_TRUE(Gone("Color Setup"));
    EXPECT_EQ(Control("Brightness"), dev::ProcAmpToDevice(148 * 39, brightness));
    EXPECT_EQ(Control("Contrast"), dev::ProcAmpToDevice(148 * 39, contrast));
  }

  // ---- a still: Single Frame, then Save Single Frame ----
  {
    Step("still");
    Keys(m_window, "alt+c f");
    Pause(2000);
    const std::string still = m_dir + "/still.bmp";
    const std::string save = Dialog("alt+f f", "Save As");
    ASSERT_FALSE(save.empty()) << "no file dialog";
    Pause(1000);
    Shell("xdotool windowactivate --sync " + save + " 2>/dev/null; xdotool type --delay 30 '" + still +
          "'; xdotool key Return");
    ASSERT_TRUE(zorv::test::WaitUntil([&] { return FileSize(still) > 0; }, 30000)) << "no bitmap saved";
    Pause(500);
    Keep(still, "still.bmp");
    Keys(m_window, "alt+v p");
  }

  // ---- last: vivid unplugged while recording ----
  {
    Step("unplug while recording");
    const std::string avi = m_dir + "/c/Capture.avi";
    Keys(m_window, "alt+c c");
    off_t before = -1;
    ASSERT_TRUE(zorv::test::WaitUntil(
        [&] {
          const off_t now = FileSize(avi);
          const bool grew = before > 0 && now > before;
          before = now;
          return grew;
        },
        20000));
    Pause(2000);
    EXPECT_TRUE(m_probe.SetControl(0x00f0f000 + 65, 1)) << "vivid's Disconnect";
    // The message box: a second window titled ZorvCap.
    const std::string box = FindWindows("ZorvCap", 2, 20000);
    ASSERT_FALSE(box.empty()) << "no message box after the unplug";
    Keys(box, "Return");
    EXPECT_TRUE(Gone("ZorvCap", 1));
    Keep(avi, "unplugged.avi");
    // Still usable: a dialog opens and closes, and the program ends with 0.
    const std::string about = Dialog("alt+h a", "About ZorvCap");
    EXPECT_FALSE(about.empty());
    if (!about.empty()) Keys(about, "Return");
    EXPECT_TRUE(Gone("About ZorvCap"));
    EXPECT_EQ(Exit(), 0);
    Step("done");
  }
}

}  // namespace
