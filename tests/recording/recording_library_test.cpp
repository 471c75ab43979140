// The recording graph through the exports and the controller, on the
// virtual card (no display: the renderer draws into its null window). Files
// are judged by ffprobe and ffmpeg.
#include <unistd.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "capture_library/exports/state.h"
#include "platform/media/codecs/video_encoder.h"
#include "platform/os/win32.h"
#include "platform/testing/testing.h"
#include "recording_test_util.h"
#include "tests/support/avi_whole.h"

namespace t = platform::testing;
namespace vc = platform::devices::virtual_card;
namespace fs = std::filesystem;
using namespace recording_test;
using namespace std::chrono_literals;
using platform::media::MediaType;

namespace {

class Recording : public ::testing::Test {
 protected:
  void SetUp() override {
    t::ResetDevices();
    t::SetNoDisplay(true);
    t::fault::ClearAll();
    // The virtual devices, whatever this machine has.
    t::SetVideoDevices({{vc::kCaptureName, {}}});
    t::SetAudioDevices({{vc::kAudioName, {}}});
    g_szLastMessage[0] = 0;
  }
  void TearDown() override {
    t::fault::ClearAll();
    if (g_pControl) ZORV_Close();
    t::ResetDevices();
    t::SetNoDisplay(false);
  }
  static CDSControl& Control() { return *g_pControl; }
  static std::string Message() { return g_szLastMessage; }

  // Init at a size and push a standard (export code), as the program does.
  static void Open(int width, int height, int standard) {
    ZORV_Init(0, width, height);
    ASSERT_TRUE(g_pControl);
    ASSERT_EQ(ZORV_SetVideoFormat(standard), 1);
  }

  static bool InGraph(IBaseFilter* filter) {
    if (!filter) return false;
    FILTER_INFO info{};
    filter->QueryFilterInfo(&info);
    if (!info.pGraph) return false;
    info.pGraph->Release();
    return true;
  }

  static LONG MasterStream() {
    auto config = Control().m_pAVIMux.As<IConfigAviMux>();
    LONG master = -2;
    if (config) config->GetMasterStream(&master);
    return master;
  }

  // The connection type of the pin of `filter` called `name`.
  static MediaType PinFormat(IBaseFilter* filter, const char16_t* name) {
    ComPtr<IPin> pin;
    filter->FindPin(name, pin.Put());
    AM_MEDIA_TYPE* mt = nullptr;
    pin.As<IAMStreamConfig>()->GetFormat(&mt);
    MediaType type(*mt);
    DeleteMediaType(mt);
    return type;
  }

  TempDir m_dir;
};

// Each stream's end on the timeline, as ffmpeg reads the packets.
void ExpectStreamsEndTogether(const Probe& p, double tolerance = 0.1) {
  int v = StreamOf(p, "video"), a = StreamOf(p, "audio");
  ASSERT_GE(v, 0);
  ASSERT_GE(a, 0);
  EXPECT_NEAR(p.extents.at(v).end, p.extents.at(a).end, tolerance);
}

}  // namespace

