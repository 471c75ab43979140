// The synchronous half of the AVI writer: lays out a RIFF AVI file with the
// OpenDML extension (AVIX continuation RIFFs, 'indx' super indexes pointing
// at 'ixNN' standard index chunks, 'dmlh' total frame count) and a legacy
// 'idx1' for the first RIFF. One thread owns an AviFile; AviWriter runs it on
// its own disk thread.
//
// Crash safety: Checkpoint() appends index chunks for the chunks written since
// the previous checkpoint and rewrites the header in place (pwrite) with the
// sizes and counts as they are now, so a file cut short by a killed process
// is valid up to its last checkpoint, and the chunks after it are whole
// chunks that a sequential reader still finds.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "platform/media/formats.h"

namespace platform::media::avi {

// A RIFF stays below this so that a 32-bit reader sees a valid first RIFF
// and every 'ixNN' offset fits in 32 bits.
constexpr uint64_t kDefaultRiffLimit = 1'000'000'000;

struct StreamConfig {
  bool isVideo = false;
  BITMAPINFOHEADER video{};          // isVideo; biCompression is the FourCC of compressed video
  std::vector<uint8_t> videoExtra;   // isVideo: the codec's private data, after the header in 'strf'
  REFERENCE_TIME frameDuration = 0;  // isVideo, 100 ns units
  // isVideo: the picture's shape, standard and fields, written as the
  // stream's 'vprp' (video properties) header when its tag is set.
  VideoFieldInfo fields{};
  WAVEFORMATEX audio{};              // !isVideo, PCM
};

// One chunk to append. data == nullptr with size > 0 writes `size` bytes of
// `fill` (silence for audio that had to be dropped); size 0 is an empty chunk
// (a dropped video frame). A chunk that is not a key frame needs the chunks
// before it to decode; the indexes say so.
struct ChunkIn {
  int stream = 0;
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  uint8_t fill = 0;
  bool keyframe = true;
};

struct FileLimits {
  uint64_t riffLimit = kDefaultRiffLimit;
  // Slots of each stream's super index. Checkpoints add index chunks while
  // fewer than three quarters are used; the rest is kept for RIFF ends.
  uint32_t superIndexSlots = 2048;
};

// The rate of a stream as its header holds it: dwRate / dwScale per second.
struct Rate {
  uint32_t rate = 0;
  uint32_t scale = 1;
};

struct AspectRatio {
  uint32_t num = 0, den = 0;  // 0:0 unknown
};
// What a picture's field layout says about its shape, as every codec and
// container is told it: the sample aspect (BT.601's 12:11 for 625 lines and
// 10:11 for 525 at 704 and 720 samples a line; otherwise the picture's
// aspect, 4:3 unless given, over the frame's), the frame's aspect that
// follows, and the order of its fields.
struct VideoShape {
  AspectRatio sampleAspect, frameAspect;
  bool knownStandard = false;  // an analog standard's bit is set
  bool lines525 = false;       // NTSC's line count and rate (or PAL M, PAL 60)
  bool rec601 = false;         // BT.601 sampling at full or field height
  bool interlaced = false;     // two fields woven into each frame
  bool topFieldFirst = true;   // of an interlaced frame; true for a progressive one
};
VideoShape ShapeOf(const VideoFieldInfo& fields, int width, int height, REFERENCE_TIME frameDuration);

// The 'vprp' chunk's body (OpenDML video properties): frame aspect, video
// standard and the layout of the fields in each frame, for a video stream
// of `config`.
std::vector<uint8_t> VideoPropertiesChunk(const StreamConfig& config);

// Frames per second for a frame duration in 100 ns units; the NTSC family
// (24000/1001, 30000/1001, 60000/1001) comes out exact.
Rate VideoRateFor(REFERENCE_TIME frameDuration);
// num/den per second in 32-bit terms, exact when it fits.
Rate FitRate(uint64_t num, uint64_t den);

class AviFile {
 public:
  explicit AviFile(FileLimits limits = {});
  ~AviFile();
  AviFile(const AviFile&) = delete;
  AviFile& operator=(const AviFile&) = delete;

  // Creates (truncates) the file. Returns 0 or an errno value.
  int Create(const std::string& path);
  // Fixes the streams and writes the header. masterStream is -1 or the index
  // of the audio stream whose clock sets the video rate at Finish.
  int Begin(std::vector<StreamConfig> streams, int masterStream, bool writeIdx1);
  bool Begun() const { return m_begun; }

