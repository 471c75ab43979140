// The fixture of the zorvcap-cli tests: runs the program as a user would,
// with no display, no V4L2 nodes and drive C: in a scratch folder; and the
// judge of its summary line against ffprobe.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "recording_test_util.h"

namespace recording_test {

using avi_test::Quote;
using avi_test::RunCommand;

// A sanitizer's build runs converters, encoders and the writer several times
// slower, so a short recording there may end further behind the wall clock
// and lose more frames to a loaded machine.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

inline std::string CliPath() {
  if (const char* dir = std::getenv("ZORV_BINARY_DIR")) return std::string(dir) + "/bin/zorvcap-cli";
  // The tests/ and bin/ folders of one build (the VM passes no environment).
  return (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "bin/zorvcap-cli").string();
}

// In a forked child: becomes zorvcap-cli with `args` (status 127 if it
// cannot be started).
[[noreturn]] inline void ExecCli(const std::vector<std::string>& args) {
  std::string path = CliPath();
  std::vector<std::string> copy = args;
  std::vector<char*> argv{path.data()};
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(path.c_str(), argv.data());
  ::_exit(127);
}

// In a forked child of a test on a real card (the VM): no display, no node
// list or device file of the machine's, home and configuration in `home`.
inline void UseOwnHome(const std::string& home, const std::string& config) {
  ::unsetenv("DISPLAY");
  ::unsetenv("ZORV_VIDEO_DEVICES");
  ::unsetenv("ZORV_DEVICES_CONF");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("ZORV_CONFIG_DIR", config.c_str(), 1);
}

class Cli : public ::testing::Test {
 protected:
  // The child's environment beyond ours: no display, no V4L2 nodes, drive C:
  // and the configuration in the scratch folder; then a test's own (m_env).
  std::map<std::string, std::string> Env() const {
    std::map<std::string, std::string> env = {{"ZORV_VIDEO_DEVICES", ""},
                                              {"ZORV_DRIVE_C", m_dir.Path()},
                                              {"HOME", m_dir.Path()},
                                              {"ZORV_CONFIG_DIR", m_dir.File("config")}};
    for (const auto& [k, v] : m_env) env[k] = v;
    return env;
  }
  // The command line Run uses, without redirections.
  std::string CommandLine(const std::vector<std::string>& args) const {
    std::string command = "env -u DISPLAY";
    for (const auto& [k, v] : Env()) command += " " + k + "=" + Quote(v);
    command += " " + Quote(CliPath());
    for (const auto& a : args) command += " " + Quote(a);
    return command;
  }

  struct Result {
    int status = -1;
    std::string out;  // stdout and stderr
  };
  Result Run(const std::vector<std::string>& args) const {
    auto r = RunCommand(CommandLine(args) + " 2>&1 </dev/null");
    return {r.status, r.out};
  }

