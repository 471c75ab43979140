// Still frames through the exports: the temporary file "c:\QelTmp.Tmp" and
// the bitmap files written from it, judged by Pillow and ImageMagick; the
// still-frame flags across PaintOverlay, StopOverlay, GetBMPFile and
// SaveBMPFile; grabs that get no frame; a temporary file that cannot be made.
// No display: the renderer draws into its null window. C: is a scratch folder.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "capture_library/exports/state.h"
#include "capture_library/outside/outside.h"
#include "components/pause_video_filter/frame_snapshot.h"
#include "platform/display/dib.h"
#include "platform/display/gdi.h"
#include "platform/os/win32.h"
#include "platform/testing/testing.h"
#include "stills/stills_util.h"

namespace t = platform::testing;
using namespace stills_test;

// Counts the yields of the grab's wait on the test's own thread, and makes
// them cheap there: the bounded wait then takes milliseconds instead of
// tens of seconds on a busy machine. Every other thread really yields.
namespace {
thread_local bool tl_countYields = false;
thread_local uint64_t tl_yields = 0;
}  // namespace

extern "C" int sched_yield() noexcept {
  if (tl_countYields) {
    ++tl_yields;
    return 0;
  }
  return static_cast<int>(::syscall(SYS_sched_yield));
}

namespace {

struct YieldCounter {
  YieldCounter() {
    tl_yields = 0;
    tl_countYields = true;
  }
  ~YieldCounter() { tl_countYields = false; }
  uint64_t Count() const { return tl_yields; }
};

class Stills : public ::testing::Test {
 protected:
  void SetUp() override {
    t::ResetDevices();
    t::SetNoDisplay(true);
    t::fault::ClearAll();
    t::ResetDialogs();
    m_cwd = fs::current_path();
    m_drive = m_scratch / "c";
    fs::create_directory(m_drive);
    fs::permissions(m_drive, fs::perms::owner_all);
    ::setenv("ZORV_DRIVE_C", m_drive.c_str(), 1);
    // The still-frame state lives as long as the process; start each test
    // as a freshly loaded library would.
    g_bFrameShown = g_bTempFileMade = g_bBitmapChosen = 0;
    g_rcDisplay = {0, 0, 0, 0};
    g_nColorFormat = 0;
  }
  void TearDown() override {
    if (g_pControl) ZORV_Close();
    fs::current_path(m_cwd);
    ::unsetenv("ZORV_DRIVE_C");
    t::ResetDialogs();
    t::RestoreClasses();
    t::ResetDevices();
    t::SetNoDisplay(false);
    t::SetDesktopFormat(std::nullopt);
  }

  std::string TempFile() const { return m_drive + "/QelTmp.Tmp"; }
  bool TempExists() const { return fs::exists(TempFile()); }

  // Init at the capture size and place the video in a view of the given size.
  void StartLive(int width, int height, int viewWidth, int viewHeight) {
    ZORV_Init(0, width, height);
    ASSERT_TRUE(g_pControl);
    ASSERT_TRUE(g_pControl->m_pPauseVideo) << g_szLastMessage;
    ZORV_RECT view{0, 0, viewWidth, viewHeight};
    ASSERT_EQ(ZORV_PaintOverlay(&view), 1);
  }

  static bool VideoVisible() {
    long visible = 0;
    EXPECT_EQ(g_pControl->m_pVW->get_Visible(&visible), S_OK);
    return visible == OATRUE;
  }

  // The flags as one value, for before/after comparisons.
  static std::string Flags() {
    return std::to_string(g_bFrameShown) + std::to_string(g_bTempFileMade) + std::to_string(g_bBitmapChosen);
  }

