// Files read from outside the program that are not what they should be: a
// FIFO (with or without a writer that never closes), a link to /dev/zero, a
// folder, a file far larger than any real one. Each reader (settings through
// the profile functions, devices.conf, the imaging library's bitmap loader)
// answers at once with its defaults or an error and says once what it found;
// none blocks or fills memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "components/vic32/vic32.h"
#include "components/vic32/vic32_errors.h"
#include "os_fixture.h"
#include "platform/devices/v4l2/device_config.h"
#include "platform/display/dib.h"
#include "platform/os/file_guards.h"

using namespace zorv_os_test;

namespace {

enum class Kind { Fifo, FifoWithWriter, DevZero, Folder, Huge };

struct Planted {
  const char* name;
  Kind kind;
  const char* problem;  // as the warning words it
};

const Planted kPlanted[] = {
    {"FIFO", Kind::Fifo, "is a FIFO, not a regular file"},
    {"FIFO with a silent writer", Kind::FifoWithWriter, "is a FIFO, not a regular file"},
    {"link to /dev/zero", Kind::DevZero, "is a character device, not a regular file"},
    {"folder", Kind::Folder, "is a folder, not a regular file"},
    {"huge sparse file", Kind::Huge, "is larger than"},
};

class HostileFiles : public OsTest {
 protected:
  void TearDown() override {
    if (writer_ >= 0) close(writer_);
    OsTest::TearDown();
  }

  // Puts the hostile thing at `path`.
  void Plant(const std::string& path, Kind kind) {
    switch (kind) {
      case Kind::Fifo:
      case Kind::FifoWithWriter:
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        if (kind == Kind::FifoWithWriter) {
          // A reader opened first keeps the writer's open from failing.
          int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
          writer_ = open(path.c_str(), O_WRONLY | O_NONBLOCK);
          close(reader);
          ASSERT_GE(writer_, 0);
        }
        break;
      case Kind::DevZero:
        ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0);
        break;
      case Kind::Folder:
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        break;
      case Kind::Huge: {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, off_t(1) << 30), 0);  // sparse: no disk used
        close(fd);
        break;
      }
    }
  }

  // Runs `read` on a thread of its own: true when it returned (a hang shows
  // as false after a bound far above a second). A reader stuck in open() of
  // a FIFO is then let go by opening the FIFO's other end.
  bool Returns(const std::string& path, const std::function<void()>& read) {
    auto done = std::async(std::launch::async, read);
    if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return true;
    int release = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (release >= 0) close(release);
    if (writer_ >= 0) close(writer_), writer_ = -1;
    done.wait();
    return false;
  }

  // Plants each hostile thing in turn at folder/stemN.ext and runs `check`
  // on it (with a trace naming the case); a writer kept open is let go after.
  using Check = std::function<void(const Planted&, const std::string& name, const std::string& path)>;
  void ForEachPlanted(const std::string& folder, const std::string& stem, const std::string& ext, const Check& check) {
    int index = 0;
    for (const Planted& p : kPlanted) {
      SCOPED_TRACE(p.name);
      const std::string name = stem + std::to_string(index++) + ext;
      Plant(folder + "/" + name, p.kind);
      check(p, name, folder + "/" + name);
      if (writer_ >= 0) close(writer_), writer_ = -1;
    }
  }

  int writer_ = -1;
};

}  // namespace

