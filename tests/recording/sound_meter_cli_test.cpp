// The record command's sound meter as a user sees it on a terminal: the
// virtual card plays a tone of a level set in devices.conf, and the
// progress line must read that level on each channel (and warn of clipping
// at full scale), for 16-bit sound through the AVI mux and 24-bit through
// the Matroska one. ffmpeg's volumedetect judges the recorded level from
// outside, so the meter is not only compared with the card that feeds it.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli_fixture.h"

namespace recording_test {
namespace {

// A program run on a terminal of 80 columns, its output read as it comes.
struct OnTerminal {
  pid_t pid = -1;
  int master = -1;
  std::string out;
};

// The channels' levels of a progress line (the figures before "dBFS"),
// each with whether it is marked as clipped; empty for a line without.
std::vector<std::pair<double, bool>> Levels(const std::string& line) {
  std::vector<std::pair<double, bool>> levels;
  const size_t unit = line.find(" dBFS");
  if (unit == std::string::npos) return levels;
  const size_t from = line.rfind(", ", unit);
  std::istringstream words(line.substr(from == std::string::npos ? 0 : from + 2, unit - (from + 2)));
  for (std::string w; words >> w;) {
    if (w == "sound" || w == "L" || w == "R") continue;
    const bool clip = !w.empty() && w.back() == '!';
    if (clip) w.pop_back();
    char* end = nullptr;
    const double v = std::strtod(w.c_str(), &end);
    if (*end) return {};  // "--": no sound since the line before
    levels.push_back({v, clip});
  }
  return levels;
}

class SoundMeter : public Cli {
 protected:
  OnTerminal Start(const std::vector<std::string>& args, const std::string& conf) const {
    OnTerminal t;
    winsize ws{};
    ws.ws_col = 80;
    ws.ws_row = 24;
    t.pid = ::forkpty(&t.master, nullptr, nullptr, &ws);
    if (t.pid == 0) {
      ::unsetenv("DISPLAY");
      for (const auto& [k, v] : Env()) ::setenv(k.c_str(), v.c_str(), 1);
      ::setenv("ZORV_DEVICES_CONF", conf.c_str(), 1);
      ExecCli(args);
    }
    return t;
  }
  // Reads every terminal until its program closes it, then reaps them.
  static void Drain(std::vector<OnTerminal>& runs, std::vector<int>& status) {
    std::vector<pollfd> fds;
    for (auto& r : runs) fds.push_back({r.master, POLLIN, 0});
    for (size_t open = runs.size(); open > 0;) {
      if (::poll(fds.data(), fds.size(), 60000) <= 0) break;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].fd < 0 || !fds[i].revents) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          runs[i].out.append(buf, size_t(n));
        } else if (n == 0 || errno != EINTR) {
          ::close(fds[i].fd);  // EIO: the program's side is closed
          fds[i].fd = -1;
          --open;
        }
      }
    }
    for (auto& r : runs) status.push_back(Wait(r.pid));
  }
};

TEST_F(SoundMeter, ProgressLineReadsTheTonesLevelAndWarnsOfClipping) {
  struct Case {
    const char* audio;
    const char* container;
    double dbfs;
  };
  const Case cases[] = {{"48k", "avi", -12}, {"48k", "avi", -30}, {"48k", "avi", 0},
                        {"48k24", "mkv", -6}, {"48k24", "mkv", -40}, {"48k24", "mkv", 0}};
  std::vector<OnTerminal> runs;
  std::vector<std::string> files;
  // All at once: each has its own virtual card and its own devices.conf.
  for (const Case& c : cases) {
    const std::string name = std::string("tone") + c.audio + "_" + std::to_string(int(-c.dbfs));
    const std::string conf = m_dir.File(name + ".conf");
    // No click: its peak would be each second's loudest.
    std::ofstream(conf) << "[virtual]\ntone_dbfs = " << c.dbfs << "\nclick_dbfs = off\n";
    files.push_back(m_dir.File(name + "." + c.container));
    runs.push_back(Start({"record", files.back(), "--seconds", "4", "--audio", c.audio, "--audio-device", "virtual"},
                         conf));
    ASSERT_GT(runs.back().pid, 0);
  }
  std::vector<int> status;
  Drain(runs, status);
  for (size_t i = 0; i < runs.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.audio) + " " + c.container + " at " + std::to_string(c.dbfs) + " dBFS");
    ASSERT_EQ(status[i], 0) << runs[i].out;
    int readings = 0;
    std::istringstream lines(runs[i].out);
    for (std::string line; std::getline(lines, line, '\r');) {
      if (size_t nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
      if (line.find(" dropped") == std::string::npos) continue;
      // Drawn over in place: it must fit the terminal's line.
      while (!line.empty() && line.back() == ' ') line.pop_back();
      EXPECT_LT(line.size(), 80u) << line;
      const auto levels = Levels(line);
      if (levels.empty()) continue;
      ++readings;
      ASSERT_EQ(levels.size(), 2u) << line;
      for (const auto& [db, clip] : levels) {
        EXPECT_NEAR(db, c.dbfs, 0.5) << line;
        EXPECT_EQ(clip, c.dbfs == 0) << line;
      }
      EXPECT_EQ(line.find("CLIP") != std::string::npos, c.dbfs == 0) << line;
    }
    EXPECT_GE(readings, 2) << runs[i].out;
    // Said again at the end, where the line that showed it is gone.
    EXPECT_EQ(runs[i].out.find("the sound reached full scale (clipped) in ") != std::string::npos, c.dbfs == 0)
        << runs[i].out;
    // From outside: the file's loudest sample.
    auto r = RunCommand("ffmpeg -nostdin -hide_banner -i " + Quote(files[i]) +
                        " -map 0:a -af volumedetect -f null - 2>&1 | grep -o 'max_volume: [-0-9.]*'");
    ASSERT_NE(r.out.find("max_volume: "), std::string::npos) << r.out;
    EXPECT_NEAR(std::atof(r.out.c_str() + r.out.find(": ") + 2), c.dbfs, 0.5) << r.out;
  }
}

}  // namespace
}  // namespace recording_test
