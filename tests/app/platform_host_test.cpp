// The view on the real platform layer and libVIC32 (the library is still the
// recording stand-in): settings files judged by Python's configparser, the
// still frame drawn from a bitmap that Pillow wrote, and the file commands on
// real files.
#include <QImage>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "app/real_services.h"
#include "platform/media/host.h"
#include "platform/os/providers.h"
#include "recording_stand_ins.h"
#include "view/host_services.h"
#include "view/zorv_cap_view.h"
#include "xvfb.h"

namespace zorvcap::testing {
namespace {

using zorv::test::Shell;

// Reads the whole file as raw bytes. A file that cannot be opened yields an empty string, so the
// tests use this both to compare byte copies and to see that a file is absent.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class RealPlatform : public ::testing::Test {
 protected:
  static std::string s_root;
  static void SetUpTestSuite() {
    // mkdtemp fills in the XXXXXX in place, so the pattern must be a writable array, not a string
    // literal.
    char pattern[] = "/tmp/zorvcap-app-XXXXXX";
    s_root = mkdtemp(pattern);
    // These are set before any view or host exists, so every C: path and settings file the
    // platform resolves lands under s_root.
    setenv("ZORV_DRIVE_C", (s_root + "/c").c_str(), 1);
    setenv("ZORV_CONFIG_DIR", (s_root + "/config").c_str(), 1);
  }
  static void TearDownTestSuite() { Shell("rm -rf '" + s_root + "'"); }

  void SetUp() override {
    // The global is cleared so that a value left by an earlier test does not carry into this one.
    g_bPendingResize = 0;
    // Each test starts from empty drive and config directories, so settings, markers and capture
    // files from earlier tests cannot change its outcome.
    Shell("rm -rf '" + s_root + "/c' '" + s_root + "/config'; mkdir -p '" + s_root + "/c' '" + s_root + "/config'");
  }
  void TearDown() override {
    // The view is destroyed while the test's overrides are still in place. The overrides are then
    // cleared, so the next test sees the platform's own free space and dialogs.
    view.reset();
    platform::os::SetFreeSpaceOverride(std::nullopt);
    platform::os::SetFileDialogProvider({});
  }

  void Create() {
    // The frame gets its back-pointer only after the view exists. OnCreate must succeed before the
    // frame's client area is set to the video size and OnSize is delivered, as a real window
    // would.
    view = std::make_unique<CZorvCapView>(library, *host, frame);
    frame.view = view.get();
    ASSERT_EQ(view->OnCreate(), 0);
    frame.SetViewClient(view->m_nVideoWidth, view->m_nVideoHeight);
    view->OnSize(view->m_nVideoWidth, view->m_nVideoHeight);
  }
  // configparser's reading of a settings file: "section.key=value" lines.
  std::string Judge(const std::string& file) {
    // optionxform=str keeps keys in their written case. Sections and keys print in file order, so
    // a file holding only Init=1 under QelCapture prints "QelCapture.Init=1".
    return Shell("/usr/bin/python3 -c \"import configparser,sys; c=configparser.ConfigParser(); "
               "c.optionxform=str; c.read(sys.argv[1]); "
               "print(';'.join(s+'.'+k+'='+v for s in c.sections() for k,v in c[s].items()))\" '" +
               s_root + "/config/" + file + "'");
  }

