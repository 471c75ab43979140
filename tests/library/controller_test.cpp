// The library's start-up, controller and device controls, driven through the
// exports and the test control surface (no display: the renderer draws into
// its null window).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "capture_library/exports/state.h"
#include "capture_library/outside/outside.h"
#include "platform/os/win32.h"
#include "platform/testing/testing.h"

namespace t = platform::testing;
using platform::devices::virtual_card::kInputAudio;

namespace {

// Each test starts from fresh virtual devices, no display, no injected faults and no dialogs, and
// TearDown undoes what a test may have changed, so the order in which the tests run does not
// matter.
class Library : public ::testing::Test {
 protected:
  void SetUp() override {
    t::ResetDevices();
    t::SetNoDisplay(true);
    t::fault::ClearAll();
    t::ResetDialogs();
    g_szLastMessage[0] = 0;
    // The video source is cleared by hand because Close leaves it alone;
    // CloseThenInitAtANewSizeKeepsTheVideoSource relies on that.
    g_nVideoSource = 0;  // module state outlives Close, as in a real process it would from load
  }
  void TearDown() override {
    t::fault::ClearAll();
    // Close runs only when a test left a controller behind, so tests that close it themselves or
    // never create one are not closed twice.
    if (g_pControl) ZORV_Close();
    t::ResetDevices();
    t::RestoreClasses();
    t::SetDesktopFormat(std::nullopt);
    t::SetNoDisplay(false);
  }
  // Reads the library's last error text; SetUp empties it, so an empty result means the code under
  // test recorded nothing.
  static std::string Message() { return g_szLastMessage; }
  static CDSControl& Control() { return *g_pControl; }

  // The current format of the capture filter's preview pin.
  static platform::media::MediaType PreviewFormat() {
    ComPtr<IPin> pin;
    Control().m_pVCap->FindPin(u"Preview", pin.Put());
    AM_MEDIA_TYPE* mt = nullptr;
    pin.As<IAMStreamConfig>()->GetFormat(&mt);
    // The MediaType is built from the returned block before DeleteMediaType frees it, so the
    // result does not point into freed memory.
    platform::media::MediaType t(*mt);
    DeleteMediaType(mt);
    return t;
  }

  static int FiltersInGraph(IGraphBuilder* graph) {
    ComPtr<IEnumFilters> e;
    graph->EnumFilters(e.Put());
    int n = 0;
    IBaseFilter* f = nullptr;
    // Next hands out one reference per filter, and each is released at once; only the count is
    // kept.
    while (e->Next(1, &f, nullptr) == S_OK) {
      f->Release();
      ++n;
    }
    return n;
  }
};

}  // namespace

TEST_F(Library, InitReportsComAndAudioAndOnlyTheFirstOfAPairWorks) {
  ASSERT_EQ(ZORV_Init(0, 352, 288), 1) << "COM fresh and an audio input present";
  CDSControl* first = g_pControl.get();
  EXPECT_EQ(first->Mode(), 1);
  EXPECT_EQ(g_bInitialized, 1);
  // A second Init on the same thread returns 0 and keeps the first controller and its 352-pixel
  // width.
  EXPECT_EQ(ZORV_Init(0, 640, 480), 0) << "the thread already has COM";
  EXPECT_EQ(g_pControl.get(), first);
  EXPECT_EQ(g_nFrameWidth, 352);
  ZORV_Close();
  EXPECT_FALSE(g_pControl);
  EXPECT_EQ(ZORV_PaintOverlay(&g_rcDisplay), 0);
  // The refused second Init must not leave COM initialised behind.
  EXPECT_EQ(ZORV_Init(0, 320, 240), 1);
  ZORV_Close();
}

TEST_F(Library, InitOnAThreadThatHasComCreatesNothing) {
  // COM is set up before Init, so Init returns 0 and no controller is made; CoUninitialize
  // balances the call.
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  EXPECT_EQ(ZORV_Init(0, 320, 240), 0);
  EXPECT_FALSE(g_pControl);
  CoUninitialize();
}

