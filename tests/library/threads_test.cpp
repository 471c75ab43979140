// The exports called from several threads. Every export serialises on one
// library lock, so any interleaving is safe; COM is initialised per thread,
// so a Close on another thread than the Init must not leave the Init
// thread's COM behind (its next Init would then fail).
// No display: the renderer draws into its null window. C: is a scratch folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "capture_library/exports/Qelapi.h"
#include "platform/display/gdi.h"
#include "platform/testing/testing.h"
#include "support/xvfb.h"

namespace fs = std::filesystem;
namespace t = platform::testing;

namespace {

// A drawing context that only counts what is blitted onto it.
class CountingContext : public platform::display::DrawingContext {
 public:
  void Blit(int, int, int, int, const uint32_t*, int) override { ++blits; }
  std::atomic<int> blits{0};
};

class LibraryThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    t::ResetDevices();
    t::SetNoDisplay(true);
    t::ResetDialogs();  // scripted dialogs: every file dialog is cancelled
    m_dir = zorv::test::MakeTempDir("library-threads");
    m_drive = m_dir + "/c";
    ASSERT_EQ(::mkdir(m_drive.c_str(), 0700), 0);
    ::setenv("ZORV_DRIVE_C", m_drive.c_str(), 1);
  }
  void TearDown() override {
    ZORV_Close();
    ::unsetenv("ZORV_DRIVE_C");
    t::ResetDialogs();
    t::SetNoDisplay(false);
    t::ResetDevices();
    std::error_code ignored;
    fs::remove_all(m_dir, ignored);
  }

  // True when the library is initialised and takes a still of the card's
  // picture (a file of more than a header).
  bool TakesAStill(const std::string& name) {
    ZORV_RECT view{0, 0, 160, 120};
    if (ZORV_PaintOverlay(&view) != 1) return false;
    const std::string file = m_dir + "/" + name;
    ZORV_CaptureSequence(file.c_str());
    std::error_code ec;
    return fs::file_size(file, ec) > 54 && !ec;
  }

  std::string m_dir, m_drive;
};

}  // namespace

// Four threads call the 24 exports in random order with random arguments
// for a while (ZORV_STRESS_SECONDS, 20 by default); the sanitizer builds
// watch for races and uses after free. Afterwards the library still works.
TEST_F(LibraryThreads, FourThreadsCallingExportsAtRandom) {
  const char* env = std::getenv("ZORV_STRESS_SECONDS");
  const auto duration = std::chrono::seconds(env ? std::atoi(env) : 20);
  const auto deadline = std::chrono::steady_clock::now() + duration;
  std::atomic<long> calls{0};
  auto worker = [&](unsigned seed) {
    std::mt19937 random(seed);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const std::string clip = m_dir + "/clip" + std::to_string(seed) + ".avi";
    const std::string still = m_dir + "/still" + std::to_string(seed) + ".bmp";
    CountingContext dc;
    while (std::chrono::steady_clock::now() < deadline) {
      switch (pick(24)) {
        case 0: ZORV_Init(0, pick(2) ? 160 : 176, pick(2) ? 120 : 144); break;
        case 1: ZORV_Close(); break;
        case 2: ZORV_SetVideoSource(pick(5)); break;
        case 3: ZORV_GetVideoSource(); break;
        case 4: ZORV_SetVideoFormat(pick(8)); break;
        case 5: ZORV_GetVideoFormat(); break;
        case 6: ZORV_SetBrightness(pick(256)); break;
        case 7: ZORV_SetContrast(pick(256)); break;
        case 8: ZORV_SetHue(pick(256)); break;
        case 9: ZORV_SetSaturation(pick(256)); break;
        case 10: ZORV_GetBrightness(); ZORV_GetContrast(); break;
        case 11: ZORV_GetHue(); ZORV_GetSaturation(); break;
        case 12: ZORV_CaptureVideo(clip.c_str(), pick(4), pick(2)); break;
        case 13: ZORV_CaptureStop(); break;
        case 14: ZORV_SaveBMPFile(); break;
        case 15: {
          unsigned char header[40] = {};
          ZORV_GetBMPFile(header);
          break;
        }
        case 16: ZORV_CaptureSequence(still.c_str()); break;
        case 17: {
          ZORV_RECT r{0, 0, 40 + pick(200), 30 + pick(150)};
          ZORV_PaintOverlay(&r);
          break;
        }
        case 18: ZORV_PaintPreview(&dc); break;
        case 19: ZORV_StopOverlay(0); break;
        case 20: ZORV_SetColorFormat(pick(3)); break;
        case 21: ZORV_GetColorFormat(); break;
        case 22: std::this_thread::sleep_for(std::chrono::milliseconds(pick(20))); break;
        default: ZORV_PaintOverlay(nullptr); break;
      }
      ++calls;
    }
  };
  std::vector<std::thread> threads;
  for (unsigned seed : {11u, 23u, 37u, 41u}) threads.emplace_back(worker, seed);
  for (auto& thread : threads) thread.join();
  EXPECT_GT(calls.load(), 100);

  // Whatever state the storm left: Close, then Init on this thread works.
  ZORV_Close();
  ZORV_Init(0, 160, 120);
  EXPECT_TRUE(TakesAStill("after.bmp"));
}

// COM per thread: a Close from another thread than the Init's ends the
// library, and the Init thread can initialise it again; an Init from a second
// thread while the library is initialised changes nothing, as a second Init
// on one thread does.
TEST_F(LibraryThreads, InitAndCloseOnDifferentThreads) {
  struct Case {
    const char* name;
    bool closeElsewhere;  // else: a second Init elsewhere
  };
  for (const Case& c : {Case{"Close on another thread", true}, Case{"second Init on another thread", false}}) {
    SCOPED_TRACE(c.name);
    ZORV_Init(0, 160, 120);
    ASSERT_TRUE(TakesAStill("first.bmp"));
    int otherInit = -1;
    std::thread other([&] {
      if (c.closeElsewhere) ZORV_Close();
      else otherInit = ZORV_Init(0, 320, 240);
    });
    other.join();
    if (c.closeElsewhere) {
      ZORV_RECT view{0, 0, 160, 120};
      EXPECT_EQ(ZORV_PaintOverlay(&view), 0) << "the library is closed";
      ZORV_Init(0, 160, 120);
      EXPECT_TRUE(TakesAStill("again.bmp")) << "the Init thread initialises the library again";
    } else {
      EXPECT_EQ(otherInit, 0);
      EXPECT_TRUE(TakesAStill("kept.bmp")) << "the first controller keeps running";
    }
    // Several rounds on this thread still pair up.
    for (int i = 0; i < 3; ++i) {
      ZORV_Close();
      ZORV_Init(0, 160, 120);
      EXPECT_TRUE(TakesAStill("round.bmp"));
    }
    ZORV_Close();
  }
}