  ScratchDir m_scratch;
  std::string m_drive;
  fs::path m_cwd;
};

// A drawing context that keeps what is blitted onto it.
class MemoryContext : public platform::display::DrawingContext {
 public:
  void Blit(int x, int y, int width, int height, const uint32_t* xrgb, int strideBytes) override {
    ++blits;
    left = x, top = y, this->width = width, this->height = height;
    pixels.clear();
    for (int row = 0; row < height; ++row) {
      const uint32_t* line = reinterpret_cast<const uint32_t*>(reinterpret_cast<const uint8_t*>(xrgb) + row * strideBytes);
      pixels.insert(pixels.end(), line, line + width);
    }
  }
  int blits = 0, left = -1, top = -1, width = 0, height = 0;
  std::vector<uint32_t> pixels;
};

// Expects the 54-byte header of a 24-bit bottom-up bitmap of width x height,
// as the offset table lays it out; rows padded to 4 bytes (no padding at the
// program's widths, multiples of 4).
void ExpectStillHeader(const Bytes& file, int width, int height, bool zeroExtras) {
  const uint32_t image = (uint32_t(width) * 3u + 3u) / 4u * 4u * uint32_t(height);
  ASSERT_GE(file.size(), 54u);
  EXPECT_EQ(file[0], 'B');
  EXPECT_EQ(file[1], 'M');
  EXPECT_EQ(U32(file, 2), image + 54) << "bfSize";
  EXPECT_EQ(U16(file, 6), 0) << "bfReserved1";
  EXPECT_EQ(U16(file, 8), 0) << "bfReserved2";
  EXPECT_EQ(U32(file, 10), 54u) << "bfOffBits";
  EXPECT_EQ(U32(file, 14), 40u) << "biSize";
  EXPECT_EQ(int32_t(U32(file, 18)), width) << "biWidth";
  EXPECT_EQ(int32_t(U32(file, 22)), height) << "biHeight";
  EXPECT_EQ(U16(file, 26), 1) << "biPlanes";
  EXPECT_EQ(U16(file, 28), 24) << "biBitCount";
  EXPECT_EQ(U32(file, 30), 0u) << "biCompression";
  EXPECT_EQ(U32(file, 34), image) << "biSizeImage";
  if (zeroExtras) {
    for (size_t at : {38u, 42u, 46u, 50u}) EXPECT_EQ(U32(file, at), 0u) << "header offset " << at;
  }
  EXPECT_EQ(file.size(), size_t(image) + 54);
}

}  // namespace

// The application's still cycle: a 24-bit still is the temporary file copied
// byte for byte, at the view's size, showing the card's picture; a 16-bit
// still is that picture at 16 bits; any format code but 1 means 24 bits.
TEST_F(Stills, CaptureSequenceWritesTheViewSizedPictureAtEitherDepth) {
  StartLive(352, 288, 320, 240);
  const std::string still24 = m_scratch / "still24.bmp";
  const std::string still16 = m_scratch / "still16.bmp";
  const std::string stillAny = m_scratch / "still2.bmp";

  EXPECT_EQ(ZORV_SetColorFormat(0), 1);
  EXPECT_EQ(ZORV_CaptureSequence(still24.c_str()), 1);
  EXPECT_EQ(ReadBytes(still24), ReadBytes(TempFile())) << "format 0 is a byte copy of the temporary file";
  EXPECT_TRUE(VideoVisible()) << "CaptureSequence shows the live video again";
  EXPECT_EQ(Flags(), "110") << "frame shown and temporary file made stay set";
  EXPECT_FALSE(g_pStillImage);

  EXPECT_EQ(ZORV_SetColorFormat(1), 1);
  EXPECT_EQ(ZORV_GetColorFormat(), 1);
  EXPECT_EQ(ZORV_CaptureSequence(still16.c_str()), 1);
  // The temporary file is the 24-bit frame the 16-bit file was made from.
  const Bytes file16 = ReadBytes(still16);
  EXPECT_EQ(U16(file16, 28), 16) << "biBitCount";
  EXPECT_EQ(int32_t(U32(file16, 18)), 320);
  EXPECT_EQ(int32_t(U32(file16, 22)), 240);
  // 5 bits a channel: each channel within one quantisation step (-1: the
  // sizes differ).
  const int difference = PillowMaxDifference(m_scratch, still16, TempFile());
  EXPECT_GE(difference, 0);
  EXPECT_LE(difference, 8);

  EXPECT_EQ(ZORV_SetColorFormat(2), 1);
  EXPECT_EQ(ZORV_GetColorFormat(), 0);
  EXPECT_EQ(ZORV_CaptureSequence(stillAny.c_str()), 1);
  EXPECT_EQ(ReadBytes(stillAny), ReadBytes(TempFile()));

  const std::vector<std::string> files = {still24, still16, stillAny};
  auto lines = PillowDescribe(m_scratch, files);
  ASSERT_EQ(lines.size(), 3u);
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& file = files[i];
    SCOPED_TRACE(file);
    PillowInfo info = ParseInfo(lines[i]);
    EXPECT_EQ(info.format, "BMP");
    EXPECT_EQ(info.width, 320);
    EXPECT_EQ(info.height, 240);
    EXPECT_GT(info.stddev, 20.0) << "the card's picture, not a blank frame";
    EXPECT_EQ(Identify(file), "BMP3 320 240");
  }
}