  // Appends the chunks in order. On a write error the chunks written whole
  // stay indexed and the error (errno) is returned; later calls fail at once.
  int Write(std::span<const ChunkIn> chunks);
  // Index chunks for what was written since the last checkpoint, then the
  // header with today's sizes and counts.
  int Checkpoint();
  // Final indexes and header; closes the file. Also after an error: then it
  // makes what was written whole readable. Returns the first error seen.
  int Finish();

  uint64_t FileBytes() const { return m_end; }
  uint64_t VideoFrames() const;  // chunks of the video stream, empty ones too
  // Per stream, as written whole so far.
  uint64_t StreamChunks(int stream) const { return m_streams.at(stream).chunks; }
  uint64_t StreamEmptyChunks(int stream) const { return m_streams.at(stream).empties; }
  uint64_t StreamBytes(int stream) const { return m_streams.at(stream).bytes; }
  int Error() const { return m_error; }
  const std::string& ErrorText() const { return m_errorText; }

 private:
  struct IndexEntry {
    uint64_t offset;  // of the chunk's data
    uint32_t size;
    bool keyframe;
  };
  struct Stream {
    StreamConfig config;
    uint32_t fourcc = 0;       // '00db' / '01wb'
    uint32_t indexFourcc = 0;  // 'ix00' / 'ix01'
    uint64_t chunks = 0;       // written, empty ones included
    uint64_t empties = 0;
    uint64_t bytes = 0;
    uint32_t maxChunk = 0;
    std::vector<IndexEntry> pending;  // not yet in an 'ixNN' chunk
    uint64_t pendingBytes = 0;
    struct Super {
      uint64_t offset;
      uint32_t size;
      uint32_t duration;
    };
    std::vector<Super> super;
    // Named places in the header image.
    size_t strhScale = 0, strhRate = 0, strhLength = 0, strhSuggestedBufferSize = 0;
    size_t indxEntriesInUse = 0, indxFirstEntry = 0;
  };
  struct Idx1Entry {
    uint32_t ckid, flags, offset, size;
  };
  // Named places in the header image (offsets from the start of the file).
  struct HeaderPlaces {
    size_t riffSize = 0;
    size_t avihMicroSecPerFrame = 0, avihMaxBytesPerSec = 0, avihFlags = 0;
    size_t avihTotalFrames = 0, avihSuggestedBufferSize = 0;
    size_t dmlhTotalFrames = 0;
    size_t moviSize = 0;
  };

  void BuildHeader();
  void PatchHeader(bool final);
  int WriteHeader();
  int WriteAt(uint64_t offset, const iovec* iov, int count, uint64_t* written);
  int Fail(int err, const char* what);
  // Bytes the current RIFF still needs to close: its pending index chunks
  // and, for the first RIFF, its 'idx1'.
  uint64_t ClosingBytes(uint64_t extraEntries) const;
  // Bytes of a new AVIX RIFF holding just this chunk and its index.
  uint64_t LoneChunkBytes(uint64_t chunkBytes) const;
  int FlushIndexes(bool periodic);
  int CloseRiff();
  int OpenAvix();
  uint32_t Duration(const Stream& s, uint64_t entries, uint64_t bytes) const;

  FileLimits m_limits;
  int m_fd = -1;
  std::string m_path;
  int m_error = 0;
  std::string m_errorText;

  bool m_begun = false;
  bool m_finished = false;
  bool m_writeIdx1 = true;
  int m_master = -1;
  std::vector<Stream> m_streams;
  std::vector<uint8_t> m_header;
  HeaderPlaces m_at;

  // The file as written: m_end is the end of the last whole chunk.
  uint64_t m_end = 0;
  uint64_t m_riffStart = 0;  // 'RIFF' of the current RIFF
  uint64_t m_moviStart = 0;  // 'LIST' of its 'movi'
  int m_riffCount = 0;
  // The first RIFF, once closed.
  uint64_t m_firstMovi = 0;  // 'LIST' of its 'movi'
  uint64_t m_firstMoviEnd = 0;
  uint64_t m_firstRiffEnd = 0;
  uint64_t m_firstRiffFrames = 0;
  bool m_idx1Written = false;
  std::vector<Idx1Entry> m_idx1;  // of the first RIFF, while it is open
  std::map<uint8_t, std::vector<uint8_t>> m_fills;  // by fill value
};

}  // namespace platform::media::avi
