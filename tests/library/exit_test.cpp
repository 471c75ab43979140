// A host that returns from main without ZORV_Close, in each state the
// library can be left in, under a private Xvfb: the process ends with
// status 0 and the sanitizer builds report nothing while statics go.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/xvfb.h"

namespace {

std::string RunHelper(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return "cannot run " + command;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  *status = ::pclose(pipe);
  return out;
}

}  // namespace

TEST(LibraryExit, ReturningFromMainWithoutClose) {
  zorv::test::XvfbSession xvfb(640, 480, 24);
  ASSERT_TRUE(xvfb.Ok()) << xvfb.Error();
  const std::string dir = zorv::test::MakeTempDir("library-exit");
  const std::string helper = std::string(std::getenv("ZORV_BINARY_DIR")) + "/tests/library_exit_helper";
  for (const char* mode : {"preview", "recording", "still", "closed-elsewhere"}) {
    SCOPED_TRACE(mode);
    int status = -1;
    const std::string out = RunHelper("ZORV_DRIVE_C=" + dir + " " + helper + " " + mode + " " + dir, &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << out;
    EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
    EXPECT_EQ(out.find("runtime error"), std::string::npos) << out;
  }
  // The recording left behind was ended properly: ffprobe reads it cleanly.
  int status = -1;
  const std::string probe =
      RunHelper("ffprobe -v error -show_entries format=format_name -of csv=p=0 " + dir + "/clip.avi", &status);
  EXPECT_EQ(status, 0) << probe;
  EXPECT_EQ(probe, "avi\n");
  std::filesystem::remove_all(dir);
}