// On a 5-5-5 desktop the preview streams RGB555; the still is nonetheless
// a 24-bit bitmap of the same picture as from the 24-bit stream (a 15-bit
// frame read as 24-bit rows would differ wildly). Both stills are the
// stream's third frame: each is asked for right after the second has
// passed, a frame interval ahead of the third (the first frame carries the
// flash of a new second).
TEST_F(Stills, AFifteenBitStreamGivesTheSamePicture) {
  const std::string still24 = m_scratch / "from24.bmp", still15 = m_scratch / "from15.bmp";
  for (bool fifteen : {false, true}) {
    SCOPED_TRACE(fifteen ? "15-bit desktop" : "24-bit desktop");
    t::SetNoDisplay(false);  // the probe reads the overridden desktop format
    t::SetDesktopFormat(fifteen ? platform::display::kDesktop15 : platform::display::kDesktop24);
    // A machine that stalls past a whole frame interval starts again.
    LONGLONG frames = 0;
    for (int start = 0; start < 5 && frames != 2; ++start) {
      if (start > 0) ZORV_Close();
      StartLive(352, 288, 352, 288);
      auto snapshot = g_pControl->m_pPauseVideo.As<pause_video_filter::IFrameSnapshot>();
      ASSERT_TRUE(snapshot);
      long w = 0, h = 0, bits = 0;
      snapshot->GetFrameSize(&w, &h, &bits);
      EXPECT_EQ(bits, fifteen ? 15 : 24);
      for (int i = 0; i < 5000 && snapshot->GetFrameCount(&frames) == S_OK && frames < 2; ++i) usleep(1000);
    }
    ASSERT_EQ(frames, 2) << "frames passed before the still was asked for";
    ZORV_CaptureSequence((fifteen ? still15 : still24).c_str());
    ZORV_Close();
  }
  t::SetDesktopFormat(std::nullopt);
  const Bytes file = ReadBytes(still15);
  EXPECT_EQ(U16(file, 28), 24);
  EXPECT_GT(Describe(m_scratch, still15).stddev, 20.0);
  const double difference = PillowMeanDifference(m_scratch, still15, still24);
  EXPECT_GE(difference, 0.0);
  EXPECT_LT(difference, 6.0) << "mean difference per channel";
}

// The frame as written before the fit (a fit that fails on a 0 x 0 view
// leaves it), and as the fit rewrites it at the capture size.
TEST_F(Stills, TemporaryFileFollowsTheOffsetTable) {
  struct Case {
    int width, height;
    bool fitToCaptureSize;
  };
  for (const Case& c : {Case{352, 288, false}, Case{176, 144, false}, Case{640, 480, false}, Case{352, 288, true}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + (c.fitToCaptureSize ? " fitted" : " raw"));
    StartLive(c.width, c.height, c.fitToCaptureSize ? c.width : 0, c.fitToCaptureSize ? c.height : 0);
    ASSERT_EQ(ZORV_StopOverlay(0), 1);
    EXPECT_FALSE(VideoVisible()) << "a grab hides the video";
    EXPECT_FALSE(g_pStillImage) << "the block is released once written";
    EXPECT_EQ(Flags(), "110");
    ExpectStillHeader(ReadBytes(TempFile()), c.width, c.height, !c.fitToCaptureSize);
    // Fitted, the imaging library has rewritten it (at its 72 dpi), also
    // when the frame already had the view's size.
    if (c.fitToCaptureSize) {
      EXPECT_EQ(U32(ReadBytes(TempFile()), 38), 2835u) << "biXPelsPerMeter";
    }
    PillowInfo info = Describe(m_scratch, TempFile());
    EXPECT_EQ(info.width, c.width);
    EXPECT_EQ(info.height, c.height);
    EXPECT_GT(info.stddev, 20.0);
    EXPECT_EQ(Identify(TempFile()), "BMP3 " + std::to_string(c.width) + " " + std::to_string(c.height));
    ZORV_Close();
  }
}

