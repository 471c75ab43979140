// `cmake --install` into a temporary prefix, the tree then moved elsewhere:
// the installed zorvcap-cli records and grabs a still (ffprobe and Pillow
// judge), the installed ZorvCap shows the live picture under a private Xvfb
// (which needs the class registration file beside the installed libraries),
// and the desktop entry (which validates and names the program by a path
// launchers can run), AppStream metadata, icons and man pages are where
// desktops look.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "xvfb.h"

namespace {

using zorv::test::Shell;

bool Exists(const std::string& path) { return std::ifstream(path).good(); }

class Installed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_dir = zorv::test::MakeTempDir("zorvcap-install");
    const std::string build = std::getenv("ZORV_BINARY_DIR");
    s_log = Shell("cmake --install '" + build + "' --prefix '" + s_dir + "/first' 2>&1; echo rc=$?");
    // The desktop entry names the program where it was installed; launchers
    // (gio launch, gtk-launch) need a path they can run.
    s_entryExec = Shell("sed -n 's/^Exec=//p' '" + s_dir + "/first/share/applications/zorvcap.desktop'");
    s_entryExecRuns = Shell("test -x '" + s_entryExec + "' && echo yes") == "yes";
    // Moved as a whole after installing: nothing but the desktop entry may
    // point at the first place.
    Shell("mv '" + s_dir + "/first' '" + s_dir + "/prefix'");
    s_prefix = s_dir + "/prefix";
    Shell("mkdir -p '" + s_dir + "/c' '" + s_dir + "/config'");
    setenv("ZORV_DRIVE_C", (s_dir + "/c").c_str(), 1);
    setenv("ZORV_CONFIG_DIR", (s_dir + "/config").c_str(), 1);
    unsetenv("ZORV_CLASS_REGISTRY");
  }
  static void TearDownTestSuite() { Shell("rm -rf '" + s_dir + "'"); }

  static std::string s_dir, s_prefix, s_log, s_entryExec;
  static bool s_entryExecRuns;
};
std::string Installed::s_dir, Installed::s_prefix, Installed::s_log, Installed::s_entryExec;
bool Installed::s_entryExecRuns = false;

TEST_F(Installed, EverythingIsInPlaceAndFindsItsLibrariesRelatively) {
  ASSERT_NE(s_log.find("rc=0"), std::string::npos) << s_log;
  const std::string files[] = {
      "bin/ZorvCap", "bin/zorvcap-cli", "lib/libQelapi.so", "lib/libzorvplatform.so", "lib/libVIC32.so",
      "lib/libzorvcodecs.so", "lib/libPauseVideoFilter.so", "lib/zorv-classes.reg", "include/Qelapi.h",
      "share/applications/zorvcap.desktop", "share/metainfo/io.github.zorvcap.zorvcap.metainfo.xml",
      "share/man/man1/ZorvCap.1", "share/icons/hicolor/scalable/apps/zorvcap.svg",
      "share/icons/hicolor/48x48/apps/zorvcap.png", "share/man/man1/zorvcap-cli.1", "share/doc/ZorvCap/user-guide.md",
  };
  for (const std::string& f : files) EXPECT_TRUE(Exists(s_prefix + "/" + f)) << f;
  const std::string build = std::getenv("ZORV_BINARY_DIR");
  for (const char* binary : {"bin/ZorvCap", "bin/zorvcap-cli", "lib/libQelapi.so", "lib/libzorvcodecs.so"}) {
    const std::string ldd = Shell("env -u LD_LIBRARY_PATH ldd '" + s_prefix + "/" + binary + "'");
    EXPECT_EQ(ldd.find("not found"), std::string::npos) << ldd;
    EXPECT_EQ(ldd.find(build), std::string::npos) << binary << " uses the build tree:\n" << ldd;
    EXPECT_NE(ldd.find(s_prefix + "/"), std::string::npos) << ldd;
  }
  // The desktop entry starts the installed program by its absolute path,
  // with its icon; it and the AppStream metadata validate without a remark.
  const std::string entry =
      Shell("/usr/bin/python3 -c \"import configparser; c=configparser.ConfigParser(interpolation=None); "
            "c.optionxform=str; c.read('" + s_prefix + "/share/applications/zorvcap.desktop'); "
            "e=c['Desktop Entry']; print(e['Type'], e['Exec'], e['Icon'], e['Name'])\"");
  EXPECT_EQ(entry, "Application " + s_dir + "/first/bin/ZorvCap zorvcap ZorvCap");
  EXPECT_TRUE(s_entryExecRuns) << "Exec=" << s_entryExec << " is no program";
  EXPECT_EQ(Shell("desktop-file-validate '" + s_prefix + "/share/applications/zorvcap.desktop' 2>&1; echo rc=$?"),
            "rc=0");
  EXPECT_EQ(Shell("appstreamcli validate --no-net --pedantic --no-color '" + s_prefix +
                  "/share/metainfo/io.github.zorvcap.zorvcap.metainfo.xml' 2>&1; echo rc=$?"),
            "\u2714 Validation was successful.\nrc=0");
  EXPECT_EQ(Shell("/usr/bin/python3 -c \"from PIL import Image; print(Image.open('" + s_prefix +
                  "/share/icons/hicolor/48x48/apps/zorvcap.png').size)\""),
            "(48, 48)");
  // The man page renders without a warning.
  for (const char* page : {"zorvcap-cli.1", "ZorvCap.1"})
    EXPECT_EQ(Shell("groff -man -Tutf8 -ww -z '" + s_prefix + "/share/man/man1/" + page + "' 2>&1"), "") << page;
  EXPECT_NE(Shell("MANWIDTH=80 man -l '" + s_prefix + "/share/man/man1/zorvcap-cli.1' 2>/dev/null").find("zorvcap-cli"),
            std::string::npos);
}

