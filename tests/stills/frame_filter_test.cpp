// The frame filter on its own, created by class identifier and fed by a
// source of patterned frames: a snapshot is one whole frame as bottom-up
// BGR rows of the stream's size whatever the stream's layout; the done
// callback runs once; a stopped filter answers at once; and no copy reaches
// a buffer after TakeSnapshot returned (buffers freed at once, under the
// sanitizers).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "components/pause_video_filter/frame_snapshot.h"
#include "platform/display/dib.h"
#include "platform/media/base.h"

namespace pm = platform::media;
using pause_video_filter::IFrameSnapshot;

namespace {

std::atomic<int> g_callbacks{0};
void CountCallback() { g_callbacks.fetch_add(1); }

struct Bgr {
  uint8_t b, g, r;
};

// The picture of frame k at (x, y), y counted from the top. Blue names the
// frame (in its top five bits, so it survives a 15/16-bit stream); green
// and red the position.
Bgr Picture(int x, int y, int k) {
  return {uint8_t((k * 8) & 0xF8), uint8_t((x * 4) & 0xFF), uint8_t((y * 4 + x / 64 * 32) & 0xFF)};
}

struct Layout {
  const char* name;
  GUID subtype;
  int bits;
  int width, height;
  bool topDown;
};

// A frame of the picture packed as the stream carries it.
std::vector<BYTE> PackFrame(const Layout& l, int k) {
  const int stride = DibStride(l.width, l.bits);
  std::vector<BYTE> data(size_t(stride) * l.height, 0xCD);  // row padding keeps a marker
  for (int y = 0; y < l.height; ++y) {
    BYTE* row = data.data() + size_t(l.topDown ? y : l.height - 1 - y) * stride;
    for (int x = 0; x < l.width; ++x) {
      Bgr p = Picture(x, y, k);
      switch (l.bits) {
        case 24:
          std::memcpy(row + x * 3, &p, 3);
          break;
        case 32:
          row[x * 4] = p.b, row[x * 4 + 1] = p.g, row[x * 4 + 2] = p.r, row[x * 4 + 3] = 0x5A;
          break;
        case 16: {
          uint16_t v = l.subtype == MEDIASUBTYPE_RGB565 ? uint16_t((p.r >> 3) << 11 | (p.g >> 2) << 5 | p.b >> 3)
                                                        : uint16_t((p.r >> 3) << 10 | (p.g >> 3) << 5 | p.b >> 3);
          row[x * 2] = BYTE(v), row[x * 2 + 1] = BYTE(v >> 8);
          break;
        }
      }
    }
  }
  return data;
}

// Which frame a snapshot holds, or -1 unless every pixel is that frame's, at
// its place, to the stream's precision (top bits of each channel).
int FrameIn(const Layout& l, const std::vector<BYTE>& snap) {
  const int rBits = l.bits == 16 ? 5 : 8;
  const int gBits = l.subtype == MEDIASUBTYPE_RGB565 ? 6 : rBits;
  auto same = [](uint8_t a, uint8_t b, int bits) { return (a >> (8 - bits)) == (b >> (8 - bits)); };
  const int k = snap[size_t(l.height - 1) * l.width * 3] / 8;  // top-left pixel: last row of a bottom-up image
  for (int row = 0; row < l.height; ++row) {
    const int y = l.height - 1 - row;
    for (int x = 0; x < l.width; ++x) {
      const BYTE* p = &snap[(size_t(row) * l.width + x) * 3];
      Bgr want = Picture(x, y, k);
      if (!same(p[0], want.b, rBits) || !same(p[1], want.g, gBits) || !same(p[2], want.r, rBits)) return -1;
    }
  }
  return k;
}

// A source with one output pin offering one type; the test delivers frames.
class PatternSource : public pm::BaseFilter {
 public:
  explicit PatternSource(pm::MediaType type) : BaseFilter(GUID_NULL), m_type(std::move(type)) {
    AddPin(std::make_unique<Out>(this));
  }
  pm::OutputPin* Output() { return static_cast<pm::OutputPin*>(Pins()[0]); }

