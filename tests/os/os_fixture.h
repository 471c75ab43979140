// A private world for each OS-service test: its own temporary HOME, drive
// folders and current folder, and the process-wide settings put back after.
#pragma once

#include <gtest/gtest.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/os/paths.h"
#include "platform/os/providers.h"
#include "platform/os/win32.h"

namespace zorv_os_test {

// Reads in binary mode so that "\r\n" line ends come back exactly as written, which the profile
// tests compare.
inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncating replaces any earlier content completely.
inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Uses lstat, so a symlink counts as existing even when its target does not exist.
inline bool Exists(const std::string& path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0;
}

// Returns the permission bits together with the set-ID and sticky bits, or 0 when nothing is at
// the path. Because it uses lstat, a link's own mode is reported, not its target's.
inline unsigned ModeOf(const std::string& path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}


inline std::string Cwd() {
  char buffer[4096];
  return getcwd(buffer, sizeof buffer) ? buffer : "";
}

class OsTest : public ::testing::Test {
 protected:
  // Saves every listed variable, then unsets each one except PATH. It also clears ZORV_DRIVE_A
  // through ZORV_DRIVE_Z, so no drive or config override from the outer environment leaks into a
  // test. _chdrive(3) makes C the current drive, and paths tests expect _getdrive() to be 3.
  void SetUp() override {
    char pattern[] = "/tmp/zorv-os-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    savedCwd_ = Cwd();
    for (const char* name : kVariables) {
      const char* value = getenv(name);
      if (value) saved_[name] = value;
      if (std::string(name) != "PATH") unsetenv(name);
    }
    for (char letter = 'A'; letter <= 'Z'; ++letter) unsetenv(DriveVariable(letter).c_str());
    home_ = root_ + "/home";
    mkdir(home_.c_str(), 0755);
    setenv("HOME", home_.c_str(), 1);
    ASSERT_EQ(chdir(root_.c_str()), 0);
    _chdrive(3);
    platform::os::SetFreeSpaceOverride(std::nullopt);
    platform::os::SetMessageBoxProvider({});
    platform::os::SetFileDialogProvider({});
    platform::os::SetShellOpenProvider({});
  }

  // The saved working folder is restored before the root is removed. Variables are unset first and
  // then re-set only if they were saved, so a variable that was absent before ends up absent
  // again.
  void TearDown() override {
    platform::os::SetMessageBoxProvider({});
    platform::os::SetFileDialogProvider({});
    platform::os::SetShellOpenProvider({});
    platform::os::SetFreeSpaceOverride(std::nullopt);
    _chdrive(3);
    EXPECT_EQ(chdir(savedCwd_.c_str()), 0);
    for (char letter = 'A'; letter <= 'Z'; ++letter) unsetenv(DriveVariable(letter).c_str());
    for (const char* name : kVariables) {
      unsetenv(name);
      if (auto it = saved_.find(name); it != saved_.end()) setenv(name, it->second.c_str(), 1);
    }
    // FTW_DEPTH removes a folder's contents before the folder itself. FTW_PHYS removes a planted
    // symlink, such as one to "/", instead of walking into its target.
    nftw(
        root_.c_str(), [](const char* path, const struct stat*, int, FTW*) { return remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }

  static std::string DriveVariable(char letter) { return std::string("ZORV_DRIVE_") + letter; }

  // Points drive `letter` at a fresh folder below the test's root.
  std::string UseDrive(char letter, const std::string& folder) {
    // Only the variable is set; callers create the folder themselves when a test needs it to
    // exist.
    setenv(DriveVariable(letter).c_str(), folder.c_str(), 1);
    return folder;
  }

  std::string root_;
  std::string home_;

 private:
  static constexpr const char* kVariables[] = {"HOME", "XDG_CONFIG_HOME", "ZORV_CONFIG_DIR", "PATH"};
  std::string savedCwd_;
  // Holds only the variables that were set when SetUp ran.
  std::map<std::string, std::string> saved_;
};

}  // namespace zorv_os_test