TEST_F(Library, WithoutAnAudioDeviceInitReturnsZeroWhileThePreviewRuns) {
  t::SetAudioDevices({});
  // With no audio input, Init still reports 0, yet the controller exists in mode 1 with its video
  // window.
  EXPECT_EQ(ZORV_Init(0, 320, 240), 0);
  ASSERT_TRUE(g_pControl);
  EXPECT_EQ(Control().Mode(), 1);
  EXPECT_TRUE(Control().m_pVW);
  ZORV_Close();
}

TEST_F(Library, CloseThenInitAtANewSizeKeepsTheVideoSource) {
  ZORV_Init(0, 320, 240);
  EXPECT_EQ(ZORV_SetVideoSource(1), 1);
  ZORV_Close();
  // The source set before Close survives it, and the preview pin takes the new 704 by 576 size.
  ZORV_Init(0, 704, 576);
  EXPECT_EQ(ZORV_GetVideoSource(), 1);
  auto format = PreviewFormat();
  auto* v = format.Video();
  EXPECT_EQ(v->bmiHeader.biWidth, 704);
  EXPECT_EQ(v->bmiHeader.biHeight, 576);
}

TEST_F(Library, CaptureDeviceIsMatchedByItsFirstSixteenCharacters) {
  struct Case {
    std::u16string name;
    bool found;
  };
  // "Conexant Capture" is exactly sixteen characters: longer names with that prefix match, while
  // the fifteen-character prefix and the lower-case spelling do not.
  const Case cases[] = {
      {u"Conexant Capture", true},
      {u"Conexant Capture Pro 878", true},
      {u"Conexant Captur", false},
      {u"conexant capture", false},
      {u"USB Video Grabber", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::com::ToUtf8(c.name));
    t::SetVideoDevices({{c.name, {}}});
    g_szLastMessage[0] = 0;
    CDSControl control;
    EXPECT_EQ(control.PreviewInitial(320, 240, 1), c.found ? 1 : 0);
    EXPECT_EQ(static_cast<bool>(control.m_pVCap), c.found);
    if (!c.found) {
      EXPECT_EQ(Message(), "AddFilter m_pVCap is fail!");
      // A missing device still lets StartPreview succeed on a graph with no capture filter.
      EXPECT_EQ(control.StartPreview(), 1) << "starts the empty graph, shows nothing";
    }
  }
}

TEST_F(Library, TheFirstOfTwoMatchingDevicesIsUsed) {
  int made[2] = {0, 0};
  auto maker = [&made](int i) {
    return [&made, i](IBaseFilter** out) {
      ++made[i];
      return CoCreateInstance(platform::devices::virtual_card::CLSID_VirtualCapture, nullptr, CLSCTX_INPROC,
                              IidOf<IBaseFilter>(), reinterpret_cast<void**>(out));
    };
  };
  // Each factory counts its calls, so the counts show that the second device is never created once
  // the first matches.
  t::SetVideoDevices({{u"Conexant Capture A", maker(0)}, {u"Conexant Capture B", maker(1)}});
  CDSControl control;
  EXPECT_EQ(control.FindVideoCaptureFilter(), 1);
  EXPECT_EQ(made[0], 1);
  EXPECT_EQ(made[1], 0);
}