 private:
  struct Out : pm::OutputPin {
    explicit Out(BaseFilter* f) : OutputPin(f, PINDIR_OUTPUT, u"Out") {}
    std::vector<pm::MediaType> MediaTypes() override { return {static_cast<PatternSource*>(m_filter)->m_type}; }
    HRESULT CheckMediaType(const pm::MediaType&) override { return S_OK; }
  };
  pm::MediaType m_type;
};

class FrameFilter : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr))); }
  void TearDown() override {
    StopPushing();
    if (m_filter) m_filter->Stop();
    if (m_source) m_source->Output()->Disconnect();
    m_snapshot = nullptr;
    m_filter = nullptr;
    m_source = nullptr;
    CoUninitialize();
  }

  // The frame filter joined to a source of `layout`, running.
  void Start(const Layout& layout) {
    m_layout = layout;
    ASSERT_EQ(CoCreateInstance(pause_video_filter::CLSID_PauseVideoFilter, nullptr, CLSCTX_INPROC_SERVER,
                               IBaseFilter::kIid, m_filter.PutVoid()),
              S_OK);
    m_snapshot = m_filter.As<IFrameSnapshot>();
    ASSERT_TRUE(m_snapshot);
    pm::MediaType type = pm::MediaType::VideoRgb(layout.subtype, layout.width, layout.height, 400000);
    if (layout.topDown) type.Video()->bmiHeader.biHeight = -layout.height;
    m_source = ComPtr<PatternSource>::Adopt(new PatternSource(type));
    ComPtr<IPin> in;
    ASSERT_EQ(m_filter->FindPin(u"In", in.Put()), S_OK);
    ASSERT_EQ(m_source->Output()->Connect(in.Get(), nullptr), S_OK);
    ASSERT_EQ(m_filter->Run(0), S_OK);
    long w = 0, h = 0, bits = 0;
    m_snapshot->GetFrameSize(&w, &h, &bits);
    ASSERT_EQ(w, layout.width);
    ASSERT_EQ(h, layout.height);
  }

  // Delivers frames 0, 1, 2, ... on a streaming thread of the test's own,
  // `pause` apart.
  void StartPushing(std::chrono::microseconds pause) {
    m_push = true;
    m_pusher = std::thread([this, pause] {
      std::vector<std::vector<BYTE>> frames;
      for (int k = 0; k < 32; ++k) frames.push_back(PackFrame(m_layout, k));
      for (int k = 0; m_push; ++k) {
        const auto& f = frames[k % 32];
        auto sample = ComPtr<pm::MediaSample>::Adopt(new pm::MediaSample(f.size()));
        std::memcpy(sample->Data(), f.data(), f.size());
        sample->SetActualDataLength(LONG(f.size()));
        m_source->Output()->Deliver(sample.Get());
        ++m_delivered;
        if (pause.count()) std::this_thread::sleep_for(pause);
      }
    });
  }
  void StopPushing() {
    m_push = false;
    if (m_pusher.joinable()) m_pusher.join();
  }

  size_t SnapshotSize() const { return size_t(m_layout.width) * 3 * m_layout.height; }

  Layout m_layout{};
  ComPtr<IBaseFilter> m_filter;
  ComPtr<IFrameSnapshot> m_snapshot;
  ComPtr<PatternSource> m_source;
  std::thread m_pusher;
  std::atomic<bool> m_push{false};
  std::atomic<int> m_delivered{0};
};

}  // namespace

// Every stream layout the preview may carry becomes one whole frame of
// bottom-up BGR rows, width * 3 bytes each, with one callback.
TEST_F(FrameFilter, SnapshotIsOneWholeFrameAsBottomUpBgr) {
  const Layout layouts[] = {
      {"RGB24 bottom-up", MEDIASUBTYPE_RGB24, 24, 352, 288, false},
      {"RGB24 top-down", MEDIASUBTYPE_RGB24, 24, 176, 144, true},
      {"RGB24 padded rows", MEDIASUBTYPE_RGB24, 24, 174, 30, false},
      {"RGB565", MEDIASUBTYPE_RGB565, 16, 175, 40, false},
      {"RGB555", MEDIASUBTYPE_RGB555, 16, 175, 40, false},
      {"RGB555 top-down", MEDIASUBTYPE_RGB555, 16, 320, 240, true},
      {"RGB32", MEDIASUBTYPE_RGB32, 32, 160, 120, false},
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    Start(l);
    StartPushing(std::chrono::milliseconds(2));
    // One byte past the frame shows a write beyond it even without ASan.
    std::vector<BYTE> snap(SnapshotSize() + 1, 0xEE);
    g_callbacks = 0;
    ASSERT_EQ(m_snapshot->TakeSnapshot(snap.data(), CountCallback), S_OK);
    EXPECT_EQ(g_callbacks.load(), 1);
    EXPECT_EQ(snap.back(), 0xEE) << "written past width * 3 * height";
    snap.pop_back();
    EXPECT_GE(FrameIn(l, snap), 0) << "not one whole frame at its place";
    // The request is over: later frames neither call back nor copy.
    const std::vector<BYTE> taken = snap;
    const int delivered = m_delivered;
    while (m_delivered < delivered + 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(g_callbacks.load(), 1);
    EXPECT_EQ(snap, taken);
    TearDown();
    SetUp();
  }
}

// A request into an area the caller sized gets a bottom-up 24-bit DIB of
// exactly that area (rows padded to 4 bytes), whatever the stream's size:
// the frame itself when the sizes agree, else the frame fitted to the area
// (nearest pixel). Nothing is written past the area.
TEST_F(FrameFilter, SnapshotIntoAnAreaStaysWithinIt) {
  struct Case {
    Layout stream;
    int width, height;  // the area
  };
  const Case cases[] = {
      {{"same size", MEDIASUBTYPE_RGB24, 24, 176, 144, false}, 176, 144},
      {{"odd width, padded rows", MEDIASUBTYPE_RGB24, 24, 174, 30, false}, 174, 30},
      {{"smaller area", MEDIASUBTYPE_RGB24, 24, 352, 288, false}, 17, 17},
      {{"wide flat area", MEDIASUBTYPE_RGB24, 24, 176, 144, true}, 2000, 16},
      {{"larger area from RGB555", MEDIASUBTYPE_RGB555, 16, 160, 120, false}, 320, 240},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream.name);
    Start(c.stream);
    StartPushing(std::chrono::milliseconds(2));
    const size_t stride = (size_t(c.width) * 3 + 3) / 4 * 4;
    std::vector<BYTE> area(stride * c.height + 1, 0xEE);
    g_callbacks = 0;
    ASSERT_EQ(m_snapshot->TakeSnapshotInto(area.data(), c.width, c.height, CountCallback), S_OK);
    EXPECT_EQ(g_callbacks.load(), 1);
    EXPECT_EQ(area.back(), 0xEE) << "written past the area";
    // Which frame: blue of the top-left pixel (the last row in memory).
    const int k = area[stride * (c.height - 1)] / 8;
    const int bits = c.stream.bits == 16 ? 5 : 8;
    int wrong = 0;
    for (int row = 0; row < c.height; ++row) {
      const int y = c.height - 1 - row;
      for (int x = 0; x < c.width; ++x) {
        const BYTE* p = &area[row * stride + x * 3];
        Bgr want = Picture(x * c.stream.width / c.width, y * c.stream.height / c.height, k);
        wrong += (p[0] >> (8 - bits)) != (want.b >> (8 - bits)) || (p[1] >> (8 - bits)) != (want.g >> (8 - bits)) ||
                 (p[2] >> (8 - bits)) != (want.r >> (8 - bits));
      }
    }
    EXPECT_EQ(wrong, 0) << "pixels not from frame " << k << " at their place";
    TearDown();
    SetUp();
  }
}