  // Starts the program and returns its process id (output discarded, or
  // both streams into the file `output`).
  pid_t Spawn(const std::vector<std::string>& args, const std::string& output = "/dev/null") const {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::unsetenv("DISPLAY");
      for (const auto& [k, v] : Env()) ::setenv(k.c_str(), v.c_str(), 1);
      std::freopen(output.c_str(), "w", stdout);
      ::dup2(::fileno(stdout), STDERR_FILENO);
      ExecCli(args);
    }
    return pid;
  }
  // Waits (up to ten seconds) for the file's first bytes: start-up time
  // varies a lot (a sanitizer build takes several times longer to get going).
  static void WaitForFirstBytes(const std::string& file) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::error_code ec;
    while (std::chrono::steady_clock::now() < give_up &&
           !(std::filesystem::exists(file, ec) && std::filesystem::file_size(file, ec) > 0))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  static int Wait(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  // Records PAL into `file` with `options` and kills the program three
  // seconds after the file's first bytes; returns how it ended.
  int KillThreeSecondsIn(const std::string& file, const std::vector<std::string>& options) const {
    std::vector<std::string> args = {"record", file, "--seconds", "60", "--standard", "pal"};
    args.insert(args.end(), options.begin(), options.end());
    pid_t pid = Spawn(args);
    WaitForFirstBytes(file);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ::kill(pid, SIGKILL);
    return Wait(pid);
  }

  TempDir m_dir;
  std::map<std::string, std::string> m_env;
};

namespace cli_judge {
// What the summary line says.
struct Summary {
  bool found = false;
  double seconds = 0, fps = 0, megabytes = 0;
  int width = 0, height = 0;
  long written = 0, dropped = 0;
};
inline Summary ParseSummary(const std::string& out) {
  Summary s;
  size_t at = out.find("Recorded ");
  size_t paren = at == std::string::npos ? at : out.find(" (", at);
  if (paren == std::string::npos) return s;
  char unit[3] = {};
  int n = std::sscanf(out.c_str() + at, "Recorded %lf s", &s.seconds);
  n += std::sscanf(out.c_str() + paren, " (%dx%d, %lf fps, %ld frames written, %ld dropped, %lf %2s)", &s.width,
                   &s.height, &s.fps, &s.written, &s.dropped, &s.megabytes, unit);
  if (n != 8) return s;
  std::string u = unit;
  s.megabytes *= u == "KB" ? 1.0 / 1024 : u == "MB" ? 1.0 : 1024.0;
  s.found = u == "KB" || u == "MB" || u == "GB";
  return s;
}

// ffprobe's view of the first video stream: header fields, the packets it
// reads (empty chunks are no packets) and the container's size.
struct VideoProbe {
  int status = -1;
  std::map<std::string, std::string> f;
};
inline VideoProbe ProbeVideo(const std::string& file) {
  auto r = RunCommand(
      "ffprobe -v error -count_packets -select_streams v:0 -show_entries "
      "stream=width,height,avg_frame_rate,nb_frames,nb_read_packets,duration:format=size -of flat=s=_ " +
      Quote(file) + " 2>&1");
  VideoProbe p;
  p.status = r.status;
  std::istringstream lines(r.out);
  std::string l;
  while (std::getline(lines, l)) {
    size_t eq = l.find('=');
    if (eq == std::string::npos) continue;
    std::string key = l.substr(l.rfind('_', eq) + 1, eq - l.rfind('_', eq) - 1), value = l.substr(eq + 1);
    // Keys keep their last word after the prefix ("streams_stream_0_nb_read_packets").
    for (const char* full : {"nb_read_packets", "nb_frames", "avg_frame_rate"})
      if (l.find(full) != std::string::npos && l.find(full) < eq) key = full;
    if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
    p.f[key] = value;
  }
  return p;
}

// The summary agrees with what ffprobe reads from the file.
inline void ExpectSummaryMatchesFile(const std::string& out, const std::string& file) {
  Summary s = ParseSummary(out);
  ASSERT_TRUE(s.found) << out;
  VideoProbe p = ProbeVideo(file);
  ASSERT_EQ(p.status, 0);
  EXPECT_EQ(std::to_string(s.width) + "x" + std::to_string(s.height), p.f["width"] + "x" + p.f["height"]);
  EXPECT_NEAR(s.fps, Ratio(p.f["avg_frame_rate"]), 0.01);
  EXPECT_EQ(s.written + s.dropped, std::atol(p.f["nb_frames"].c_str())) << "every frame time is counted";
  EXPECT_EQ(s.written, std::atol(p.f["nb_read_packets"].c_str())) << "frames with a picture";
  EXPECT_NEAR(s.seconds, std::atof(p.f["duration"].c_str()), 0.011);
  EXPECT_NEAR(s.megabytes, std::atof(p.f["size"].c_str()) / (1 << 20), 0.051);
}

}  // namespace cli_judge

}  // namespace recording_test
