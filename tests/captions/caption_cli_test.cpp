// zorvcap-cli keeping and printing the virtual card's captions: SRT and SCC
// beside a recording (the SCC judged by ffmpeg's decoder), cue times against
// the recorded frames, a killed recording, channels, and refused options.
// The child gets no display and no V4L2 devices, so the virtual card and its
// demonstration loop are what it records.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/devices/virtual/signal/sync_marks.h"
#include "platform/media/line21/cea608_encoder.h"
#include "line21/line21_util.h"
#include "recording/recording_test_util.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using avi_test::Quote;
using avi_test::RunCommand;

namespace {

namespace l21 = platform::media::line21;
using line21_test::DemoCaptions;
using Lines = std::vector<std::string>;

constexpr double kFps = 30000.0 / 1001.0;

struct Cue {
  double start = 0, end = 0;
  Lines lines;
};

double SrtSeconds(const std::string& t) {
  int h = 0, m = 0, s = 0, ms = 0;
  if (std::sscanf(t.c_str(), "%d:%d:%d,%d", &h, &m, &s, &ms) != 4) return -1;
  return h * 3600 + m * 60 + s + ms / 1000.0;
}

// Cues of an SRT text; ffmpeg's markup (tags, {\...} overrides, hard
// spaces, CRLF line ends) is taken out and each line trimmed, so texts
// compare as shown.
// `ok` turns false at any block that is not number, times, text.
// A cue line without ffmpeg's markup: <tags>, {\overrides} and \h.
std::string Plain(const std::string& line) {
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    const char* close = line[i] == '<' ? ">" : line.compare(i, 2, "{\\") == 0 ? "}" : nullptr;
    const size_t end = close ? line.find(close, i) : std::string::npos;
    if (end != std::string::npos) {
      i = end;
    } else if (line.compare(i, 2, "\\h") == 0) {
      out += ' ';
      ++i;
    } else {
      out += line[i];
    }
  }
  return out;
}

std::vector<Cue> ParseSrt(const std::string& text, bool& ok) {
  std::vector<Cue> cues;
  std::istringstream in(text);
  std::string line;
  ok = true;
  int expectNumber = 1;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line != std::to_string(expectNumber++)) ok = false;
    std::string times;
    std::getline(in, times);
    Cue cue;
    const size_t arrow = times.find(" --> ");
    if (arrow == std::string::npos) ok = false;
    cue.start = SrtSeconds(times.substr(0, arrow));
    cue.end = arrow == std::string::npos ? -1 : SrtSeconds(times.substr(arrow + 5));
    if (cue.start < 0 || cue.end < cue.start) ok = false;
    while (std::getline(in, line) && !line.empty()) {
      line = Plain(line);
      const size_t first = line.find_first_not_of(" \r"), last = line.find_last_not_of(" \r");
      if (first != std::string::npos) cue.lines.push_back(line.substr(first, last - first + 1));
    }
    cues.push_back(cue);
  }
  return cues;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string CliPath() {
  const char* dir = std::getenv("ZORV_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/bin/zorvcap-cli";
}

class CaptionCli : public ::testing::Test {
 protected:
  std::map<std::string, std::string> Env() const {
    return {{"ZORV_VIDEO_DEVICES", ""}, {"ZORV_DRIVE_C", m_dir.Path()}, {"HOME", m_dir.Path()}};
  }
  avi_test::CommandResult Run(const std::vector<std::string>& args, bool withStderr = true) const {
    std::string command = "env -u DISPLAY";
    for (const auto& [k, v] : Env()) command += " " + k + "=" + Quote(v);
    command += " " + Quote(CliPath());
    for (const auto& a : args) command += " " + Quote(a);
    return RunCommand(command + (withStderr ? " 2>&1" : " 2>/dev/null"));
  }
  pid_t Spawn(const std::vector<std::string>& args) const {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::unsetenv("DISPLAY");
      for (const auto& [k, v] : Env()) ::setenv(k.c_str(), v.c_str(), 1);
      std::string path = CliPath();
      std::vector<std::string> copy = args;
      std::vector<char*> argv{path.data()};
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      ::execv(path.c_str(), argv.data());
      ::_exit(127);
    }
    return pid;
  }

  recording_test::TempDir m_dir;
};

