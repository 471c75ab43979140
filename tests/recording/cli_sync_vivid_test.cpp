// Sound beside vivid's picture from a real ALSA driver (snd-aloop), inside
// the VM (tests/vm): zorvcap-cli record --log held up by SIGSTOP and by a
// real-time CPU hog, with the loopback's clock run fast by its "PCM Rate
// Shift" control, and ended by --stop-on-no-signal when the S-Video input
// loses its signal. Here: what the program says and logs, and when it ends.
// The files are judged on the host afterwards by ffprobe and ffmpeg
// (tests/vm/check-sync.sh: the sound as long as the picture, the header's
// rate), because ffprobe takes half a minute in the emulated machine.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kSignalMode = 0x00f0f000 + 60;  // vivid: 0 the standard's signal, 1 none
// What the player plays into the loopback's playback end is captured from
// its capture end (the cable's other side).
constexpr const char* kCapture = "plughw:CARD=Loopback,DEV=1";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Gap {
  double at, length;  // seconds of the stream
};
// The log's "HH:MM:SS.mmm frame -: audio gap of N s (...)" lines.
std::vector<Gap> Gaps(const std::string& log) {
  std::vector<Gap> out;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    int h = 0, m = 0, s = 0, ms = 0;
    const size_t at = line.find(": audio gap of ");
    Gap g{};
    if (at == std::string::npos || std::sscanf(line.c_str(), "%d:%d:%d.%d", &h, &m, &s, &ms) != 4 ||
        std::sscanf(line.c_str() + at, ": audio gap of %lf s", &g.length) != 1)
      continue;
    g.at = h * 3600 + m * 60 + s + ms / 1000.0;
    out.push_back(g);
  }
  return out;
}

// snd-aloop's "PCM Rate Shift 100000" of one substream (100000 nominal).
bool SetRateShift(int device, int subdevice, long value) {
  snd_ctl_t* ctl = nullptr;
  if (snd_ctl_open(&ctl, "hw:Loopback", 0) < 0) return false;
  snd_ctl_elem_value_t* v = nullptr;
  snd_ctl_elem_value_alloca(&v);
  snd_ctl_elem_value_set_interface(v, SND_CTL_ELEM_IFACE_PCM);
  snd_ctl_elem_value_set_name(v, "PCM Rate Shift 100000");
  snd_ctl_elem_value_set_device(v, unsigned(device));
  snd_ctl_elem_value_set_subdevice(v, unsigned(subdevice));
  snd_ctl_elem_value_set_integer(v, 0, value);
  const int err = snd_ctl_elem_write(ctl, v);
  snd_ctl_close(ctl);
  return err >= 0;
}

// The "audio clock +N ppm against the video" of the summary, if said.
std::optional<long> SummaryPpm(const std::string& said) {
  const size_t at = said.find("; audio clock ");
  long ppm = 0;
  if (at == std::string::npos || std::sscanf(said.c_str() + at, "; audio clock %ld ppm against the video", &ppm) != 1)
    return std::nullopt;
  return ppm;
}

