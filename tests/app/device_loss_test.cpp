// The program's own objects (application, main frame, view) on the real
// library and the virtual card, with the program's route for the platform's
// events, on Qt's offscreen platform: the card's plug is pulled while it
// records. Judged by the view's state, the status bar, the message box the
// platform was asked to show, and ffprobe on the file.
#include <QApplication>
#include <QStatusBar>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "app/main_frame.h"
#include "app/real_services.h"
#include "app/zorv_cap_app.h"
#include "platform/os/paths.h"
#include "platform/testing/testing.h"
#include "resources/resource.h"
#include "view/host_services.h"
#include "view/zorv_cap_view.h"
#include "view/zorv_library.h"

namespace zorvcap {
namespace {

namespace t = platform::testing;
using Clock = std::chrono::steady_clock;

std::string Capture(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// Runs the event loop until `done` holds or `ms` have passed.
template <class Fn>
bool PumpUntil(Fn done, int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (Clock::now() > end) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(ProgramOnTheVirtualCard, UnpluggedWhileRecordingStopsSaysSoAndKeepsTheFramesBefore) {
  char pattern[] = "/tmp/zorvcap-unplug-XXXXXX";
  const std::string root = mkdtemp(pattern);
  setenv("ZORV_DRIVE_C", (root + "/c").c_str(), 1);
  setenv("ZORV_CONFIG_DIR", (root + "/config").c_str(), 1);
  unsetenv("DISPLAY");
  t::ResetDevices();
  t::ResetDialogs();
  auto& boxes = t::MessageBoxes();

  auto library = MakeQelapiLibrary();
  auto host = MakePlatformHost();
  {
    CZorvCapApp app(*library, *host);
    RouteDeviceLoss(&app);
    ASSERT_EQ(app.InitInstance({}), CZorvCapApp::Start::Running);
    CZorvCapView* view = app.MainFrame()->View();
    ASSERT_NE(view, nullptr);

    view->OnCommand(ID_CAPTURE_VIDEO);
    ASSERT_EQ(view->m_bCapturing, 1);
    PumpUntil([] { return false; }, 2500);  // two ticks of the recording's clock
    EXPECT_NE(app.MainFrame()->statusBar()->currentMessage().toStdString().find("Captured 1 Second"),
              std::string::npos);
    t::UnplugVirtualCard();
    ASSERT_TRUE(PumpUntil([&] { return view->m_bCapturing == 0; }, 5000)) << "the view never heard of the loss";
    EXPECT_EQ(app.MainFrame()->statusBar()->currentMessage().toStdString(), "Ready");
    const std::string file = platform::os::MapPath("C:\\Capture.avi");
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].caption, "ZorvCap");
    EXPECT_EQ(boxes.seen[0].text, "The capture device \"Conexant Capture (virtual)\" was lost, and the recording "
                                  "stopped.\nWhat was recorded before is in " + file + ".");
    // More news of the same loss (the graph's abort, a second stream of the
    // card) changes nothing; the program records again.
    PumpUntil([] { return false; }, 300);
    EXPECT_EQ(boxes.seen.size(), 1u);
    EXPECT_TRUE(view->QueryCommand(ID_CAPTURE_VIDEO).enabled);

    // The file: the two seconds before the plug was pulled, whole.
    const std::string probe = Capture("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                  "stream=nb_read_frames -of csv=p=0 '" + file + "' 2>&1");
    EXPECT_GE(std::atoi(probe.c_str()), 20) << probe;
    EXPECT_EQ(Capture("ffmpeg -v error -i '" + file + "' -f null - 2>&1"), "");
    app.ExitInstance();
    RouteDeviceLoss(nullptr);
  }
  t::ResetDialogs();
  Capture("rm -rf '" + root + "'");
}

}  // namespace
}  // namespace zorvcap