// Five seconds of PAL 352x288 with CD audio; then the stop rebuilds a preview
// at 320x240 and stays in the recording mode until the program re-opens.
TEST_F(Recording, CdQualityPalRecordingThenStopLeavesA320x240Preview) {
  std::string file = m_dir.File("pal.avi");
  Open(352, 288, 3);
  ASSERT_EQ(ZORV_CaptureVideo(file.c_str(), 0, 1), 1);
  ASSERT_EQ(Control().Mode(), 2) << Message();
  EXPECT_EQ(PinFormat(Control().m_pVCap.Get(), u"Capture").Video()->bmiHeader.biWidth, 352);
  EXPECT_EQ(PinFormat(Control().m_pVCap.Get(), u"Capture").Video()->bmiHeader.biHeight, 288);
  EXPECT_EQ(MasterStream(), 1);
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(ZORV_CaptureStop(), 1) << Message();
  EXPECT_EQ(Control().Mode(), 2);
  const BITMAPINFOHEADER preview = PinFormat(Control().m_pVCap.Get(), u"Preview").Video()->bmiHeader;
  EXPECT_EQ(preview.biWidth, 320);
  EXPECT_EQ(preview.biHeight, 240);
  ZORV_Close();

  Probe p = ProbeFile(file);
  ASSERT_EQ(p.status, 0) << p.other;
  int v = StreamOf(p, "video"), a = StreamOf(p, "audio");
  ASSERT_EQ(v, 0);
  ASSERT_EQ(a, 1);
  EXPECT_EQ(Field(p, v, "codec_name"), "rawvideo");
  EXPECT_EQ(Field(p, v, "pix_fmt"), "bgr24");
  EXPECT_EQ(Field(p, v, "width"), "352");
  EXPECT_EQ(Field(p, v, "height"), "288");
  EXPECT_EQ(Field(p, v, "r_frame_rate"), "25/1") << "audio as master, with both streams ending together";
  EXPECT_NEAR(std::atoi(Field(p, v, "nb_frames").c_str()), 125, 6);
  EXPECT_EQ(Field(p, a, "codec_name"), "pcm_s16le");
  EXPECT_EQ(Field(p, a, "sample_rate"), "44100");
  EXPECT_EQ(Field(p, a, "channels"), "2");
  ExpectStreamsEndTogether(p);
  EXPECT_TRUE(zorv_test::AviIsWhole(file));
}

// Video only, whatever quality comes with it: no audio filter in the graph,
// no master stream, one stream in the file. ZORV_Close ends each recording
// mid-way: the file is finished all the same.
TEST_F(Recording, VideoOnlyWithAnyQualityAndCloseMidRecording) {
  for (int quality : {0, 2, 99}) {
    SCOPED_TRACE("quality " + std::to_string(quality));
    std::string file = m_dir.File("video" + std::to_string(quality + 1) + ".avi");
    Open(320, 240, 1);
    ASSERT_EQ(ZORV_CaptureVideo(file.c_str(), quality, 0), 1);
    ASSERT_EQ(Control().Mode(), 2) << Message();
    EXPECT_FALSE(InGraph(Control().m_pACap.Get()));
    EXPECT_EQ(MasterStream(), -1);
    std::this_thread::sleep_for(700ms);
    ZORV_Close();

    Probe p = ProbeFile(file);
    ASSERT_EQ(p.status, 0) << p.other;
    EXPECT_EQ(p["0.codec_type"], "video");
    EXPECT_EQ(p["1.codec_type"], "") << "no audio stream";
    EXPECT_EQ(p["0.r_frame_rate"], "30000/1001");
    EXPECT_NEAR(std::atoi(p["0.nb_frames"].c_str()) * 1.001 / 30, p.extents[0].end, 0.05)
        << "the header counts every frame: it was finished at close, not left at a checkpoint";
    EXPECT_NEAR(p.extents[0].end, 0.7, 0.3);
  }
}

