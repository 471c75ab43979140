// zorvcap-cli record --log through the faults a real driver has, injected
// with vivid's own controls inside the VM (tests/vm): signal lost and
// regained, dropped and damaged buffers, start calls that fail once, a
// standard set by another process, a fatal streaming error and, last, an
// unplug. Each case: the exit status, the summary's event counts, the log's
// lines with their times against when the fault was injected. The files
// are judged on the host afterwards (tests/vm/check-faults.sh: ffmpeg
// decodes each without errors, its chunks are the frames written and
// dropped), because ffprobe takes half a minute in the emulated machine.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cli_fixture.h"
#include "platform/devices/v4l2/v4l2_device.h"

namespace dev = platform::devices;
namespace fs = std::filesystem;
using namespace recording_test;
using Clock = std::chrono::steady_clock;

namespace {

// vivid's fault controls (the "Vivid" user class).
constexpr uint32_t kBase = 0x00f0f000;
constexpr uint32_t kSignalMode = kBase + 60;  // 0 the standard's signal, 1 none, 2 no lock
constexpr uint32_t kDropPercent = kBase + 64;
constexpr uint32_t kDisconnect = kBase + 65;
constexpr uint32_t kBufferError = kBase + 66;
constexpr uint32_t kReqbufsError = kBase + 67;
constexpr uint32_t kQbufError = kBase + 68;
constexpr uint32_t kStreamonError = kBase + 69;
constexpr uint32_t kFatalError = kBase + 70;
// A change of standard, made as another program would (VIDIOC_S_STD).
constexpr uint32_t kSetStandard = 0;

// Under emulation a frame is 40 ms of a nominal 25 fps, and the machine is
// slow: a logged time is held to the injection within this.
constexpr double kTolerance = 0.6;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The seconds of a log line's HH:MM:SS.mmm.
double LineSeconds(const std::string& line) {
  int h = 0, m = 0, s = 0, ms = 0;
  if (std::sscanf(line.c_str(), "%d:%d:%d.%d", &h, &m, &s, &ms) != 4) return -1;
  return h * 3600 + m * 60 + s + ms / 1000.0;
}

// The first line holding `part` (logged within `tolerance` of `at` seconds
// when `at` >= 0: the emulated machine's driver skips frames of its own, so
// a drop line may come before the injected ones), or "".
std::string LineWith(const std::string& text, const std::string& part, double at = -1, double tolerance = 0) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line))
    if (line.find(part) != std::string::npos && (at < 0 || std::abs(LineSeconds(line) - at) <= tolerance)) return line;
  return "";
}

struct Injection {
  double at;          // seconds after the file's first bytes; < 0: before the start
  uint32_t control;   // kSetStandard: S_STD to PAL-N
  int32_t value;
  std::string line;   // what the log then says (a part of the line), "" nothing
};

struct Case {
  std::string name;
  double seconds;
  std::vector<Injection> injections;
  int status;
  std::vector<std::string> summary;  // parts of the "Events:" line
  std::vector<std::string> said;     // parts of the output
};

class CliFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& e : dev::EnumerateVideoDevices(dev::DeviceConfig{}))
      if (e.description.driver == "vivid") m_path = e.path;
    ASSERT_FALSE(m_path.empty()) << "no vivid device: is this running inside the VM (tests/vm)?";
    const char* out = std::getenv("ZORV_FAULTS_DIR");
    m_out = out && *out ? out : m_dir.Path();
    fs::create_directories(m_out);
  }

  // Records `c` while its faults are injected; checks what the program said.
  void RunCase(const Case& c) {
    SCOPED_TRACE(c.name);
    const std::string avi = m_out + "/" + c.name + ".avi", log = m_out + "/" + c.name + ".log",
                      out = m_out + "/" + c.name + ".out";
    fs::remove(avi);
    dev::V4l2Device control;
    ASSERT_TRUE(control.Open(m_path));
    for (const Injection& i : c.injections)
      if (i.at < 0) Inject(control, i);
    char seconds[16];
    std::snprintf(seconds, sizeof seconds, "%g", c.seconds);
    pid_t pid = Spawn({"record", avi, "--device", m_path, "--source", "svideo", "--standard", "pal", "--seconds",
                       seconds, "--audio-device", "none", "--log", log, "-y"},
                      out);
    // The stream's time starts about when the file gets its first bytes.
    const auto start = WaitForBytes(avi, pid);
    for (const Injection& i : c.injections) {
      if (i.at < 0) continue;
      std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i.at)));
      Inject(control, i);
    }
    const int status = Wait(pid);
    control.SetControl(kSignalMode, 0);
    control.SetControl(kDropPercent, 0);
    const std::string said = ReadFile(out), logged = ReadFile(log);
    EXPECT_EQ(status, c.status) << said << logged;
    for (const std::string& part : c.summary)
      EXPECT_NE(LineWith(said, "Events: ").find(part), std::string::npos) << part << "\n" << said;
    for (const std::string& part : c.said) EXPECT_NE(said.find(part), std::string::npos) << part << "\n" << said;
    for (const Injection& i : c.injections) {
      if (i.line.empty()) continue;
      EXPECT_FALSE(LineWith(logged, i.line, i.at, kTolerance).empty())
          << "no line with '" << i.line << "' near " << i.at << " s\n" << logged;
    }
  }

  void Inject(dev::V4l2Device& d, const Injection& i) {
    if (i.control == kSetStandard) {
      // vivid refuses a standard while it streams (EBUSY); a driver that
      // takes it shows up in the log.
      m_standardTaken = d.SetStandard(i.value).ok();
      return;
    }
    EXPECT_TRUE(d.SetControl(i.control, i.value)) << std::hex << i.control;
  }

  pid_t Spawn(const std::vector<std::string>& args, const std::string& output) const {
    pid_t pid = ::fork();
    if (pid == 0) {
      UseOwnHome(m_dir.Path(), m_dir.File("config"));
      std::freopen(output.c_str(), "w", stdout);
      ::dup2(::fileno(stdout), STDERR_FILENO);
      ExecCli(args);
    }
    return pid;
  }
  static Clock::time_point WaitForBytes(const std::string& file, pid_t pid) {
    const auto giveUp = Clock::now() + std::chrono::seconds(30);
    std::error_code ec;
    while (Clock::now() < giveUp && !(fs::exists(file, ec) && fs::file_size(file, ec) > 0) &&
           ::waitpid(pid, nullptr, WNOHANG) == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Clock::now();
  }
  static int Wait(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

  std::string m_path, m_out;
  TempDir m_dir;
  bool m_standardTaken = false;
};

}  // namespace

