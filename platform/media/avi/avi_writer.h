// AviWriter: the file-writing engine behind the AVI Mux and File Writer.
//
// Data flow: capture threads call WriteVideoFrame / WriteAudio, which queue
// the data (a reference on the sample that holds it, or else a copy) in a
// queue bounded in bytes and return at once; the writer's own
// thread takes chunks off the queue and appends them to the file (AviFile)
// in batches: when the queue holds a megabyte (a standard-definition
// frame), or else every `writeBehind` (one wake-up and one write for several
// small frames and audio blocks); and about once a second it writes index chunks and
// rewrites the header's sizes and counts, so a killed process leaves a
// readable file. A producer never
// waits for the disk: when the queue is full, a video frame is dropped and
// counted and written as an empty chunk, and audio is written as silence of
// the same length, so the timeline holds.
//
// Ownership: given a holder (the sample the data lives in), the writer adds
// a reference and releases it once the data is on its way to the disk; the
// caller must not change the data meanwhile. Without one, Write* copies what
// it needs before it returns. The error callback runs on the writer's thread, once,
// when a write fails; the writer then stops taking data and makes what it
// wrote readable.
//
// Order of calls: Open, then AddVideoStream / AddAudioStream / SetMasterStream
// / SetOutputCompatibilityIndex / SetErrorCallback, then the Write* calls
// (the first one fixes the streams), then Close (also from the destructor).
// One thread writes video and one writes audio; Close may come from a third.
// Streams are numbered in the order they are added, so video first gives
// the chunk ids '00db' and '01wb' and makes the audio stream number 1, the
// number IConfigAviMux::SetMasterStream passes on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/com.h"
#include "platform/media/avi/avi_file.h"
#include "platform/media/formats.h"

namespace platform::media {

class AviWriter {
 public:
  struct Options {
    size_t queueBytes = size_t(96) << 20;
    std::chrono::milliseconds checkpointInterval{1000};
    // The longest queued data waits for the disk when it is less than a
    // batch; the first data of a file goes out at once.
    std::chrono::milliseconds writeBehind{500};
    uint64_t riffLimit = avi::kDefaultRiffLimit;
    uint32_t superIndexSlots = 2048;
    // For tests and benchmarks that write as fast as the disk takes it: a
    // producer waits for room in the queue instead of dropping.
    bool waitWhenFull = false;
    // Runs on the writer's thread before each batch goes to the file: a
    // test stands a slow disk in with it.
    std::function<void()> beforeWrite;
  };

  AviWriter();
  explicit AviWriter(Options options);
  ~AviWriter();
  AviWriter(const AviWriter&) = delete;
  AviWriter& operator=(const AviWriter&) = delete;

  // Creates (truncates) the file at a POSIX path and starts the writer's
  // thread. Returns 0 or an errno value (also kept in Error()).
  int Open(const std::string& path);
  // Streams are numbered in the order they are added. Return the stream's
  // number, or -1 when refused (after the first write, a second stream of the
  // same kind, a format that cannot be written). Compressed video names its
  // FourCC in biCompression and may bring the codec's private data.
  int AddVideoStream(const BITMAPINFOHEADER& format, REFERENCE_TIME frameDuration,
                     std::span<const uint8_t> codecData = {});
  int AddAudioStream(const WAVEFORMATEX& format);
  // The video stream's shape, standard and fields, for its 'vprp' header;
  // before the first write. Without it the stream has no 'vprp'.
  void SetVideoFields(const VideoFieldInfo& fields);
  // -1: none. An audio stream as master sets the video rate in the header at
  // Close so that the frames last as long as the audio.
  void SetMasterStream(int stream);
  // Whether the first RIFF gets a legacy 'idx1' index (default yes).
  void SetOutputCompatibilityIndex(bool write);
  void SetErrorCallback(std::function<void(int err)> callback);

  // From the capture threads; never block (unless Options::waitWhenFull).
  // `start` is the frame's start time (100 ns); a gap of whole frame times
  // since the previous frame is filled with empty chunks. Return true when
  // the data will be written. A frame of compressed video that needs the
  // ones before it is not a key frame. With a `holder`, the writer keeps a
  // reference on it until the frame is written instead of copying the data.
  bool WriteVideoFrame(const void* data, size_t size, REFERENCE_TIME start, bool keyframe = true,
                       IUnknown* holder = nullptr);
  bool WriteDroppedFrame();
  bool WriteAudio(const void* data, size_t bytes, IUnknown* holder = nullptr);