// Without a running stream a request ends at once, without a callback and
// without touching the buffer: the filter stopped before the request, or
// stopped while the request waits for a frame that never comes.
TEST_F(FrameFilter, StoppedFilterAnswersAtOnceWithoutCallback) {
  const Layout l{"RGB24", MEDIASUBTYPE_RGB24, 24, 176, 144, false};
  for (bool stopWhileWaiting : {false, true}) {
    SCOPED_TRACE(stopWhileWaiting ? "stopped while waiting" : "stopped before");
    Start(l);
    ASSERT_EQ(m_snapshot->SetSnapshotTimeout(60'000), S_OK);
    std::thread stopper;
    if (stopWhileWaiting) {
      stopper = std::thread([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        m_filter->Stop();
      });
    } else {
      m_filter->Stop();
    }
    std::vector<BYTE> snap(SnapshotSize(), 0xAB);
    g_callbacks = 0;
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(m_snapshot->TakeSnapshot(snap.data(), CountCallback), S_FALSE);
    const auto waited = std::chrono::steady_clock::now() - begin;
    if (stopper.joinable()) stopper.join();
    // Far below the 60 s time-out, however busy the machine.
    EXPECT_LT(waited, std::chrono::seconds(20));
    EXPECT_EQ(g_callbacks.load(), 0);
    EXPECT_EQ(snap, std::vector<BYTE>(SnapshotSize(), 0xAB));
    TearDown();
    SetUp();
  }
}

// Many requests from two threads while frames stream, with time-outs from
// none to a few frames, each buffer freed the moment TakeSnapshot returns:
// a copy after the return is a use after free (ASan) or a race (TSan). A
// completed request called back exactly once and holds a whole frame; one
// that was not completed never called back.
TEST_F(FrameFilter, NoCopyAfterTakeSnapshotReturns) {
  const Layout l{"RGB24", MEDIASUBTYPE_RGB24, 24, 176, 144, false};
  Start(l);
  StartPushing(std::chrono::microseconds(0));
  g_callbacks = 0;
  std::atomic<int> completed{0}, wholeFrames{0}, requests{0};
  auto requester = [&](int seed) {
    const long timeouts[] = {0, 1, 0, 2, 5, 40};
    for (int i = 0; i < 150; ++i) {
      // Only one request is taken at a time; the other thread's answer is S_FALSE.
      m_snapshot->SetSnapshotTimeout(timeouts[(i + seed) % 6]);
      BYTE* buffer = new BYTE[SnapshotSize()];
      HRESULT hr = m_snapshot->TakeSnapshot(buffer, CountCallback);
      if (hr == S_OK) {
        ++completed;
        if (FrameIn(l, std::vector<BYTE>(buffer, buffer + SnapshotSize())) >= 0) ++wholeFrames;
      } else {
        EXPECT_EQ(hr, S_FALSE);
      }
      delete[] buffer;
      ++requests;
    }
  };
  std::thread other(requester, 3);
  requester(0);
  other.join();
  StopPushing();
  EXPECT_EQ(requests.load(), 300);
  EXPECT_GT(completed.load(), 0);
  EXPECT_EQ(g_callbacks.load(), completed.load()) << "one callback per completed request, none otherwise";
  EXPECT_EQ(wholeFrames.load(), completed.load());
}