// Every fault a recording lives through, one short recording each.
TEST_F(CliFaults, RecordingsLiveThroughDriverFaults) {
  const Case cases[] = {
      {"signal",
       8.5,
       {{1, kSignalMode, 1, "signal lost (no signal on input"},
        {4, kSignalMode, 0, "signal regained after "},
        {4.5, kSignalMode, 2, "signal lost (no lock on input"},
        {7.5, kSignalMode, 0, ""}},
       0,
       {"signal lost 2 ("},
       {"Recorded "}},
      {"dropped", 3, {{1, kDropPercent, 50, "dropped by the driver ("}}, 0, {"dropped by us 0"},
       {"skipped by the driver"}},
      {"damaged",
       3,
       {{1, kBufferError, 1, "1 frame damaged ("}, {1.5, kBufferError, 1, ""}, {2, kBufferError, 1, ""}},
       0,
       {"damaged 3"},
       {"damaged (flagged so by the driver)"}},
      // Each start call fails once, one after the other: retried and said.
      {"start-errors",
       2,
       {{-1, kReqbufsError, 1, "retried (before the recording: VIDIOC_REQBUFS on "},
        {-1, kQbufError, 1, "retried (before the recording: VIDIOC_QBUF on "},
        {-1, kStreamonError, 1, "retried (before the recording: VIDIOC_STREAMON on "}},
       0,
       {"retried 3"},
       {"Recorded "}},
      {"standard", 2, {{1, kSetStandard, 0x400 /* PAL-N */, ""}}, 0, {"standard changed "}, {"Recorded "}},
      {"fatal",
       10,
       {{1.5, kFatalError, 1, "device lost ("}},
       1,
       {"device lost 1"},
       {"zorvcap-cli: the recording ended early: ", "failed while streaming", "Recorded "}},
  };
  for (const Case& c : cases) RunCase(c);
}

// A card that sends no frame gives no still (never a black one), and a card
// that fails while captions are read ends the command with an error.
TEST_F(CliFaults, StillAndCaptionsSayWhenTheCardFails) {
  dev::V4l2Device control;
  ASSERT_TRUE(control.Open(m_path));
  ASSERT_TRUE(control.SetControl(kDropPercent, 100));
  for (const char* name : {"none.bmp", "none.png"}) {
    SCOPED_TRACE(name);
    const std::string still = m_dir.File(name), out = m_dir.File("still.out");
    const int status = Wait(Spawn({"still", still, "--device", m_path, "--audio-device", "none"}, out));
    EXPECT_EQ(status, 1) << ReadFile(out);
    EXPECT_NE(ReadFile(out).find("zorvcap-cli: no frame from " + m_path + " within 5 s; no still was written"),
              std::string::npos)
        << ReadFile(out);
    EXPECT_FALSE(fs::exists(still));
  }
  control.SetControl(kDropPercent, 0);

  const std::string out = m_dir.File("captions.out");
  pid_t pid = Spawn({"captions", "--device", m_path, "--standard", "ntsc", "--seconds", "20"}, out);
  std::this_thread::sleep_for(std::chrono::seconds(6));
  ASSERT_TRUE(control.SetControl(kFatalError, 1));
  const auto injected = Clock::now();
  EXPECT_EQ(Wait(pid), 1) << ReadFile(out);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - injected).count(), 8) << "it ends when the card does";
  EXPECT_NE(ReadFile(out).find("zorvcap-cli: " + m_path + " failed while streaming: "), std::string::npos)
      << ReadFile(out);
}

// Last: the unplug cannot be undone without reloading the driver.
TEST_F(CliFaults, UnplugEndsTheRecordingWithItsFrames) {
  RunCase({"unplug",
           10,
           {{1.5, kDisconnect, 1, "device lost ("}},
           1,
           {"device lost 1"},
           {"zorvcap-cli: the recording ended early: ", " was lost: ", "Recorded "}});
}