  // Drains the queue, finalizes the file and joins the thread. Returns 0 or
  // the first error (errno). Safe to call more than once.
  int Close();

  // Counters; readable from any thread.
  uint64_t FramesWritten() const { return m_framesWritten.load(); }
  uint64_t FramesDropped() const { return m_framesDropped.load(); }
  uint64_t AudioBytes() const { return m_audioBytes.load(); }
  uint64_t AudioBytesDropped() const { return m_audioBytesDropped.load(); }
  uint64_t FileBytes() const { return m_fileBytes.load(); }
  int Error() const { return m_error.load(); }
  std::string ErrorText() const;

 private:
  enum class Kind : uint8_t { kVideo, kEmptyVideo, kAudio, kSilence };
  struct Buffer {
    std::unique_ptr<uint8_t[]> bytes;
    size_t capacity = 0;
  };
  struct Item {
    Kind kind = Kind::kEmptyVideo;
    size_t size = 0;  // bytes of data or of silence; kEmptyVideo: frames
    Buffer buffer;    // a copy of the data, or
    com::ComPtr<IUnknown> held;  // what holds the data
    const uint8_t* data = nullptr;
    bool keyframe = true;  // kVideo
  };

  void Run();
  void WriteItems(std::vector<Item>& items);
  void Fail(int err, const std::string& text);
  // With m_mutex held: whether producers may still queue data.
  bool AcceptingLocked() const { return m_open && !m_closing && !m_failed; }
  // Queues the data (a reference on `holder`, or a copy), or drops it
  // (waits, with waitWhenFull) when the queue is full. Takes the lock held
  // in `lock` and may release it while copying. Returns true when the data
  // will be written.
  bool Enqueue(std::unique_lock<std::mutex>& lock, Kind kind, const void* data, size_t size, bool keyframe,
               IUnknown* holder);
  void PushLocked(Item item);
  // With m_mutex held: whether queued data is worth waking the writer for
  // (the file's first data, a megabyte's worth, or a producer waiting for
  // room).
  bool WorthWakingLocked() const;
  // A dropped video frame (amount: frames) or dropped audio (bytes), to be
  // written as an empty chunk or as silence.
  void PushDropLocked(Kind kind, size_t amount);

  const Options m_options;

  // Set under m_mutex before the first write and fixed from then on, so the
  // writer's thread reads them without it.
  avi::StreamConfig m_videoConfig, m_audioConfig;
  int m_videoStream = -1, m_audioStream = -1, m_masterStream = -1;
  int m_streamCount = 0;
  bool m_writeIdx1 = true;
  std::function<void(int)> m_onError;

  // Guarded by m_mutex.
  mutable std::mutex m_mutex;
  std::condition_variable m_haveWork;   // writer waits
  std::condition_variable m_haveSpace;  // producers wait (waitWhenFull only)
  std::deque<Item> m_queue;
  size_t m_queuedBytes = 0;
  std::vector<Buffer> m_spare;  // written buffers, kept for reuse
  size_t m_spareBytes = 0;
  int m_copying = 0;            // producers copying outside the lock
  int m_waitingForRoom = 0;     // producers waiting for room (waitWhenFull)
  bool m_open = false;
  bool m_streamsFixed = false;
  bool m_closing = false;
  bool m_failed = false;
  bool m_haveOrigin = false;
  bool m_wroteFirst = false;      // the writer has taken its first batch
  REFERENCE_TIME m_origin = 0;   // start time of frame 0
  int64_t m_nextFrame = 0;       // number the next video chunk gets
  std::string m_errorText;

  // Owned by the writer's thread.
  std::unique_ptr<avi::AviFile> m_file;
  std::vector<uint8_t> m_audioCarry;  // part of a sample block, kept for the next chunk

  std::thread m_thread;
  int m_closeResult = 0;

  std::atomic<uint64_t> m_framesWritten{0}, m_framesDropped{0};
  std::atomic<uint64_t> m_audioBytes{0}, m_audioBytesDropped{0};
  std::atomic<uint64_t> m_fileBytes{0};
  std::atomic<int> m_error{0};
};

}  // namespace platform::media