// Without an initialised library PaintOverlay changes nothing: not the
// flags, not the view rectangle, not the temporary file (which outlives
// Close). Once initialised again it deletes the file and clears the flags.
TEST_F(Stills, PaintOverlayWithoutALibraryTouchesNothing) {
  // Before any Init: a file and flags left by an earlier run of the program.
  { std::ofstream(TempFile()) << "earlier frame"; }
  g_bFrameShown = g_bTempFileMade = g_bBitmapChosen = 1;
  ZORV_RECT view{0, 0, 320, 240};
  g_rcDisplay = {1, 2, 3, 4};
  EXPECT_EQ(ZORV_PaintOverlay(&view), 0);
  EXPECT_EQ(Flags(), "111");
  EXPECT_EQ(g_rcDisplay.right, 3);
  EXPECT_TRUE(TempExists());
  g_bFrameShown = g_bTempFileMade = g_bBitmapChosen = 0;

  // After Close, with a still taken in the session before.
  StartLive(320, 240, 320, 240);
  ASSERT_EQ(ZORV_StopOverlay(0), 1);
  const Bytes still = ReadBytes(TempFile());
  ZORV_Close();
  EXPECT_EQ(ZORV_PaintOverlay(&view), 0);
  EXPECT_EQ(Flags(), "110");
  EXPECT_EQ(ReadBytes(TempFile()), still);

  ZORV_Init(0, 320, 240);
  EXPECT_EQ(ZORV_PaintOverlay(&view), 1);
  EXPECT_EQ(Flags(), "000");
  EXPECT_FALSE(TempExists());
}

// After GetBMPFile (chosen or cancelled) a StopOverlay takes no frame: no
// temporary file, the video stays shown, yet both flags are set.
TEST_F(Stills, StopOverlayAfterGetBMPFileTakesNoFrame) {
  const std::string chosen = m_scratch / "chosen.bmp";
  int status = 0;
  Shell("/usr/bin/python3 -c \"from PIL import Image; Image.new('RGB', (7, 5), (9, 8, 7)).save('" + chosen + "')\"",
        &status);
  ASSERT_EQ(status, 0);
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "chosen");
    StartLive(352, 288, 320, 240);
    t::FileDialogs().answers.push_back(cancel ? std::nullopt : std::optional<std::string>(chosen));
    BITMAPINFOHEADER header{};
    EXPECT_EQ(ZORV_GetBMPFile(&header), cancel ? 0 : 1);
    EXPECT_EQ(header.biWidth, cancel ? 0 : 7);
    EXPECT_EQ(g_bBitmapChosen, 1);
    EXPECT_EQ(ZORV_StopOverlay(0), 1);
    EXPECT_FALSE(TempExists());
    EXPECT_TRUE(VideoVisible());
    EXPECT_EQ(Flags(), "111");
    EXPECT_FALSE(g_pStillImage);
    ASSERT_EQ(t::FileDialogs().seen.size(), 1u);
    const auto& request = t::FileDialogs().seen[0];
    EXPECT_FALSE(request.save);
    EXPECT_EQ(request.filterName, "Bitmap Files (*.BMP)");
    EXPECT_EQ(request.filterPattern, "*.bmp");
    EXPECT_EQ(request.defaultExtension, "bmp");
    EXPECT_EQ(request.flags, 6u);
    ZORV_Close();
    t::ResetDialogs();
  }
}