// The file being recorded keeps its name: moving, deleting or replacing it
// fails with a sharing violation while the recording runs (under any of its
// names), and the recording ends complete in that file. Afterwards the file
// moves as any other.
TEST_F(Recording, TheFileBeingRecordedCannotBeMovedOrDeleted) {
  const std::string file = m_dir.File("held.avi");
  const std::string moved = m_dir.File("moved.avi");
  const std::string other = m_dir.File("other.bin");
  const std::string alias = m_dir.File("alias.avi");
  { std::ofstream(other) << "x"; }
  Open(176, 144, 3);
  ASSERT_EQ(ZORV_CaptureVideo(file.c_str(), 0, 1), 1);
  ASSERT_EQ(Control().Mode(), 2) << Message();
  ASSERT_TRUE(fs::exists(file));
  ASSERT_EQ(::link(file.c_str(), alias.c_str()), 0);
  std::this_thread::sleep_for(1s);
  struct Attempt {
    const char* what;
    std::function<BOOL()> call;
  } attempts[] = {
      {"move", [&] { return MoveFileA(file.c_str(), moved.c_str()); }},
      {"move by another name", [&] { return MoveFileA(alias.c_str(), moved.c_str()); }},
      {"delete", [&] { return DeleteFileA(file.c_str()); }},
      {"replace by a copy", [&] { return CopyFileA(other.c_str(), file.c_str(), FALSE); }},
  };
  for (const Attempt& a : attempts) {
    SetLastError(0);
    EXPECT_FALSE(a.call()) << a.what;
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION) << a.what;
  }
  EXPECT_FALSE(fs::exists(moved));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(ZORV_CaptureStop(), 1) << Message();
  ZORV_Close();

  Probe p = ProbeFile(file);
  ASSERT_EQ(p.status, 0) << p.other;
  const int v = StreamOf(p, "video");
  ASSERT_GE(v, 0);
  EXPECT_EQ(Field(p, v, "width"), "176");
  EXPECT_NEAR(std::atoi(Field(p, v, "nb_frames").c_str()), 50, 8) << "two seconds, all in the one file";
  ExpectStreamsEndTogether(p);
  auto decoded = avi_test::DecodeAll(file);
  EXPECT_EQ(decoded.errors, "");

  // Recorded and closed: an ordinary file again.
  EXPECT_TRUE(MoveFileA(file.c_str(), moved.c_str()));
  EXPECT_TRUE(DeleteFileA(alias.c_str()));
}

// With audio on and a quality the interface does not know, nothing is built
// or started: the preview keeps running and no file appears.
TEST_F(Recording, UnknownQualityWithAudioRecordsNothing) {
  for (int quality : {3, -1, 7}) {
    SCOPED_TRACE("quality " + std::to_string(quality));
    std::string file = m_dir.File("unknown.avi");
    Open(320, 240, 1);
    IGraphBuilder* preview = Control().m_pGraph.Get();
    EXPECT_EQ(ZORV_CaptureVideo(file.c_str(), quality, 1), 1);
    EXPECT_EQ(Control().Mode(), 1);
    EXPECT_EQ(Control().m_pGraph.Get(), preview);
    std::this_thread::sleep_for(200ms);
    ZORV_Close();
    EXPECT_FALSE(fs::exists(file));
  }
}

// A second ZORV_CaptureVideo while recording answers 1 and leaves the graph
// as it is: the first file goes on, the second name is never written.
TEST_F(Recording, CaptureVideoWhileRecordingDoesNotRebuild) {
  std::string first = m_dir.File("first.avi"), second = m_dir.File("second.avi");
  Open(320, 240, 3);
  ASSERT_EQ(ZORV_CaptureVideo(first.c_str(), 0, 1), 1);
  ASSERT_EQ(Control().Mode(), 2) << Message();
  IGraphBuilder* graph = Control().m_pGraph.Get();
  IBaseFilter* mux = Control().m_pAVIMux.Get();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(ZORV_CaptureVideo(second.c_str(), 1, 1), 1);
  EXPECT_EQ(Control().m_pGraph.Get(), graph);
  EXPECT_EQ(Control().m_pAVIMux.Get(), mux);
  EXPECT_EQ(Control().Mode(), 2);
  std::this_thread::sleep_for(700ms);
  ZORV_CaptureStop();
  ZORV_Close();
  EXPECT_FALSE(fs::exists(second));
  Probe p = ProbeFile(first);
  ASSERT_EQ(p.status, 0) << p.other;
  EXPECT_EQ(p["1.codec_name"], "pcm_s16le") << "the first recording's quality holds";
  EXPECT_NEAR(p.extents[0].end, 1.2, 0.3) << "one recording across both calls";
}