// One recording kept as SRT and SCC. ffmpeg decodes the SCC; its cues carry
// our cues' texts (ffmpeg's decoder gives no paint-on cues, and the loop's
// first 11 s hold none). Our first cue starts where the encoder put the
// caption on screen, on the timeline of the recorded frames, which the
// picture's once-a-second flashes pin down.
TEST_F(CaptionCli, SrtAndSccOfOneRecordingAgreeWithFfmpegAndTheFrames) {
  const std::string avi = m_dir.File("r.avi"), srt = m_dir.File("r.srt"), scc = m_dir.File("r.scc");
  auto r = Run({"record", avi, "--seconds", "11", "--audio", "none", "--captions", srt, "--captions", scc});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("captions to " + srt), std::string::npos) << r.out;

  bool ok = false;
  std::vector<Cue> ours = ParseSrt(ReadFile(srt), ok);
  EXPECT_TRUE(ok) << ReadFile(srt);
  EXPECT_EQ(ReadFile(scc).rfind("Scenario_V1.0\n\n", 0), 0u);
  auto judged = RunCommand("ffmpeg -nostdin -v error -i " + Quote(scc) + " -f srt - 2>&1");
  ASSERT_EQ(judged.status, 0) << judged.out;
  std::vector<Cue> theirs = ParseSrt(judged.out, ok);
  EXPECT_TRUE(ok) << judged.out;

  // Ours may end with the caption still on screen when the recording stopped.
  ASSERT_GE(theirs.size(), 3u) << judged.out;
  ASSERT_GE(ours.size(), theirs.size());
  EXPECT_LE(ours.size(), theirs.size() + 1);
  for (size_t i = 0; i < theirs.size() && i < DemoCaptions().size(); ++i) {
    EXPECT_EQ(ours[i].lines, DemoCaptions()[i]) << "our cue " << i + 1;
    EXPECT_EQ(theirs[i].lines, ours[i].lines) << "ffmpeg's cue " << i + 1;
  }

  // The first caption appears with the first end-of-caption code: two frames
  // before the frame after its event's last pair.
  std::vector<int> ends;
  l21::Cea608Encoder(kFps).Encode(l21::DemoCaptionScript(), l21::kDemoLoopSeconds, &ends);
  const double shown = (ends[0] - 2) / kFps;
  ASSERT_FALSE(ours.empty());
  EXPECT_NEAR(ours[0].start, shown, 0.1);

  // The recorded frames' timeline is the card's: its flashes (one each
  // second of the card's time) sit on whole seconds of the file's frames.
  const int w = 16, h = 12;
  std::string gray = RunCommand("ffmpeg -nostdin -v error -i " + Quote(avi) + " -vf scale=" + std::to_string(w) +
                                ":" + std::to_string(h) + ",format=gray -f rawvideo - 2>/dev/null")
                         .out;
  std::vector<double> luma;
  for (size_t at = 0; at + w * h <= gray.size(); at += w * h) {
    double sum = 0;
    for (int i = 0; i < w * h; ++i) sum += static_cast<uint8_t>(gray[at + i]);
    luma.push_back(sum / (w * h));
  }
  ASSERT_GT(luma.size(), 300u);
  auto flashes = platform::devices::virtual_signal::FindFlashes(luma, kFps);
  ASSERT_GE(flashes.size(), 9u);
  for (double t : flashes) EXPECT_NEAR(t, std::round(t), 1.5 / kFps) << "flash at " << t;
}

