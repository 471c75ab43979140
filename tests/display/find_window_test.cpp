// Window search by exact title on a private Xvfb: plain and UTF-8 titles,
// window-manager frames, the managed-client list, and the first child.
#include <gtest/gtest.h>

#include <string>

#include "platform/display/gdi.h"
#include "xvfb.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

using namespace zorv::test;

namespace {

class FindWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_xvfb.Ok()) << m_xvfb.Error();
    m_display = XOpenDisplay(nullptr);
    ASSERT_NE(m_display, nullptr);
  }
  void TearDown() override {
    if (m_display) XCloseDisplay(m_display);
  }
  Window Make(Window parent, const char* wmName = nullptr, const char* netWmName = nullptr) {
    Window w = XCreateSimpleWindow(m_display, parent ? parent : DefaultRootWindow(m_display), 0, 0, 50, 50, 0, 0, 0);
    if (wmName) XStoreName(m_display, w, wmName);  // STRING: Latin-1
    if (netWmName)
      XChangeProperty(m_display, w, XInternAtom(m_display, "_NET_WM_NAME", False),
                      XInternAtom(m_display, "UTF8_STRING", False), 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(netWmName), static_cast<int>(strlen(netWmName)));
    XSync(m_display, False);
    return w;
  }
  XvfbSession m_xvfb{320, 240, 24};
  Display* m_display = nullptr;
};

TEST_F(FindWindowTest, FindsTopLevelWindowsByExactTitle) {
  Window plain = Make(0, "ZorvCap");
  Window utf8 = Make(0, nullptr, "ZorvCap - VideoCapture3");
  Window tenth = Make(0, "ZorvCap - VideoCapture10");
  // Without a window manager's list, a frame's child counts as top-level.
  Window frame = Make(0);
  Window framed = Make(frame, "ZorvCap - VideoCapture7");
  Window latin1 = Make(0, "Caf\xE9");
  // Deeper than a frame's child: not a top-level window.
  Window deep = Make(Make(framed), "ZorvCap - VideoCapture9");
  (void)deep;
  XMapWindow(m_display, plain);  // mapped or not makes no difference
  XSync(m_display, False);

  struct Case {
    const char* title;
    Window expected;
  } cases[] = {
      {"ZorvCap", plain},
      {"ZorvCap - VideoCapture3", utf8},
      {"ZorvCap - VideoCapture10", tenth},
      {"ZorvCap - VideoCapture1", 0},  // a prefix of the tenth title
      {"ZorvCa", 0},
      {"zorvcap", 0},
      {"ZorvCap - VideoCapture7", framed},
      {"ZorvCap - VideoCapture9", 0},
      {"Caf\xC3\xA9", latin1},
  };
  for (const Case& c : cases) EXPECT_EQ(FindWindowA(nullptr, c.title), c.expected) << c.title;
  // The class name plays no part.
  EXPECT_EQ(FindWindowA("AnyClass", "ZorvCap"), plain);
}

TEST_F(FindWindowTest, ManagedClientListIsSearchedToo) {
  // A window manager may nest clients deeper; its list names them.
  Window frame = Make(0);
  Window inner = Make(Make(frame));
  Window client = Make(inner, "ZorvCap - VideoCapture5");
  EXPECT_EQ(FindWindowA(nullptr, "ZorvCap - VideoCapture5"), 0u);
  Atom list = XInternAtom(m_display, "_NET_CLIENT_LIST", False);
  XChangeProperty(m_display, DefaultRootWindow(m_display), list, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&client), 1);
  XSync(m_display, False);
  EXPECT_EQ(FindWindowA(nullptr, "ZorvCap - VideoCapture5"), client);
}

TEST_F(FindWindowTest, FirstChildIsTheTopOfTheStack) {
  Window parent = Make(0, "parent");
  EXPECT_EQ(GetWindow(parent, GW_CHILD), 0u);
  Window lower = Make(parent);
  Window upper = Make(parent);
  EXPECT_EQ(GetWindow(parent, GW_CHILD), upper);
  XRaiseWindow(m_display, lower);
  XSync(m_display, False);
  EXPECT_EQ(GetWindow(parent, GW_CHILD), lower);
  EXPECT_EQ(GetWindow(parent, 2), 0u);       // only GW_CHILD is offered
  EXPECT_EQ(GetWindow(0x7FFFF00, GW_CHILD), 0u);  // no such window
}

}  // namespace