// Settings: the value read is the default, a write is refused and leaves the
// thing in place, and one warning names the file and what it is.
TEST_F(HostileFiles, SettingsFileGivesTheDefaults) {
  const std::string config = root_ + "/config";
  setenv("ZORV_CONFIG_DIR", config.c_str(), 1);
  ASSERT_EQ(mkdir(config.c_str(), 0700), 0);
  ForEachPlanted(config, "Settings", ".ini", [&](const Planted& p, const std::string& name, const std::string& path) {
    char value[64] = "unset";
    DWORD length = 99;
    UINT number = 0;
    BOOL written = TRUE;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(Returns(path, [&] {
      length = GetPrivateProfileStringA("VideoFormat", "Width", "320", value, sizeof value, name.c_str());
      number = GetPrivateProfileIntA("ColorSetup", "Hue", 128, name.c_str());
      written = WritePrivateProfileStringA("ColorSetup", "Hue", "7", name.c_str());
    }));
    const std::string warned = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string(value, length), "320");
    EXPECT_EQ(number, 128u);
    EXPECT_FALSE(written);
    struct stat st{};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_FALSE(S_ISREG(st.st_mode) && st.st_size < 100) << "replaced by a settings file";
    EXPECT_EQ(warned.rfind("ZorvCap: the settings file " + path + " " + p.problem, 0), 0u) << warned;
    EXPECT_NE(warned.find("; it is neither read nor written\n"), std::string::npos) << warned;
    EXPECT_EQ(warned.find("ZorvCap:", 1), std::string::npos) << "one warning: " << warned;
  });
}

// devices.conf: an empty configuration with one warning line saying why.
TEST_F(HostileFiles, DevicesConfIsIgnoredWithAWarning) {
  ForEachPlanted(root_, "devices", ".conf", [&](const Planted& p, const std::string&, const std::string& path) {
    setenv("ZORV_DEVICES_CONF", path.c_str(), 1);
    platform::devices::DeviceConfig config;
    EXPECT_TRUE(Returns(path, [&] { config = platform::devices::DeviceConfig::Load(); }));
    unsetenv("ZORV_DEVICES_CONF");
    EXPECT_TRUE(config.video.empty());
    EXPECT_TRUE(config.defaultAudio.empty());
    ASSERT_EQ(config.warnings.size(), 1u);
    EXPECT_EQ(config.warnings[0].rfind(path + " " + p.problem, 0), 0u) << config.warnings[0];
  });
}

// Bitmaps: bmpinfo and loadbmp fail (too large: their own code), and say
// once what the name held.
TEST_F(HostileFiles, BitmapIsRefused) {
  ForEachPlanted(root_, "picture", ".bmp", [&](const Planted& p, const std::string&, const std::string& path) {
    BITMAPINFOHEADER header{};
    int info = -1, load = -1;
    ImageDescriptor image{};
    ASSERT_EQ(allocimage(&image, 8, 8, 24), 0);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(Returns(path, [&] {
      info = bmpinfo(path.c_str(), &header);
      load = loadbmp(path.c_str(), &image);
    }));
    const std::string warned = testing::internal::GetCapturedStderr();
    freeimage(&image);
    const int expected = p.kind == Kind::Huge ? vic32::kTooLarge : vic32::kOpenFailed;
    EXPECT_EQ(info, expected);
    EXPECT_EQ(load, expected);
    EXPECT_EQ(header.biWidth, 0);
    EXPECT_EQ(warned.rfind("ZorvCap: the bitmap " + path + " " + p.problem, 0), 0u) << warned;
    EXPECT_EQ(warned.find("ZorvCap:", 1), std::string::npos) << "one warning: " << warned;
  });
}

// The helper itself: a regular file within the cap reads whole; one byte
// over is refused; a missing file is ENOENT without a problem to warn of.
TEST_F(HostileFiles, RegularFilesReadWithinTheirCap) {
  const std::string path = root_ + "/plain.txt";
  WriteText(path, "0123456789");
  std::string problem;
  EXPECT_EQ(platform::os::ReadRegularFile(path, 10, &problem), std::optional<std::string>("0123456789"));
  EXPECT_EQ(platform::os::ReadRegularFile(path, 9, &problem), std::nullopt);
  EXPECT_EQ(errno, EFBIG);
  EXPECT_EQ(problem, "is larger than 9 bytes");
  EXPECT_EQ(platform::os::ReadRegularFile(root_ + "/missing", 10, &problem), std::nullopt);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(problem, "cannot be opened (No such file or directory)");
}