// A mux that refuses the master stream: the build goes on with the message,
// and the file has both streams at the video's own rate.
TEST_F(Recording, FailingSetMasterStreamStillRecords) {
  std::string file = m_dir.File("nomaster.avi");
  Open(320, 240, 3);
  t::fault::Set("IConfigAviMux::SetMasterStream", E_FAIL);
  ASSERT_EQ(Control().VCRRecordInitial(file.c_str(), 0, 320, 240), 1);
  EXPECT_EQ(Message(), "SetMasterStream failed!");
  EXPECT_EQ(t::fault::Hits("IConfigAviMux::SetMasterStream"), 1);
  EXPECT_EQ(MasterStream(), -1);
  ASSERT_EQ(Control().StartRecord(), 1);
  std::this_thread::sleep_for(1500ms);
  ZORV_Close();
  Probe p = ProbeFile(file);
  ASSERT_EQ(p.status, 0) << p.other;
  EXPECT_EQ(p["0.r_frame_rate"], "25/1");
  EXPECT_EQ(p["1.codec_name"], "pcm_s16le");
  ExpectStreamsEndTogether(p);
}

// A name of 300 single-byte characters: the writer gets its first 255, and
// that is the file that appears.
TEST_F(Recording, LongFileNameIsCutTo255Bytes) {
  std::string dir = m_dir.Path().string() + "/";
  ASSERT_LT(dir.size(), 200u);
  std::string name = dir + std::string(300 - dir.size(), 'n');
  std::string cut = name.substr(0, 255);
  Open(320, 240, 3);
  ASSERT_EQ(ZORV_CaptureVideo(name.c_str(), 2, 1), 1);
  ASSERT_EQ(Control().Mode(), 2) << Message();
  LPWSTR current = nullptr;
  ASSERT_EQ(Control().m_pFileWriter.As<IFileSinkFilter>()->GetCurFile(&current, nullptr), S_OK);
  std::u16string given(current);
  CoTaskMemFree(current);
  EXPECT_EQ(given.size(), 255u);
  EXPECT_EQ(platform::com::ToUtf8(given), cut);
  std::this_thread::sleep_for(600ms);
  ZORV_CaptureStop();
  ZORV_Close();
  Probe p = ProbeFile(cut);
  ASSERT_EQ(p.status, 0) << p.other;
  EXPECT_EQ(p["1.codec_name"], "pcm_u8");
  EXPECT_EQ(p["1.sample_rate"], "11025");
}

