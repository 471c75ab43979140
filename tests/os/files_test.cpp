// File services: create dispositions, copy replaces, move never overwrites.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "os_fixture.h"

using namespace zorv_os_test;
using platform::os::DriveFolder;

namespace {

// Lists a folder's names without . and .., sorted so tests can compare against a fixed vector. A
// folder that cannot be opened yields an empty list.
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* e = readdir(dir))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class FileTest : public OsTest {
 protected:
  void SetUp() override {
    OsTest::SetUp();
    c_ = UseDrive('C', root_ + "/c");
    DriveFolder('C');
  }
  // The host folder behind drive C:, so tests call the API with C: names and check results with
  // plain paths.
  std::string c_;
};

// Each case starts from a missing capture.avi or one holding "old contents", opens it through the
// upper-case C:\CAPTURE.AVI, and checks the handle, the last error and what is left on disk.
TEST_F(FileTest, CreateDispositions) {
  struct Case {
    DWORD disposition;
    bool exists;
    bool opens;
    DWORD error;           // GetLastError after the call
    const char* contents;  // of the file afterwards, nullptr: no file
  };
  // CREATE_ALWAYS and OPEN_ALWAYS on an existing file succeed yet set ERROR_ALREADY_EXISTS.
  // CREATE_ALWAYS and TRUNCATE_EXISTING empty the file, and 77 is no disposition, so it fails
  // without touching the file.
  const Case cases[] = {
      {CREATE_NEW, false, true, ERROR_SUCCESS, ""},
      {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old contents"},
      {CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
      {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
      {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {OPEN_EXISTING, true, true, ERROR_SUCCESS, "old contents"},
      {OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
      {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old contents"},
      {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""},
      {77, true, false, ERROR_INVALID_PARAMETER, "old contents"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "disposition " << c.disposition << (c.exists ? " existing" : " missing"));
    const std::string path = c_ + "/capture.avi";
    unlink(path.c_str());
    if (c.exists) WriteText(path, "old contents");
    // A sentinel value, so a call that leaves the last error alone is caught; every success case
    // must reset it to ERROR_SUCCESS.
    SetLastError(12345);
    HANDLE h = CreateFileA("C:\\CAPTURE.AVI", GENERIC_READ | GENERIC_WRITE, 0, nullptr, c.disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens);
    EXPECT_EQ(GetLastError(), c.error);
    if (h != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(CloseHandle(h));
    }
    if (c.contents) {
      // The name keeps the case it already had, or the caller's when new.
      const std::string onDisk = c_ + (c.exists ? "/capture.avi" : "/CAPTURE.AVI");
      EXPECT_EQ(ReadText(onDisk), c.contents);
      if (!c.exists) {
        // A new file gets mode 0644, and it is removed so the next case starts with the folder
        // empty.
        EXPECT_EQ(ModeOf(onDisk), 0644u);
        unlink(onDisk.c_str());
      }
    } else {
      // A failed open of a missing file must not create one.
      EXPECT_TRUE(Entries(c_).empty());
    }
  }
  // A missing folder in the path gives ERROR_PATH_NOT_FOUND, not ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(CreateFileA("c:\\missing\\x.avi", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // The drive root is a folder, so opening it as a file is refused with ERROR_ACCESS_DENIED.
  EXPECT_EQ(CreateFileA("c:\\", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // None of the calls above changed the drive folder's own permissions.
  EXPECT_EQ(ModeOf(c_), 0700u);
}

// Round-trips 300000 bytes through handles, opening the file again by a differently cased name.
TEST_F(FileTest, WritesAndReadsThroughHandles) {
  std::string data(300000, '\0');
  // i * 7 + i / 251 keeps the pattern from repeating with a short period. For example, i = 251
  // gives 1757 + 1 = 1758, stored as its low byte 222.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  HANDLE h = CreateFileA("c:\\QelTmp.Tmp", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr));
  EXPECT_EQ(written, data.size());
  ASSERT_TRUE(CloseHandle(h));
  EXPECT_EQ(ReadText(c_ + "/QelTmp.Tmp"), data);

  h = CreateFileA("c:\\qeltmp.tmp", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The buffer is 100 bytes longer than the file, so a single read must stop at the end and report
  // only data.size() bytes.
  std::string back(data.size() + 100, 'x');
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(h, back.data(), static_cast<DWORD>(back.size()), &got, nullptr));
  EXPECT_EQ(got, data.size());
  EXPECT_EQ(back.substr(0, got), data);
  ASSERT_TRUE(ReadFile(h, back.data(), 10, &got, nullptr));  // end of file: success, nothing read
  EXPECT_EQ(got, 0u);
  EXPECT_FALSE(WriteFile(h, "x", 1, &written, nullptr));  // opened for reading only
  EXPECT_EQ(written, 0u);
  ASSERT_TRUE(CloseHandle(h));

  // A closed handle stays dead, even after new files are opened.
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  HANDLE other = CreateFileA("c:\\other", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  EXPECT_FALSE(WriteFile(h, "x", 1, &written, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // INVALID_HANDLE_VALUE is refused as well.
  EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
  EXPECT_TRUE(CloseHandle(other));
}

// Delete matches names regardless of case. Each failure then reports its own error: the same file
// deleted twice, a missing folder, a folder named as a file, and an empty name.
TEST_F(FileTest, DeleteReportsWhatWasMissing) {
  WriteText(c_ + "/QelTmp.Tmp", "x");
  EXPECT_TRUE(DeleteFileA("C:\\QELTMP.TMP"));
  EXPECT_FALSE(Exists(c_ + "/QelTmp.Tmp"));
  struct Case {
    const char* name;
    DWORD error;
  };
  mkdir((c_ + "/Clips").c_str(), 0700);
  for (const Case& c : {Case{"c:\\QelTmp.Tmp", ERROR_FILE_NOT_FOUND}, Case{"c:\\nope\\x.avi", ERROR_PATH_NOT_FOUND},
                        Case{"c:\\clips", ERROR_ACCESS_DENIED}, Case{"", ERROR_PATH_NOT_FOUND}}) {
    EXPECT_FALSE(DeleteFileA(c.name)) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }
  // The refused delete of a folder left it in place.
  EXPECT_TRUE(Exists(c_ + "/Clips"));
}

TEST_F(FileTest, CopyReplacesUnlessToldNot) {
  WriteText(c_ + "/QelTmp.Tmp", "short");
  WriteText(c_ + "/saved.bmp", "a much longer old picture");
  // Both names differ in case from the files on disk, so the copy must land in the existing
  // saved.bmp rather than make a second file; the final listing checks this.
  ASSERT_TRUE(CopyFileA("C:\\Qeltmp.Tmp", "c:\\SAVED.bmp", FALSE));
  EXPECT_EQ(ReadText(c_ + "/saved.bmp"), "short");

  WriteText(c_ + "/QelTmp.Tmp", "newer");
  // With TRUE, an existing target is left as it was and ERROR_FILE_EXISTS is set.
  EXPECT_FALSE(CopyFileA("c:\\QelTmp.Tmp", "c:\\saved.bmp", TRUE));
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  EXPECT_EQ(ReadText(c_ + "/saved.bmp"), "short");

  ASSERT_TRUE(CopyFileA("c:\\QelTmp.Tmp", "c:\\fresh.bmp", TRUE));
  EXPECT_EQ(ReadText(c_ + "/fresh.bmp"), "newer");
  const std::string longest(255, 'L');  // the longest name a folder holds
  ASSERT_TRUE(CopyFileA("c:\\QelTmp.Tmp", ("c:\\" + longest).c_str(), FALSE));
  EXPECT_EQ(ReadText(c_ + "/" + longest), "newer");
  unlink((c_ + "/" + longest).c_str());

  // A missing source and a missing target folder report different errors, as CreateFileA does.
  EXPECT_FALSE(CopyFileA("c:\\none.bmp", "c:\\x.bmp", FALSE));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(CopyFileA("c:\\QelTmp.Tmp", "c:\\no\\x.bmp", FALSE));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // No half-written temporary files are left behind.
  EXPECT_EQ(Entries(c_), (std::vector<std::string>{"QelTmp.Tmp", "fresh.bmp", "saved.bmp"}));
}

// Copies are whole whichever way the bytes go: a large file (the kernel's
// copy), and a file the kernel's copy reads as empty (a size of 0 that
// still has bytes to read).
TEST_F(FileTest, CopyIsWholeForLargeAndSizelessFiles) {
  // 3 MiB + 17 bytes, so the tail after the last whole MiB is checked too.
  std::string large(3 * 1024 * 1024 + 17, '\0');
  // Multiplying and shifting spreads the index into varied bytes, so a shifted or repeated block
  // would not compare equal.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 2654435761u) >> 13);
  WriteText(c_ + "/large.bmp", large);
  // Read to the end through a stream, giving the bytes the copy must match. The program name makes
  // it non-empty.
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  const std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(args.empty());
  struct Case {
    std::string from, expected;
  };
  for (const Case& c : {Case{"c:\\large.bmp", large}, Case{"/proc/self/cmdline", args}}) {
    SCOPED_TRACE(c.from);
    ASSERT_TRUE(CopyFileA(c.from.c_str(), "c:\\copy.bmp", FALSE));
    EXPECT_TRUE(ReadText(c_ + "/copy.bmp") == c.expected) << ReadText(c_ + "/copy.bmp").size() << " bytes";
  }
}

// An existing target, matched regardless of case, stops the move with ERROR_ALREADY_EXISTS and
// leaves both files as they were. A free name succeeds and the source is gone.
TEST_F(FileTest, MoveNeverOverwrites) {
  WriteText(c_ + "/capture.avi", "recording");
  WriteText(c_ + "/keep.avi", "precious");
  EXPECT_FALSE(MoveFileA("c:\\capture.avi", "C:\\KEEP.AVI"));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(ReadText(c_ + "/capture.avi"), "recording");
  EXPECT_EQ(ReadText(c_ + "/keep.avi"), "precious");

  ASSERT_TRUE(MoveFileA("C:\\Capture.AVI", "c:\\take1.avi"));
  EXPECT_FALSE(Exists(c_ + "/capture.avi"));
  EXPECT_EQ(ReadText(c_ + "/take1.avi"), "recording");

  // The source was already moved, so a second move finds nothing.
  EXPECT_FALSE(MoveFileA("c:\\capture.avi", "c:\\take2.avi"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// tmpfs beside the disk: the move must copy, and still never overwrite.
TEST_F(FileTest, MoveAcrossFileSystems) {
  // Drive E goes on /dev/shm only when that is a different device from drive C's folder; otherwise
  // the test is skipped.
  const std::string other = "/dev/shm";
  struct stat a{}, b{};
  if (stat(other.c_str(), &b) != 0 || stat(c_.c_str(), &a) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system at " << other;
  // mkdtemp fills in XXXXXX in place, so pattern names the real folder used for drive E and for
  // the cleanup at the end.
  char pattern[] = "/dev/shm/zorv-os-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string e = UseDrive('E', pattern);

  // 3 << 20 is 3145728 bytes.
  std::string big(3 << 20, 'v');
  WriteText(c_ + "/capture.avi", big);
  WriteText(e + "/taken.avi", "already here");
  // Across devices, an existing target still stops the move and leaves both the target and the
  // source whole.
  EXPECT_FALSE(MoveFileA("c:\\capture.avi", "e:\\taken.avi"));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(ReadText(e + "/taken.avi"), "already here");
  EXPECT_EQ(ReadText(c_ + "/capture.avi"), big);

  ASSERT_TRUE(MoveFileA("c:\\capture.avi", "e:\\moved.avi"));
  EXPECT_EQ(ReadText(e + "/moved.avi"), big);
  EXPECT_FALSE(Exists(c_ + "/capture.avi"));
  EXPECT_EQ(Entries(e), (std::vector<std::string>{"moved.avi", "taken.avi"}));

  mkdir((c_ + "/folder").c_str(), 0700);
  // A folder is not carried across devices; the move reports ERROR_NOT_SAME_DEVICE.
  EXPECT_FALSE(MoveFileA("c:\\folder", "e:\\folder"));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SAME_DEVICE);

  // Removes the temporary tree depth first, files before their folder, without following links; 16
  // bounds the descriptors nftw keeps open.
  nftw(pattern, [](const char* path, const struct stat*, int, FTW*) { return remove(path); }, 16, FTW_DEPTH | FTW_PHYS);
}

// A file-size limit stands in for a full disk: every write past it fails.
class FullDiskTest : public FileTest {
 protected:
  // Sends profile files to root_/config. It ignores SIGXFSZ so a write past the limit fails with
  // an error instead of ending the process, and it saves the current limit for TearDown.
  void SetUp() override {
    FileTest::SetUp();
    setenv("ZORV_CONFIG_DIR", (root_ + "/config").c_str(), 1);
    signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &saved_);
  }
  // Lowers only the soft file-size limit, to 1000 bytes. It must be called after the setup files
  // are written, since any larger write fails once it is set.
  void Fill() {
    rlimit small = saved_;
    small.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  }
  // Restores the limit and the signal's default action before the base teardown, so cleanup runs
  // unlimited.
  void TearDown() override {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, SIG_DFL);
    FileTest::TearDown();
  }
  rlimit saved_{};
};

// Each writer must fail with ERROR_DISK_FULL and leave the old data whole: a copy onto saved.bmp,
// a profile rewrite, and a plain WriteFile.
TEST_F(FullDiskTest, AFailedWriteLosesNothing) {
  const std::string picture(5000, 'p');
  WriteText(c_ + "/QelTmp.Tmp", picture);
  WriteText(c_ + "/saved.bmp", "the old picture");
  // Written while there is still room, so there is a settings file to compare against after the
  // failed rewrite.
  ASSERT_TRUE(WritePrivateProfileStringA("ColorSetup", "Hue", "5", "ZorvCap.ini"));
  const std::string settings = ReadText(root_ + "/config/ZorvCap.ini");
  Fill();

  // The 5000-byte picture cannot fit under the 1000-byte limit.
  EXPECT_FALSE(CopyFileA("c:\\QelTmp.Tmp", "c:\\saved.bmp", FALSE));
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  EXPECT_EQ(ReadText(c_ + "/saved.bmp"), "the old picture");

  // A 2000-character value makes the rewritten profile larger than 1000 bytes.
  EXPECT_FALSE(WritePrivateProfileStringA("ColorSetup", "Hue", std::string(2000, '9').c_str(), "ZorvCap.ini"));
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  EXPECT_EQ(ReadText(root_ + "/config/ZorvCap.ini"), settings);

  // Creating an empty file succeeds, because nothing has been written yet.
  HANDLE h = CreateFileA("c:\\capture.avi", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  EXPECT_FALSE(WriteFile(h, picture.data(), static_cast<DWORD>(picture.size()), &written, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  EXPECT_EQ(written, 1000u);  // what did reach the file is reported
  CloseHandle(h);

  // No temporary file stays behind anywhere.
  EXPECT_EQ(Entries(c_), (std::vector<std::string>{"QelTmp.Tmp", "capture.avi", "saved.bmp"}));
  EXPECT_EQ(Entries(root_ + "/config"), std::vector<std::string>{"ZorvCap.ini"});
}

}  // namespace