class CliSync : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& e : dev::EnumerateVideoDevices(dev::DeviceConfig{}))
      if (e.description.driver == "vivid") m_path = e.path;
    ASSERT_FALSE(m_path.empty()) << "no vivid device: is this running inside the VM (tests/vm)?";
    const char* out = std::getenv("ZORV_SYNC_DIR");
    m_out = out && *out ? out : m_dir.Path();
    fs::create_directories(m_out);
  }
  void TearDown() override { StopPlayer(); }

  // Noise into the loopback for as long as the test records.
  void StartPlayer() {
    m_player = ::fork();
    if (m_player == 0) {
      std::freopen("/dev/null", "w", stderr);
      ::execlp("aplay", "aplay", "-q", "-D", "hw:Loopback,0", "-t", "raw", "-f", "S16_LE", "-r", "44100", "-c", "2",
               "/dev/urandom", nullptr);
      ::_exit(127);
    }
    std::this_thread::sleep_for(500ms);
  }
  void StopPlayer() {
    if (m_player <= 0) return;
    ::kill(m_player, SIGTERM);
    ::waitpid(m_player, nullptr, 0);
    m_player = -1;
  }

  // zorvcap-cli record NAME.avi with the log in NAME.log and what it says
  // in NAME.out, in m_out.
  pid_t Record(const std::string& name, const std::vector<std::string>& options) const {
    std::vector<std::string> args = {"record", m_out + "/" + name + ".avi", "--device", m_path, "--standard", "pal",
                                     "--size", "320x240", "--log", m_out + "/" + name + ".log", "-y"};
    args.insert(args.end(), options.begin(), options.end());
    fs::remove(m_out + "/" + name + ".avi");
    pid_t pid = ::fork();
    if (pid == 0) {
      UseOwnHome(m_dir.Path(), m_dir.File("config"));
      std::freopen((m_out + "/" + name + ".out").c_str(), "w", stdout);
      ::dup2(::fileno(stdout), STDERR_FILENO);
      ExecCli(args);
    }
    return pid;
  }
  // When the file got its first bytes: about where the stream's time starts.
  Clock::time_point WaitForBytes(const std::string& name, pid_t pid) const {
    const std::string file = m_out + "/" + name + ".avi";
    const auto giveUp = Clock::now() + 30s;
    std::error_code ec;
    while (Clock::now() < giveUp && !(fs::exists(file, ec) && fs::file_size(file, ec) > 0) &&
           ::waitpid(pid, nullptr, WNOHANG) == 0)
      std::this_thread::sleep_for(10ms);
    return Clock::now();
  }
  static int Wait(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

  // Sound held up for `held` seconds `at` seconds into the stream: the
  // program ends well and its log tells one gap there as long as the hold.
  void ExpectGapTold(const std::string& name, int status, double at, double held) {
    const std::string said = ReadFile(m_out + "/" + name + ".out"), log = ReadFile(m_out + "/" + name + ".log");
    EXPECT_EQ(status, 0) << said;
    EXPECT_NE(said.find("filled with silence"), std::string::npos) << said;
    double total = 0;
    for (const Gap& g : Gaps(log))
      if (g.at > at - 1 && g.at < at + held + 1) total += g.length;
    std::printf("%s: held up %.2f s at %.1f s; the log's gaps there: %.2f s\n", name.c_str(), held, at, total);
    // Beside a hold, the ring the device keeps (160 ms) and the time the
    // emulated machine takes to stop and wake the process.
    EXPECT_NEAR(total, held, 0.5) << log;
  }

  std::string m_path, m_out;
  TempDir m_dir;
  pid_t m_player = -1;
};

}  // namespace

// Stopped for three seconds: the sound lost meanwhile is told and filled.
TEST_F(CliSync, StoppedRecorderTellsAndFillsTheGap) {
  StartPlayer();
  pid_t pid = Record("stopped", {"--seconds", "9", "--audio-device", kCapture});
  const auto start = WaitForBytes("stopped", pid);
  std::this_thread::sleep_until(start + 2s);
  ::kill(pid, SIGSTOP);
  const auto stopped = Clock::now();
  std::this_thread::sleep_for(3s);
  ::kill(pid, SIGCONT);
  const double held = Since(stopped), at = std::chrono::duration<double>(stopped - start).count();
  ExpectGapTold("stopped", Wait(pid), at, held);
}