// The extension rule decides which file GetBMPFile reads: both candidates
// exist, each a bitmap of its own width. A name too long for the rule's
// 255 characters is refused, not cut to the existing shorter name.
TEST_F(Stills, GetBMPFileReadsTheNameTheExtensionRuleMakes) {
  struct Case {
    std::string chosen;   // the name picked in the dialog
    std::string decoy;    // the other candidate
    std::string read;     // the file that must be read ("" : refused)
  };
  const std::string longName(251, 'n');
  const Case cases[] = {
      {"plain", "plain.jpg", "plain.bmp"},  // the dialog's default extension
      {"shot.jpeg", "shot.jpeg", "shot.jpeg.bmp"},
      {"shot.xyz", "shot.xyz.bmp", "shot.xyz"},
      {"shot.BMP", "shot.BMP.bmp", "shot.BMP"},
      {"clip.a.b", "clip.a.b.bmp", "clip.a.b"},  // a dot and three characters of any kind
      {"ab.c", "ab.c", "ab.c.bmp"},
      {longName + ".bmp" + "junk", longName + ".bmp", ""},
  };
  StartLive(320, 240, 320, 240);
  int width = 10;
  std::string python = "from PIL import Image\n";
  std::vector<std::pair<const Case*, int>> expected;
  for (const Case& c : cases) {
    expected.push_back({&c, c.read.empty() ? 0 : width});
    if (!c.read.empty()) python += "Image.new('RGB', (" + std::to_string(width) + ", 2)).save('" + (m_scratch / c.read) + "', 'BMP')\n";
    python += "Image.new('RGB', (3, 2)).save('" + (m_scratch / c.decoy) + "', 'BMP')\n";
    ++width;
  }
  std::ofstream(m_scratch / "make.py") << python;
  int status = 0;
  std::string out = Shell("/usr/bin/python3 " + Quote(m_scratch / "make.py") + " 2>&1", &status);
  ASSERT_EQ(status, 0) << out;

  for (const auto& [c, wantWidth] : expected) {
    SCOPED_TRACE(c->chosen.substr(0, 40));
    t::FileDialogs().answers.push_back(m_scratch / c->chosen);
    BITMAPINFOHEADER header{};
    EXPECT_EQ(ZORV_GetBMPFile(&header), wantWidth ? 1 : 0);
    EXPECT_EQ(header.biWidth, wantWidth);
  }
  // In a short folder the dialog hands over a 258-character name: refused
  // before it is copied into the 255-character name (ASan watches the copy).
  t::FileDialogs().answers.push_back("/" + std::string(253, 'n') + ".jpeg");
  BITMAPINFOHEADER header{};
  EXPECT_EQ(ZORV_GetBMPFile(&header), 0);
  EXPECT_EQ(header.biWidth, 0);
  EXPECT_EQ(fs::current_path(), fs::path("/")) << "the dialog took the name (and moved to its folder)";
}

// SaveBMPFile: while a frame is shown it saves that frame byte for byte;
// live, it takes its own frame (also when the capture size exceeds the
// 320 x 240 grab, which must stay within its buffer); cancelled, it writes
// nothing and still succeeds.
TEST_F(Stills, SaveBMPFileSavesTheShownFrameOrTakesItsOwn) {
  const std::string name = m_scratch / "saved";  // the dialog adds ".bmp"
  const std::string saved = name + ".bmp";

  StartLive(352, 288, 320, 240);
  ASSERT_EQ(ZORV_StopOverlay(0), 1);
  t::FileDialogs().answers.push_back(name);
  EXPECT_EQ(ZORV_SaveBMPFile(), 1);
  EXPECT_EQ(ReadBytes(saved), ReadBytes(TempFile()));
  ASSERT_EQ(t::FileDialogs().seen.size(), 1u);
  EXPECT_TRUE(t::FileDialogs().seen[0].save);
  EXPECT_EQ(t::FileDialogs().seen[0].flags, 6u);
  EXPECT_EQ(t::FileDialogs().seen[0].filterName, "Bitmap Files (*.BMP)");
  ZORV_Close();

  struct Case {
    int width, height;
    bool bitmapChosen;  // then the save's own grab is the frame saved
    int savedWidth, savedHeight;
  };
  for (const Case& c : {Case{176, 144, false, 320, 240}, Case{704, 576, false, 320, 240}, Case{704, 576, true, 704, 576},
                        Case{320, 240, true, 320, 240}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + (c.bitmapChosen ? " bitmap chosen" : ""));
    fs::remove(saved);
    StartLive(c.width, c.height, 320, 240);
    if (c.bitmapChosen) {
      t::FileDialogs().answers.push_back(std::nullopt);
      BITMAPINFOHEADER header{};
      ZORV_GetBMPFile(&header);
    }
    t::FileDialogs().answers.push_back(name);
    EXPECT_EQ(ZORV_SaveBMPFile(), 1);
    EXPECT_TRUE(VideoVisible());
    const Bytes file = ReadBytes(saved);
    EXPECT_EQ(file, ReadBytes(TempFile())) << "saved through the 24-bit copy";
    ExpectStillHeader(file, c.savedWidth, c.savedHeight, false);
    PillowInfo info = Describe(m_scratch, saved);
    EXPECT_EQ(info.width, c.savedWidth);
    EXPECT_EQ(info.height, c.savedHeight);
    EXPECT_GT(info.stddev, 20.0) << "a frame of the card, taken by the save";
    ZORV_Close();
  }

  StartLive(320, 240, 320, 240);
  fs::remove(saved);
  t::FileDialogs().answers.push_back(std::nullopt);
  EXPECT_EQ(ZORV_SaveBMPFile(), 1);
  EXPECT_FALSE(fs::exists(saved));
  EXPECT_FALSE(TempExists());
  EXPECT_EQ(Flags(), "000");
}