TEST_F(Installed, TheCliRecordsAndGrabsAStill) {
  const std::string cli = s_prefix + "/bin/zorvcap-cli";
  const std::string avi = s_dir + "/c/clip.avi";
  ASSERT_EQ(zorv::test::RunTool({cli, "record", avi, "--seconds", "1.5", "--size", "352x288", "--standard", "pal"}),
            0);
  EXPECT_EQ(Shell("ffprobe -v error -show_entries stream=codec_type,width,height -of csv=p=0 '" + avi + "'"),
            "video,352,288\naudio");
  // The compressors are a module the platform loads beside itself.
  const std::string ffv1 = s_dir + "/c/ffv1.avi";
  ASSERT_EQ(zorv::test::RunTool({cli, "record", ffv1, "--seconds", "0.5", "--size", "176x144", "--audio", "none",
                                 "--codec", "ffv1"}),
            0);
  EXPECT_EQ(Shell("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" + ffv1 + "'"),
            "ffv1,176,144");
  // A still goes through the frame filter the registration file names.
  const std::string bmp = s_dir + "/c/still.bmp";
  ASSERT_EQ(zorv::test::RunTool({cli, "still", bmp, "--view", "200x150"}), 0);
  EXPECT_EQ(Shell("/usr/bin/python3 -c \"from PIL import Image; im=Image.open('" + bmp +
                  "'); print(im.format, im.size[0], im.size[1], len(set(im.getdata())) > 8)\""),
            "BMP 200 150 True");
}

TEST_F(Installed, TheProgramShowsTheLivePicture) {
  zorv::test::XvfbSession xvfb(800, 600, 24);
  ASSERT_TRUE(xvfb.Ok()) << xvfb.Error();
  unsetenv("QT_QPA_PLATFORM");
  const pid_t pid = fork();
  if (pid == 0) {
    freopen((s_dir + "/program.log").c_str(), "a", stderr);
    const std::string binary = s_prefix + "/bin/ZorvCap";
    execl(binary.c_str(), "ZorvCap", static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string window = Shell("timeout 15 xdotool search --sync --onlyvisible --name '^ZorvCap$' | head -1");
  ASSERT_FALSE(window.empty()) << Shell("cat '" + s_dir + "/program.log'");
  // The video window inside the view shows a moving picture.
  const std::string video = Shell("xwininfo -root -tree | grep '\"Video Renderer\"' | awk '{print $1}' | head -1");
  ASSERT_FALSE(video.empty());
  auto grab = [&] { return zorv::test::Screenshot(std::stoul(video, nullptr, 16)); };
  std::optional<zorv::test::RgbImage> first, second;
  EXPECT_TRUE(zorv::test::WaitUntil(
      [&] {
        first = grab();
        usleep(300000);
        second = grab();
        return first && second && first->width == 352 && first->rgb != second->rgb;
      },
      8000))
      << "no moving 352 x 288 picture";
  Shell("xdotool windowfocus --sync " + window + "; xdotool key --delay 150 alt+f x");
  int status = 0;
  const bool ended = zorv::test::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10000);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