// A real-time busy loop on every processor for 3.5 s starves the recorder:
// what sound it lost is told and filled.
TEST_F(CliSync, StarvedRecorderTellsAndFillsTheGap) {
  StartPlayer();
  pid_t pid = Record("starved", {"--seconds", "9", "--audio-device", kCapture});
  const auto start = WaitForBytes("starved", pid);
  std::this_thread::sleep_until(start + 2s);
  const auto from = Clock::now();
  const auto until = from + 3500ms;
  std::vector<pid_t> hogs;
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  for (long cpu = 0; cpu < cpus; ++cpu) {
    pid_t hog = ::fork();
    if (hog == 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(int(cpu), &set);
      ::sched_setaffinity(0, sizeof set, &set);
      sched_param p{};
      p.sched_priority = 99;
      if (::sched_setscheduler(0, SCHED_FIFO, &p) != 0) ::setpriority(PRIO_PROCESS, 0, -20);
      while (Clock::now() < until) {
      }
      ::_exit(0);
    }
    hogs.push_back(hog);
  }
  for (pid_t hog : hogs) ::waitpid(hog, nullptr, 0);
  const double at = std::chrono::duration<double>(from - start).count();
  const int status = Wait(pid);
  // How much the recorder lost is up to the scheduler (the kernel leaves
  // others 5% of each second): told, and no more than the hog lasted.
  const std::string said = ReadFile(m_out + "/starved.out"), log = ReadFile(m_out + "/starved.log");
  EXPECT_EQ(status, 0) << said;
  double total = 0;
  for (const Gap& g : Gaps(log))
    if (g.at > at - 1 && g.at < at + 3.5 + 1) total += g.length;
  std::printf("starved: hog of 3.5 s at %.1f s; the log's gaps there: %.2f s\n", at, total);
  EXPECT_GT(total, 0.2) << log;
  EXPECT_LT(total, 3.5 + 0.5) << log;
}

// snd-aloop's "PCM Rate Shift" at 100100 runs its sample clock 1000 ppm
// slow (the driver divides the bytes each tick moves by shift/100000):
// the summary says -999 ppm within 100. Both ends of a cable take the
// shift of the capture device's substream: device 1's control sets the
// cable that plays into device 0 and is captured from device 1, and
// device 0's, set here the other way, the cable that runs the other way.
// Twenty seconds: under emulation the sound card's stamps move by a
// jiffy and its periods arrive late, and a shorter window misses by more.
TEST_F(CliSync, SoundClockShiftIsMeasured) {
  ASSERT_TRUE(SetRateShift(1, 0, 100100));
  ASSERT_TRUE(SetRateShift(0, 0, 99900));
  StartPlayer();
  pid_t pid = Record("shifted", {"--seconds", "20", "--audio-device", kCapture});
  const int status = Wait(pid);
  SetRateShift(1, 0, 100000);
  SetRateShift(0, 0, 100000);
  const std::string said = ReadFile(m_out + "/shifted.out");
  EXPECT_EQ(status, 0) << said;
  const auto ppm = SummaryPpm(said);
  ASSERT_TRUE(ppm) << said;
  std::printf("shifted: the summary says %+ld ppm\n", *ppm);
  EXPECT_NEAR(double(*ppm), (100000.0 / 100100 - 1) * 1e6, 100) << said;
}

// The input's signal goes two seconds in: the recording ends by itself two
// seconds later, well (exit status 0), and says why.
TEST_F(CliSync, NoSignalEndsTheRecording) {
  dev::V4l2Device control;
  ASSERT_TRUE(control.Open(m_path));
  pid_t pid = Record("nosignal", {"--source", "svideo", "--seconds", "30", "--stop-on-no-signal", "2",
                                  "--audio-device", "none"});
  const auto start = WaitForBytes("nosignal", pid);
  std::this_thread::sleep_until(start + 2s);
  ASSERT_TRUE(control.SetControl(kSignalMode, 1));
  const auto gone = Clock::now();
  const int status = Wait(pid);
  const double delay = Since(gone);
  control.SetControl(kSignalMode, 0);
  const std::string said = ReadFile(m_out + "/nosignal.out");
  std::printf("nosignal: ended %.2f s after the signal went\n", delay);
  EXPECT_EQ(status, 0) << said;
  EXPECT_NE(said.find("the input has had no signal for 2 s; the recording ends"), std::string::npos) << said;
  EXPECT_NE(said.find("Recorded "), std::string::npos) << said;
  // The program looks twice a second, and the driver's status lags a frame
  // or two: up to a second more, and the file's closing beside it.
  EXPECT_GE(delay, 2.0) << said;
  EXPECT_LE(delay, 4.0) << said;
}
