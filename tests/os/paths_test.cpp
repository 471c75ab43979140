// Drive letters, per-user folders and case-insensitive names.
#include <fcntl.h>
#include <grp.h>

#include <cstring>

#include "os_fixture.h"

using namespace zorv_os_test;
using platform::os::ConfigFolder;
using platform::os::DriveFolder;
using platform::os::MapPath;

namespace {

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

class PathTest : public OsTest {
 protected:
  void SetUp() override {
    OsTest::SetUp();
    c_ = UseDrive('C', root_ + "/c");
    e_ = UseDrive('E', root_ + "/e");
    DriveFolder('C');
    mkdir((c_ + "/Clips").c_str(), 0700);
    WriteText(c_ + "/QelTmp.Tmp", "frame");
    WriteText(c_ + "/Clips/Take.AVI", "avi");
  }
  // "{C}", "{E}" and "{ROOT}" in an expected path stand for the folders.
  std::string Expand(const std::string& text) const {
    return Replace(Replace(Replace(text, "{C}", c_), "{E}", e_), "{ROOT}", root_);
  }
  std::string c_, e_;
};

TEST_F(PathTest, MapsWindowsAndPosixPaths) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"c:\\capture.avi", "{C}/capture.avi"},
      {"C:\\Capture.avi", "{C}/Capture.avi"},  // no such file: case as given
      {"c:\\QelTmp.Tmp", "{C}/QelTmp.Tmp"},
      {"C:\\Qeltmp.TMP", "{C}/QelTmp.Tmp"},
      {"c:\\QELTMP.tmp", "{C}/QelTmp.Tmp"},
      {"c:\\clips\\take.avi", "{C}/Clips/Take.AVI"},
      {"C:/CLIPS/take.Avi", "{C}/Clips/Take.AVI"},
      {"c:\\clips\\new\\x.avi", "{C}/Clips/new/x.avi"},
      {"c:\\nothing\\Clips\\take.avi", "{C}/nothing/Clips/take.avi"},
      {"C:\\", "{C}"},
      {"c:", "{C}"},
      {"c:capture.avi", "{C}/capture.avi"},
      {"E:\\clips\\take.AVI", "{E}/clips/take.AVI"},
      {"e:\\", "{E}"},
      // ".." never climbs out of the drive folder.
      {"c:\\..\\..\\etc\\passwd", "{C}/etc/passwd"},
      {"c:\\clips\\..\\..\\..\\qeltmp.tmp", "{C}/QelTmp.Tmp"},
      {"c:\\clips\\.\\..\\clips\\TAKE.avi", "{C}/Clips/Take.AVI"},
      {"\\..\\rooted.avi", "{C}/rooted.avi"},
      // Rooted without a drive: the current drive.
      {"\\QELTMP.TMP", "{C}/QelTmp.Tmp"},
      // POSIX paths pass through; existing components still match by case.
      {"{ROOT}/c/qeltmp.tmp", "{ROOT}/c/QelTmp.Tmp"},
      {"{ROOT}/C/QELTMP.Tmp", "{ROOT}/c/QelTmp.Tmp"},
      {"/tmp/zorv-no-such-folder/Take.avi", "/tmp/zorv-no-such-folder/Take.avi"},
      {"{ROOT}/c\\clips\\TAKE.avi", "{ROOT}/c/Clips/Take.AVI"},
      {"{ROOT}//c/./clips/../QelTmp.Tmp", "{ROOT}//c/./Clips/../QelTmp.Tmp"},
      // Relative paths stay relative to the current folder (the test root).
      {"c/clips/take.avi", "c/Clips/Take.AVI"},
      {"c\\clips\\take.avi", "c/Clips/Take.AVI"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(MapPath(Expand(c.in)), Expand(c.out)) << c.in;
}

TEST_F(PathTest, BothSpellingsOfTheTemporaryFileAreOneFile) {
  HANDLE file = CreateFileA("c:\\QelTmp.Tmp", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file, "BMnew", 5, &written, nullptr));
  CloseHandle(file);
  ASSERT_TRUE(CopyFileA("C:\\Qeltmp.Tmp", "c:\\saved.bmp", FALSE));
  EXPECT_EQ(ReadText(c_ + "/saved.bmp"), "BMnew");
  EXPECT_EQ(ReadText(c_ + "/QelTmp.Tmp"), "BMnew");
  EXPECT_FALSE(Exists(c_ + "/Qeltmp.Tmp"));
  ASSERT_TRUE(DeleteFileA("c:\\QELTMP.TMP"));
  EXPECT_FALSE(Exists(c_ + "/QelTmp.Tmp"));
}

TEST_F(PathTest, CurrentDriveDecidesRootedPaths) {
  EXPECT_EQ(_getdrive(), 3);
  EXPECT_EQ(_chdrive('E' - 64), 0);
  EXPECT_EQ(_getdrive(), 5);
  EXPECT_EQ(MapPath("\\clips\\a.avi"), e_ + "/clips/a.avi");
  EXPECT_EQ(MapPath("c:\\a.avi"), c_ + "/a.avi");
  for (int bad : {0, 27, -1, '\\' - 64}) EXPECT_EQ(_chdrive(bad), -1) << bad;
  EXPECT_EQ(_getdrive(), 5);
}