// A grab that gets no frame writes a black picture and does not wait when
// the frame filter answers that no frame will come: its stream stopped, the
// preview rebuilt by CaptureStop (built, not run), a recording (the filter
// is not in the recording graph), or no frame filter at all (no request). A
// running stream delivers its frame within the request, before any wait.
TEST_F(Stills, AGrabWithoutAFrameReturnsAtOnceAndWritesBlack) {
  enum class Filter { Running, Stopped, AfterCaptureStop, Recording, Missing };
  struct Case {
    const char* name;
    Filter filter;
    bool black;
    int width, height;  // of the temporary file: what the filter's input carries, else the Init size
  };
  const Case cases[] = {
      {"running", Filter::Running, false, 352, 288},
      {"stream stopped", Filter::Stopped, true, 352, 288},
      {"after CaptureStop", Filter::AfterCaptureStop, true, 320, 240},
      {"recording", Filter::Recording, true, 352, 288},
      {"no frame filter", Filter::Missing, true, 352, 288},
  };
  const std::string clip = m_scratch / "clip.avi";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.filter == Filter::Missing) t::HideClass(qelapi::outside::CLSID_PauseVideoFilter);
    ZORV_Init(0, 352, 288);
    ASSERT_TRUE(g_pControl);
    EXPECT_EQ(bool(g_pControl->m_pPauseVideo), c.filter != Filter::Missing);
    if (c.filter == Filter::Stopped) g_pControl->StopGraph();
    if (c.filter == Filter::AfterCaptureStop || c.filter == Filter::Recording) ZORV_CaptureVideo(clip.c_str(), 0, 0);
    if (c.filter == Filter::AfterCaptureStop) ZORV_CaptureStop();
    // A 0 x 0 view: the fit step fails and the file keeps the grabbed frame.
    ZORV_RECT view{0, 0, 0, 0};
    ASSERT_EQ(ZORV_PaintOverlay(&view), 1);
    uint64_t yields = 0;
    {
      YieldCounter counter;
      EXPECT_EQ(ZORV_StopOverlay(0), 1);
      yields = counter.Count();
    }
    EXPECT_EQ(yields, 0u);
    if (c.filter != Filter::Missing) {
      EXPECT_EQ(g_bSnapshotDone.load(), c.filter == Filter::Running ? 1 : 0);
    }
    ExpectStillHeader(ReadBytes(TempFile()), c.width, c.height, true);
    PillowInfo info = Describe(m_scratch, TempFile());
    EXPECT_EQ(info.width, c.width);
    EXPECT_EQ(info.height, c.height);
    EXPECT_EQ(info.Black(), c.black);
    ZORV_Close();
    t::RestoreClasses();
  }
}