TEST_F(Library, DesktopDepthChoosesThePreviewFormat) {
  using platform::display::kDesktop15;
  using platform::display::kDesktop16;
  struct Case {
    platform::display::DesktopFormat desktop;
    GUID subtype;
    int bits;
  };
  // A 15-bit desktop gives an RGB555 preview and sets g_b15BitDisplay; a 16-bit desktop gives
  // RGB24, not RGB565.
  const Case cases[] = {{kDesktop15, MEDIASUBTYPE_RGB555, 15}, {kDesktop16, MEDIASUBTYPE_RGB24, 24}};
  for (const Case& c : cases) {
    // SetUp turned the display off, and each case turns it back on so that the desktop format is
    // read.
    t::SetNoDisplay(false);
    t::SetDesktopFormat(c.desktop);
    ZORV_Init(0, 320, 240);
    EXPECT_EQ(g_b15BitDisplay, c.bits == 15 ? 1 : 0);
    auto format = PreviewFormat();
    EXPECT_EQ(format.Get().subtype, c.subtype);
    EXPECT_EQ(format.Video()->bmiHeader.biBitCount, c.bits);
    EXPECT_EQ(Control().Mode(), 1);
    ZORV_Close();
  }
}

TEST_F(Library, FewerThanTwoPinsFailsThePreviewWithAMessage) {
  t::SetVideoDevices({{u"Conexant Capture One Pin", [](IBaseFilter** out) {
                         return t::CreatePinFilter({u"Capture"}, out);
                       }}});
  CDSControl control;
  EXPECT_EQ(control.PreviewInitial(320, 240, 1), 0);
  EXPECT_EQ(Message(), "In PreviewInitial(): The video capture filter has no preview pin!");
}

TEST_F(Library, UnregisteredFrameFilterFailsThePreviewWithoutANewMessage) {
  // With the frame filter's class hidden, filter creation fails, but the message stays as SetUp
  // left it, empty.
  t::HideClass(qelapi::outside::CLSID_PauseVideoFilter);
  CDSControl control;
  EXPECT_EQ(control.CreatePreviewFilters(), 0);
  EXPECT_EQ(control.PreviewInitial(320, 240, 1), 0);
  EXPECT_EQ(Message(), "");
}

TEST_F(Library, RenderFailureOnTheFrameFilterIsRecorded) {
  // The fault makes RenderStream return E_FAIL; the hit count shows it was tried exactly once.
  t::fault::Set("ICaptureGraphBuilder::RenderStream", E_FAIL);
  CDSControl control;
  EXPECT_EQ(control.PreviewInitial(320, 240, 1), 0) << "no renderer, so no video window either";
  EXPECT_EQ(t::fault::Hits("ICaptureGraphBuilder::RenderStream"), 1);
  EXPECT_EQ(Message(), "To run program properly, please set screen resolution to 32bit true color!");
}

TEST_F(Library, StopFailureIsRecordedWithItsCode) {
  ZORV_Init(0, 320, 240);
  t::fault::Set("IMediaControl::Stop", E_FAIL);
  EXPECT_EQ(Control().StopGraph(), 0);
  // The HRESULT is written in hex without a 0x prefix; E_FAIL gives 80004005.
  EXPECT_EQ(Message(), "Error 80004005: Cannot stop graph");
  t::fault::ClearAll();
}

TEST_F(Library, DismantlingModeOneHidesTheWindowAndEmptiesTheGraph) {
  ZORV_Init(0, 320, 240);
  // References are taken before Close so the window and graph can still be queried after the
  // controller is gone.
  ComPtr<IVideoWindow> window = Control().m_pVW;
  ComPtr<IGraphBuilder> graph = Control().m_pGraph;
  ASSERT_TRUE(window && graph);
  EXPECT_GE(FiltersInGraph(graph.Get()), 3);
  ZORV_Close();
  long visible = 1;
  OAHWND owner = 1;
  window->get_Visible(&visible);
  window->get_Owner(&owner);
  EXPECT_EQ(visible, OAFALSE);
  EXPECT_EQ(owner, 0u);
  EXPECT_EQ(FiltersInGraph(graph.Get()), 1) << "only the capture filter stays in the graph";
}

