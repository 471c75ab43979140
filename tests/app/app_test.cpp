// Start-up and the main frame: the refusal to run beside another capture
// window, and the menu, tool bar and status bar the frame builds.
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QStatusBar>
#include <QToolBar>
#include <set>
#include <gtest/gtest.h>

#include "app/main_frame.h"
#include "app/zorv_cap_app.h"
#include "recording_stand_ins.h"
#include "resources/resource.h"
#include "view/zorv_cap_view.h"

namespace zorvcap::testing {
namespace {

class StartUp : public ::testing::Test {
 protected:
  CallLog log;
  RecordingLibrary library{log};
  RecordingHost host{log};
  void SetUp() override { host.freeKB = {1000000}; }
};

TEST_F(StartUp, AnyCaptureWindowTitleEndsTheProgramBeforeAnythingElse) {
  const std::vector<std::string> titles = {"ZorvCap", "ZorvCap - VideoCapture1", "ZorvCap - VideoCapture10"};
  for (const std::string& title : titles) {
    log.clear();
    host.windowTitles = {title};
    CZorvCapApp app(library, host);
    EXPECT_EQ(app.InitInstance({}), CZorvCapApp::Start::AnotherInstance) << title;
    EXPECT_EQ(app.MainFrame(), nullptr);
    EXPECT_EQ(log.back(), "FindWindowA(null," + title + ")");
    EXPECT_EQ(Only(log, {"FindWindowA"}).size(), log.size()) << "nothing but the search ran";
  }
  // The eleven titles, in order, when none exists.
  log.clear();
  host.windowTitles = {"ZorvCap - VideoCapture11", "zorvcap"};
  CZorvCapApp app(library, host);
  ASSERT_EQ(app.InitInstance({}), CZorvCapApp::Start::Running);
  CallLog searched = Only(log, {"FindWindowA"});
  ASSERT_EQ(searched.size(), 11u);
  EXPECT_EQ(searched[0], "FindWindowA(null,ZorvCap)");
  for (int n = 1; n <= 10; ++n)
    EXPECT_EQ(searched[n], "FindWindowA(null,ZorvCap - VideoCapture" + std::to_string(n) + ")");
  app.ExitInstance();
}

TEST_F(StartUp, MissingDocumentOnTheCommandLineFails) {
  CZorvCapApp app(library, host);
  EXPECT_EQ(app.InitInstance({"/nonexistent/zorvcap/document"}), CZorvCapApp::Start::Failed);
  EXPECT_EQ(Only(log, {"ZORV_"}), CallLog{});
}

TEST_F(StartUp, FrameShowsMenuToolBarAndStatusBar) {
  CZorvCapApp app(library, host);
  ASSERT_EQ(app.InitInstance({}), CZorvCapApp::Start::Running);
  CMainFrame* frame = app.MainFrame();
  EXPECT_EQ(frame->windowTitle(), "ZorvCap");
  // Offscreen windows are no X11 windows: the library gets none.
  EXPECT_EQ(Only(log, {"ZORV_Init"}).front(), "ZORV_Init(0x0,352,288)");

  std::vector<std::string> menu;
  for (QAction* popup : frame->menuBar()->actions()) {
    menu.push_back("[" + popup->text().toStdString() + "]");
    for (QAction* item : popup->menu()->actions())
      menu.push_back(item->isSeparator() ? "-"
                                         : item->text().toStdString() + "=" +
                                               std::to_string(item->property("commandId").toInt()));
  }
  EXPECT_EQ(menu, (std::vector<std::string>{
                      "[&File]", "&Set Capture File...=32776", "Save Capture Video &As...=32777",
                      "Save Signel &Frame=32778", "-", "E&xit=57665", "[&View]", "&Preview=32780", "[&Options]",
                      "&Video Source=32774", "&Color Setup=32775", "[&Capture]", "Signel &Frame=32771",
                      "Capture &Setup=32772", "&Capture Video=32773", "Stop Capture=32779", "[&Help]",
                      "&About=57664"}));

  auto* toolBar = frame->findChild<QToolBar*>();
  ASSERT_NE(toolBar, nullptr);
  std::vector<std::string> buttons;
  for (QAction* a : toolBar->actions())
    buttons.push_back(a->isSeparator() ? "-"
                                       : std::to_string(a->property("commandId").toInt()) + ":" +
                                             a->toolTip().toStdString() + ":" + a->statusTip().toStdString());
  EXPECT_EQ(buttons, (std::vector<std::string>{"32780:Preview:Perview", "-", "32771:Signel Frame:Signel Frame",
                                               "32773:Capture Video:Capture Video", "-",
                                               "32783:Playback:Playback", "57664:About:About"}));
  for (QAction* a : toolBar->actions()) {
    if (!a->isSeparator()) {
      EXPECT_EQ(a->icon().availableSizes().front(), QSize(16, 15));
    }
  }
  EXPECT_EQ(frame->Action(ID_CAPTURE_SETUP)->statusTip(), "Captrue Setup");
  EXPECT_EQ(frame->Action(ID_CAPTURE_STOP)->statusTip(), "");
  EXPECT_EQ(frame->statusBar()->currentMessage(), "Ready");
  // The first size change fitted the frame (the pixel sizes the offscreen
  // platform gives are its own; the X11 run checks them).
  QApplication::processEvents();
  EXPECT_EQ(frame->View()->m_nViewWidth, 352);
  EXPECT_EQ(frame->View()->m_nViewHeight, 288);
  EXPECT_EQ(g_bPendingResize, 0);
  app.ExitInstance();
}

TEST_F(StartUp, ActionsFollowTheViewState) {
  CZorvCapApp app(library, host);
  ASSERT_EQ(app.InitInstance({}), CZorvCapApp::Start::Running);
  CMainFrame* frame = app.MainFrame();
  EXPECT_FALSE(frame->Action(ID_CAPTURE_STOP)->isEnabled());
  EXPECT_TRUE(frame->Action(ID_VIEW_PREVIEW)->isChecked());
  frame->Action(ID_CAPTURE_VIDEO)->trigger();
  EXPECT_TRUE(frame->Action(ID_CAPTURE_STOP)->isEnabled());
  EXPECT_FALSE(frame->Action(ID_CAPTURE_VIDEO)->isEnabled());
  EXPECT_FALSE(frame->Action(ID_PLAYBACK)->isEnabled());
  // The status bar shows the count and then the idle text.
  frame->View()->OnTimer(kRecordingTimer);
  EXPECT_EQ(frame->statusBar()->currentMessage(), "Captured 0 Second. Press [ESC] Stop Capture Video.");
  frame->Action(ID_CAPTURE_STOP)->trigger();
  EXPECT_EQ(frame->statusBar()->currentMessage(), "Ready");
  EXPECT_TRUE(frame->Action(ID_PLAYBACK)->isEnabled());
  EXPECT_TRUE(frame->Action(ID_CAPTURE_VIDEO)->isEnabled());
  app.ExitInstance();
  // The view's end wrote the settings and closed the library last.
  EXPECT_EQ(log.back(), "ZORV_Close()");
  EXPECT_EQ(host.Profile(kMarkerFile, "QelCapture", "Init"), "0");
}

// The View menu as Qt draws it: Preview's check state shows as a mark of its
// own (the menu with Preview checked differs from the one without), and no
// tool-bar image is drawn in any menu.
TEST_F(StartUp, MenusShowCheckMarksAndNoButtonImages) {
  CZorvCapApp app(library, host);
  ASSERT_EQ(app.InitInstance({}), CZorvCapApp::Start::Running);
  CMainFrame* frame = app.MainFrame();
  // The colours of every tool-bar image.
  std::set<QRgb> imageColours;
  for (QAction* a : frame->findChild<QToolBar*>()->actions()) {
    if (a->isSeparator()) continue;
    const QImage image = a->icon().pixmap(QSize(16, 15)).toImage().convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) {
        const QColor c(image.pixel(x, y));
        if (c.saturation() > 100) imageColours.insert(image.pixel(x, y));  // not the greys a menu uses
      }
  }
  ASSERT_FALSE(imageColours.empty());
  auto grab = [&](QMenu* menu) {
    frame->UpdateCommandUI();
    menu->adjustSize();
    return menu->grab().toImage().convertToFormat(QImage::Format_RGB32);
  };
  for (QAction* popup : frame->menuBar()->actions()) {
    const QImage shown = grab(popup->menu());
    for (int y = 0; y < shown.height(); ++y)
      for (int x = 0; x < shown.width(); ++x)
        ASSERT_EQ(imageColours.count(shown.pixel(x, y)), 0u)
            << "a button image in menu " << popup->text().toStdString() << " at " << x << "," << y;
  }
  QMenu* view = frame->menuBar()->actions()[1]->menu();  // "&View"
  ASSERT_TRUE(view->actions().contains(frame->Action(ID_VIEW_PREVIEW)));
  ASSERT_TRUE(frame->Action(ID_VIEW_PREVIEW)->isChecked());
  const QImage checked = grab(view);
  frame->View()->m_bStillShown = 1;  // a still frame: Preview unchecked
  const QImage unchecked = grab(view);
  EXPECT_FALSE(frame->Action(ID_VIEW_PREVIEW)->isChecked());
  EXPECT_NE(checked, unchecked) << "the check state does not show";
  frame->View()->m_bStillShown = 0;
  app.ExitInstance();
}

}  // namespace
}  // namespace zorvcap::testing