// A size the card refuses (odd widths, under 16, over its maximum), or a
// graph that runs at another size than Init's (the preview that CaptureStop
// built, run in place by a second CaptureVideo): the still holds the frame
// really delivered, at its own size, and the fit step scales it to the view.
// ASan watches the frame filter's copy.
TEST_F(Stills, RefusedSizesGiveTheDeliveredFrame) {
  struct Case {
    int width, height;
    bool afterStop;  // Init, CaptureVideo, CaptureStop, CaptureVideo before the still
    int delivered[2];
  };
  // The virtual card keeps its 320 x 240 when it refuses a size. 18 x 16 it
  // takes: rows of 54 bytes, padded in the file.
  const Case cases[] = {{17, 17, false, {320, 240}},     {17, 240, false, {320, 240}}, {2000, 16, false, {320, 240}},
                        {8, 8, false, {320, 240}},       {4096, 4096, false, {320, 240}},
                        {18, 16, false, {18, 16}},       {160, 120, true, {320, 240}}};
  const std::string clip = m_scratch / "clip.avi";
  const std::string still = m_scratch / "still.bmp";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + (c.afterStop ? " after a stop" : ""));
    ZORV_Init(0, c.width, c.height);
    ASSERT_TRUE(g_pControl);
    if (c.afterStop) {
      ZORV_CaptureVideo(clip.c_str(), 0, 0);
      ZORV_CaptureStop();
      ZORV_CaptureVideo(clip.c_str(), 0, 0);
    }
    ZORV_RECT none{0, 0, 0, 0};
    ASSERT_EQ(ZORV_PaintOverlay(&none), 1);
    ASSERT_EQ(ZORV_StopOverlay(0), 1);
    ExpectStillHeader(ReadBytes(TempFile()), c.delivered[0], c.delivered[1], true);
    PillowInfo raw = Describe(m_scratch, TempFile());
    EXPECT_EQ(raw.width, c.delivered[0]);
    EXPECT_EQ(raw.height, c.delivered[1]);
    EXPECT_GT(raw.stddev, 20.0) << "the card's picture";

    ZORV_RECT view{0, 0, 203, 150};
    ASSERT_EQ(ZORV_PaintOverlay(&view), 1);
    fs::remove(still);
    EXPECT_EQ(ZORV_CaptureSequence(still.c_str()), 1);
    PillowInfo fitted = Describe(m_scratch, still);
    EXPECT_EQ(fitted.width, 203);
    EXPECT_EQ(fitted.height, 150);
    EXPECT_GT(fitted.stddev, 20.0);
    EXPECT_EQ(Identify(still), "BMP3 203 150");
    ZORV_Close();
  }
}

// A temporary file that cannot be created (C: maps below a plain file):
// the grab fails with the frame held and the video hidden, and PaintPreview
// draws that frame; the next PaintOverlay releases it and shows the video.
TEST_F(Stills, AnUncreatableTemporaryFileHoldsTheFrameUntilPaintOverlay) {
  const std::string plain = m_scratch / "not-a-folder";
  std::ofstream(plain) << "x";
  for (bool save : {false, true}) {
    SCOPED_TRACE(save ? "SaveBMPFile" : "StopOverlay");
    StartLive(352, 288, 320, 240);
    ::setenv("ZORV_DRIVE_C", (plain + "/c").c_str(), 1);
    if (save) {
      t::FileDialogs().answers.push_back(m_scratch / "never");
      EXPECT_EQ(ZORV_SaveBMPFile(), 0);
      EXPECT_FALSE(fs::exists(m_scratch / "never.bmp"));
    } else {
      EXPECT_EQ(ZORV_StopOverlay(0), 0);
      EXPECT_EQ(Flags(), "110");
    }
    ASSERT_TRUE(g_pStillImage);
    const auto* header = reinterpret_cast<const BITMAPINFOHEADER*>(g_pStillImage.get());
    EXPECT_EQ(header->biWidth, 352);
    EXPECT_EQ(header->biBitCount, 24);
    EXPECT_FALSE(VideoVisible());
    if (!save) {
      // The held frame is what PaintPreview draws, stretched over the view.
      MemoryContext dc;
      EXPECT_EQ(ZORV_PaintPreview(&dc), 1);
      ASSERT_EQ(dc.blits, 1);
      EXPECT_EQ(dc.left, 0);
      EXPECT_EQ(dc.top, 0);
      EXPECT_EQ(dc.width, 320);
      EXPECT_EQ(dc.height, 240);
      size_t lit = 0;
      for (uint32_t p : dc.pixels) lit += (p & 0xFFFFFF) != 0;
      EXPECT_GT(lit, dc.pixels.size() / 2) << "the card's picture, not black";
    }

    ::setenv("ZORV_DRIVE_C", m_drive.c_str(), 1);
    ZORV_RECT view{0, 0, 320, 240};
    EXPECT_EQ(ZORV_PaintOverlay(&view), 1);
    EXPECT_FALSE(g_pStillImage);
    EXPECT_TRUE(VideoVisible());
    EXPECT_EQ(Flags(), "000");
    // Without a held frame PaintPreview draws nothing, yet hides the video
    // and marks a frame as shown.
    MemoryContext dc;
    EXPECT_EQ(ZORV_PaintPreview(&dc), 1);
    EXPECT_EQ(dc.blits, 0);
    EXPECT_FALSE(VideoVisible());
    EXPECT_EQ(Flags(), "100");
    ZORV_Close();
  }
}

