// The AVI writer under the conditions of a real recording: producers faster
// than the disk, files past 1 GB, a process killed mid-recording, a full
// disk. Files judged by ffprobe and ffmpeg.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "avi_test_util.h"
#include "ffprobe_judge.h"
#include "platform/media/avi/avi_writer.h"
#include "tests/support/avi_whole.h"

using platform::media::AviWriter;
using namespace avi_test;
using namespace std::chrono_literals;

namespace {

constexpr REFERENCE_TIME kFrame25 = 400000;
const WAVEFORMATEX kCd = Pcm(2, 44100, 16);
constexpr size_t kCdPerFrame = 44100 / 25 * 4;  // bytes of CD audio per 25 fps frame

// A queue that holds a single frame: a producer that never waits must drop,
// and every drop must still take its place on the timeline (empty video
// chunks, silent audio), so the durations hold.
TEST(AviQueue, FullQueueDropsAndCountsWithoutBreakingTheTimeline) {
  TempDir dir;
  std::string path = dir.File("drops.avi");
  const int frames = 300;
  std::vector<uint8_t> frame = Frame(352, 288, 1);
  std::vector<uint8_t> audio(kCdPerFrame, 0x11);
  AviWriter::Options options;
  options.queueBytes = frame.size() + audio.size();
  AviWriter w(options);
  ASSERT_EQ(0, w.Open(path));
  ASSERT_EQ(0, w.AddVideoStream(Rgb24(352, 288), kFrame25));
  ASSERT_EQ(1, w.AddAudioStream(kCd));
  w.SetMasterStream(1);
  int refused = 0;
  for (int i = 0; i < frames; ++i) {
    refused += !w.WriteAudio(audio.data(), audio.size());
    refused += !w.WriteVideoFrame(frame.data(), frame.size(), i * kFrame25);
  }
  ASSERT_EQ(0, w.Close());

  EXPECT_GT(w.FramesDropped(), 0u);
  EXPECT_GT(w.FramesWritten(), 0u);
  EXPECT_EQ(uint64_t(frames), w.FramesWritten() + w.FramesDropped());
  EXPECT_EQ(uint64_t(refused), w.FramesDropped() + w.AudioBytesDropped() / audio.size());
  EXPECT_EQ(uint64_t(frames) * audio.size(), w.AudioBytes()) << "silence stands in for dropped audio";

  Probe f = ProbeFile(path);
  ASSERT_EQ(0, f.status) << f.other;
  EXPECT_EQ(std::to_string(frames), f["0.nb_frames"]);
  EXPECT_EQ("25/1", f["0.r_frame_rate"]);
  EXPECT_EQ(int(w.FramesWritten()), f.extents[0].packets);
  EXPECT_EQ(std::to_string(frames * 44100 / 25), f["1.nb_frames"]);
  EXPECT_NEAR(12.0, f.extents[1].end, 0.05);
}

// A producer that waits for room wakes the writer, even with less queued
// than the writer waits for by itself: it is not left until the writer's
// next timed write or checkpoint.
TEST(AviQueue, ProducerWaitingForRoomIsNotLeftWaiting) {
  TempDir dir;
  const std::string path = dir.File("waits.avi");
  const int frames = 25;
  std::vector<uint8_t> frame = Frame(704, 576, 1);
  AviWriter::Options options;
  options.waitWhenFull = true;
  options.writeBehind = std::chrono::hours(1);
  options.checkpointInterval = std::chrono::hours(1);
  AviWriter w(options);
  ASSERT_EQ(0, w.Open(path));
  ASSERT_EQ(0, w.AddVideoStream(Rgb24(704, 576), kFrame25));
  std::atomic<int> written{0};
  std::thread producer([&] {
    for (int i = 0; i < frames && w.WriteVideoFrame(frame.data(), frame.size(), i * kFrame25); ++i) ++written;
  });
  // Far beyond what the frames take; a producer left waiting never gets there.
  const auto giveUp = std::chrono::steady_clock::now() + 30s;
  while (written < frames && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(frames, written.load()) << "the producer was left waiting for room";
  ASSERT_EQ(0, w.Close());  // lets a stalled producer go
  producer.join();
  EXPECT_EQ(uint64_t(written.load()), w.FramesWritten());
}

// Close while a video and an audio thread are still writing: it neither
// hangs nor loses what it accepted, and producers are refused after it.
// Every frame a producer was told would be written is in the file.
TEST(AviQueue, CloseWhileProducersWrite) {
  TempDir dir;
  for (int round = 0; round < 12; ++round) {
    std::string path = dir.File("race" + std::to_string(round) + ".avi");
    AviWriter::Options options;
    options.queueBytes = 256 * 1024;
    AviWriter w(options);
    ASSERT_EQ(0, w.Open(path));
    ASSERT_EQ(0, w.AddVideoStream(Rgb24(64, 48), kFrame25));
    ASSERT_EQ(1, w.AddAudioStream(kCd));
    std::atomic<uint64_t> framesAccepted{0}, audioAccepted{0};
    std::atomic<bool> stop{false};
    std::thread video([&] {
      std::vector<uint8_t> frame = Frame(64, 48, 0);
      for (int i = 0; !stop; ++i) {
        framesAccepted += w.WriteVideoFrame(frame.data(), frame.size(), i * kFrame25);
        std::this_thread::sleep_for(50us);
      }
    });
    std::thread audio([&] {
      std::vector<uint8_t> block(kCdPerFrame, 0);
      while (!stop) {
        audioAccepted += w.WriteAudio(block.data(), block.size()) ? block.size() : 0;
        std::this_thread::sleep_for(50us);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + round * 3));
    EXPECT_EQ(0, w.Close());
    stop = true;
    video.join();
    audio.join();
    EXPECT_EQ(framesAccepted.load(), w.FramesWritten());
    EXPECT_EQ(audioAccepted.load() + w.AudioBytesDropped(), w.AudioBytes());
    EXPECT_FALSE(w.WriteDroppedFrame()) << "taken after Close";
    if (round % 4 == 3) {
      Probe f = ProbeFile(path);
      ASSERT_EQ(0, f.status) << f.other;
      EXPECT_EQ(std::to_string(w.FramesWritten() + w.FramesDropped()), f["0.nb_frames"]);
      EXPECT_EQ(int(w.FramesWritten()), f.extents[0].packets);
      EXPECT_EQ(std::to_string(w.AudioBytes() / 4), f["1.nb_frames"]);
    }
  }
}

// Frames of 1920x1080 past 1 GB: the file continues in an AVIX RIFF and
// ffmpeg decodes every frame of it.
TEST(AviLarge, FilePastOneGigabyteDecodesEveryFrame) {
  TempDir dir;
  std::string path = dir.File("large.avi");
  const int frames = 180;  // 1.12 GB of video
  std::vector<uint8_t> frame = Frame(1920, 1080, 3);
  std::vector<uint8_t> audio(kCdPerFrame, 0);
  {
    AviWriter::Options options;
    options.waitWhenFull = true;
    AviWriter w(options);
    ASSERT_EQ(0, w.Open(path));
    ASSERT_EQ(0, w.AddVideoStream(Rgb24(1920, 1080), kFrame25));
    ASSERT_EQ(1, w.AddAudioStream(kCd));
    w.SetMasterStream(1);
    for (int i = 0; i < frames; ++i) {
      frame[0] = uint8_t(i);
      ASSERT_TRUE(w.WriteAudio(audio.data(), audio.size()));
      ASSERT_TRUE(w.WriteVideoFrame(frame.data(), frame.size(), i * kFrame25));
    }
    ASSERT_EQ(0, w.Close());
    EXPECT_EQ(uint64_t(frames), w.FramesWritten());
    EXPECT_GT(w.FileBytes(), uint64_t(1) << 30);
    EXPECT_EQ(w.FileBytes(), fs::file_size(path));
  }
  EXPECT_TRUE(zorv_test::AviIsWhole(path, frames));
  Probe f = ProbeFile(path);
  EXPECT_EQ(std::to_string(frames), f["0.nb_frames"]);
  EXPECT_EQ(frames, f.extents[0].packets);
  EXPECT_NEAR(7.2, f.extents[1].end, 0.05);
}

// A recording whose process is killed 3 s in: ffmpeg decodes at least 2 s
// of it, and the header alone (brought up to date about once a second)
// already covers more than 1.5 s.
TEST(AviCrash, KilledProcessLeavesAReadableFile) {
  TempDir dir;
  std::string path = dir.File("killed.avi");
  pid_t child = ::fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    // Records in real time until killed.
    AviWriter w;
    if (w.Open(path) || w.AddVideoStream(Rgb24(352, 288), kFrame25) != 0 || w.AddAudioStream(kCd) != 1) _exit(2);
    w.SetMasterStream(1);
    std::vector<uint8_t> frame = Frame(352, 288, 5);
    std::vector<uint8_t> audio(kCdPerFrame, 0);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 25 * 30; ++i) {
      std::this_thread::sleep_until(start + i * 40ms);
      w.WriteAudio(audio.data(), audio.size());
      w.WriteVideoFrame(frame.data(), frame.size(), i * kFrame25);
    }
    _exit(3);
  }
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(0, ::kill(child, SIGKILL));
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own with " << WEXITSTATUS(status);

  Probe f = ProbeFile(path);
  ASSERT_EQ(0, f.status) << f.other;
  EXPECT_GE(std::atoi(f["0.nb_frames"].c_str()), 38) << "header frame count";
  EXPECT_GE(Num(f, "0.duration"), 1.5) << "header duration";
  EXPECT_GE(f.extents[0].end, 2.0);
  EXPECT_GE(f.extents[1].end, 2.0);
  Decode d = DecodeAll(path);
  EXPECT_EQ(0, d.status) << d.errors;
  EXPECT_GE(d.frames, 50);
}

// A file size limit (SIGXFSZ ignored) stands in for a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &m_saved);
    m_savedHandler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = m_saved;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() { Lift(); }
  void Lift() {
    if (m_lifted) return;
    m_lifted = true;
    ::setrlimit(RLIMIT_FSIZE, &m_saved);
    ::signal(SIGXFSZ, m_savedHandler);
  }

