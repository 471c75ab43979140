// The capture view against the recording stand-ins: creation and settings,
// fitting the frame, the command rules and recording control.
#include <gtest/gtest.h>

#include "resources/resource.h"
#include "view_fixture.h"

namespace zorvcap::testing {
namespace {


// Keeps only the library's exports; RecordingLibrary logs each of them under a name that starts
// with "ZORV_".
CallLog LibraryCalls(const CallLog& log) { return Only(log, {"ZORV_"}); }

// ---- creation, settings file and marker ---------------------------------------------

TEST_F(ViewFixture, CreationWithoutSettingsFileInitialisesTwiceWithDefaults) {
  // With no settings file, the marker goes into QCapture.ini before any library call. The library
  // is then set, read back, closed and initialised again, both times at 352x288.
  Create();
  EXPECT_EQ(log, (CallLog{
                     "WriteProfile(QCapture.ini,QelCapture,Init,1)",
                     "ZORV_Init(0x5a,352,288)",
                     "ZORV_SetVideoFormat(3)",
                     "ZORV_SetVideoSource(1)",
                     "ZORV_SetBrightness(128)",
                     "ZORV_SetContrast(128)",
                     "ZORV_SetHue(128)",
                     "ZORV_SetSaturation(128)",
                     "ZORV_GetVideoSource()",
                     "ZORV_GetVideoFormat()",
                     "ZORV_GetBrightness()",
                     "ZORV_GetContrast()",
                     "ZORV_GetHue()",
                     "ZORV_GetSaturation()",
                     "ZORV_Close()",
                     "ZORV_Init(0x5a,352,288)",
                 }));
  // The capture size is 320x240 while both initialisations use 352x288, so the capture size and
  // the video size are kept apart.
  EXPECT_EQ(view->m_nCapWidth, 320);
  EXPECT_EQ(view->m_nCapHeight, 240);
  EXPECT_EQ(view->m_bAudioAvailable, 1);
  // Creation leaves the resize pending, so the first OnSize fits the frame, as FitCases shows.
  EXPECT_EQ(g_bPendingResize, 1);
}

TEST_F(ViewFixture, FailedFirstInitialisationOnlyClearsAudio) {
  // Both Init calls answer 0 from the queue. Any third call would fall back to the fixed 1, so
  // counting two calls proves none was made.
  library.queued["ZORV_Init"] = {0, 0};
  Create();
  EXPECT_EQ(view->m_bAudioAvailable, 0);
  // The second result is ignored: no third initialisation, nothing shown.
  EXPECT_EQ(Only(log, {"ZORV_Init", "MessageBoxA"}).size(), 2u);
}

// One creation scenario: what the settings file holds, what the library reports, and the calls and
// write-back it must produce.
struct IniCase {
  const char* name;
  std::vector<std::array<const char*, 3>> ini;  // section, key, value
  // Fixed answers of ZORV_GetVideoSource and ZORV_GetVideoFormat, used both at creation and at
  // destruction.
  int32_t reportedSource, reportedFormat;
  const char* initCall;                          // both initialisations
  // Format and source setters in the order the view calls them. An empty or shorter list means a
  // value was not pushed.
  std::vector<std::string> pushes;               // format and source calls at creation
  std::string brightnessPush;
  // Text written to SourceSelect/Source and VideoFormat/VideoFmt when the view is destroyed,
  // derived from the reported values.
  std::string writtenSource, writtenFormat;
};

class IniCases : public ViewFixture, public ::testing::WithParamInterface<IniCase> {};

TEST_P(IniCases, ReadPushReadBackAndWriteBack) {
  const IniCase& c = GetParam();
  for (const auto& [section, key, value] : c.ini) SetIni(section, key, value);
  library.fixed["ZORV_GetVideoSource"] = c.reportedSource;
  library.fixed["ZORV_GetVideoFormat"] = c.reportedFormat;
  Create();
  // Both initialisations use the same size, picked from the file's format index.
  EXPECT_EQ(Only(log, {"ZORV_Init"}), (CallLog{c.initCall, c.initCall}));
  EXPECT_EQ(Only(log, {"ZORV_SetVideoFormat", "ZORV_SetVideoSource"}), c.pushes);
  EXPECT_EQ(Only(log, {"ZORV_SetBrightness"}), (CallLog{c.brightnessPush}));
  // Destroying the view triggers the write-back that the next two lines read from the in-memory
  // profile store.
  view.reset();
  EXPECT_EQ(host.Profile(kSettingsFile, "SourceSelect", "Source"), c.writtenSource);
  EXPECT_EQ(host.Profile(kSettingsFile, "VideoFormat", "VideoFmt"), c.writtenFormat);
}

// Worked pairs from these cases: file format 0 pushes library format 1 and initialises at 320x240,
// and file format 1 (the default) pushes 3 at 352x288. Reported formats 1, 3 and 6 write back 0, 1
// and 2. File source 0 pushes 3, while other tested values push 1. Reported source 3 writes "0"
// and reported 1 writes "1". An unknown report (format 0) keeps the file's own index.
INSTANTIATE_TEST_SUITE_P(
    Settings, IniCases,
    ::testing::Values(
        IniCase{"NoFile", {}, 1, 3, "ZORV_Init(0x5a,352,288)",
                {"ZORV_SetVideoFormat(3)", "ZORV_SetVideoSource(1)"}, "ZORV_SetBrightness(128)", "1", "1"},
        IniCase{"Ntsc", {{{"VideoFormat", "VideoFmt", "0"}}}, 1, 1, "ZORV_Init(0x5a,320,240)",
                {"ZORV_SetVideoFormat(1)", "ZORV_SetVideoSource(1)"}, "ZORV_SetBrightness(128)", "1", "0"},
        // An index outside the table is not pushed and survives an unknown report.
        IniCase{"FormatSeven", {{{"VideoFormat", "VideoFmt", "7"}}}, 1, 0, "ZORV_Init(0x5a,352,288)",
                {"ZORV_SetVideoSource(1)"}, "ZORV_SetBrightness(128)", "1", "7"},
        IniCase{"FormatSevenReportedPal", {{{"VideoFormat", "VideoFmt", "7"}}}, 1, 3, "ZORV_Init(0x5a,352,288)",
                {"ZORV_SetVideoSource(1)"}, "ZORV_SetBrightness(128)", "1", "1"},
        IniCase{"SourceFiveReportedComposite", {{{"SourceSelect", "Source", "5"}}}, 3, 3,
                "ZORV_Init(0x5a,352,288)", {"ZORV_SetVideoFormat(3)", "ZORV_SetVideoSource(1)"},
                "ZORV_SetBrightness(128)", "0", "1"},
        IniCase{"SourceMinusOne", {{{"SourceSelect", "Source", "-1"}}}, 1, 6, "ZORV_Init(0x5a,352,288)",
                {"ZORV_SetVideoFormat(3)", "ZORV_SetVideoSource(1)"}, "ZORV_SetBrightness(128)", "1", "2"},
        IniCase{"SourceZeroIsComposite", {{{"SourceSelect", "Source", "0"}}}, 3, 3, "ZORV_Init(0x5a,352,288)",
                {"ZORV_SetVideoFormat(3)", "ZORV_SetVideoSource(3)"}, "ZORV_SetBrightness(128)", "0", "1"},
        IniCase{"BrightnessNotANumber", {{{"ColorSetup", "Brightness", "abc"}}}, 1, 3, "ZORV_Init(0x5a,352,288)",
                {"ZORV_SetVideoFormat(3)", "ZORV_SetVideoSource(1)"}, "ZORV_SetBrightness(0)", "1", "1"},
        IniCase{"BrightnessBlanksSignAndTail", {{{"ColorSetup", "Brightness", "  -12px"}}}, 1, 3,
                "ZORV_Init(0x5a,352,288)", {"ZORV_SetVideoFormat(3)", "ZORV_SetVideoSource(1)"},
                "ZORV_SetBrightness(-12)", "1", "1"},
        IniCase{"BrightnessBeyond32Bits", {{{"ColorSetup", "Brightness", "99999999999999999999999"}}}, 1, 3,
                "ZORV_Init(0x5a,352,288)", {"ZORV_SetVideoFormat(3)", "ZORV_SetVideoSource(1)"},
                "ZORV_SetBrightness(2147483647)", "1", "1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each pair traces the parser. Leading blanks and tabs are skipped and one optional sign is taken.
// Digits are then read up to the first non-digit: "0x1F" stops at 'x' giving 0, and "12.9" gives
// 12. A sign followed by a blank yields 0. Values beyond 32 bits clamp to INT32_MAX or INT32_MIN.
TEST(ProfileText, ConvertsAsSignedDecimalWithClamping) {
  const std::pair<const char*, int32_t> cases[] = {
      {"", 0},           {"128", 128},       {"\t 7", 7},         {"+15", 15},
      {"-0", 0},         {"0x1F", 0},        {"12.9", 12},        {"- 5", 0},
      {"2147483647", INT32_MAX},   {"2147483648", INT32_MAX},   {"-2147483648", INT32_MIN},
      {"-2147483649", INT32_MIN},  {"-99999999999999999999999999", INT32_MIN},
  };
  // The streamed text names the failing case in the test output.
  for (const auto& [text, expected] : cases) EXPECT_EQ(ProfileTextToInt(text), expected) << '"' << text << '"';
}

TEST_F(ViewFixture, DestructionWritesMarkerSettingsThenCloses) {
  SetIni("ColorSetup", "Brightness", "10");
  SetIni("ColorSetup", "Hue", "20");
  // These getter answers differ from the file's 10 and 20, so the test can tell which source the
  // write-back uses.
  library.fixed["ZORV_GetBrightness"] = 77;
  library.fixed["ZORV_GetContrast"] = -3;
  library.fixed["ZORV_GetHue"] = 300;
  library.fixed["ZORV_GetSaturation"] = 0;
  Create();
  // Clearing here leaves only the destruction calls in the log.
  log.clear();
  // The expected order below is: marker reset to 0 first, then saturation before hue, and
  // ZORV_Close only after every write. Source and format are written from the reported 1 and 3 as
  // file indices 1 and 1.
  view.reset();
  // The values read back from the library, not those of the file.
  EXPECT_EQ(log, (CallLog{
                     "WriteProfile(QCapture.ini,QelCapture,Init,0)",
                     "WriteProfile(ZorvCap.ini,ColorSetup,Brightness,77)",
                     "WriteProfile(ZorvCap.ini,ColorSetup,Contrast,-3)",
                     "WriteProfile(ZorvCap.ini,ColorSetup,Saturation,0)",
                     "WriteProfile(ZorvCap.ini,ColorSetup,Hue,300)",
                     "WriteProfile(ZorvCap.ini,SourceSelect,Source,1)",
                     "WriteProfile(ZorvCap.ini,VideoFormat,VideoFmt,1)",
                     "ZORV_Close()",
                 }));
}

// ---- fitting the frame and placing the video -------------------------------------------

struct FitCase {
  const char* name;
  const char* standard;
  int clientWidth, clientHeight;
  // Filtered to ResizeFrame and ZORV_PaintOverlay entries only. Nested OnSize calls made by the
  // frame appear here interleaved.
  CallLog expected;  // frame resizes and overlay placements, in order
};

class FitCases : public ViewFixture, public ::testing::WithParamInterface<FitCase> {};

TEST_P(FitCases, FirstSizeChangeFitsTheFrameOnce) {
  const FitCase& c = GetParam();
  SetIni("VideoFormat", "VideoFmt", c.standard);
  Create();
  // Keeps the frame's outer size consistent with the client size passed to OnSize, so ResizeFrame
  // can tell whether anything changes.
  frame.SetViewClient(c.clientWidth, c.clientHeight);
  log.clear();
  view->OnSize(c.clientWidth, c.clientHeight);
  EXPECT_EQ(Only(log, {"ResizeFrame", "ZORV_PaintOverlay"}), c.expected);
  EXPECT_EQ(g_bPendingResize, 0);
  // After fitting, the remembered view size equals the video size of the chosen standard.
  EXPECT_EQ(view->m_nViewWidth, view->m_nVideoWidth);
  EXPECT_EQ(view->m_nViewHeight, view->m_nVideoHeight);
  // Later size changes only place the video.
  log.clear();
  // With the pending flag cleared, the frame is not touched again; only the overlay follows the
  // client size.
  frame.SetViewClient(500, 400);
  view->OnSize(500, 400);
  EXPECT_EQ(log, (CallLog{"ZORV_PaintOverlay(0,0,500,400)"}));
}

// Frame extras in the stand-in: 8 wide, 46 high; bars 49.
INSTANTIATE_TEST_SUITE_P(
    Frame, FitCases,
    ::testing::Values(
        // The resize gives the view 576 rows; the nested run shrinks the frame,
        // a third run finds nothing to change, and the outer run places 352x288.
        FitCase{"EmptyClientNestedRun", "1", 0, 0,
                {"ResizeFrame(360,671)", "ResizeFrame(360,383)", "ResizeFrame(360,383)",
                 "ZORV_PaintOverlay(0,0,352,288)", "ZORV_PaintOverlay(0,0,352,576)",
                 "ZORV_PaintOverlay(0,0,352,288)"}},
        // Larger than the video: the frame shrinks, the last rectangle is the old size.
        FitCase{"LargerViewShrinks", "1", 800, 600,
                {"ResizeFrame(360,383)", "ResizeFrame(360,383)", "ZORV_PaintOverlay(0,0,352,288)",
                 "ZORV_PaintOverlay(0,0,800,600)"}},
        FitCase{"NarrowButTallNtsc", "0", 100, 400,
                {"ResizeFrame(328,335)", "ResizeFrame(328,335)", "ZORV_PaintOverlay(0,0,320,240)",
                 "ZORV_PaintOverlay(0,0,320,400)"}},
        FitCase{"ExactFit", "1", 352, 288, {"ResizeFrame(360,383)", "ZORV_PaintOverlay(0,0,352,288)"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ViewFixture, FittingEndsOnAScreenTooSmallForTheFrame) {
  Create();
  // The frame would need 288 + 46 + 49 = 383 rows, which is more than 300.
  frame.maxFrameHeight = 300;  // the view can never be 288 high
  frame.SetViewClient(100, 100);
  log.clear();
  view->OnSize(100, 100);
  EXPECT_EQ(g_bPendingResize, 0);
  // Fitting gives up after a bounded number of resizes and still clears the pending flag.
  EXPECT_LE(Only(log, {"ResizeFrame"}).size(), 5u);
  EXPECT_EQ(Only(log, {"ZORV_PaintOverlay"}).back(), "ZORV_PaintOverlay(0,0,352,288)");
}

TEST_F(ViewFixture, ResizingWhileStillRedrawsTheStillWithoutTheLibrary) {
  CreateLive();
  // With a header to answer bmpinfo, OnCaptureSingleFrame switches the view to showing a still.
  host.stillHeader = BITMAPINFOHEADER{40, 352, 288, 1, 24, 0, 0, 0, 0, 0, 0};
  view->OnCaptureSingleFrame();
  log.clear();
  frame.SetViewClient(600, 500);
  view->OnSize(600, 500);
  EXPECT_TRUE(LibraryCalls(log).empty());
  // The 352x288 still is stretched over the whole 600x500 client with SRCCOPY (0xcc0020), and the
  // image is freed after the draw.
  EXPECT_EQ(Only(log, {"StretchDIBits", "freeimage"}),
            (CallLog{"StretchDIBits(0,0,600,500 <- 0,0,352,288,0,0xcc0020)", "freeimage()"}));
  EXPECT_EQ(view->m_nViewWidth, 600);
  EXPECT_EQ(view->m_nViewHeight, 500);
  // A still that cannot be read leaves the remembered size alone.
  host.stillHeader.reset();
  view->OnSize(700, 700);
  EXPECT_EQ(view->m_nViewWidth, 600);
}

TEST_F(ViewFixture, PreviewPlacesVideoInClientAreaAndKeepsCheck) {
  CreateLive();
  // The frame client is 400x349; less the 49-high bars, the view gets 400x300.
  frame.SetViewClient(400, 300);
  view->OnViewPreview();
  EXPECT_EQ(log, (CallLog{"ZORV_PaintOverlay(0,0,400,300)", "InvalidateView()"}));
  EXPECT_TRUE(view->QueryCommand(ID_VIEW_PREVIEW).checked);
}

TEST_F(ViewFixture, PlaybackOpensTheCaptureFileWithTheShell) {
  CreateLive();
  view->OnPlayback();
  // Show code 5 is SW_SHOW; verb, parameters and directory are passed as null.
  EXPECT_EQ(log, (CallLog{"ShellExecuteA(0x0,null,c:\\capture.avi,null,null,5)"}));
}

// ---- command rules -----------------------------------------------------------------------

TEST_F(ViewFixture, CommandRulesInLiveStillAndRecording) {
  CreateLive();
  host.stillHeader = BITMAPINFOHEADER{40, 352, 288, 1, 24, 0, 0, 0, 0, 0, 0};
  const int ids[] = {ID_VIEW_PREVIEW,        ID_CAPTURE_SINGLEFRAME, ID_CAPTURE_VIDEO,      ID_CAPTURE_STOP,
                     ID_CAPTURE_SETUP,       ID_OPTIONS_VIDEOSOURCE, ID_PLAYBACK,           ID_OPTIONS_COLORSETUP,
                     ID_FILE_SETCAPTUREFILE, ID_FILE_SAVECAPTUREAS,  ID_FILE_SAVESINGLEFRAME, ID_APP_ABOUT,
                     ID_APP_EXIT};
  // Builds one '0' or '1' per entry of ids, in order, so one string compares the whole command
  // state.
  auto enabled = [&] {
    std::string s;
    for (int id : ids) s += view->QueryCommand(id).enabled ? '1' : '0';
    return s;
  };
  //                     Pv SF CV St CS VS Pb CoSet Set Save SaveF About Exit
  EXPECT_EQ(enabled(), "1110110111111");
  EXPECT_TRUE(view->QueryCommand(ID_VIEW_PREVIEW).checked);

  view->OnCaptureSingleFrame();  // Still
  // Still mode: only Preview and Single Frame remain among the capture commands.
  EXPECT_EQ(enabled(), "1100000111111");
  EXPECT_FALSE(view->QueryCommand(ID_VIEW_PREVIEW).checked);

  view->OnViewPreview();  // Live
  view->OnCaptureVideo();  // Recording
  // Recording mode: Preview and Stop are the only capture commands left enabled.
  EXPECT_EQ(enabled(), "1001000111111");
  EXPECT_TRUE(view->QueryCommand(ID_VIEW_PREVIEW).checked);

  view->OnStopCapture();  // Live, with a recording to play
  // After a stop, Playback becomes enabled because m_bRecorded is now set.
  EXPECT_EQ(enabled(), "1110111111111");
  view->OnCaptureVideo();  // Playback waits for this recording to stop
  EXPECT_FALSE(view->QueryCommand(ID_PLAYBACK).enabled);
  // The frame was told at least once that command states changed.
  EXPECT_GT(frame.commandUpdates, 0);
}

// ---- recording --------------------------------------------------------------------------------

TEST_F(ViewFixture, CaptureVideoReadsBackDeletesRecordsAndStartsTheClock) {
  CreateLive();
  // Reported source 3 and format 6 should be stored in the view as indices 0 and 2, the same
  // mapping the settings file uses.
  library.fixed["ZORV_GetVideoSource"] = 3;
  library.fixed["ZORV_GetVideoFormat"] = 6;
  library.fixed["ZORV_GetHue"] = 90;
  view->m_nAudioQuality = 2;
  view->OnCaptureVideo();
  EXPECT_EQ(Only(log, {"ZORV_", "DeleteFileA", "SetTimer", "GetDiskFreeSpaceExA"}),
            (CallLog{"ZORV_GetVideoSource()", "ZORV_GetVideoFormat()", "ZORV_GetBrightness()",
                     "ZORV_GetContrast()", "ZORV_GetHue()", "ZORV_GetSaturation()",
                     "DeleteFileA(C:\\Capture.avi)", "ZORV_CaptureVideo(C:\\Capture.avi,2,1)",
                     "GetDiskFreeSpaceExA(c:\\)", "SetTimer(1,1000)"}));
  EXPECT_EQ(view->m_nSource, 0);
  EXPECT_EQ(view->m_nStandard, 2);
  EXPECT_EQ(view->m_nHue, 90);
  EXPECT_EQ(view->m_bCapturing, 1);
}

TEST_F(ViewFixture, TimeLimitTenCountsZeroToNineThenStops) {
  CreateLive();
  view->m_bTimeLimit = 1;
  view->m_nTimeLimit = 10;
  view->OnCaptureVideo();
  // Nine ticks with a limit of 10 leave the recording running.
  for (int tick = 0; tick < 9; ++tick) view->OnTimer(kRecordingTimer);
  EXPECT_EQ(view->m_bCapturing, 1);
  log.clear();
  view->OnTimer(kRecordingTimer);
  // The tenth tick reports 9 before stopping. A stop then closes and reinitialises at the capture
  // size, pushing the colour settings before format and source, which is the reverse of creation.
  // Finally the overlay is placed at the view size.
  EXPECT_EQ(Only(log, {"ZORV_", "Status", "KillTimer", "MessageBoxA"}),
            (CallLog{"Status(Captured 9 Second. Press [ESC] Stop Capture Video.)", "ZORV_CaptureStop()",
                     "KillTimer(1)", "Status(Ready)", "ZORV_Close()", "ZORV_Init(0x5a,320,240)", "ZORV_SetBrightness(128)",
                     "ZORV_SetContrast(128)", "ZORV_SetHue(128)", "ZORV_SetSaturation(128)",
                     "ZORV_SetVideoFormat(3)", "ZORV_SetVideoSource(1)", "ZORV_PaintOverlay(0,0,352,288)"}));
  EXPECT_EQ(view->m_bCapturing, 0);
  EXPECT_EQ(view->m_bRecorded, 1);
  // The elapsed count is reset for the next recording.
  EXPECT_EQ(view->m_nElapsed, 0);
}

TEST_F(ViewFixture, StatusTextCountsTicksBeforeTheirIncrement) {
  CreateLive();
  view->OnCaptureVideo();
  log.clear();
  for (int tick = 0; tick < 3; ++tick) view->OnTimer(kRecordingTimer);
  // A timer id other than kRecordingTimer is ignored: no status text and no count.
  view->OnTimer(2);  // not the recording clock
  EXPECT_EQ(Only(log, {"Status"}), (CallLog{"Status(Captured 0 Second. Press [ESC] Stop Capture Video.)",
                                            "Status(Captured 1 Second. Press [ESC] Stop Capture Video.)",
                                            "Status(Captured 2 Second. Press [ESC] Stop Capture Video.)"}));
  // Three ticks report 0, 1 and 2 and leave the count at 3.
  EXPECT_EQ(view->m_nElapsed, 3);
  // No limit in force: the recording goes on.
  EXPECT_EQ(view->m_bCapturing, 1);
}

struct AllowanceCase {
  uint64_t freeAtStartKB;
  int32_t armed;
  uint32_t limitKB;
};

class AllowanceCases : public ViewFixture, public ::testing::WithParamInterface<AllowanceCase> {};

TEST_P(AllowanceCases, FourGigabyteRuleIsArmedAboveTheAllowance) {
  CreateLive();
  // The first entry answers the query made when the recording starts.
  host.freeKB = {GetParam().freeAtStartKB};
  view->OnCaptureVideo();
  EXPECT_EQ(view->m_b4GBRule, GetParam().armed);
  EXPECT_EQ(view->m_dwLimitFreeKB, GetParam().limitKB);
}

// Worked numbers: at 4185000 KB or less, the rule is not armed and the limit is the free space
// itself. Above that, the limit is the free space less 4185000, so 10000000 gives 5815000 and
// 4185001 gives 1. A free space of 4294967296 + 4185010 is truncated to 4185010 and gives 10.
INSTANTIATE_TEST_SUITE_P(Disk, AllowanceCases,
                         ::testing::Values(AllowanceCase{4185000, 0, 4185000}, AllowanceCase{4185001, 1, 1},
                                           AllowanceCase{10000000, 1, 5815000}, AllowanceCase{0, 0, 0},
                                           // Only the low 32 bits of a drive past 4 TB count.
                                           AllowanceCase{4294967296ull + 4185010, 1, 10}));

struct LimitCase {
  const char* name;
  bool timeLimitOne;
  // The last entry repeats for every later query.
  std::deque<uint64_t> freeKB;  // at the start, then one per tick
  int ticks;
  int stops;
  CallLog messages;
  int32_t ruleAfter;
};

class LimitCases : public ViewFixture, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(LimitCases, DiskRulesStopAndReportOnce) {
  const LimitCase& c = GetParam();
  CreateLive();
  if (c.timeLimitOne) {
    view->m_bTimeLimit = 1;
    view->m_nTimeLimit = 1;
  }
  host.freeKB = c.freeKB;
  view->OnCaptureVideo();
  for (int tick = 0; tick < c.ticks; ++tick) view->OnTimer(kRecordingTimer);
  // Counts every ZORV_CaptureStop call, so a tick that stops for two reasons shows 2.
  EXPECT_EQ(Only(log, {"ZORV_CaptureStop"}).size(), static_cast<size_t>(c.stops));
  EXPECT_EQ(Only(log, {"MessageBoxA"}), c.messages);
  EXPECT_EQ(view->m_b4GBRule, c.ruleAfter);
  // The recording ends exactly when at least one stop was made.
  EXPECT_EQ(view->m_bCapturing, c.stops > 0 ? 0 : 1);
}

// 0x30 is MB_ICONEXCLAMATION; each box has no owner window.
const char* const kSpaceBox = "MessageBoxA(0x0,Not enough disk space !,ZorvCap,0x30)";
const char* const kLimitBox = "MessageBoxA(0x0,Capture file(.avi) limit in 4GB disk space!,ZorvCap,0x30)";

// Traces: with a limit of 5815000 the rule fires only strictly below it (5814999), not at 5815000.
// The 15000 KB floor likewise fires at 14999 and not at 15000. The floor is checked first and its
// box replaces the limit box, leaving the rule armed.
INSTANTIATE_TEST_SUITE_P(
    Disk, LimitCases,
    ::testing::Values(
        LimitCase{"AllowanceUsedUp", false, {10000000, 6000000, 5815000, 5814999}, 3, 1, {kLimitBox}, 0},
        LimitCase{"AllowanceNotYetUsed", false, {10000000, 6000000, 5815000}, 2, 0, {}, 1},
        LimitCase{"FloorReached", false, {20000, 15000, 14999}, 2, 1, {kSpaceBox}, 0},
        // The floor wins over an armed rule and leaves it armed.
        LimitCase{"FloorBeforeAllowance", false, {10000000, 14999}, 1, 1, {kSpaceBox}, 1},
        // A level of 1 KB: the floor always comes first.
        LimitCase{"AllowanceOfOneKilobyte", false, {4185001, 14999}, 1, 1, {kSpaceBox}, 1},
        // Unknown free space reads as 0: the first tick stops.
        LimitCase{"UnknownSpace", false, {0}, 1, 1, {kSpaceBox}, 0},
        // Time limit and a low drive on one tick: two stops, one message.
        LimitCase{"TimeLimitAndLowDrive", true, {1000000, 100}, 1, 2, {kSpaceBox}, 0},
        LimitCase{"TimeLimitOnly", true, {1000000}, 1, 1, {}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ViewFixture, EscapeStopsOnlyARecording) {
  CreateLive();
  // Without a recording, Escape makes no call at all.
  view->OnKeyDown(VK_ESCAPE);
  EXPECT_TRUE(log.empty());
  view->OnCaptureVideo();
  // Key 13 (Enter) is not a stop key.
  view->OnKeyDown(13);
  EXPECT_EQ(view->m_bCapturing, 1);
  view->OnKeyDown(VK_ESCAPE);
  EXPECT_EQ(view->m_bCapturing, 0);
  // Stopping by key shows no message.
  EXPECT_EQ(Only(log, {"ZORV_CaptureStop", "MessageBoxA"}), (CallLog{"ZORV_CaptureStop()"}));
}

TEST_F(ViewFixture, StopReinitialisesAtTheCaptureSizeWithTheViewSettings) {
  SetIni("VideoFormat", "VideoFmt", "0");
  SetIni("SourceSelect", "Source", "0");
  // Getters now echo the setters, so the read-back at capture start returns the format 1 and
  // source 3 pushed at creation.
  library.echoSetters = true;
  CreateLive();
  view->OnCaptureVideo();
  log.clear();
  view->OnStopCapture();
  // The reinitialisation uses the NTSC capture size 320x240 and pushes the values read back at
  // capture start. The overlay takes the 320x240 view size that CreateLive fitted.
  EXPECT_EQ(LibraryCalls(log),
            (CallLog{"ZORV_CaptureStop()", "ZORV_Close()", "ZORV_Init(0x5a,320,240)", "ZORV_SetBrightness(128)",
                     "ZORV_SetContrast(128)", "ZORV_SetHue(128)", "ZORV_SetSaturation(128)",
                     "ZORV_SetVideoFormat(1)", "ZORV_SetVideoSource(3)", "ZORV_PaintOverlay(0,0,320,240)"}));
}

// A lost device ends a recording as a disk-space rule does: the stop and
// re-initialisation of every stop, "Ready", then one message box naming the
// device and the file. Seen while previewing, or a second time, it changes
// nothing.
TEST_F(ViewFixture, DeviceLostWhileRecordingStopsAndSaysWhereTheFileIs) {
  CreateLive();
  // Outside a recording a lost device produces no call.
  view->OnDeviceLost("Conexant Capture (virtual)");
  EXPECT_TRUE(log.empty());
  view->OnCaptureVideo();
  // One tick makes the elapsed count non-zero, so the reset to 0 below is observable.
  view->OnTimer(kRecordingTimer);
  log.clear();
  view->OnDeviceLost("Conexant Capture (virtual)");
  EXPECT_EQ(view->m_bCapturing, 0);
  EXPECT_EQ(view->m_bRecorded, 1);
  EXPECT_EQ(view->m_nElapsed, 0);
  EXPECT_EQ(Only(log, {"ZORV_CaptureStop", "ZORV_Close", "ZORV_Init", "KillTimer", "Status", "MessageBoxA"}),
            (CallLog{"ZORV_CaptureStop()", "KillTimer(1)", "Status(Ready)", "ZORV_Close()", "ZORV_Init(0x5a,320,240)",
                     "MessageBoxA(0x0,The capture device \"Conexant Capture (virtual)\" was lost, and the recording "
                     "stopped.\nWhat was recorded before is in C:\\Capture.avi.,ZorvCap,0x30)"}));
  log.clear();
  view->OnDeviceLost("Conexant Capture (virtual)");
  EXPECT_TRUE(log.empty());
  // Capture Video is enabled again once the lost-device stop has brought the view back to live
  // mode.
  EXPECT_EQ(view->QueryCommand(ID_CAPTURE_VIDEO).enabled, true);
}

struct FreeSpaceCase {
  const char* name;
  DWORD build;
  bool kernelHasEx;
  bool clusterFails;
  int currentDrive;
  // Free space in kilobytes after truncation to 32 bits.
  uint32_t expectedKB;
  CallLog queries;
};

class FreeSpaceCases : public ViewFixture, public ::testing::WithParamInterface<FreeSpaceCase> {};

TEST_P(FreeSpaceCases, GetFreeDiskKB) {
  const FreeSpaceCase& c = GetParam();
  CreateLive();
  host.buildNumber = c.build;
  host.kernelHasEx = c.kernelHasEx;
  host.clusterQueryFails = c.clusterFails;
  host.currentDrive = c.currentDrive;
  host.freeKB = {123456};
  // The drive letter d becomes drive number 4 for _chdrive, counting A as 1.
  EXPECT_EQ(view->GetFreeDiskKB("d:\\"), c.expectedKB);
  // Filtered to free-space queries and drive changes, in the order made.
  EXPECT_EQ(Only(log, {"GetDiskFreeSpace", "_chdrive"}), c.queries);
}

// The stand-in reports 4 KB clusters (the cluster count drops 123456 % 4), and
// total free bytes with a partial kilobyte that the shift drops.
INSTANTIATE_TEST_SUITE_P(
    Disk, FreeSpaceCases,
    ::testing::Values(
        FreeSpaceCase{"OldSystemCountsClusters", 950, true, false, 3, 123456,
                      {"_chdrive(4)", "GetDiskFreeSpaceA(d:\\)"}},
        FreeSpaceCase{"NewSystemUsesTotalFreeBytes", 2600, true, false, 3, 123456,
                      {"_chdrive(4)", "GetDiskFreeSpaceA(d:\\)", "GetDiskFreeSpaceExA(d:\\)"}},
        FreeSpaceCase{"NoExtendedQueryFallsBackToClusters", 2600, false, false, 3, 123456,
                      {"_chdrive(4)", "GetDiskFreeSpaceA(d:\\)"}},
        // The drive became current, so the query is repeated without a root.
        FreeSpaceCase{"RootFailsOnCurrentDrive", 950, true, true, 4, 123456,
                      {"_chdrive(4)", "GetDiskFreeSpaceA(d:\\)", "GetDiskFreeSpaceA(null)"}},
        FreeSpaceCase{"RootRetriedOnNewSystem", 2600, true, true, 4, 123456,
                      {"_chdrive(4)", "GetDiskFreeSpaceA(d:\\)", "GetDiskFreeSpaceA(null)",
                       "GetDiskFreeSpaceExA(d:\\)"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ViewFixture, FreeSpaceOfAnUnknownDriveIsZero) {
  CreateLive();
  host.buildNumber = 950;
  host.clusterQueryFails = true;
  host.currentDrive = 3;
  // '#' is no drive letter: _chdrive refuses it, so the current drive stays C.
  EXPECT_EQ(view->GetFreeDiskKB("#:\\"), 0u);
}

}  // namespace
}  // namespace zorvcap::testing
