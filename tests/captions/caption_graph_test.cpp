// The closed-caption graph's build, run and removal through the controller
// (no display: the renderer draws into its null window).
#include <gtest/gtest.h>

#include "capture_library/exports/state.h"
#include "platform/testing/testing.h"

namespace t = platform::testing;

namespace {

constexpr CLSID kLine21 = CLSID_Line21Decoder;

// Each test starts from a fresh controller at 320x240 with no display, no injected faults and an
// empty last message.
class Captions : public ::testing::Test {
 protected:
  void SetUp() override {
    t::ResetDevices();
    t::SetNoDisplay(true);
    // Faults are cleared before and after each test so that one set here, such as the failing Run,
    // cannot reach the next test.
    t::fault::ClearAll();
    g_szLastMessage[0] = 0;
    ASSERT_EQ(ZORV_Init(0, 320, 240), 1);
  }
  void TearDown() override {
    t::fault::ClearAll();
    // ZORV_Close runs only while a controller exists.
    if (g_pControl) ZORV_Close();
    t::RestoreClasses();
    t::ResetDevices();
    t::SetNoDisplay(false);
  }
  static CDSControl& C() { return *g_pControl; }
  // False when there is no graph, so this can be called after a failed build.
  static bool InGraph(const char16_t* name) {
    ComPtr<IBaseFilter> f;
    return C().m_pGraph && C().m_pGraph->FindFilterByName(name, f.Put()) == S_OK;
  }
  // True only if the named pin exists and has a peer; a null filter or a missing pin gives false.
  static bool Connected(IBaseFilter* filter, const char16_t* pinName) {
    ComPtr<IPin> pin, peer;
    if (!filter || filter->FindPin(pinName, pin.Put()) != S_OK) return false;
    return pin->ConnectedTo(peer.Put()) == S_OK;
  }
};

}  // namespace

TEST_F(Captions, BuildsRunsAndGoesBackToPreview) {
  ASSERT_EQ(C().ClosedCaptionInitial(0, 0), 1) << g_szLastMessage;
  EXPECT_EQ(C().Mode(), 1) << "a successful build leaves the mode";
  EXPECT_TRUE(C().m_pCCDecoder && C().m_pOverlayMixer && C().m_pVW);
  EXPECT_TRUE(InGraph(u"Line 21 Decoder")) << "intelligent connect put the decoder between CC and the mixer";
  EXPECT_TRUE(Connected(C().m_pVCap.Get(), u"VBI"));
  EXPECT_TRUE(Connected(C().m_pCCDecoder.Get(), u"CC"));
  ComPtr<IAMLine21Decoder> decoder;
  GUID vbi = PIN_CATEGORY_VBI;
  ASSERT_EQ(C().m_pBuilder->FindInterface(&vbi, C().m_pVCap.Get(), IidOf<IAMLine21Decoder>(), decoder.PutVoid()), S_OK);
  // Starts at Opaque so that a Transparent result shows the decoder's mode was really set.
  AM_LINE21_DRAWBGMODE mode = AM_L21_DRAWBGMODE_Opaque;
  decoder->GetDrawBackgroundMode(&mode);
  EXPECT_EQ(mode, AM_L21_DRAWBGMODE_Transparent);

  EXPECT_EQ(C().RunCCGraph(), 1);
  EXPECT_EQ(C().Mode(), 6);
  // Rebuilding from mode 6 keeps the graph objects and takes a new decoder.
  ComPtr<IBaseFilter> oldDecoder = C().m_pCCDecoder;
  ComPtr<IGraphBuilder> graph = C().m_pGraph;
  ASSERT_EQ(C().ClosedCaptionInitial(0, 0), 1) << g_szLastMessage;
  EXPECT_EQ(C().m_pGraph.Get(), graph.Get());
  EXPECT_NE(C().m_pCCDecoder.Get(), oldDecoder.Get());
  EXPECT_EQ(C().RunCCGraph(), 1);

  // Back to preview: the caption filters leave, the preview graph is built.
  ASSERT_EQ(C().PreviewInitial(320, 240, 1), 1) << g_szLastMessage;
  EXPECT_FALSE(C().m_pCCDecoder || C().m_pOverlayMixer);
  EXPECT_FALSE(InGraph(u"Line 21 Decoder"));
  EXPECT_EQ(C().StartPreview(), 1);
  EXPECT_EQ(C().Mode(), 1);
}

TEST_F(Captions, WithoutACCDecoderNothingRemains) {
  t::RemoveNamedFilter(u"CC Decoder");
  EXPECT_EQ(C().ClosedCaptionInitial(0, 0), 0);
  EXPECT_STREQ(g_szLastMessage, "Cannot find CC Decoder Filter!");
  EXPECT_EQ(C().Mode(), 0);
  EXPECT_FALSE(C().m_pVCap || C().m_pCCDecoder || C().m_pOverlayMixer || C().m_pGraph || C().m_pBuilder);
}

TEST_F(Captions, AFailedRunStillEntersModeSix) {
  ASSERT_EQ(C().ClosedCaptionInitial(0, 0), 1);
  // With Run failing, RunCCGraph still reports 1 and enters mode 6 while the graph stays stopped.
  t::fault::Set("IMediaControl::Run", E_FAIL);
  EXPECT_EQ(C().RunCCGraph(), 1);
  EXPECT_EQ(C().Mode(), 6);
  // Starts at -1 so that an unwritten state cannot pass as State_Stopped.
  long state = -1;
  C().m_pGraph.As<IMediaControl>()->GetState(0, &state);
  EXPECT_EQ(state, State_Stopped);
}

TEST_F(Captions, RemovalWithoutALine21DecoderStillTakesTheFiltersOut) {
  t::HideClass(kLine21);
  ASSERT_EQ(C().ClosedCaptionInitial(0, 0), 1) << g_szLastMessage;
  EXPECT_STREQ(g_szLastMessage, "Cannot find IID_IAMLine21Decoder interface of VBI pin!");
  EXPECT_FALSE(InGraph(u"Line 21 Decoder"));
  // The mixer is held so that, after removal, QueryFilterInfo can show that it has no graph.
  ComPtr<IBaseFilter> mixer = C().m_pOverlayMixer;
  C().RemoveCCFilters();
  EXPECT_FALSE(InGraph(u"CC Decoder"));
  FILTER_INFO info{};
  mixer->QueryFilterInfo(&info);
  EXPECT_EQ(info.pGraph, nullptr) << "the mixer left the graph";
  EXPECT_FALSE(C().m_pVW);
}

TEST_F(Captions, FromARecordingOrNoGraphTheBuildStartsAfresh) {
  // Mode 0 is forced, and ClosedCaptionInitial must build the graph from scratch.
  C().m_nMode = 0;
  ASSERT_EQ(C().ClosedCaptionInitial(0, 0), 1) << g_szLastMessage;
  EXPECT_EQ(C().RunCCGraph(), 1);
}