 private:
  rlimit m_saved{};
  sighandler_t m_savedHandler = SIG_DFL;
  bool m_lifted = false;
};

// The disk fills mid-recording: the callback reports the error once, the
// writer takes no more data, and what it wrote stays a valid file whose
// header matches its content.
TEST(AviDiskFull, WriteErrorEndsTheRecordingWithAReadableFile) {
  TempDir dir;
  std::string path = dir.File("full.avi");
  const rlim_t limit = 5'000'000;
  std::atomic<int> calls{0}, reported{0};
  AviWriter w;
  {
    FileSizeLimit fsize(limit);
    ASSERT_EQ(0, w.Open(path));
    ASSERT_EQ(0, w.AddVideoStream(Rgb24(352, 288), kFrame25));
    ASSERT_EQ(1, w.AddAudioStream(kCd));
    w.SetMasterStream(1);
    w.SetErrorCallback([&](int err) {
      calls++;
      reported = err;
    });
    std::vector<uint8_t> frame = Frame(352, 288, 9);
    std::vector<uint8_t> audio(kCdPerFrame, 0);
    // Paced a little so the error arrives while data is still coming.
    for (int i = 0; i < 100; ++i) {
      w.WriteAudio(audio.data(), audio.size());
      w.WriteVideoFrame(frame.data(), frame.size(), i * kFrame25);
      std::this_thread::sleep_for(1ms);
    }
    for (int i = 0; i < 200 && w.Error() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(w.WriteVideoFrame(frame.data(), frame.size(), 100 * kFrame25)) << "data taken after the error";
    EXPECT_FALSE(w.WriteAudio(audio.data(), audio.size()));
    EXPECT_EQ(EFBIG, w.Close());
  }
  EXPECT_EQ(1, calls.load());
  EXPECT_EQ(EFBIG, reported.load());
  EXPECT_EQ(EFBIG, w.Error());
  EXPECT_NE(std::string::npos, w.ErrorText().find(path)) << w.ErrorText();
  EXPECT_NE(std::string::npos, w.ErrorText().find(std::strerror(EFBIG))) << w.ErrorText();
  EXPECT_LE(fs::file_size(path), limit);
  EXPECT_EQ(w.FileBytes(), fs::file_size(path));

  Probe f = ProbeFile(path);
  ASSERT_EQ(0, f.status) << f.other;
  EXPECT_EQ("", f.other);
  int headerFrames = std::atoi(f["0.nb_frames"].c_str());
  EXPECT_GE(headerFrames, 10);
  EXPECT_EQ(headerFrames, f.extents[0].packets);
  EXPECT_EQ(uint64_t(headerFrames), w.FramesWritten());
  EXPECT_TRUE(zorv_test::AviIsWhole(path));
}

// A super index with room for few index chunks, many small RIFFs and a
// checkpoint every millisecond: once the index is full the recording ends
// as if the disk were full, and the file stays whole.
TEST(AviIndexCapacity, FullSuperIndexEndsTheRecordingCleanly) {
  TempDir dir;
  std::string path = dir.File("index.avi");
  AviWriter::Options options;
  options.superIndexSlots = 8;
  options.riffLimit = 1'000'000;
  options.checkpointInterval = 1ms;
  options.waitWhenFull = true;
  std::atomic<int> reported{0};
  AviWriter w(options);
  ASSERT_EQ(0, w.Open(path));
  ASSERT_EQ(0, w.AddVideoStream(Rgb24(352, 288), kFrame25));
  w.SetErrorCallback([&](int err) { reported = err; });
  std::vector<uint8_t> frame = Frame(352, 288, 2);
  for (int i = 0; i < 125 && w.Error() == 0; ++i) {
    w.WriteVideoFrame(frame.data(), frame.size(), i * kFrame25);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(EFBIG, w.Close());
  EXPECT_EQ(EFBIG, reported.load());
  EXPECT_NE(std::string::npos, w.ErrorText().find("index")) << w.ErrorText();

  Probe f = ProbeFile(path);
  ASSERT_EQ(0, f.status) << f.other;
  int headerFrames = std::atoi(f["0.nb_frames"].c_str());
  EXPECT_GE(headerFrames, 3);
  EXPECT_EQ(headerFrames, f.extents[0].packets);
  EXPECT_EQ(uint64_t(headerFrames), w.FramesWritten());
  EXPECT_TRUE(zorv_test::AviIsWhole(path, headerFrames));
}

// A device that is always full: the first write fails, the error reaches
// the callback, and Close neither hangs nor loses the error.
TEST(AviDiskFull, DeviceFullFromTheFirstWrite) {
  std::atomic<int> reported{0};
  AviWriter w;
  ASSERT_EQ(0, w.Open("/dev/full"));
  ASSERT_EQ(0, w.AddVideoStream(Rgb24(64, 48), kFrame25));
  w.SetErrorCallback([&](int err) { reported = err; });
  std::vector<uint8_t> frame = Frame(64, 48, 0);
  EXPECT_TRUE(w.WriteVideoFrame(frame.data(), frame.size(), 0));
  EXPECT_EQ(ENOSPC, w.Close());
  EXPECT_EQ(ENOSPC, reported.load());
  EXPECT_EQ(0u, w.FramesWritten());
}

TEST(AviOpen, FailuresNameThePathAndTheReason) {
  TempDir dir;
  struct Case {
    std::string path;
    int err;
  } cases[] = {
      {dir.File("missing/capture.avi"), ENOENT},
      {dir.File(""), EISDIR},
  };
  for (const Case& c : cases) {
    AviWriter w;
    EXPECT_EQ(c.err, w.Open(c.path)) << c.path;
    EXPECT_EQ(c.err, w.Error());
    EXPECT_NE(std::string::npos, w.ErrorText().find(c.path)) << w.ErrorText();
    EXPECT_NE(std::string::npos, w.ErrorText().find(std::strerror(c.err))) << w.ErrorText();
    EXPECT_EQ(-1, w.AddVideoStream(Rgb24(64, 48), kFrame25)) << "a stream on a file that is not open";
    EXPECT_EQ(c.err, w.Close());
  }
}

}  // namespace
