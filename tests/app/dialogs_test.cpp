// The dialogs and the view's commands around them, driven through real Qt
// controls where the wiring matters, against the recording stand-ins.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QScrollBar>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "dialogs/about_dlg.h"
#include "dialogs/capture_setup_dlg.h"
#include "dialogs/color_setup_dlg.h"
#include "dialogs/video_source_dlg.h"
#include "resources/resource.h"
#include "view_fixture.h"

namespace zorvcap::testing {
namespace {

// Tests the dialogs (Video Source, Color Setup, Capture Setup, About) and the view commands that
// open them, against the recording library and host. Most tests build a live view through
// ViewFixture and set frame.dialogScript, which stands in for the modal run: it drives the
// dialog's real Qt controls or handlers, and what it returns becomes the dialog's result. Each
// test then checks the CallLog, the ordered text of every library and host call, usually narrowed
// with Only to the prefixes that matter, along with the members the view or dialog ends with.
// LibraryCalls narrows a log to the library's ZORV_ calls.
CallLog LibraryCalls(const CallLog& log) { return Only(log, {"ZORV_"}); }

// OK as the user presses it: the dialog closes only when its data is valid.
int PressOK(CDialogBase& dialog) {
  dialog.OnOK();
  // OnOK sets the result only when the data exchange succeeds. Mapping Accepted to IDOK and
  // anything else to IDCANCEL gives the script the same code a real modal run would.
  return dialog.result() == QDialog::Accepted ? IDOK : IDCANCEL;
}

// ---- geometry ------------------------------------------------------------------------

TEST(DialogGeometry, DialogUnitsFollowTheBaseUnits) {
  EXPECT_EQ(DialogUnitsToPixels(81, 10, 40, 14), QRect(122, 16, 60, 23));  // 81*1.5 rounds up
  // 127 units across at 1.5 px is 190.5, rounded up to 191. The heights match 13/8 px per unit:
  // 108 gives 175.5, so 176, and in the row above 14 gives 22.75, so 23, and 10 gives 16.25, so
  // 16.
  EXPECT_EQ(DialogUnitsToPixels(0, 0, 127, 108), QRect(0, 0, 191, 176));
  CallLog log;
  RecordingLibrary library(log);
  CVideoSourceDlg dialog(library);
  const QSize base = dialog.BaseUnits();
  EXPECT_EQ(base, DialogBaseUnits(dialog.font()));
  // The size is computed from the dialog's own base units, so the check holds at whatever font the
  // platform gives.
  EXPECT_EQ(dialog.size(), DialogUnitsToPixels(0, 0, 127, 108, base).size());
  EXPECT_EQ(dialog.windowTitle(), "Video Source");
  // Controls keep their identifiers and places.
  EXPECT_EQ(dialog.Control(IDC_SVIDEO)->geometry(), DialogUnitsToPixels(15, 40, 56, 10, base));
  EXPECT_EQ(dialog.SVideoButton()->text(), "&S-Video");
  EXPECT_EQ(dialog.StandardList()->itemText(2), "SECAM");
}

// ---- Color Setup -------------------------------------------------------------------------

struct ScrollCase {
  // Saturation before the scroll, the scroll code, the thumb position passed with it, and the
  // saturation expected afterwards.
  int start;
  int code;
  int thumb;
  int expected;
};

TEST(ColorSetup, ScrollCodesMoveWithinBounds) {
  // Page steps of 10 and line steps of 1 within 0..255. A page step happens only if it stays in
  // range: 10 goes to 0, but 9 and 5 stay put; 245 goes to 255, but 246 and 250 stay. Line steps
  // stop at the ends. Only THUMBTRACK takes the thumb: THUMBPOSITION, ENDSCROLL and code 6 all
  // leave 100.
  const ScrollCase cases[] = {
      {5, CColorSetupDlg::SB_PAGELEFT, 0, 5},        {250, CColorSetupDlg::SB_PAGERIGHT, 0, 250},
      {0, CColorSetupDlg::SB_LINELEFT, 0, 0},        {255, CColorSetupDlg::SB_LINERIGHT, 0, 255},
      {10, CColorSetupDlg::SB_PAGELEFT, 0, 0},       {245, CColorSetupDlg::SB_PAGERIGHT, 0, 255},
      {9, CColorSetupDlg::SB_PAGELEFT, 0, 9},        {246, CColorSetupDlg::SB_PAGERIGHT, 0, 246},
      {1, CColorSetupDlg::SB_LINELEFT, 0, 0},        {254, CColorSetupDlg::SB_LINERIGHT, 0, 255},
      {100, CColorSetupDlg::SB_THUMBTRACK, 37, 37},  {100, CColorSetupDlg::SB_THUMBPOSITION, 37, 100},
      {100, 6, 37, 100},                             {100, CColorSetupDlg::SB_ENDSCROLL, 37, 100},
  };
  for (const ScrollCase& c : cases) {
    // A fresh log and dialog for each case, so the log holds only that case's scroll.
    CallLog log;
    RecordingLibrary library(log);
    CColorSetupDlg dialog(library);
    dialog.m_nBrightness = 1;
    dialog.m_nContrast = 2;
    dialog.m_nHue = 3;
    dialog.m_nSaturation = c.start;
    // The log below holds only the four setters, so initialising the dialog calls the library for
    // nothing.
    dialog.OnInitDialog();
    dialog.OnHScroll(c.code, c.thumb, IDC_SATURATION);
    SCOPED_TRACE("start " + std::to_string(c.start) + " code " + std::to_string(c.code));
    EXPECT_EQ(dialog.m_nSaturation, c.expected);
    // Every scroll message sends all four values, the others unchanged.
    EXPECT_EQ(log, (CallLog{"ZORV_SetBrightness(1)", "ZORV_SetContrast(2)", "ZORV_SetHue(3)",
                            "ZORV_SetSaturation(" + std::to_string(c.expected) + ")"}));
    // The bar and the value text follow the member.
    EXPECT_EQ(dialog.Bar(IDC_SATURATION)->value(), c.expected);
    EXPECT_EQ(dialog.ValueText(IDC_SATURATION_VALUE)->text(), QString::number(c.expected));
  }
}

TEST(ColorSetup, EachBarMovesItsOwnMember) {
  const std::pair<int, const char*> bars[] = {{IDC_BRIGHTNESS, "ZORV_SetBrightness(51)"},
                                              {IDC_CONTRAST, "ZORV_SetContrast(51)"},
                                              {IDC_SATURATION, "ZORV_SetSaturation(51)"},
                                              {IDC_HUE, "ZORV_SetHue(51)"}};
  for (const auto& [id, moved] : bars) {
    CallLog log;
    RecordingLibrary library(log);
    CColorSetupDlg dialog(library);
    dialog.m_nBrightness = dialog.m_nContrast = dialog.m_nHue = dialog.m_nSaturation = 50;
    dialog.OnInitDialog();
    // One line step from 50 moves the named bar alone to 51. The count checks show that all four
    // setters still go out, three of them with 50.
    dialog.OnHScroll(CColorSetupDlg::SB_LINERIGHT, 0, id);
    EXPECT_EQ(Only(log, {"ZORV_Set"}).size(), 4u);
    EXPECT_EQ(Only(log, {moved}).size(), 1u) << moved;
    EXPECT_EQ(Only(log, {"ZORV_SetBrightness(50)", "ZORV_SetContrast(50)", "ZORV_SetHue(50)",
                         "ZORV_SetSaturation(50)"})
                  .size(),
              3u);
  }
}

TEST(ColorSetup, RealScrollBarActionsAndThumbDrag) {
  CallLog log;
  RecordingLibrary library(log);
  CColorSetupDlg dialog(library);
  dialog.m_nBrightness = 5;
  dialog.m_nContrast = dialog.m_nHue = dialog.m_nSaturation = 128;
  dialog.OnInitDialog();
  QScrollBar* bar = dialog.Bar(IDC_BRIGHTNESS);
  EXPECT_EQ(bar->minimum(), 0);
  EXPECT_EQ(bar->maximum(), 255);
  // triggerAction goes through the bar's own signals, which tests the dialog's wiring rather than
  // a direct OnHScroll call.
  bar->triggerAction(QAbstractSlider::SliderPageStepSub);  // 5 stays 5
  EXPECT_EQ(dialog.m_nBrightness, 5);
  EXPECT_EQ(bar->value(), 5);
  bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
  EXPECT_EQ(dialog.m_nBrightness, 6);
  EXPECT_EQ(bar->value(), 6);
  EXPECT_EQ(dialog.ValueText(IDC_BRIGHTNESS_VALUE)->text(), "6");

  log.clear();
  // With the slider held down, each setSliderPosition is a drag step as Qt reports it, and
  // setSliderDown(false) is the release.
  bar->setSliderDown(true);
  bar->setSliderPosition(40);
  bar->setSliderPosition(41);
  bar->setSliderDown(false);
  // Every position while dragging, then the same values once more on release.
  EXPECT_EQ(Only(log, {"ZORV_SetBrightness"}),
            (CallLog{"ZORV_SetBrightness(40)", "ZORV_SetBrightness(41)", "ZORV_SetBrightness(41)"}));
  EXPECT_EQ(dialog.m_nBrightness, 41);
}

TEST(ColorSetup, ValuesFromTheLibraryAreShownUnsigned) {
  CallLog log;
  RecordingLibrary library(log);
  CColorSetupDlg dialog(library);
  dialog.m_nHue = -1;
  dialog.OnInitDialog();
  // The member holds -1, and the text shows its 32-bit unsigned reading, 2^32 - 1.
  EXPECT_EQ(dialog.ValueText(IDC_HUE_VALUE)->text(), "4294967295");
}

TEST_F(ViewFixture, ColorSetupDefaultThenCancelRestores) {
  CreateLive();
  library.fixed["ZORV_GetBrightness"] = 10;
  library.fixed["ZORV_GetContrast"] = 20;
  library.fixed["ZORV_GetHue"] = 30;
  library.fixed["ZORV_GetSaturation"] = 40;
  // The script runs instead of the modal loop, and its return value is the dialog's result.
  frame.dialogScript = [](CDialogBase& d) {
    static_cast<CColorSetupDlg&>(d).OnDefault();
    return IDCANCEL;
  };
  view->OnOptionsColorSetup();
  // The view reads the four values before the dialog opens. Default sends 128 to each, and Cancel
  // sends back the values read at opening, in the same order.
  EXPECT_EQ(log, (CallLog{"ZORV_GetBrightness()", "ZORV_GetContrast()", "ZORV_GetHue()", "ZORV_GetSaturation()",
                          "RunModal(Color Setup)", "ZORV_SetBrightness(128)", "ZORV_SetContrast(128)",
                          "ZORV_SetHue(128)", "ZORV_SetSaturation(128)", "ZORV_SetBrightness(10)",
                          "ZORV_SetContrast(20)", "ZORV_SetHue(30)", "ZORV_SetSaturation(40)"}));
  // Cancel also leaves the view's own copy at the value read at opening.
  EXPECT_EQ(view->m_nBrightness, 10);
}

TEST_F(ViewFixture, ColorSetupOkSendsDialogValuesAndReadsBack) {
  CreateLive();
  library.echoSetters = true;
  frame.dialogScript = [](CDialogBase& d) {
    auto& dialog = static_cast<CColorSetupDlg&>(d);
    dialog.OnHScroll(CColorSetupDlg::SB_THUMBTRACK, 200, IDC_HUE);
    return PressOK(dialog);
  };
  view->OnOptionsColorSetup();
  EXPECT_EQ(Only(log, {"RunModal", "ZORV_"}).back(), "ZORV_GetSaturation()");
  // The slice starts after the thumb drag's four setters. What follows is OK sending the dialog's
  // four values once more, then the view reading all four back.
  const CallLog afterDialog(std::find(log.begin(), log.end(), "ZORV_SetSaturation(128)") + 1, log.end());
  EXPECT_EQ(afterDialog, (CallLog{"ZORV_SetBrightness(128)", "ZORV_SetContrast(128)", "ZORV_SetHue(200)",
                                  "ZORV_SetSaturation(128)", "ZORV_GetBrightness()", "ZORV_GetContrast()",
                                  "ZORV_GetHue()", "ZORV_GetSaturation()"}));
  EXPECT_EQ(view->m_nHue, 200);
}

// ---- Video Source --------------------------------------------------------------------------

TEST_F(ViewFixture, VideoSourceSVideoThenCancelSwitchesBack) {
  CreateLive();
  // Source code 3 opens with Composite checked.
  library.fixed["ZORV_GetVideoSource"] = 3;
  frame.dialogScript = [](CDialogBase& d) {
    auto& dialog = static_cast<CVideoSourceDlg&>(d);
    EXPECT_TRUE(dialog.CompositeButton()->isChecked());
    dialog.SVideoButton()->click();
    return IDCANCEL;
  };
  view->OnOptionsVideoSource();
  // Clicking S-Video sets source 1 at once, and Cancel restores the 3 read when the dialog opened.
  EXPECT_EQ(log, (CallLog{"ZORV_GetVideoSource()", "ZORV_GetVideoFormat()", "ZORV_GetVideoFormat()",
                          "ZORV_GetVideoFormat()", "RunModal(Video Source)", "ZORV_SetVideoSource(1)",
                          "ZORV_SetVideoSource(3)"}));
}

TEST_F(ViewFixture, VideoSourceUnknownFormatOpensOnNtscAndOkReinitialises) {
  CreateLive();
  view->m_nSource = 1;
  // Format 4 matches no standard, so the list falls back to NTSC.
  library.fixed["ZORV_GetVideoFormat"] = 4;
  library.fixed["ZORV_GetVideoSource"] = 0;  // no source set yet: any code but 3 is S-Video
  frame.SetViewClient(400, 300);
  frame.dialogScript = [](CDialogBase& d) {
    auto& dialog = static_cast<CVideoSourceDlg&>(d);
    EXPECT_EQ(dialog.StandardList()->currentText(), "NTSC");
    EXPECT_TRUE(dialog.SVideoButton()->isChecked());
    return PressOK(dialog);  // nothing changed
  };
  const int32_t standardBefore = view->m_nStandard;
  view->OnOptionsVideoSource();
  EXPECT_EQ(standardBefore, 1);
  EXPECT_EQ(view->m_nStandard, 0);
  // OK with nothing changed still closes and reinitialises at 320 x 240. The view then applies
  // format 1, the four default colour values and the source, and repaints the overlay over the 400
  // x 300 client.
  EXPECT_EQ(Only(log, {"ZORV_Set", "ZORV_Close", "ZORV_Init", "ZORV_PaintOverlay"}),
            (CallLog{"ZORV_SetVideoFormat(1)", "ZORV_SetVideoSource(1)", "ZORV_Close()", "ZORV_Init(0x5a,320,240)",
                     "ZORV_SetVideoFormat(1)", "ZORV_SetBrightness(128)", "ZORV_SetContrast(128)",
                     "ZORV_SetHue(128)", "ZORV_SetSaturation(128)", "ZORV_SetVideoSource(1)",
                     "ZORV_PaintOverlay(0,0,400,300)"}));
}

TEST_F(ViewFixture, VideoSourceOkWithSecamAndComposite) {
  CreateLive();
  frame.dialogScript = [](CDialogBase& d) {
    auto& dialog = static_cast<CVideoSourceDlg&>(d);
    // Index 2 is SECAM, which these tests pair with format 6, as NTSC goes with 1 and PAL with 3.
    dialog.StandardList()->setCurrentIndex(2);
    dialog.CompositeButton()->click();
    return PressOK(dialog);
  };
  view->OnOptionsVideoSource();
  // After OK the view holds standard index 2, and source 0 for Composite.
  EXPECT_EQ(view->m_nStandard, 2);
  EXPECT_EQ(view->m_nSource, 0);
  EXPECT_EQ(Only(log, {"ZORV_Set"}),
            (CallLog{"ZORV_SetVideoSource(3)", "ZORV_SetVideoFormat(6)", "ZORV_SetVideoSource(3)",
                     "ZORV_SetVideoFormat(6)", "ZORV_SetBrightness(128)", "ZORV_SetContrast(128)",
                     "ZORV_SetHue(128)", "ZORV_SetSaturation(128)", "ZORV_SetVideoSource(3)"}));
}

// ---- Capture Setup --------------------------------------------------------------------------

struct SizeCase {
  const char* standard;  // "VideoFmt" in the settings file
  // The format code the library reports on start-up.
  int32_t reportedFormat;
  int sizeIndex;
  const char* listItem;
  // allowance: the height the fit adds beyond the video and the measured borders. It is 67 for the
  // smallest size of each standard and 49 for the others.
  int width, height, allowance;
};

class SizeCases : public ViewFixture, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(SizeCases, OkReinitialisesAtTheSizeAndRefits) {
  const SizeCase& c = GetParam();
  SetIni("VideoFormat", "VideoFmt", c.standard);
  library.fixed["ZORV_GetVideoFormat"] = c.reportedFormat;
  CreateLive();
  frame.dialogScript = [&c](CDialogBase& d) {
    auto& dialog = static_cast<CCaptureSetupDlg&>(d);
    dialog.VideoFormatList()->setCurrentIndex(c.sizeIndex);
    EXPECT_EQ(dialog.VideoFormatList()->currentText(), c.listItem);
    return PressOK(dialog);
  };
  view->OnCaptureSetup();
  const std::string size = std::to_string(c.width) + "," + std::to_string(c.height);
  // Worked example: 320 x 240 gives ResizeFrame(328,335), that is 8 + 320 across and 46 + 240 + 49
  // down.
  const std::string resize =
      "ResizeFrame(" + std::to_string(8 + c.width) + "," + std::to_string(46 + c.height + c.allowance) + ")";
  // OK reinitialises the library at the chosen size and then refits the frame once. The last
  // library call repaints the overlay at the new size.
  EXPECT_EQ(Only(log, {"ZORV_Close", "ZORV_Init", "ResizeFrame"}),
            (CallLog{"ZORV_Close()", "ZORV_Init(0x5a," + size + ")", resize}));
  EXPECT_EQ(LibraryCalls(log).back(), "ZORV_PaintOverlay(0,0," + size + ")");
  EXPECT_EQ(view->m_nCapWidth, c.width);
  EXPECT_EQ(view->m_nVideoHeight, c.height);
  // The refit leaves no pending resize behind.
  EXPECT_EQ(g_bPendingResize, 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SizeCases,
                         ::testing::Values(SizeCase{"0", 1, 0, "160X120", 160, 120, 67},
                                           SizeCase{"0", 1, 1, "320X240", 320, 240, 49},
                                           SizeCase{"0", 1, 2, "640X480", 640, 480, 49},
                                           SizeCase{"1", 3, 0, "176X144", 176, 144, 67},
                                           SizeCase{"1", 3, 1, "352X288", 352, 288, 49},
                                           SizeCase{"2", 6, 2, "704X576", 704, 576, 49}));

TEST_F(ViewFixture, CaptureSetupOkWithoutChangesStillReinitialises) {
  CreateLive();
  frame.dialogScript = [](CDialogBase& d) { return PressOK(d); };
  view->OnCaptureSetup();
  EXPECT_EQ(Only(log, {"ZORV_Close", "ZORV_Init", "ResizeFrame"}),
            (CallLog{"ZORV_Close()", "ZORV_Init(0x5a,352,288)", "ResizeFrame(360,383)"}));
  EXPECT_EQ(view->m_nCapWidth, 352);  // no longer the 320 x 240 of start-up
}

// A window manager decorates the frame after it was shown: the borders are
// measured again (without arming the first fitting), and the next fit gives
// the view exactly the video's size.
TEST_F(ViewFixture, BordersAddedAfterStartUpAreMeasuredAgainForTheNextFit) {
  CreateLive();
  // At start-up the borders measure 8 px across (10 after the 2 added below) and 46 px down.
  ASSERT_EQ(view->m_nFrameExtraHeight, 46);
  // Title bar and borders around an unchanged client area.
  frame.extraWidth += 2;
  frame.extraHeight += 25;
  frame.frameWidth += 2;
  frame.frameHeight += 25;
  view->RemeasureFrameBorders();
  EXPECT_EQ(view->m_nFrameExtraWidth, 10);
  EXPECT_EQ(view->m_nFrameExtraHeight, 71);
  // Remeasuring updates only the border figures and queues no resize.
  EXPECT_EQ(g_bPendingResize, 0);
  frame.dialogScript = [](CDialogBase& d) {
    static_cast<CCaptureSetupDlg&>(d).VideoFormatList()->setCurrentIndex(2);
    return PressOK(d);
  };
  log.clear();
  view->OnCaptureSetup();
  // The fit uses the new borders: 10 + 704 = 714 across and 71 + 576 + 49 = 696 down.
  EXPECT_EQ(Only(log, {"ResizeFrame"}), (CallLog{"ResizeFrame(714,696)"}));
  int w = 0, h = 0;
  // Even with the allowance in the frame size, the view's client comes out at exactly the video's
  // size.
  frame.ViewClientSize(&w, &h);
  EXPECT_EQ(w, 704);
  EXPECT_EQ(h, 576);
}

// The view works in its own pixels; the library's window is placed in device
// pixels.
TEST_F(ViewFixture, TheVideoRectangleIsScaledToDevicePixels) {
  CreateLive();
  frame.pixelRatio = 2.0;
  log.clear();
  view->OnViewPreview();
  // The view's own width stays 352 while the rectangle sent to the library doubles to 704 x 576.
  EXPECT_EQ(view->m_nViewWidth, 352);
  EXPECT_EQ(Only(log, {"ZORV_PaintOverlay"}), (CallLog{"ZORV_PaintOverlay(0,0,704,576)"}));
  frame.pixelRatio = 1.5625;  // 150 dpi
  log.clear();
  view->OnViewPreview();
  // 352 x 1.5625 = 550 and 288 x 1.5625 = 450.
  EXPECT_EQ(Only(log, {"ZORV_PaintOverlay"}), (CallLog{"ZORV_PaintOverlay(0,0,550,450)"}));
}

TEST_F(ViewFixture, CaptureSetupCancelChangesNothing) {
  CreateLive();
  frame.dialogScript = [](CDialogBase& d) {
    static_cast<CCaptureSetupDlg&>(d).VideoFormatList()->setCurrentIndex(2);
    return IDCANCEL;
  };
  view->OnCaptureSetup();
  // Cancel after picking the largest size closes nothing, reinitialises nothing and resizes
  // nothing.
  EXPECT_EQ(Only(log, {"ZORV_Close", "ZORV_Init", "ResizeFrame"}), CallLog{});
  EXPECT_EQ(view->m_nSizeIndex, 1);
}

TEST_F(ViewFixture, TimeLimitOutsideTheRangeKeepsTheDialogOpen) {
  CreateLive();
  // The accepted range is 1 to 3600 inclusive. An empty text, a non-number or a number past the
  // int range gets the integer message instead of the range message.
  const std::pair<const char*, const char*> cases[] = {
      {"0", "Please enter an integer between 1 and 3600."},
      {"3601", "Please enter an integer between 1 and 3600."},
      {"", "Please enter an integer."},
      {"12a", "Please enter an integer."},
      {"99999999999", "Please enter an integer."},
  };
  for (const auto& [text, message] : cases) {
    log.clear();
    frame.dialogScript = [text = text](CDialogBase& d) {
      auto& dialog = static_cast<CCaptureSetupDlg&>(d);
      dialog.UseTimeLimitBox()->click();
      dialog.TimeLimitEdit()->setText(text);
      const int result = PressOK(dialog);
      EXPECT_EQ(result, IDCANCEL) << "the dialog must stay open";
      // After the message, focus returns to the edit so the user can correct it.
      EXPECT_EQ(dialog.focusWidget(), dialog.TimeLimitEdit());
      return result;
    };
    view->OnCaptureSetup();
    EXPECT_EQ(Only(log, {"MessageBoxA"}), (CallLog{std::string("MessageBoxA(0x0,") + message + ",ZorvCap,0x30)"}));
    EXPECT_EQ(view->m_bTimeLimit, 0) << "nothing reaches the view";
  }
}

TEST_F(ViewFixture, UseTimeLimitConfirmedAndCleared) {
  CreateLive();
  frame.dialogScript = [](CDialogBase& d) {
    auto& dialog = static_cast<CCaptureSetupDlg&>(d);
    // The edit is enabled only while Use Time Limit is checked.
    EXPECT_FALSE(dialog.TimeLimitEdit()->isEnabled());
    dialog.UseTimeLimitBox()->click();
    EXPECT_TRUE(dialog.TimeLimitEdit()->isEnabled());
    dialog.TimeLimitEdit()->setText("25");
    return PressOK(dialog);
  };
  view->OnCaptureSetup();
  // OK stores the confirmed limit both as the recording's limit and as the setting.
  EXPECT_EQ(view->m_bTimeLimit, 1);
  EXPECT_EQ(view->m_nTimeLimit, 25);
  EXPECT_EQ(view->m_nTimeLimitSetting, 25);

  frame.dialogScript = [](CDialogBase& d) {
    auto& dialog = static_cast<CCaptureSetupDlg&>(d);
    // The dialog opens with the confirmed limit in the edit.
    EXPECT_EQ(dialog.TimeLimitEdit()->text(), "25");  // the confirmed value comes back
    dialog.UseTimeLimitBox()->click();
    return PressOK(dialog);
  };
  view->OnCaptureSetup();
  EXPECT_EQ(view->m_bTimeLimit, 0);
  EXPECT_EQ(view->m_bUseTimeLimitSetting, 0);
  EXPECT_EQ(view->m_nTimeLimit, 25);  // kept, but not consulted
  // Recordings now run without a limit.
  view->OnCaptureVideo();
  // Thirty ticks, more than the 25 that were confirmed, leave the recording running.
  for (int tick = 0; tick < 30; ++tick) view->OnTimer(kRecordingTimer);
  EXPECT_EQ(view->m_bCapturing, 1);
}

TEST_F(ViewFixture, ClickOnUseTimeLimitWithABadEditKeepsTheEditState) {
  CreateLive();
  frame.dialogScript = [](CDialogBase& d) {
    auto& dialog = static_cast<CCaptureSetupDlg&>(d);
    dialog.TimeLimitEdit()->setText("0");
    dialog.UseTimeLimitBox()->click();  // the exchange stops before the check box
    EXPECT_FALSE(dialog.TimeLimitEdit()->isEnabled());
    EXPECT_EQ(dialog.m_bUseTimeLimit, 0);
    return IDCANCEL;
  };
  view->OnCaptureSetup();
  // The bad edit brings up exactly one message, from the click's exchange.
  EXPECT_EQ(Only(log, {"MessageBoxA"}).size(), 1u);
}

TEST_F(ViewFixture, LargestSizeDropsAnUnconfirmedEdit) {
  CreateLive();
  frame.dialogScript = [](CDialogBase& d) {
    auto& dialog = static_cast<CCaptureSetupDlg&>(d);
    dialog.AudioQualityList()->setCurrentIndex(2);
    dialog.TimeLimitEdit()->setText("99");
    dialog.VideoFormatList()->setCurrentIndex(2);
    // The selection handler is called by hand after the index change.
    dialog.OnSelChangeVideoFormat();
    // Choosing the largest size puts the edit back to 10, discarding the unconfirmed 99, and
    // returns audio quality to the first entry.
    EXPECT_EQ(dialog.TimeLimitEdit()->text(), "10");
    EXPECT_EQ(dialog.AudioQualityList()->currentIndex(), 0);
    EXPECT_EQ(dialog.m_nSizeIndex, 2);
    return IDCANCEL;
  };
  view->OnCaptureSetup();
}

TEST_F(ViewFixture, AudioControlsDisabledWhenTheFirstInitialisationFailed) {
  // The first ZORV_Init answers 0, so the initialisation at creation fails.
  library.queued["ZORV_Init"] = {0};
  // Create instead of CreateLive, so the view is sized by hand.
  Create();
  frame.SetViewClient(352, 288);
  view->OnSize(352, 288);
  view->m_nAudioQuality = 2;
  frame.dialogScript = [](CDialogBase& d) {
    auto& dialog = static_cast<CCaptureSetupDlg&>(d);
    EXPECT_FALSE(dialog.AudioQualityList()->isEnabled());
    EXPECT_FALSE(dialog.CaptureAudioBox()->isEnabled());
    EXPECT_TRUE(dialog.CaptureAudioBox()->isHidden());
    // Even while disabled, the list shows the view's quality, index 2.
    EXPECT_EQ(dialog.AudioQualityList()->currentText(), "Telephone Quality");
    dialog.VideoFormatList()->setCurrentIndex(2);
    dialog.OnSelChangeVideoFormat();  // the largest size does not enable them here
    EXPECT_FALSE(dialog.AudioQualityList()->isEnabled());
    return PressOK(dialog);
  };
  view->OnCaptureSetup();
  EXPECT_EQ(view->m_bAudioAvailable, 0);
  log.clear();
  view->OnCaptureVideo();
  // The quality 2 is still passed to the capture call, although no audio is available.
  EXPECT_EQ(Only(log, {"ZORV_CaptureVideo"}), (CallLog{"ZORV_CaptureVideo(C:\\Capture.avi,2,1)"}));
}

// ---- capture files and still frames --------------------------------------------------------

TEST_F(ViewFixture, SetCaptureFileAddsExtensionAndTakesTheDrive) {
  CreateLive();
  host.fileAnswers = {std::string("E:\\clips\\take")};
  view->OnFileSetCaptureFile();
  // The test's answer has no extension.
  EXPECT_EQ(log, (CallLog{"GetOpenFileNameA((.avi) |*.avi|,AVI,0x6)"}));
  // The answer gets ".AVI" appended, and the capture root is its drive, "E:\".
  EXPECT_STREQ(view->m_szCaptureFile, "E:\\clips\\take.AVI");
  EXPECT_STREQ(view->m_szCaptureRoot, "E:\\");
  log.clear();
  view->OnCaptureVideo();
  // Before recording, the old file is deleted. After the capture call, drive E is selected as 5
  // (drives count from A = 1) and its free space is read through the root.
  EXPECT_EQ(Only(log, {"DeleteFileA", "ZORV_CaptureVideo", "_chdrive", "GetDiskFreeSpaceExA"}),
            (CallLog{"DeleteFileA(E:\\clips\\take.AVI)", "ZORV_CaptureVideo(E:\\clips\\take.AVI,0,1)",
                     "_chdrive(5)", "GetDiskFreeSpaceExA(E:\\)"}));
}

TEST_F(ViewFixture, SetCaptureFileOnAFolderPathUsesThatFolder) {
  CreateLive();
  host.fileAnswers = {std::string("/home/user/clips/take.avi")};
  view->OnFileSetCaptureFile();
  // Without a drive letter, the root is the path up to and including its last slash.
  EXPECT_STREQ(view->m_szCaptureRoot, "/home/user/clips/");
}

TEST_F(ViewFixture, SetCaptureFileCancelledAtFirstUseKeepsTheDefaultName) {
  CreateLive();
  // nullopt is the user cancelling the file dialog.
  host.fileAnswers = {std::nullopt};
  view->OnFileSetCaptureFile();
  // The file still counts as chosen, and the default name stays the capture file.
  EXPECT_EQ(view->m_bFileChosen, 1);
  view->OnCaptureVideo();
  EXPECT_EQ(Only(log, {"DeleteFileA"}), (CallLog{"DeleteFileA(c:\\capture.avi)"}));
}

TEST_F(ViewFixture, OverlongPathsAreRefusedAndNothingIsWrittenPastTheFields) {
  CreateLive();
  // 255 characters is the longest path accepted.
  const std::pair<size_t, bool> lengths[] = {{255, true}, {256, false}, {259, false}, {1000, false}};
  for (const auto& [length, accepted] : lengths) {
    log.clear();
    // "/" plus length - 5 letters plus ".avi" makes exactly length characters.
    std::string path = "/" + std::string(length - 5, 'a') + ".avi";
    ASSERT_EQ(path.size(), length);
    host.fileAnswers = {path};
    view->OnFileSetCaptureFile();
    if (accepted) {
      EXPECT_EQ(view->m_szCaptureFile, path);
    } else {
      EXPECT_EQ(Only(log, {"MessageBoxA"}).size(), 1u) << length;
      // The 255-character path from the first round is still the capture file.
      EXPECT_EQ(std::strlen(view->m_szCaptureFile), 255u) << "the earlier choice stays";
    }
    host.fileAnswers = {path};
    view->OnFileSaveCaptureAs();
    // Save As takes only the accepted path, and a refused one moves nothing.
    EXPECT_EQ(Only(log, {"MoveFileA"}).size(), accepted ? 1u : 0u) << length;
  }
}

TEST_F(ViewFixture, SaveCaptureVideoAsMovesAndKeepsTheCaptureName) {
  CreateLive();
  // The second answer cancels, so only the first Save As moves the file.
  host.fileAnswers = {std::string("c:\\keep\\first.avi"), std::nullopt};
  view->OnFileSaveCaptureAs();
  view->OnFileSaveCaptureAs();
  EXPECT_EQ(log, (CallLog{"GetSaveFileNameA((.avi) |*.avi|,AVI,0x6)", "MoveFileA(c:\\capture.avi,c:\\keep\\first.avi)",
                          "GetSaveFileNameA((.avi) |*.avi|,AVI,0x6)"}));
  // Moving the recording away does not change the name the next capture uses.
  EXPECT_STREQ(view->m_szCaptureFile, "c:\\capture.avi");
}

TEST_F(ViewFixture, SingleFrameFreezesAndDrawsTheTemporaryFile) {
  CreateLive();
  // A 24-bit header of 352 x 288 for the temporary still.
  host.stillHeader = BITMAPINFOHEADER{40, 352, 288, 1, 24, 0, 0, 0, 0, 0, 0};
  frame.SetViewClient(400, 300);
  for (int round = 0; round < 2; ++round) {
    log.clear();
    view->OnCaptureSingleFrame();
    // Each round returns to live video first, so it takes a fresh frame.
    EXPECT_EQ(log, (CallLog{"ZORV_PaintOverlay(0,0,400,300)", "ZORV_StopOverlay(0)", "SetBkMode(1)",
                            "bmpinfo(c:\\QelTmp.TMP)", "allocimage(352,288,24)", "loadbmp(c:\\QelTmp.TMP)",
                            "StretchDIBits(0,0,400,300 <- 0,0,352,288,0,0xcc0020)", "freeimage()",
                            "InvalidateView()"}));
  }
  EXPECT_EQ(view->m_bStillShown, 1);
  log.clear();
  view->OnPaint();
  // Repainting draws the held still again, without a new grab.
  EXPECT_EQ(Only(log, {"StretchDIBits"}), (CallLog{"StretchDIBits(0,0,400,300 <- 0,0,352,288,0,0xcc0020)"}));
}

TEST_F(ViewFixture, SingleFrameWithoutAReadableFileLeavesTheViewUndrawn) {
  CreateLive();
  // No header was given, so the temporary file is not readable as an image.
  view->OnCaptureSingleFrame();
  EXPECT_EQ(Only(log, {"allocimage", "StretchDIBits"}), CallLog{});
  // The view counts the still as shown even though nothing was drawn.
  EXPECT_EQ(view->m_bStillShown, 1);
  // An image that cannot be made is not freed either.
  log.clear();
  host.stillHeader = BITMAPINFOHEADER{40, 352, 288, 1, 8, 0, 0, 0, 0, 0, 0};
  view->OnPaint();
  // With the 8-bit header, only allocimage appears: the image is neither drawn nor freed.
  EXPECT_EQ(Only(log, {"allocimage", "StretchDIBits", "freeimage"}), (CallLog{"allocimage(352,288,8)"}));
}

TEST_F(ViewFixture, SaveSingleFrameCopiesTheStillOrAsksTheLibrary) {
  CreateLive();
  // The first answer is used by the save while live, and the second by the save after the still.
  host.fileAnswers = {std::string("/tmp/live.bmp"), std::string("/tmp/shot")};
  view->OnFileSaveSingleFrame();
  view->OnCaptureSingleFrame();
  log.clear();
  view->OnFileSaveSingleFrame();
  // With a still shown, the temporary file is copied, and ".BMP" is appended to the name without
  // an extension.
  EXPECT_EQ(log, (CallLog{"GetSaveFileNameA((.bmp) |*.bmp|,BMP,0x6)", "CopyFileA(C:\\Qeltmp.Tmp,/tmp/shot.BMP,0)"}));
}

TEST_F(ViewFixture, SaveSingleFrameWhileLiveGrabsThroughTheLibrary) {
  CreateLive();
  host.fileAnswers = {std::string("/tmp/live.bmp")};
  view->OnFileSaveSingleFrame();
  // While live, the save goes to the library with the path as given, already ending in .bmp.
  EXPECT_EQ(LibraryCalls(log), (CallLog{"ZORV_CaptureSequence(/tmp/live.bmp)"}));
}

TEST(AboutBox, ShowsTheVersion) {
  CAboutDlg about;
  EXPECT_EQ(about.windowTitle(), "About ZorvCap");
  // The size comes from 162 x 73 dialog units at the box's own base units.
  EXPECT_EQ(about.size(), DialogUnitsToPixels(0, 0, 162, 73, about.BaseUnits()).size());
  bool found = false;
  for (QLabel* label : about.findChildren<QLabel*>()) {
    if (label->text() == "ZorvCap Version 2.3") {
      found = true;
      EXPECT_EQ(label->geometry(), DialogUnitsToPixels(50, 20, 105, 8, about.BaseUnits()));
    }
  }
  // The version label exists and sits at 50, 20, 105 x 8 dialog units.
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace zorvcap::testing