  // The declaration order matters. The log comes first because library and frame hold references
  // to it, and the view comes last so it is destroyed before everything it refers to.
  CallLog log;
  RecordingLibrary library{log};
  std::unique_ptr<HostServices> host = MakePlatformHost();
  ScriptedFrame frame{log};
  std::unique_ptr<CZorvCapView> view;
};
std::string RealPlatform::s_root;

TEST_F(RealPlatform, SettingsFileIsReadConvertedAndWrittenBack) {
  {
    std::ofstream ini(s_root + "/config/ZorvCap.ini");
    // The file has CRLF line endings, a comment line, a non-number that must read as 0, and "  -40
    // degrees", which must read as its leading -40.
    ini << "; kept\r\n[colorsetup]\r\nBrightness = abc\r\nHue=  -40 degrees\r\n[VideoFormat]\r\nVideoFmt=0\r\n";
  }
  library.echoSetters = true;
  Create();
  EXPECT_EQ(view->m_nVideoWidth, 320);
  // Destroying the view writes the settings back and turns the marker to 0. The next test shows
  // the marker at 1 while the view is alive.
  view.reset();
  // Only keeps just these calls, so the order is checked: the video format is pushed before the
  // colours.
  EXPECT_EQ(Only(log, {"ZORV_SetBrightness", "ZORV_SetHue", "ZORV_SetVideoFormat"}),
            (CallLog{"ZORV_SetVideoFormat(1)", "ZORV_SetBrightness(0)", "ZORV_SetHue(-40)"}))
      << "creation pushes";
  EXPECT_EQ(Judge("ZorvCap.ini"),
            "colorsetup.Brightness=0;colorsetup.Hue=-40;colorsetup.Contrast=128;colorsetup.Saturation=128;"
            "VideoFormat.VideoFmt=0;SourceSelect.Source=1");
  EXPECT_EQ(Judge("QCapture.ini"), "QelCapture.Init=0");
}

TEST_F(RealPlatform, MarkerReadsOneWhileTheViewExists) {
  Create();
  EXPECT_EQ(Judge("QCapture.ini"), "QelCapture.Init=1");
}

TEST_F(RealPlatform, StillFrameFromAPillowBitmapIsStretchedOverTheView) {
  // Four quadrants, bottom-up in the file as BMP stores them.
  const std::string still = s_root + "/c/QelTmp.Tmp";
  // The 64x48 bitmap is red top-left, green top-right, blue bottom-left and white bottom-right.
  Shell("/usr/bin/python3 -c \"from PIL import Image; im=Image.new('RGB',(64,48)); "
      "[im.putpixel((x,y),((255,0,0) if x<32 else (0,255,0)) if y<24 else ((0,0,255) if x<32 else (255,255,255))) "
      "for x in range(64) for y in range(48)]; im.save('" + still + "', format='BMP')\"");
  ASSERT_FALSE(ReadAll(still).empty()) << "Pillow wrote no bitmap";
  Create();
  // At twice the bitmap's size each way, (32,24) falls in the middle of the scaled top-left
  // quadrant, and the other samples fall in the other three. The mask drops the alpha byte.
  frame.SetViewClient(128, 96);
  view->OnCaptureSingleFrame();
  const QImage& image = view->Canvas().Image();
  ASSERT_EQ(image.size(), QSize(128, 96));
  EXPECT_EQ(image.pixel(32, 24) & 0xFFFFFF, 0xFF0000u);
  EXPECT_EQ(image.pixel(96, 24) & 0xFFFFFF, 0x00FF00u);
  EXPECT_EQ(image.pixel(32, 72) & 0xFFFFFF, 0x0000FFu);
  EXPECT_EQ(image.pixel(96, 72) & 0xFFFFFF, 0xFFFFFFu);

  // Saving the shown still is a byte copy of the temporary file.
  const std::string saved = s_root + "/saved.bmp";
  platform::os::SetFileDialogProvider([&](const platform::os::FileDialogRequest& request) {
    EXPECT_TRUE(request.save);
    EXPECT_EQ(request.defaultExtension, "BMP");
    return std::optional<std::string>(saved);
  });
  view->OnFileSaveSingleFrame();
  EXPECT_EQ(ReadAll(saved), ReadAll(still));
}

TEST_F(RealPlatform, SaveCaptureVideoAsNeverOverwrites) {
  Create();
  {
    std::ofstream(s_root + "/c/capture.avi") << "recording";
    std::ofstream(s_root + "/taken.avi") << "older";
  }
  std::string target = s_root + "/taken.avi";
  platform::os::SetFileDialogProvider([&](const platform::os::FileDialogRequest&) {
    return std::optional<std::string>(target);
  });
  // The target already exists, so nothing moves and both files keep their contents.
  view->OnFileSaveCaptureAs();
  EXPECT_EQ(ReadAll(s_root + "/c/capture.avi"), "recording");
  EXPECT_EQ(ReadAll(target), "older");
  target = s_root + "/fresh.avi";
  view->OnFileSaveCaptureAs();
  // With a fresh name the recording arrives there and the capture file is gone: a move, not a
  // copy.
  EXPECT_EQ(ReadAll(target), "recording");
  EXPECT_FALSE(std::ifstream(s_root + "/c/capture.avi").good());
}

// Matroska recordings never go into a file named .avi: the capture file's
// .avi name (as the dialog or the default gives it, any case) becomes .mkv
// for every command that touches it; other names are the user's.
TEST_F(RealPlatform, MatroskaSettingPutsTheCaptureFileUnderAnMkvName) {
  std::ofstream(s_root + "/config/ZorvCap.ini") << "[Recording]\nContainer=mkv\n";
  RegisterMediaHost();
  EXPECT_EQ(platform::media::CurrentHost()->Recording().container, "mkv");
  // ".AVI" in upper case is replaced. "take.avi.bak" keeps its name because .avi is not the last
  // extension, "avi" has no dot, and ".avi" alone becomes ".mkv".
  const std::pair<const char*, const char*> names[] = {
      {"C:\\Capture.avi", "C:\\Capture.mkv"}, {"E:\\clips\\take.AVI", "E:\\clips\\take.mkv"},
      {"/home/u/take.mkv", "/home/u/take.mkv"}, {"/home/u/take.avi.bak", "/home/u/take.avi.bak"},
      {"/home/u/avi", "/home/u/avi"},           {"/home/u/.avi", "/home/u/.mkv"}};
  for (const auto& [name, written] : names) EXPECT_EQ(CaptureFileName(name), written) << name;

  Create();
  std::ofstream(s_root + "/c/Capture.mkv") << "recording";
  std::string target = s_root + "/kept.avi";
  platform::os::SetFileDialogProvider([&](const platform::os::FileDialogRequest& request) {
    EXPECT_EQ(request.defaultExtension, "AVI") << "the dialog stays as it is";
    return std::optional<std::string>(target);
  });
  // Cleared so the capture uses the default name C:\Capture.avi, which maps to c/Capture.mkv here,
  // as checked below.
  view->m_bFileChosen = 0;
  view->OnCaptureVideo();  // deletes the old capture file, then records (here: a stand-in)
  EXPECT_FALSE(std::ifstream(s_root + "/c/Capture.mkv").good()) << "the old recording of that name is deleted";
  view->OnStopCapture();
  std::ofstream(s_root + "/c/Capture.mkv") << "recording";
  view->OnFileSaveCaptureAs();
  // Choosing kept.avi writes kept.mkv, and no kept.avi is created.
  EXPECT_EQ(ReadAll(s_root + "/kept.mkv"), "recording");
  EXPECT_FALSE(std::ifstream(target).good());
  EXPECT_EQ(host->FileSystemPath("C:\\Capture.avi"), s_root + "/c/Capture.mkv");

  // Without the key the names are the described ones.
  Shell("rm -f '" + s_root + "/config/ZorvCap.ini'");
  // Registering again makes the host re-read the settings, which now lack the Container key.
  RegisterMediaHost();
  EXPECT_EQ(CaptureFileName("C:\\Capture.avi"), "C:\\Capture.avi");
  EXPECT_EQ(host->FileSystemPath("C:\\Capture.avi"), s_root + "/c/Capture.avi");
  // Unregistered so this host does not leak into later tests.
  platform::media::RegisterHost(nullptr);
}

TEST_F(RealPlatform, FreeSpaceRulesSeeThePlatformsFreeSpace) {
  Create();
  // The override is in KB: 10,000,000 KB is reported unchanged, and starting a capture derives the
  // 4 GB rule and a free-space limit from it.
  platform::os::SetFreeSpaceOverride(10000000);
  EXPECT_EQ(view->GetFreeDiskKB("c:\\"), 10000000u);
  view->OnCaptureVideo();
  EXPECT_EQ(view->m_b4GBRule, 1);
  EXPECT_EQ(view->m_dwLimitFreeKB, 5815000u);
  // With the free space dropped to 14999 KB, the next recording tick stops the capture.
  platform::os::SetFreeSpaceOverride(14999);
  view->OnTimer(kRecordingTimer);  // no provider: the message box goes to stderr and answers OK
  EXPECT_EQ(view->m_bCapturing, 0);
}

}  // namespace
}  // namespace zorvcap::testing
