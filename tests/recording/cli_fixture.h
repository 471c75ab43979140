// The fixture of the zorvcap-cli tests: runs the program as a user would,
// with no display, no V4L2 nodes and drive C: in a scratch folder.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "recording_test_util.h"

namespace recording_test {

using avi_test::Quote;
using avi_test::RunCommand;

inline std::string CliPath() {
  const char* dir = std::getenv("ZORV_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/bin/zorvcap-cli";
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
      std::vector<char*> argv;
      std::string path = CliPath();
      argv.push_back(path.data());
      std::vector<std::string> copy = args;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::freopen(output.c_str(), "w", stdout);
      ::dup2(::fileno(stdout), STDERR_FILENO);
      ::execv(path.c_str(), argv.data());
      ::_exit(127);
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

  TempDir m_dir;
  std::map<std::string, std::string> m_env;
};

}  // namespace recording_test
