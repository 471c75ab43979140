// A hand-built preview graph drawn into a plain X11 window under Xvfb:
// virtual capture pin -> colour converter (inserted by intelligent connect)
// -> default renderer, whose window is a child of the owner window.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "platform/devices/virtual/virtual_card.h"
#include "platform/display/gdi.h"
#include "platform/media/base.h"
#include "support/picture_stats.h"
#include "support/xvfb.h"

using namespace platform::media;
using platform::com::ComPtr;
using zorv::test::Measure;
using zorv::test::RgbImage;
using Stats = zorv::test::PictureStats;

namespace {


// Each test gets an Xvfb screen and a dark owner window. SetUp builds capture, converter and
// default renderer, places the renderer's window as a 320x240 child at (40, 30) in the owner, and
// runs the graph. TearDown stops the graph and releases the interfaces.
class PreviewGraphOnX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_xvfb.Ok()) << m_xvfb.Error();
    m_owner = std::make_unique<zorv::test::OwnerWindow>(50, 50, 640, 480, 0x404040, "Owner");
    ASSERT_TRUE(m_owner->Ok());
    // Card settings are reset before and after each test so that a route or brightness set by one
    // test does not reach the next.
    platform::devices::virtual_card::ResetSettings();

    CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC, IidOf<IGraphBuilder>(), m_graph.PutVoid());
    CoCreateInstance(CLSID_CaptureGraphBuilder, nullptr, CLSCTX_INPROC, IidOf<ICaptureGraphBuilder>(),
                     m_builder.PutVoid());
    ASSERT_EQ(m_builder->SetFiltergraph(m_graph.Get()), S_OK);
    auto devices = EnumerateDevices(CLSID_VideoInputDeviceCategory);
    ASSERT_FALSE(devices.empty());
    ASSERT_EQ(devices.back().create(m_card.Put()), S_OK);  // the virtual card comes last
    ASSERT_EQ(m_graph->AddFilter(m_card.Get(), nullptr), S_OK);

    ComPtr<IPin> capture;
    ASSERT_EQ(m_card->FindPin(u"Capture", capture.Put()), S_OK);
    auto cfg = capture.As<IAMStreamConfig>();
    // The frame time is 400000 units of 100 ns, that is 25 frames a second.
    auto yuy2 = MediaType::VideoRgb(MEDIASUBTYPE_YUY2, 320, 240, 400000);
    ASSERT_EQ(cfg->SetFormat(yuy2.Ptr()), S_OK);
    ASSERT_EQ(m_builder->RenderStream(nullptr, capture.Get(), nullptr, nullptr), S_OK);
    ComPtr<IBaseFilter> converter;
    EXPECT_EQ(m_graph->FindFilterByName(u"Color Space Converter", converter.Put()), S_OK)
        << "the renderer draws RGB: YUY2 needs the converter";

    GUID category = PIN_CATEGORY_CAPTURE;
    ASSERT_EQ(m_builder->FindInterface(&category, m_card.Get(), IidOf<IVideoWindow>(), m_window.PutVoid()), S_OK);
    // The window is given its owner, child style and position before it is shown. Its coordinates
    // are relative to the owner, which is why the checks add RootOrigin.
    m_window->put_Owner(m_owner->Id());
    m_window->put_WindowStyle(WS_CHILD | WS_CLIPCHILDREN);
    m_window->SetWindowPosition(40, 30, 320, 240);
    m_window->put_Visible(OATRUE);
    m_control = ComPtr<IGraphBuilder>(m_graph).As<IMediaControl>();
    ASSERT_EQ(m_control->Run(), S_OK);
    // Lets frames reach the window before any test takes a screenshot.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  void TearDown() override {
    if (m_control) m_control->Stop();
    m_window = nullptr;
    m_control = nullptr;
    m_builder = nullptr;
    m_card = nullptr;
    m_graph = nullptr;
    platform::devices::virtual_card::ResetSettings();
  }

  // The video rectangle as seen on the screen, after a moment to draw.
  Stats Video() {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto shot = zorv::test::Screenshot();
    EXPECT_TRUE(shot);
    int ox, oy;
    m_owner->RootOrigin(&ox, &oy);
    // Only the area 8 pixels in from each edge of the video (304x224) is measured, so the window's
    // border pixels do not skew the statistics.
    return Measure(*shot, ox + 40 + 8, oy + 30 + 8, 320 - 16, 240 - 16);
  }

  // Routes output 0 of a newly created crossbar to the given input. The connector test expects the
  // running card's picture to change after this, so the route must reach the card.
  void Route(long input) {
    ComPtr<IBaseFilter> crossbar;
    CoCreateInstance(platform::devices::virtual_card::CLSID_VirtualCrossbar, nullptr, CLSCTX_INPROC,
                     IidOf<IBaseFilter>(), crossbar.PutVoid());
    ASSERT_EQ(crossbar.As<IAMCrossbar>()->Route(0, input), S_OK);
  }

  // As the first member, the 24-bit 1024x768 screen is constructed before the other members and
  // destroyed after them, so it outlives the owner window and the graph.
  zorv::test::XvfbSession m_xvfb{1024, 768, 24};
  std::unique_ptr<zorv::test::OwnerWindow> m_owner;
  ComPtr<IGraphBuilder> m_graph;
  ComPtr<ICaptureGraphBuilder> m_builder;
  ComPtr<IBaseFilter> m_card;
  ComPtr<IVideoWindow> m_window;
  ComPtr<IMediaControl> m_control;
};

}  // namespace

TEST_F(PreviewGraphOnX11, PictureFillsTheGivenRectangleOfTheOwner) {
  std::string dir = zorv::test::MakeTempDir("graph-shot");
  auto shot = zorv::test::ImportScreenshot(dir + "/screen.ppm");  // ImageMagick's view of the screen
  ASSERT_TRUE(shot);
  int ox, oy;
  m_owner->RootOrigin(&ox, &oy);
  // inside is the video rectangle inset by 8 pixels. right and below sample the owner past the
  // video's right edge (x 360) and bottom edge (y 270).
  Stats inside = Measure(*shot, ox + 48, oy + 38, 304, 224);
  Stats right = Measure(*shot, ox + 380, oy + 30, 200, 200);  // owner, beside the video
  Stats below = Measure(*shot, ox + 40, oy + 290, 320, 150);
  EXPECT_GT(inside.spread, 20) << "a test picture, not a flat fill";
  for (const Stats& s : {right, below}) {
    EXPECT_NEAR(s.r, 0x40, 2);
    EXPECT_NEAR(s.spread, 0, 1) << "the owner's background stays untouched outside the rectangle";
  }
}

TEST_F(PreviewGraphOnX11, ConnectorsAndBrightnessChangeThePicture) {
  Route(platform::devices::virtual_card::kInputSVideo);
  Stats svideo = Video();
  Route(platform::devices::virtual_card::kInputComposite);
  Stats composite = Video();
  EXPECT_GT(zorv::test::Distance(svideo, composite), 30) << "S-Video and Composite must look clearly different";

  auto amp = m_card.As<IAMVideoProcAmp>();
  ASSERT_EQ(amp->Set(VideoProcAmp_Brightness, 0, VideoProcAmp_Flags_Manual), S_OK);
  Stats dark = Video();
  ASSERT_EQ(amp->Set(VideoProcAmp_Brightness, 9945, VideoProcAmp_Flags_Manual), S_OK);
  Stats light = Video();
  // Mean luma at brightness 9945 must exceed mean luma at brightness 0 by more than 40.
  EXPECT_LT(dark.luma + 40, light.luma) << "brightness 0 vs 9945";
}