TEST_F(Library, VideoSourceCodes) {
  EXPECT_EQ(ZORV_SetVideoSource(1), 0) << "no controller: nothing happens";
  ZORV_Init(0, 320, 240);
  EXPECT_EQ(ZORV_GetVideoSource(), 0);
  struct Case {
    int32_t code, result, stored;
    long input;
  };
  // Codes 1 to 4 succeed: code 1 is stored as 1 and routes input 0, while codes 2, 3 and 4 are all
  // stored as 3 and route input 2. Codes 0 and 5 return 0 and leave the previous value, for
  // example 3 and input 2 after code 2.
  const Case cases[] = {{1, 1, 1, 0}, {2, 1, 3, 2}, {0, 0, 3, 2}, {1, 1, 1, 0}, {3, 1, 3, 2},
                        {5, 0, 3, 2}, {1, 1, 1, 0}, {4, 1, 3, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(ZORV_SetVideoSource(c.code), c.result);
    EXPECT_EQ(ZORV_GetVideoSource(), c.stored);
    EXPECT_EQ(t::CardState().route[0], c.input);
  }
}

TEST_F(Library, StandardCodesSwapThreeAndFour) {
  ZORV_Init(0, 320, 240);
  struct Case {
    int32_t code;
    long standard;
  };
  const Case cases[] = {{1, AnalogVideo_NTSC_M}, {2, AnalogVideo_NTSC_M_J}, {3, AnalogVideo_PAL_B},
                        {4, AnalogVideo_PAL_M},  {5, AnalogVideo_PAL_N},    {6, AnalogVideo_SECAM_B}};
  for (const Case& c : cases) {
    EXPECT_EQ(ZORV_SetVideoFormat(c.code), 1);
    EXPECT_EQ(t::CardState().standard, c.standard);
    EXPECT_EQ(ZORV_GetVideoFormat(), c.code);
  }
  EXPECT_EQ(ZORV_SetVideoFormat(0), 0);
  EXPECT_EQ(ZORV_SetVideoFormat(7), 0);
  EXPECT_EQ(t::CardState().standard, AnalogVideo_SECAM_B);
  auto decoder = Control().m_pVCap.As<IAMAnalogVideoDecoder>();
  // Any standard outside the six codes reads as 1, except SECAM_L below, which reads as 0.
  for (long other : {AnalogVideo_PAL_I, AnalogVideo_PAL_D, AnalogVideo_SECAM_D}) {
    decoder->put_TVFormat(other);
    EXPECT_EQ(ZORV_GetVideoFormat(), 1);
  }
  decoder->put_TVFormat(AnalogVideo_SECAM_L);
  EXPECT_EQ(Control().GetTVFormat(), 0);
  t::fault::Set("IAMAnalogVideoDecoder::get_TVFormat", E_FAIL);
  EXPECT_EQ(Control().GetTVFormat(), 0);
}

TEST_F(Library, ColourValuesScaleByThirtyNine) {
  ZORV_Init(0, 320, 240);
  EXPECT_EQ(ZORV_SetBrightness(128), 1);
  // The export multiplies by 39: 128 gives 4992, and 255 gives 9945 for contrast.
  EXPECT_EQ(t::CardState().procAmp[0], 4992);
  EXPECT_EQ(ZORV_GetBrightness(), 128);
  auto amp = Control().m_pVCap.As<IAMVideoProcAmp>();
  amp->Set(VideoProcAmp_Hue, 38, VideoProcAmp_Flags_Manual);
  // Reading divides by 39 and truncates, so a raw hue of 38 reads as 0.
  EXPECT_EQ(ZORV_GetHue(), 0);
  EXPECT_EQ(ZORV_SetContrast(255), 1);
  EXPECT_EQ(t::CardState().procAmp[1], 9945);
  t::fault::Set("IAMVideoProcAmp::Get", E_FAIL);
  EXPECT_EQ(ZORV_GetSaturation(), 0) << "a failed read (-1) reads as 0";
  EXPECT_EQ(Control().GetVideoProcAmp(1), -1);
  t::fault::ClearAll();
  // Property 5 is out of range and reads -1, while 4 can still be set. The final loop shows that
  // every property the export calls did not set, including those set through Control, still reads
  // 5000.
  EXPECT_EQ(Control().GetVideoProcAmp(5), -1);
  EXPECT_EQ(Control().SetVideoProcAmp(4, 123), 1);
  for (long v : t::CardState().procAmp) EXPECT_EQ(v, 5000);
}

TEST_F(Library, CrossbarIsLookedUpOnceAndAgainAfterAFailure) {
  ZORV_Init(0, 320, 240);
  t::RemoveNamedFilter(u"Conexant Crossbar");
  // A failed lookup leaves m_pCrossbar null, so the next call searches again once the class is
  // back.
  EXPECT_EQ(Control().SetVideoInput(2), 0);
  EXPECT_EQ(Message(), "In SetVideoInput(): Could not Find Crossbar filter!");
  EXPECT_FALSE(Control().m_pCrossbar);
  t::RestoreClasses();
  EXPECT_EQ(Control().SetVideoInput(2), 1);
  EXPECT_TRUE(Control().m_pCrossbar);
  int filters = FiltersInGraph(Control().m_pGraph.Get());
  EXPECT_EQ(Control().SetVideoInput(0), 1);
  // Code 3 changes no route, so output 0 keeps input 1 from the call before it.
  EXPECT_EQ(Control().SetVideoInput(3), 1) << "routes nothing";
  EXPECT_EQ(t::CardState().route[0], 1);
  EXPECT_EQ(FiltersInGraph(Control().m_pGraph.Get()), filters) << "no second crossbar instance";
}

TEST_F(Library, RouteToggleOfOutputOne) {
  ZORV_Init(0, 320, 240);
  long seen[3];
  for (long& s : seen) {
    // Each toggle flips output 1 between the audio input and -1, starting with the audio input.
    Control().ToggleCrossbarRoute();
    s = t::CardState().route[1];
  }
  EXPECT_EQ(seen[0], kInputAudio);
  EXPECT_EQ(seen[1], -1);
  EXPECT_EQ(seen[2], kInputAudio);
}

TEST_F(Library, ScanWithoutTunerAndWithScriptedAnswers) {
  ZORV_Init(0, 320, 240);
  Control().Scan();
  EXPECT_EQ(Message(), "In CDSControl::Scan(): The IAMTVTuner is NULL!");
  EXPECT_TRUE(t::MessageBoxes().seen.empty());

  // The capture filter stands in as the tuner. The two scripted answers produce boxes for channels
  // 3 and 7, and the No ends the scan and releases the tuner.
  Control().m_pTVTuner = Control().m_pVCap.As<IAMTVTuner>();
  t::MessageBoxes().answers = {IDYES, IDNO};
  Control().Scan();
  ASSERT_EQ(t::MessageBoxes().seen.size(), 2u);
  EXPECT_EQ(t::MessageBoxes().seen[0].caption, "The channel 3 has signal!");
  EXPECT_EQ(t::MessageBoxes().seen[0].text, "");
  EXPECT_EQ(t::MessageBoxes().seen[0].type & 0xF, static_cast<UINT>(MB_YESNO));
  EXPECT_EQ(t::MessageBoxes().seen[1].caption, "The channel 7 has signal!");
  EXPECT_FALSE(Control().m_pTVTuner) << "No releases the tuner";
}

TEST_F(Library, ExportsWithoutAControllerTouchNothing) {
  // With no controller, every export returns 0 and the card keeps its default of 5000.
  EXPECT_EQ(ZORV_SetVideoFormat(1), 0);
  EXPECT_EQ(ZORV_SetBrightness(10), 0);
  EXPECT_EQ(ZORV_GetBrightness(), 0);
  EXPECT_EQ(ZORV_CaptureVideo("c:\\x.avi", 0, 1), 0);
  EXPECT_EQ(ZORV_CaptureStop(), 0);
  ZORV_RECT r{0, 0, 320, 240};
  EXPECT_EQ(ZORV_PaintOverlay(&r), 0);
  EXPECT_EQ(t::CardState().procAmp[0], 5000);
}