namespace {

// An audio input whose "Capture" pin offers a chosen list of types, and
// records what SetFormat was given. It connects in the format last set.
class ListedAudioPin : public platform::media::OutputPin, public IAMStreamConfig {
 public:
  ListedAudioPin(platform::media::BaseFilter* f, std::vector<MediaType> offered, std::vector<MediaType>* setLog)
      : OutputPin(f, PINDIR_OUTPUT, u"Capture", PIN_CATEGORY_CAPTURE),
        m_offered(std::move(offered)),
        m_current(m_offered.front()),
        m_setLog(setLog) {}
  HRESULT QueryInterface(REFIID iid, void** ppv) override { return BasePin::QueryInterface(iid, ppv); }
  ULONG AddRef() override { return BasePin::AddRef(); }
  ULONG Release() override { return BasePin::Release(); }
  void* QueryPinInterface(REFIID iid) override {
    return iid == IAMStreamConfig::kIid ? static_cast<IAMStreamConfig*>(this) : nullptr;
  }
  std::vector<MediaType> MediaTypes() override { return m_offered; }
  HRESULT CheckMediaType(const MediaType& mt) override {
    return mt.Get().majortype == MEDIATYPE_Audio && mt.Wave() ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT Connect(IPin* receivePin, const AM_MEDIA_TYPE* mt) override {
    return OutputPin::Connect(receivePin, mt ? mt : &m_current.Get());
  }
  HRESULT SetFormat(AM_MEDIA_TYPE* mt) override {
    m_setLog->push_back(MediaType(*mt));
    m_current = *mt;
    return S_OK;
  }
  HRESULT GetFormat(AM_MEDIA_TYPE** mt) override {
    *mt = m_current.Detached();
    return S_OK;
  }
  HRESULT GetNumberOfCapabilities(int* count, int* size) override {
    *count = static_cast<int>(m_offered.size());
    *size = 52;
    return S_OK;
  }
  HRESULT GetStreamCaps(int index, AM_MEDIA_TYPE** mt, BYTE*) override {
    if (index < 0 || index >= static_cast<int>(m_offered.size())) return S_FALSE;
    *mt = m_offered[static_cast<size_t>(index)].Detached();
    return S_OK;
  }

 private:
  std::vector<MediaType> m_offered;
  MediaType m_current;
  std::vector<MediaType>* m_setLog;
};

class ListedAudio : public platform::media::BaseFilter {
 public:
  ListedAudio(std::vector<MediaType> offered, std::vector<MediaType>* setLog)
      : BaseFilter(platform::com::Guid("{0B1D2E33-4A5F-4E6D-8C7B-9A0F1E2D3C4B}")) {
    AddPin(std::make_unique<ListedAudioPin>(this, std::move(offered), setLog));
  }
};

MediaType Pcm(int channels, int rate, int bits, uint32_t bytesPerSecond = 0) {
  MediaType t = MediaType::Audio(channels, rate, bits);
  if (bytesPerSecond) {
    WAVEFORMATEX w = *t.Wave();
    w.nAvgBytesPerSec = bytesPerSecond;
    t.SetFormat(FORMAT_WaveFormatEx, &w, sizeof w);
  }
  return t;
}
MediaType NotPcm(int channels, int rate, int bits) {
  MediaType t = MediaType::Audio(channels, rate, bits);
  WAVEFORMATEX w = *t.Wave();
  w.wFormatTag = 3;  // IEEE float
  t.SetFormat(FORMAT_WaveFormatEx, &w, sizeof w);
  return t;
}
MediaType NotWaveFormat(int channels, int rate, int bits) {
  MediaType t = MediaType::Audio(channels, rate, bits);
  t.Ptr()->formattype = FORMAT_None;
  return t;
}

std::string Describe(const MediaType& t) {
  const WAVEFORMATEX* w = t.Wave();
  if (!w) return "(no wave format)";
  return std::to_string(w->wFormatTag) + ":" + std::to_string(w->nChannels) + "/" + std::to_string(w->nSamplesPerSec) +
         "/" + std::to_string(w->wBitsPerSample) + "@" + std::to_string(w->nAvgBytesPerSec);
}

}  // namespace

// The type given to the "Capture" pin is the first one offered that is PCM
// in a wave format with exactly the quality's channels, rate and bits, taken
// whole; near misses before it are passed over. With no such type the pin
// keeps its format, and the last message says what is recorded instead of
// what was asked. The front end's 48 kHz formats stand in for the quality.
TEST_F(Recording, PcmTypeChoiceTakesOnlyTheExactType) {
  struct Case {
    const char* what;
    int quality;
    std::vector<MediaType> offered;
    std::string chosen;  // "" when SetFormat must not be called
    std::string archival = "";
    std::string kept = "";  // the message's words when nothing matched
  };
  const Case cases[] = {
      {"cd after near misses",
       0,
       {Pcm(2, 44100, 8), Pcm(1, 44100, 16), Pcm(2, 48000, 16), NotPcm(2, 44100, 16), NotWaveFormat(2, 44100, 16),
        Pcm(2, 44100, 16)},
       "1:2/44100/16@176400"},
      {"radio", 1, {Pcm(1, 22050, 16), Pcm(2, 22050, 8), Pcm(1, 22050, 8), Pcm(1, 11025, 8)}, "1:1/22050/8@22050"},
      {"telephone: the first match whole", 2, {Pcm(1, 11025, 8, 11111), Pcm(1, 11025, 8)}, "1:1/11025/8@11111"},
      {"no match",
       0,
       {Pcm(1, 22050, 8), Pcm(2, 48000, 16)},
       "",
       "",
       "offers no 44100 Hz 16-bit stereo sound: recording 22050 Hz 8-bit mono instead"},
      {"48 kHz in place of the quality", 2, {Pcm(2, 44100, 16), Pcm(2, 48000, 16)}, "1:2/48000/16@192000", "48k"},
      {"48 kHz 24-bit from a device without it",
       0,
       {Pcm(2, 44100, 16), Pcm(2, 48000, 16)},
       "",
       "48k24",
       "offers no 48000 Hz 24-bit stereo sound: recording 44100 Hz 16-bit stereo instead"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_szLastMessage[0] = 0;
    platform::media::RecordingChoices choices;
    choices.audioFormat = c.archival;
    platform::testing::Host().SetRecording(choices);
    std::vector<MediaType> setLog;
    std::vector<MediaType> offered = c.offered;
    t::SetAudioDevices({{u"Listed Audio", [&setLog, offered](IBaseFilter** out) {
                           *out = new ListedAudio(offered, &setLog);
                           return S_OK;
                         }}});
    Open(320, 240, 3);
    ASSERT_EQ(ZORV_CaptureVideo(m_dir.File("choice.avi").c_str(), c.quality, 1), 1);
    ASSERT_TRUE(InGraph(Control().m_pACap.Get()));
    if (c.kept.empty())
      EXPECT_EQ(Message().find("offers no"), std::string::npos) << Message();
    else
      EXPECT_NE(Message().find(c.kept), std::string::npos) << Message();
    if (c.chosen.empty()) {
      EXPECT_TRUE(setLog.empty()) << Describe(setLog.front());
    } else {
      ASSERT_EQ(setLog.size(), 1u);
      EXPECT_EQ(Describe(setLog.front()), c.chosen);
      // What the file will hold: the mux's audio input took the chosen type.
      ComPtr<IPin> audioIn;
      Control().m_pAVIMux->FindPin(u"Input 02", audioIn.Put());
      ASSERT_TRUE(audioIn);
      AM_MEDIA_TYPE connected{};
      ASSERT_EQ(audioIn->ConnectionMediaType(&connected), S_OK);
      EXPECT_EQ(Describe(MediaType(connected)), c.chosen);
      FreeMediaType(connected);
    }
    ZORV_Close();
  }
  platform::testing::Host().SetRecording({});
}

// ---- compressed recordings ----------------------------------------------------------

namespace {

// The filter a pin is connected to, or null.
ComPtr<IBaseFilter> PeerFilter(IBaseFilter* filter, const char16_t* pinName) {
  ComPtr<IPin> pin, peer;
  filter->FindPin(pinName, pin.Put());
  if (!pin || FAILED(pin->ConnectedTo(peer.Put())) || !peer) return {};
  PIN_INFO info{};
  peer->QueryPinInfo(&info);
  return ComPtr<IBaseFilter>::Adopt(info.pFilter);
}

class CompressedRecording : public Recording {
 protected:
  void TearDown() override {
    Recording::TearDown();
    platform::testing::Host().SetRecording({});
    platform::testing::Host().SetDevices(CLSID_VideoCompressorCategory, std::nullopt);
  }
};

}  // namespace

// The platform's choice decides the graph: raw video goes from the Smart
// Tee's capture output straight to the mux; a chosen codec puts its
// compressor between them, with the quality asked for.
TEST_F(CompressedRecording, TheChosenCompressorSitsBetweenTeeAndMux) {
  struct Case {
    const char* codec;
    int quality;
    const char* codecName;
  };
  for (const Case& c : {Case{"raw", -1, "rawvideo"}, Case{"h264", 40, "h264"}}) {
    SCOPED_TRACE(c.codecName);
    platform::media::RecordingChoices choices;
    choices.codec = c.codec;
    choices.quality = c.quality;
    platform::testing::Host().SetRecording(choices);
    std::string file = m_dir.File(std::string(c.codecName) + ".avi");
    Open(352, 288, 3);
    ASSERT_EQ(ZORV_CaptureVideo(file.c_str(), 0, 1), 1);
    ASSERT_EQ(Control().Mode(), 2) << Message();
    ComPtr<IBaseFilter> afterTee = PeerFilter(Control().lpSamrtTee.Get(), u"Capture");
    ASSERT_TRUE(afterTee);
    if (std::string(c.codec) == "raw") {
      EXPECT_FALSE(Control().m_compressor);
      EXPECT_EQ(afterTee.Get(), Control().m_pAVIMux.Get());
    } else {
      ASSERT_TRUE(Control().m_compressor);
      EXPECT_EQ(afterTee.Get(), Control().m_compressor.Get());
      EXPECT_EQ(PeerFilter(Control().m_compressor.Get(), u"Out").Get(), Control().m_pAVIMux.Get());
      double quality = 0;
      Control().m_compressor.As<IAMVideoCompression>()->get_Quality(&quality);
      EXPECT_DOUBLE_EQ(quality, 0.4);
    }
    std::this_thread::sleep_for(1500ms);
    ZORV_CaptureStop();
    ZORV_Close();
    Probe p = ProbeFile(file);
    ASSERT_EQ(p.status, 0) << p.other;
    EXPECT_EQ(Field(p, 0, "codec_name"), c.codecName);
    ExpectStreamsEndTogether(p);
  }
}

// A chosen codec that the machine does not offer: the build fails with a
// message, and no file is written in its place.
TEST_F(CompressedRecording, MissingCompressorFailsTheBuild) {
  platform::media::RecordingChoices choices;
  choices.codec = "ffv1";
  platform::testing::Host().SetRecording(choices);
  platform::testing::Host().SetDevices(CLSID_VideoCompressorCategory, std::vector<platform::media::DeviceEntry>{});
  std::string file = m_dir.File("missing.avi");
  Open(352, 288, 3);
  EXPECT_EQ(ZORV_CaptureVideo(file.c_str(), 0, 1), 1);
  EXPECT_NE(Control().Mode(), 2);
  EXPECT_EQ(Message(), "Cannot record!");
  EXPECT_FALSE(Control().m_compressor);
  ZORV_Close();
  EXPECT_FALSE(fs::exists(file));
}


// A file-size limit (ulimit -f, SIGXFSZ at its default) ends a recording as
// a full disk does: the process lives, the graph reports EC_ERRORABORT, the
// stop is clean, and the file holds what fitted and reads whole. In a child
// process, whose limit and signal state stay its own.
TEST_F(Recording, FileSizeLimitEndsTheRecordingLikeAFullDisk) {
  const std::string file = m_dir.File("limited.avi");
  const rlim_t limit = 3'000'000;
  enum Exit { kAborted = 0, kNoAbort = 3, kStopFailed = 4, kNotRecording = 5 };
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    rlimit fsize{};
    ::getrlimit(RLIMIT_FSIZE, &fsize);
    fsize.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &fsize);
    ::signal(SIGXFSZ, SIG_DFL);  // as a shell leaves it
    ZORV_Init(0, 320, 240);
    ZORV_CaptureVideo(file.c_str(), 0, 1);
    if (!g_pControl || g_pControl->Mode() != 2 || !g_pControl->m_pME) ::_exit(kNotRecording);
    bool aborted = false;
    for (int i = 0; i < 3000 && !aborted; ++i) {
      long code = 0;
      LONG_PTR p1 = 0, p2 = 0;
      if (g_pControl->m_pME->GetEvent(&code, &p1, &p2, 10) == S_OK) {
        aborted = code == EC_ERRORABORT;
        g_pControl->m_pME->FreeEventParams(code, p1, p2);
      }
    }
    const int stopped = ZORV_CaptureStop();
    ZORV_Close();
    ::_exit(!aborted ? kNoAbort : stopped != 1 ? kStopFailed : kAborted);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kAborted) << "3: no EC_ERRORABORT, 4: the stop failed, 5: did not record";

  EXPECT_LE(fs::file_size(file), limit);
  Probe p = ProbeFile(file);
  ASSERT_EQ(p.status, 0) << p.other;
  EXPECT_EQ(p.other, "");
  const int v = StreamOf(p, "video");
  ASSERT_EQ(v, 0);
  // The header counts every frame written; ffprobe leaves out the empty
  // chunks that stand for frames dropped on a busy machine.
  const int frames = std::atoi(p[std::to_string(v) + ".nb_frames"].c_str());
  EXPECT_GE(p.extents.at(v).packets, 5) << "what fitted below the limit";
  EXPECT_GE(frames, p.extents.at(v).packets) << "the header counts what the file holds";
  EXPECT_TRUE(zorv_test::AviIsWhole(file));
}