TEST_F(OsTest, DriveAndConfigFoldersFollowHomeAndOverrides) {
  struct Case {
    std::vector<std::pair<const char*, std::string>> env;
    char letter;  // 0: the configuration folder
    std::string expected;
  };
  const std::string r = root_;
  const std::vector<Case> cases = {
      {{}, 'C', home_ + "/ZorvCap"},
      {{}, 'c', home_ + "/ZorvCap"},
      {{}, 'X', home_ + "/ZorvCap/drives/x"},
      {{}, 'e', home_ + "/ZorvCap/drives/e"},
      {{{"ZORV_DRIVE_C", r + "/cc/"}}, 'c', r + "/cc"},
      {{{"ZORV_DRIVE_C", r + "/cc"}}, 'D', home_ + "/ZorvCap/drives/d"},
      {{{"ZORV_DRIVE_Q", r + "/q/deep/er"}}, 'q', r + "/q/deep/er"},
      {{}, 0, home_ + "/.config/ZorvCap"},
      {{{"XDG_CONFIG_HOME", r + "/xdg"}}, 0, r + "/xdg/ZorvCap"},
      {{{"XDG_CONFIG_HOME", "relative/xdg"}}, 0, home_ + "/.config/ZorvCap"},
      {{{"XDG_CONFIG_HOME", r + "/xdg"}, {"ZORV_CONFIG_DIR", r + "/cfg"}}, 0, r + "/cfg"},
  };
  for (const Case& c : cases) {
    for (auto& [name, value] : c.env) setenv(name, value.c_str(), 1);
    std::string folder = c.letter ? DriveFolder(c.letter) : ConfigFolder();
    EXPECT_EQ(folder, c.expected) << c.letter;
    EXPECT_EQ(ModeOf(folder), 0700u) << folder;
    for (auto& [name, value] : c.env) unsetenv(name);
  }
  EXPECT_EQ(DriveFolder('1'), "");
  EXPECT_EQ(DriveFolder(':'), "");
}

// A drive folder another local user could write into (and so plant links
// in) is refused with one warning naming it and why, and the default is
// used; a folder only its owner can write is taken as it is, and so is one
// its group may write when that group is the owner's private one.
TEST_F(OsTest, RefusesADriveFolderOthersCanWrite) {
  enum class Group { kAsMade, kShared, kPrivate };
  struct Case {
    char letter;
    unsigned mode;
    bool otherOwner;
    Group group;
    const char* why;  // nullptr: accepted
  };
  const Case cases[] = {
      {'D', 01777, false, Group::kAsMade, "is world-writable"},
      {'G', 0770, false, Group::kShared, "is group-writable"},
      {'H', 02775, false, Group::kShared, "is group-writable"},
      {'O', 0700, true, Group::kAsMade, "belongs to another user"},
      {'P', 0700, false, Group::kAsMade, nullptr},
      {'R', 0755, false, Group::kAsMade, nullptr},
      {'U', 0775, false, Group::kPrivate, nullptr},
      {'V', 02770, false, Group::kPrivate, nullptr},
  };
  // Root can hand a folder to any group: nogroup is nobody's (shared with
  // another account), root's own group has no one else in it on Debian.
  // Other users are not tried: the groups they may give a folder are not
  // known here.
  const bool root = geteuid() == 0;
  const group* rootGroup = getgrgid(0);
  const bool rootGroupPrivate = rootGroup && !(rootGroup->gr_mem && rootGroup->gr_mem[0]);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.letter));
    if (c.group != Group::kAsMade && !(root && rootGroupPrivate)) continue;
    const std::string folder = root_ + "/folder-" + c.letter;
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
    if (c.group == Group::kShared) {
      ASSERT_EQ(chown(folder.c_str(), -1, 65534), 0);
    }
    if (c.group == Group::kPrivate) {
      ASSERT_EQ(chown(folder.c_str(), -1, 0), 0);
    }
    // chown drops the set-group-ID bit; the mode is the case's again.
    ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
    if (c.otherOwner) {
      // Root gives the folder away; anyone else finds one that is not theirs.
      if (geteuid() == 0) {
        ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
      } else {
        ASSERT_EQ(rmdir(folder.c_str()), 0);
        ASSERT_EQ(symlink("/", folder.c_str()), 0);
      }
    }
    setenv(DriveVariable(c.letter).c_str(), folder.c_str(), 1);
    const std::string fallback = home_ + "/ZorvCap/drives/" + char(c.letter - 'A' + 'a');
    const std::string want = c.why ? fallback : folder;
    testing::internal::CaptureStderr();
    EXPECT_EQ(DriveFolder(c.letter), want);
    EXPECT_EQ(MapPath(std::string(1, c.letter) + ":\\x.avi"), want + "/x.avi");
    const std::string warned = testing::internal::GetCapturedStderr();
    if (c.why) {
      EXPECT_EQ(warned, "ZorvCap: " + DriveVariable(c.letter) + " names the folder " + folder + ", which " + c.why +
                            " (another user could plant links there); using the default instead\n");
    } else {
      EXPECT_EQ(warned, "");
    }
  }
}

TEST_F(PathTest, RelativeWindowsNamesLandInTheCurrentFolder) {
  ASSERT_TRUE(SetCurrentDirectoryA("C:\\CLIPS"));
  EXPECT_EQ(Cwd(), c_ + "/Clips");
  HANDLE file = CreateFileA("still.bmp", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  EXPECT_TRUE(Exists(c_ + "/Clips/still.bmp"));
  EXPECT_EQ(MapPath("..\\qeltmp.tmp"), "../QelTmp.Tmp");

  char buffer[512];
  const std::string cwd = Cwd();
  EXPECT_EQ(GetCurrentDirectoryA(sizeof buffer, buffer), cwd.size());
  EXPECT_EQ(std::string(buffer), cwd);
  // Too small: the size needed with the terminator, and the buffer untouched.
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(GetCurrentDirectoryA(static_cast<DWORD>(cwd.size()), buffer), cwd.size() + 1);
  EXPECT_EQ(buffer[0], '#');
  EXPECT_FALSE(SetCurrentDirectoryA("c:\\no\\such\\folder"));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(Cwd(), cwd);
}

}  // namespace