// The stream keeps running while the video is hidden for a still: frames
// still pass the frame filter, and the next grab gets its frame without
// entering the wait.
TEST_F(Stills, FramesKeepFlowingWhileTheVideoIsHidden) {
  StartLive(352, 288, 320, 240);
  ASSERT_EQ(ZORV_StopOverlay(0), 1);
  ASSERT_FALSE(VideoVisible());
  auto snapshot = g_pControl->m_pPauseVideo.As<pause_video_filter::IFrameSnapshot>();
  ASSERT_TRUE(snapshot);
  LONGLONG before = 0, after = 0;
  snapshot->GetFrameCount(&before);
  for (int i = 0; i < 500 && after < before + 5; ++i) {
    Sleep(20);
    snapshot->GetFrameCount(&after);
  }
  EXPECT_GE(after, before + 5) << "frames through the filter while hidden";
  snapshot = nullptr;
  YieldCounter counter;
  EXPECT_EQ(ZORV_StopOverlay(0), 1);
  EXPECT_EQ(counter.Count(), 0u);
  EXPECT_EQ(g_bSnapshotDone.load(), 1);
}

// Something planted at the temporary file's name is never written through:
// a symbolic link (to a file, or to a name that does not exist yet) or a
// hard link leaves its target as it was and the still lands in a file of
// its own; a FIFO refuses the grab at once instead of blocking it.
TEST_F(Stills, APlantedTemporaryFileIsNotFollowed) {
  enum class Plant { Symlink, DanglingSymlink, HardLink, Fifo };
  struct Case {
    const char* name;
    Plant plant;
    int result;  // of StopOverlay
  };
  const Case cases[] = {
      {"symbolic link", Plant::Symlink, 1},
      {"symbolic link to a new name", Plant::DanglingSymlink, 1},
      {"hard link", Plant::HardLink, 1},
      {"FIFO", Plant::Fifo, 0},
  };
  const std::string victim = m_scratch / "victim.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartLive(320, 240, 0, 0);
    fs::remove(TempFile());
    fs::remove(victim);
    if (c.plant != Plant::DanglingSymlink && c.plant != Plant::Fifo) std::ofstream(victim) << "precious";
    switch (c.plant) {
      case Plant::Symlink:
      case Plant::DanglingSymlink:
        fs::create_symlink(victim, TempFile());
        break;
      case Plant::HardLink:
        fs::create_hard_link(victim, TempFile());
        break;
      case Plant::Fifo:
        ASSERT_EQ(::mkfifo(TempFile().c_str(), 0600), 0);
        break;
    }
    EXPECT_EQ(ZORV_StopOverlay(0), c.result);
    if (c.plant == Plant::DanglingSymlink) {
      EXPECT_FALSE(fs::exists(victim)) << "created through the link";
    } else if (c.plant != Plant::Fifo) {
      EXPECT_EQ(ReadBytes(victim), Bytes({'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}));
    }
    if (c.result == 1) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(TempFile())));
      ExpectStillHeader(ReadBytes(TempFile()), 320, 240, true);
    } else {
      EXPECT_TRUE(fs::is_fifo(fs::symlink_status(TempFile())));
    }
    ZORV_Close();
  }
}