// Killed outright ten seconds in: the SRT holds every caption that had
// ended, complete, and ffmpeg reads it.
TEST_F(CaptionCli, KilledRecordingKeepsTheCaptionsThatEnded) {
  const std::string avi = m_dir.File("k.avi"), srt = m_dir.File("k.srt");
  pid_t pid = Spawn({"record", avi, "--seconds", "60", "--audio", "none", "--captions", srt});
  auto giveUp = std::chrono::steady_clock::now() + 10s;
  std::error_code ec;
  while (!(fs::exists(avi, ec) && fs::file_size(avi, ec) > 0) && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(10s);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));

  bool ok = false;
  const std::string text = ReadFile(srt);
  std::vector<Cue> cues = ParseSrt(text, ok);
  EXPECT_TRUE(ok) << text;
  // The first two captions end at about 6.5 and 8.8 s; the third at 10.6 s.
  ASSERT_GE(cues.size(), 2u) << text;
  EXPECT_LE(cues.size(), 3u) << text;
  for (size_t i = 0; i < cues.size(); ++i) {
    EXPECT_EQ(cues[i].lines, DemoCaptions()[i]) << text;
    EXPECT_LT(cues[i].end, 11.0) << text;
  }
  auto judged = RunCommand("ffmpeg -nostdin -v error -i " + Quote(srt) + " -f srt - 2>&1");
  EXPECT_EQ(judged.status, 0) << judged.out;
  EXPECT_EQ(ParseSrt(judged.out, ok).size(), cues.size()) << judged.out;
}

// Channels of the virtual card, which sends CC1 in field 1 only.
TEST_F(CaptionCli, ChannelsTheCardCarriesAndOnesItDoesNot) {
  const struct {
    const char* channel;
    int status;
    size_t cues;
    const char* message;
  } cases[] = {
      {"CC1", 0, 1, "Kept 1 caption to"},
      {"cc2", 0, 0, "Kept 0 captions"},
      {"CC3", 1, 0, "the card delivers no field-2 line-21 data (CC3, CC4)"},
  };
  for (const auto& c : cases) {
    const std::string srt = m_dir.File(std::string(c.channel) + ".srt");
    auto r = Run({"record", m_dir.File("c.avi"), "-y", "--seconds", "1.8", "--audio", "none", "--captions", srt,
                  "--channel", c.channel});
    EXPECT_EQ(r.status, c.status) << c.channel << ": " << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.channel << ": " << r.out;
    bool ok = false;
    auto cues = ParseSrt(ReadFile(srt), ok);
    EXPECT_TRUE(ok) << c.channel;
    EXPECT_EQ(cues.size(), c.cues) << c.channel;
  }
}

TEST_F(CaptionCli, RefusedOptionsSayWhyAndWriteNothing) {
  const std::string avi = m_dir.File("x.avi");
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"record", avi, "--captions", m_dir.File("x.txt")}, "must end in .srt or .scc"},
      {{"record", avi, "--channel", "CC2"}, "--channel needs --captions FILE"},
      {{"record", avi, "--captions", m_dir.File("x.srt"), "--channel", "CC5"}, "unknown caption channel 'CC5'"},
      {{"record", avi, "--captions", m_dir.File("x.scc"), "--channel", "CC3"}, "SCC files hold field 1"},
      {{"record", avi, "--captions", m_dir.File("x.srt"), "--standard", "pal"}, "PAL carries no line-21 captions"},
      {{"record", avi, "--captions", m_dir.File("x.srt"), "--standard", "secam"}, "SECAM carries no line-21"},
      {{"captions", "--standard", "pal"}, "captions need an NTSC or PAL-M source"},
      {{"captions", "--captions", m_dir.File("x.srt")}, "unknown option '--captions'"},
      {{"captions", m_dir.File("x.srt")}, "record keeps caption files"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.status, 2) << c.message << ": " << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
  }
  for (const char* name : {"x.avi", "x.srt", "x.scc", "x.txt"}) EXPECT_FALSE(fs::exists(m_dir.File(name))) << name;
}

TEST_F(CaptionCli, LivePrintoutGivesEachSettledLineWithItsTime) {
  auto r = Run({"captions", "--seconds", "3"}, /*withStderr=*/false);
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<std::pair<double, std::string>> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    int h = 0, m = 0, sec = 0, ms = 0, used = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "[%2d:%2d:%2d.%3d] %n", &h, &m, &sec, &ms, &used), 4) << line;
    ASSERT_EQ(line.compare(0, 1, "["), 0) << line;
    lines.emplace_back(h * 3600 + m * 60 + sec + ms / 1000.0, line.substr(static_cast<size_t>(used)));
  }
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0].second, DemoCaptions()[0][0]);
  EXPECT_EQ(lines[1].second, DemoCaptions()[0][1]);
  for (const auto& [time, text] : lines) EXPECT_NEAR(time, 1.25, 0.15) << text;
}

}  // namespace
