/*
 * Writes an OpenDML AVI to a file descriptor: a header image is built once in memory with the
 * offsets of its changing fields recorded, chunks are appended with pwritev, and the header is
 * rewritten in place as counts and indexes grow. Begin builds the header from the stream configs
 * and writes it. Write batches chunks into iovecs, enters each chunk that was written whole in its
 * stream's pending index (and in the idx1 list while in the first RIFF), and opens a new AVIX RIFF
 * before the RIFF limit would be passed. FlushIndexes turns pending entries into index chunks that
 * each stream's super index points to. Checkpoint and CloseRiff flush the indexes and rewrite the
 * header, and Finish does both a last time and closes. m_end is the end of the last whole data
 * written; Fail keeps only the first error, and after it Write refuses.
 */
#include "platform/media/avi/avi_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <numeric>

static_assert(std::endian::native == std::endian::little, "RIFF fields are written as they lie in memory");

namespace platform::media::avi {
namespace {

// Two decimal digits of the stream number followed by the two letters, in file byte order: stream
// 1 with 'w','b' gives the id "01wb".
constexpr uint32_t StreamFourCC(int stream, char a, char b) {
  return uint32_t('0' + stream / 10) | uint32_t('0' + stream % 10) << 8 | uint32_t(uint8_t(a)) << 16 |
         uint32_t(uint8_t(b)) << 24;
}

constexpr uint32_t AVIF_HASINDEX = 0x10;
constexpr uint32_t AVIF_ISINTERLEAVED = 0x100;
constexpr uint32_t AVIIF_KEYFRAME = 0x10;
constexpr uint8_t AVI_INDEX_OF_INDEXES = 0x00;
constexpr uint8_t AVI_INDEX_OF_CHUNKS = 0x01;
constexpr uint32_t kIndexHeaderBytes = 24;  // after the chunk header, both index kinds
constexpr uint32_t kSuperEntryBytes = 16;
constexpr uint32_t kStdEntryBytes = 8;
constexpr uint32_t kDmlhBytes = 248;
constexpr uint32_t kAvixPrologue = 24;  // RIFF size AVIX LIST size movi
// Upper bound for riffLimit, kept below the range of the 32-bit RIFF size field.
constexpr uint64_t kMaxRiffLimit = 0xFFFF'0000u;
// Keeps a batch under the system's iovec limit, capped at 1024 with four to spare; Write flushes
// before a chunk's three entries would pass it.
constexpr int kMaxIov = std::min(IOV_MAX, 1024) - 4;

// Builds a header image little-endian field by field; sizes of open chunks
// are filled in when they end.
class Builder {
 public:
  explicit Builder(std::vector<uint8_t>& out) : m_out(out) {}
  size_t Pos() const { return m_out.size(); }
  void U8(uint8_t v) { m_out.push_back(v); }
  void U16(uint16_t v) { Raw(&v, 2); }
  void U32(uint32_t v) { Raw(&v, 4); }
  void U64(uint64_t v) { Raw(&v, 8); }
  void Zeros(size_t n) { m_out.insert(m_out.end(), n, 0); }
  void Raw(const void* p, size_t n) {
    auto b = static_cast<const uint8_t*>(p);
    m_out.insert(m_out.end(), b, b + n);
  }
  // Returns the place of the size field.
  size_t BeginChunk(uint32_t fourcc) {
    U32(fourcc);
    size_t at = Pos();
    U32(0);
    return at;
  }
  // The list type counts towards the size, because End measures from just after the size field.
  size_t BeginList(uint32_t list, uint32_t type) {
    size_t at = BeginChunk(list);
    U32(type);
    return at;
  }
  // Writes the bytes after the size field into it and pads the chunk to an even length; the pad
  // byte is not counted. A size field at 100 with the image now ending at 113 gets size 9 and one
  // pad byte.
  void End(size_t sizeAt) {
    uint32_t size = uint32_t(Pos() - sizeAt - 4);
    std::memcpy(&m_out[sizeAt], &size, 4);
    if (size & 1) U8(0);
  }

 private:
  std::vector<uint8_t>& m_out;
};

void Put32(std::vector<uint8_t>& image, size_t at, uint32_t v) { std::memcpy(&image[at], &v, 4); }
void Put64(std::vector<uint8_t>& image, size_t at, uint64_t v) { std::memcpy(&image[at], &v, 8); }

// Saturates instead of wrapping, for header counts that may pass 32 bits.
uint32_t Clamp32(uint64_t v) { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(v); }

}  // namespace

// Reduces num/den; when either term still needs more than 31 bits, it approximates the rate per
// second over a power-of-ten scale of at most a million, dropping decimal places until the scaled
// rate fits. About 29.97003 a second becomes 29970030/1000000, reduced to 2997003/100000.
Rate FitRate(uint64_t num, uint64_t den) {
  // Zero in either term gives 0/1, which PatchHeader treats as no rate.
  if (num == 0 || den == 0) return {0, 1};
  uint64_t g = std::gcd(num, den);
  num /= g;
  den /= g;
  if (num <= 0x7FFFFFFF && den <= 0x7FFFFFFF) return {uint32_t(num), uint32_t(den)};
  // Too fine for 32 bits: keep six decimal places of the rate.
  long double perSecond = static_cast<long double>(num) / static_cast<long double>(den);
  uint64_t scale = 1'000'000;
  while (scale > 1 && perSecond * scale > 0x7FFFFFFF) scale /= 10;
  auto rate = static_cast<uint64_t>(std::llround(perSecond * scale));
  // A rate that rounds to zero is raised to 1, so this path never yields a zero rate.
  if (rate == 0) rate = 1;
  rate = std::min<uint64_t>(rate, 0x7FFFFFFF);
  g = std::gcd(rate, scale);
  return {uint32_t(rate / g), uint32_t(scale / g)};
}

namespace {
// Analog standards by their AnalogVideo_* bits.
constexpr uint32_t kNtsc = 0x1 | 0x2 | 0x4;            // NTSC M, M-J, 4.43
constexpr uint32_t kPal = 0xFF0 | 0x100000;            // PAL B to 60, N combination
constexpr uint32_t kSecam = 0xFF000;                   // SECAM B to L1
constexpr uint32_t kLines525 = kNtsc | 0x200 | 0x800;  // and PAL M, PAL 60

uint32_t Gcd(uint32_t a, uint32_t b) { return b ? Gcd(b, a % b) : a; }
// Halves both terms until each fits 16 bits, then divides out their common factor; only 0/0 gives
// the empty ratio.
AspectRatio Reduced(uint64_t num, uint64_t den) {
  while (num > 0xFFFF || den > 0xFFFF) num /= 2, den /= 2;  // never for the sizes of a card
  const uint32_t g = Gcd(uint32_t(num), uint32_t(den));
  return g ? AspectRatio{uint32_t(num) / g, uint32_t(den) / g} : AspectRatio{};
}
}  // namespace

// Derives interlacing, line count and the sample and frame aspect from the capture's field info
// and frame size. A known analog standard decides 525 lines; without one, a frame time under
// 380000 units (38 ms) does, so 333667 (29.97 a second) counts as 525 lines and 400000 (25 a
// second) does not.
VideoShape ShapeOf(const VideoFieldInfo& f, int width, int height, REFERENCE_TIME frameDuration) {
  VideoShape s;
  width = std::abs(width);
  height = std::abs(height);
  const uint32_t std = f.analogStandard;
  s.knownStandard = (std & (kNtsc | kPal | kSecam)) != 0;
  s.lines525 = s.knownStandard ? (std & kLines525) != 0 : frameDuration > 0 && frameDuration < 380000;
  // Interlaced only when flagged so and each sample holds both fields; one field per sample counts
  // as progressive.
  s.interlaced = (f.interlaceFlags & AMINTERLACE_IsInterlaced) && !(f.interlaceFlags & AMINTERLACE_1FieldPerSample);
  s.topFieldFirst = !s.interlaced || (f.interlaceFlags & AMINTERLACE_Field1First);
  // Rec. 601 sampling: 720 samples a line, 704 of them the 4:3 picture; the
  // samples keep their shape at either width.
  const int fullHeight = s.lines525 ? 480 : 576;
  s.rec601 = s.knownStandard && (width == 704 || width == 720) && (height == fullHeight || height == fullHeight / 2);
  if (width <= 0 || height <= 0) return s;
  if (s.rec601) {
    s.sampleAspect = s.lines525 ? AspectRatio{10, 11} : AspectRatio{12, 11};
    if (height != fullHeight) s.sampleAspect.den /= 2;  // one field's lines: samples twice as tall
  } else {
    // Without Rec. 601 sampling the picture aspect (4:3 when unset) is spread over the frame:
    // 640×480 at 4:3 gives 4×480 : 3×640 = 1920:1920, so square samples.
    const uint32_t ax = f.pictAspectX ? f.pictAspectX : 4, ay = f.pictAspectY ? f.pictAspectY : 3;
    s.sampleAspect = Reduced(uint64_t(ax) * uint64_t(height), uint64_t(ay) * uint64_t(width));
  }
  // 720×576 at 12/11 gives 12×720 : 11×576 = 8640:6336, reduced to 15:11.
  s.frameAspect = Reduced(uint64_t(s.sampleAspect.num) * uint64_t(width), uint64_t(s.sampleAspect.den) * uint64_t(height));
  return s;
}

// Builds the vprp payload: the format token, standard, refresh rate and totals, the frame aspect
// packed into one word as x:y, the frame size, and then one descriptor per field.
std::vector<uint8_t> VideoPropertiesChunk(const StreamConfig& config) {
  const VideoFieldInfo& f = config.fields;
  const uint32_t std = f.analogStandard;
  const int width = std::abs(config.video.biWidth), height = std::abs(config.video.biHeight);
  const VideoShape shape = ShapeOf(f, width, height, config.frameDuration);
  const bool known = shape.knownStandard;
  const bool lines525 = shape.lines525;
  const bool interlaced = shape.interlaced;
  const uint32_t fields = interlaced ? 2 : 1;
  const bool rec601 = known && (width == 704 || width == 720);

  std::vector<uint8_t> out;
  auto u32 = [&out](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
  };
  u32(rec601 ? (lines525 ? 4 : 2) : 0);                           // VideoFormatToken: NTSC/PAL CCIR 601, unknown
  u32((std & kNtsc) ? 2 : (std & kPal) ? 1 : (std & kSecam) ? 3 : 0);  // VideoStandard: NTSC 2, PAL 1, SECAM 3
  u32(lines525 ? 60 : 50);                                        // dwVerticalRefreshRate (fields a second)
  u32(rec601 ? (lines525 ? 858 : 864) : uint32_t(width));          // dwHTotalInT
  u32(known ? (lines525 ? 525 : 625) : uint32_t(height));          // dwVTotalInLines
  u32((shape.frameAspect.num & 0xFFFF) << 16 | (shape.frameAspect.den & 0xFFFF));  // dwFrameAspectRatio, x:y
  u32(uint32_t(width));                                            // dwFrameWidthInPixels
  u32(uint32_t(height));                                           // dwFrameHeightInLines
  u32(fields);                                                     // nbFieldPerFrame
  // One descriptor per field, in the order they were taken; the start line
  // is the field's first line in the frame (0: top field, 1: bottom field).
  const bool topFirst = shape.topFieldFirst;
  for (uint32_t i = 0; i < fields; ++i) {
    // An interlaced frame gives each field half its lines: 576 lines give 288 per field.
    u32(uint32_t(height) / fields);                 // CompressedBMHeight
    u32(uint32_t(width));                           // CompressedBMWidth
    u32(uint32_t(height) / fields);                 // ValidBMHeight
    u32(uint32_t(width));                           // ValidBMWidth
    u32(0);                                         // ValidBMXOffset
    u32(0);                                         // ValidBMYOffset
    u32(0);                                         // VideoXOffsetInT
    u32(interlaced ? ((i == 0) == topFirst ? 0 : 1) : 0);  // VideoYValidStartLine
  }
  return out;
}

// Looks for a whole rate first, then one over 1001. 333667 units: scale 1 gives 29.97, rounded to
// 30, which maps back to 333333, 334 off, so it moves on; scale 1001 gives 30000, which maps back
// to 333666.67, under one unit off, so the answer is 30000/1001.
Rate VideoRateFor(REFERENCE_TIME frameDuration) {
  if (frameDuration <= 0) return {0, 1};
  // Whole rates first, then the n/1001 family, each when it rounds to the
  // given duration (within one 100 ns unit either way).
  for (uint64_t scale : {1u, 1001u}) {
    double exact = double(kUnitsPerSecond) * double(scale) / double(frameDuration);
    auto rate = static_cast<uint64_t>(std::llround(exact));
    // Zero or rates past 31 bits are skipped; a duration neither family matches goes to FitRate of
    // units per second over the duration.
    if (rate == 0 || rate > 0x7FFFFFFF) continue;
    double back = double(kUnitsPerSecond) * double(scale) / double(rate);
    if (std::fabs(back - double(frameDuration)) < 1.0) return {uint32_t(rate), uint32_t(scale)};
  }
  return FitRate(uint64_t(kUnitsPerSecond), uint64_t(frameDuration));
}

AviFile::AviFile(FileLimits limits) : m_limits(limits) {
  // A RIFF limit of at least 64 KiB, and 4 to 2^20 super index slots, so the three-quarter mark
  // FlushIndexes uses stays positive.
  m_limits.riffLimit = std::clamp<uint64_t>(m_limits.riffLimit, 64 * 1024, kMaxRiffLimit);
  m_limits.superIndexSlots = std::clamp<uint32_t>(m_limits.superIndexSlots, 4, 1u << 20);
}

AviFile::~AviFile() {
  if (m_fd >= 0) ::close(m_fd);
}

// Only the first error and its text are kept; an errno of zero becomes EIO so a failure never
// reads as success. The error passed in is returned, not the stored one.
int AviFile::Fail(int err, const char* what) {
  if (err == 0) err = EIO;
  if (m_error == 0) {
    m_error = err;
    m_errorText = std::string(what) + " " + m_path + ": " + std::strerror(err);
  }
  return err;
}

int AviFile::Create(const std::string& path) {
  m_path = path;
  // An empty file (the target's lock made it) is not truncated: on ext4 a
  // truncate to zero makes the close write the whole recording back, on the
  // writer's thread and at the cost of its CPU.
  m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (m_fd < 0) return Fail(errno, "open");
  struct stat st {};
  if (::fstat(m_fd, &st) != 0) return Fail(errno, "open");
  if (st.st_size != 0 && ::ftruncate(m_fd, 0) != 0) return Fail(errno, "truncate");
  return 0;
}

uint64_t AviFile::VideoFrames() const {
  for (const Stream& s : m_streams)
    if (s.config.isVideo) return s.chunks;
  return 0;
}

// Video lengths count chunks, i.e. frames; audio lengths count blocks, bytes over nBlockAlign,
// with an align of 0 taken as 1.
uint32_t AviFile::Duration(const Stream& s, uint64_t entries, uint64_t bytes) const {
  if (s.config.isVideo) return Clamp32(entries);
  return Clamp32(bytes / std::max<uint16_t>(s.config.audio.nBlockAlign, 1));
}

int AviFile::Begin(std::vector<StreamConfig> streams, int masterStream, bool writeIdx1) {
  if (m_fd < 0) return Fail(EBADF, "begin");
  // Once begun, a further call returns 0 and ignores its arguments.
  if (m_begun) return 0;
  // Stream ids carry two digits, so no more than 99 streams.
  if (streams.empty() || streams.size() > 99) return Fail(EINVAL, "stream count for");
  m_streams.clear();
  for (size_t i = 0; i < streams.size(); ++i) {
    Stream s;
    s.config = streams[i];
    int n = int(i);
    s.fourcc = s.config.isVideo ? StreamFourCC(n, 'd', 'b') : StreamFourCC(n, 'w', 'b');
    // Index chunk id: "ix" and the stream's two digits, e.g. "ix01".
    s.indexFourcc = uint32_t('i') | uint32_t('x') << 8 | uint32_t('0' + n / 10) << 16 | uint32_t('0' + n % 10) << 24;
    m_streams.push_back(std::move(s));
  }
  // Only an audio stream can be master; a video or out-of-range choice means none, -1.
  m_master = (masterStream >= 0 && masterStream < int(m_streams.size()) && !m_streams[masterStream].config.isVideo)
                 ? masterStream
                 : -1;
  m_writeIdx1 = writeIdx1;
  BuildHeader();
  m_begun = true;
  m_riffStart = 0;
  m_riffCount = 1;
  // The header image ends with the open movi list, so data starts right after it.
  m_end = m_header.size();
  PatchHeader(false);
  return WriteHeader();
}

// Lays out hdrl with avih, one strl per stream (strh, strf, an indx super index with
// superIndexSlots zeroed entries, and vprp when the field info carries its tag), then odml with
// dmlh, and opens movi. The offsets of fields that change later go into m_at and each Stream, for
// PatchHeader.
void AviFile::BuildHeader() {
  m_header.clear();
  Builder b(m_header);
  const Stream* video = nullptr;
  for (const Stream& s : m_streams)
    if (s.config.isVideo && !video) video = &s;

  m_at.riffSize = b.BeginList(FourCC("RIFF"), FourCC("AVI "));
  size_t hdrl = b.BeginList(FourCC("LIST"), FourCC("hdrl"));
  size_t avih = b.BeginChunk(FourCC("avih"));
  m_at.avihMicroSecPerFrame = b.Pos();
  b.U32(0);  // dwMicroSecPerFrame
  m_at.avihMaxBytesPerSec = b.Pos();
  b.U32(0);  // dwMaxBytesPerSec
  b.U32(0);  // dwPaddingGranularity
  m_at.avihFlags = b.Pos();
  b.U32(0);  // dwFlags
  m_at.avihTotalFrames = b.Pos();
  b.U32(0);  // dwTotalFrames (first RIFF only)
  b.U32(0);  // dwInitialFrames
  b.U32(uint32_t(m_streams.size()));  // dwStreams
  m_at.avihSuggestedBufferSize = b.Pos();
  b.U32(0);                                                          // dwSuggestedBufferSize
  b.U32(video ? uint32_t(std::abs(video->config.video.biWidth)) : 0);   // dwWidth
  b.U32(video ? uint32_t(std::abs(video->config.video.biHeight)) : 0);  // dwHeight
  b.Zeros(16);                                                       // dwReserved[4]
  b.End(avih);

  for (Stream& s : m_streams) {
    size_t strl = b.BeginList(FourCC("LIST"), FourCC("strl"));
    size_t strh = b.BeginChunk(FourCC("strh"));
    b.U32(s.config.isVideo ? FourCC("vids") : FourCC("auds"));  // fccType
    b.U32(s.config.isVideo && s.config.video.biCompression != BI_RGB ? s.config.video.biCompression : 0);  // fccHandler
    b.U32(0);                                                  // dwFlags
    b.U16(0);                                                  // wPriority
    b.U16(0);                                                  // wLanguage
    b.U32(0);                                                  // dwInitialFrames
    s.strhScale = b.Pos();
    b.U32(1);  // dwScale
    s.strhRate = b.Pos();
    b.U32(0);  // dwRate
    b.U32(0);  // dwStart
    s.strhLength = b.Pos();
    b.U32(0);  // dwLength
    s.strhSuggestedBufferSize = b.Pos();
    b.U32(0);                                                                // dwSuggestedBufferSize
    b.U32(0xFFFFFFFF);                                                       // dwQuality (default)
    b.U32(s.config.isVideo ? 0 : s.config.audio.nBlockAlign);                // dwSampleSize
    b.U16(0);                                                                // rcFrame.left
    b.U16(0);                                                                // rcFrame.top
    b.U16(s.config.isVideo ? uint16_t(std::abs(s.config.video.biWidth)) : 0);   // rcFrame.right
    b.U16(s.config.isVideo ? uint16_t(std::abs(s.config.video.biHeight)) : 0);  // rcFrame.bottom
    b.End(strh);

    size_t strf = b.BeginChunk(FourCC("strf"));
    if (s.config.isVideo) {
      BITMAPINFOHEADER bih = s.config.video;
      // biSize counts the codec data written right after the header.
      bih.biSize = uint32_t(sizeof(BITMAPINFOHEADER) + s.config.videoExtra.size());
      b.Raw(&bih, sizeof(BITMAPINFOHEADER));  // BITMAPINFOHEADER
      b.Raw(s.config.videoExtra.data(), s.config.videoExtra.size());  // codec private data
    } else {
      WAVEFORMATEX wfx = s.config.audio;
      // Samples wider than 16 bits or more than two channels are described
      // by WAVE_FORMAT_EXTENSIBLE, as readers expect of such PCM.
      const bool extensible = wfx.wFormatTag == WAVE_FORMAT_PCM && (wfx.wBitsPerSample > 16 || wfx.nChannels > 2);
      // 22 is the size of the extensible fields written below: 2 + 4 + 16 bytes.
      wfx.cbSize = extensible ? 22 : 0;
      if (extensible) wfx.wFormatTag = 0xFFFE;  // WAVE_FORMAT_EXTENSIBLE
      b.Raw(&wfx, sizeof(WAVEFORMATEX));  // WAVEFORMATEX
      if (extensible) {
        b.U16(wfx.wBitsPerSample);  // wValidBitsPerSample
        b.U32(wfx.nChannels == 1 ? 0x4 : wfx.nChannels == 2 ? 0x3 : 0);  // dwChannelMask: centre, or left and right
        // SubFormat: KSDATAFORMAT_SUBTYPE_PCM
        static constexpr uint8_t kPcm[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                             0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        b.Raw(kPcm, sizeof kPcm);
      }
    }
    b.End(strf);

    size_t indx = b.BeginChunk(FourCC("indx"));
    b.U16(4);                     // wLongsPerEntry
    b.U8(0);                      // bIndexSubType
    b.U8(AVI_INDEX_OF_INDEXES);   // bIndexType
    s.indxEntriesInUse = b.Pos();
    b.U32(0);         // nEntriesInUse
    b.U32(s.fourcc);  // dwChunkId
    b.Zeros(12);      // dwReserved[3]
    s.indxFirstEntry = b.Pos();
    // The slots are reserved now because the header's size cannot change once data follows it;
    // PatchHeader fills them in place.
    b.Zeros(size_t(m_limits.superIndexSlots) * kSuperEntryBytes);  // aIndex[]: qwOffset, dwSize, dwDuration
    b.End(indx);
    if (s.config.isVideo && s.config.fields.tag == kVideoFieldInfoTag) {
      const std::vector<uint8_t> props = VideoPropertiesChunk(s.config);
      size_t vprp = b.BeginChunk(FourCC("vprp"));
      b.Raw(props.data(), props.size());
      b.End(vprp);
    }
    b.End(strl);
  }

  size_t odml = b.BeginList(FourCC("LIST"), FourCC("odml"));
  size_t dmlh = b.BeginChunk(FourCC("dmlh"));
  m_at.dmlhTotalFrames = b.Pos();
  b.U32(0);                    // dwTotalFrames
  b.Zeros(kDmlhBytes - 4);     // dwFuture[]
  b.End(dmlh);
  b.End(odml);
  b.End(hdrl);

  // m_firstMovi keeps the first movi's offset for the header's movi size after m_moviStart moves
  // to an AVIX movi.
  m_moviStart = m_firstMovi = b.Pos();
  m_at.moviSize = b.BeginList(FourCC("LIST"), FourCC("movi"));
  // The RIFF and movi sizes are rewritten by PatchHeader.
}

// Rewrites every changing field of the header image from the running counts; nothing reaches the
// file here. With final set and an audio master, the video rate is refit so the frames last as
// long as the audio: 30 frames against 192000 bytes at 192000 bytes a second give 30/1.
void AviFile::PatchHeader(bool final) {
  const Stream* video = nullptr;
  for (const Stream& s : m_streams)
    if (s.config.isVideo && !video) video = &s;

  Rate videoRate{};
  if (video) {
    videoRate = VideoRateFor(video->config.frameDuration);
    // Audio as master: the video rate follows the audio clock, so that the
    // frames span exactly as long as the audio does.
    if (final && m_master >= 0) {
      const Stream& a = m_streams[m_master];
      if (video->chunks > 0 && a.bytes > 0 && a.config.audio.nAvgBytesPerSec > 0)
        videoRate = FitRate(uint64_t(a.config.audio.nAvgBytesPerSec) * video->chunks, a.bytes);
    }
  }

  uint64_t firstRiffEnd = m_riffCount > 1 ? m_firstRiffEnd : m_end;
  // Once idx1 is written, the first movi ends before it even if there is only one RIFF.
  uint64_t firstMoviEnd = m_riffCount > 1 || m_idx1Written ? m_firstMoviEnd : m_end;
  // After a rollover dwTotalFrames counts only the first RIFF's frames; dmlh carries the total.
  uint64_t firstFrames = m_riffCount > 1 ? m_firstRiffFrames : (video ? video->chunks : 0);

  Put32(m_header, m_at.riffSize, uint32_t(firstRiffEnd - 8));
  Put32(m_header, m_at.moviSize, uint32_t(firstMoviEnd - m_firstMovi - 8));

  uint32_t flags = m_idx1Written ? AVIF_HASINDEX : 0;
  if (m_streams.size() > 1) flags |= AVIF_ISINTERLEAVED;
  // Microseconds per frame, rounded: 30000/1001 gives 33367.
  uint64_t usPerFrame = videoRate.rate ? uint64_t(std::llround(1e6 * videoRate.scale / videoRate.rate)) : 0;
  uint64_t maxBytesPerSec = 0;
  uint32_t suggested = 0;
  for (const Stream& s : m_streams) {
    if (s.config.isVideo && videoRate.rate)
      maxBytesPerSec += (uint64_t(s.maxChunk) + 8) * videoRate.rate / videoRate.scale + 1;
    else if (!s.config.isVideo)
      maxBytesPerSec += s.config.audio.nAvgBytesPerSec;
    suggested = std::max(suggested, Clamp32(uint64_t(s.maxChunk) + 8));
  }
  Put32(m_header, m_at.avihMicroSecPerFrame, Clamp32(usPerFrame));
  Put32(m_header, m_at.avihMaxBytesPerSec, Clamp32(maxBytesPerSec));
  Put32(m_header, m_at.avihFlags, flags);
  Put32(m_header, m_at.avihTotalFrames, Clamp32(firstFrames));
  Put32(m_header, m_at.avihSuggestedBufferSize, suggested);

  for (Stream& s : m_streams) {
    // Audio rate is bytes a second over block align, i.e. blocks a second, matching lengths
    // counted in blocks.
    Rate r = s.config.isVideo ? videoRate : Rate{s.config.audio.nAvgBytesPerSec, s.config.audio.nBlockAlign};
    Put32(m_header, s.strhScale, r.scale);
    Put32(m_header, s.strhRate, r.rate);
    Put32(m_header, s.strhLength, Duration(s, s.chunks, s.bytes));
    Put32(m_header, s.strhSuggestedBufferSize, s.maxChunk);
    Put32(m_header, s.indxEntriesInUse, uint32_t(s.super.size()));
    for (size_t i = 0; i < s.super.size(); ++i) {
      size_t at = s.indxFirstEntry + i * kSuperEntryBytes;
      Put64(m_header, at, s.super[i].offset);      // qwOffset
      Put32(m_header, at + 8, s.super[i].size);    // dwSize
      Put32(m_header, at + 12, s.super[i].duration);  // dwDuration
    }
  }
  Put32(m_header, m_at.dmlhTotalFrames, Clamp32(video ? video->chunks : 0));
}

// Writes all the iovecs at offset with pwritev, at most kMaxIov at a time, retrying on EINTR.
// After a short write, whole entries are skipped and a partly written one is trimmed in a copy,
// leaving the caller's array untouched. *written counts the bytes written before any error, and a
// write of zero bytes is reported as ENOSPC.
int AviFile::WriteAt(uint64_t offset, const struct iovec* iov, int count, uint64_t* written) {
  *written = 0;
  std::vector<struct iovec> rest(iov, iov + count);
  size_t first = 0;
  while (first < rest.size()) {
    ssize_t n = ::pwritev(m_fd, &rest[first], int(std::min<size_t>(rest.size() - first, kMaxIov)),
                          off_t(offset + *written));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return ENOSPC;
    *written += uint64_t(n);
    auto left = size_t(n);
    while (first < rest.size() && left >= rest[first].iov_len) left -= rest[first++].iov_len;
    if (left) {
      rest[first].iov_base = static_cast<uint8_t*>(rest[first].iov_base) + left;
      rest[first].iov_len -= left;
    }
  }
  return 0;
}

int AviFile::WriteHeader() {
  struct iovec iov{m_header.data(), m_header.size()};
  uint64_t written = 0;
  // The whole header image is rewritten at offset 0 each time.
  if (int err = WriteAt(0, &iov, 1, &written)) return Fail(err, "write header of");
  // Past the first RIFF, the open AVIX's RIFF and movi sizes are written in place; earlier AVIX
  // RIFFs keep the sizes written when they closed.
  if (m_riffCount > 1) {
    // The open AVIX RIFF keeps its own sizes.
    uint32_t riff = uint32_t(m_end - m_riffStart - 8);
    uint32_t movi = uint32_t(m_end - m_moviStart - 8);
    struct iovec r{&riff, 4}, m{&movi, 4};
    if (int err = WriteAt(m_riffStart + 4, &r, 1, &written)) return Fail(err, "write header of");
    if (int err = WriteAt(m_moviStart + 4, &m, 1, &written)) return Fail(err, "write header of");
  }
  return 0;
}

// Bytes still needed to close this RIFF: per stream, an index chunk for its pending entries plus
// extraEntries more, and in the first RIFF the idx1 chunk; extraEntries is counted for every
// stream, so the figure errs high.
uint64_t AviFile::ClosingBytes(uint64_t extraEntries) const {
  uint64_t bytes = 0;
  for (const Stream& s : m_streams)
    bytes += 8 + kIndexHeaderBytes + kStdEntryBytes * (s.pending.size() + extraEntries);
  if (m_riffCount == 1 && m_writeIdx1) bytes += 8 + 16 * (m_idx1.size() + extraEntries);
  return bytes;
}

// Size of a fresh AVIX holding only this chunk and a one-entry index per stream; a chunk that does
// not fit even so can never be written.
uint64_t AviFile::LoneChunkBytes(uint64_t chunkBytes) const {
  return kAvixPrologue + chunkBytes + m_streams.size() * (8 + kIndexHeaderBytes + kStdEntryBytes);
}

// Each chunk is planned at batchStart + batchBytes, the offset it will land at. The flush lambda
// writes the batch, then takes the chunks in order and accounts each one whose padded end lies
// within what was written, moving m_end over those alone.
int AviFile::Write(std::span<const ChunkIn> chunks) {
  if (m_error) return m_error;
  if (!m_begun) return Fail(EBADF, "write to");

  struct Planned {
    int stream;
    uint64_t header;  // file offset of the chunk header
    uint32_t size;
    bool keyframe;
  };
  std::vector<struct iovec> iov;
  std::deque<std::array<uint8_t, 8>> headers;  // stable addresses
  std::vector<Planned> planned;
  // Shared pad byte: chunk data is padded to an even length while the size field keeps the odd
  // size.
  static const uint8_t kPad = 0;
  uint64_t batchStart = m_end, batchBytes = 0;

  auto flush = [&]() -> int {
    if (iov.empty()) return 0;
    uint64_t written = 0;
    int err = WriteAt(batchStart, iov.data(), int(iov.size()), &written);
    // Whole chunks count; a chunk cut by the error is not indexed.
    for (const Planned& p : planned) {
      uint64_t end = p.header + 8 + p.size + (p.size & 1);
      if (end > batchStart + written) break;
      Stream& s = m_streams[p.stream];
      s.pending.push_back({p.header + 8, p.size, p.keyframe});
      s.pendingBytes += p.size;
      s.chunks++;
      if (p.size == 0) s.empties++;
      s.bytes += p.size;
      s.maxChunk = std::max(s.maxChunk, p.size);
      if (m_riffCount == 1 && m_writeIdx1)
        m_idx1.push_back({s.fourcc, p.keyframe ? AVIIF_KEYFRAME : 0, uint32_t(p.header - (m_moviStart + 8)), p.size});
      m_end = end;
    }
    iov.clear();
    headers.clear();
    planned.clear();
    batchStart = m_end;
    batchBytes = 0;
    // On error the chunks before the cut stay indexed and m_end stays at the last whole one.
    if (err) return Fail(err, "write to");
    return 0;
  };

  for (const ChunkIn& c : chunks) {
    if (c.stream < 0 || c.stream >= int(m_streams.size())) {
      // Chunks already planned are written before the error is returned.
      flush();
      return Fail(EINVAL, "chunk for an unknown stream of");
    }
    uint64_t chunkBytes = 8 + uint64_t(c.size) + (c.size & 1);
    if (LoneChunkBytes(chunkBytes) > m_limits.riffLimit) {
      flush();
      return Fail(EFBIG, "chunk larger than a RIFF in");
    }
    // A RIFF that would pass its limit (with the index it still needs) is
    // closed, and the chunk opens an AVIX RIFF.
    uint64_t needed = batchStart + batchBytes + chunkBytes + ClosingBytes(planned.size() + 1) - m_riffStart;
    // movi data begins at m_moviStart + 12; a RIFF whose movi is still empty is never closed, so a
    // chunk that overflows it alone is written there anyway.
    bool riffHasChunks = batchStart + batchBytes > m_moviStart + 12;
    if (needed > m_limits.riffLimit && riffHasChunks) {
      if (int err = flush()) return err;
      if (int err = CloseRiff()) return err;
      if (int err = OpenAvix()) return err;
      batchStart = m_end;
    }
    // A chunk takes up to three iovecs: header, data and pad.
    if (iov.size() + 3 > size_t(kMaxIov)) {
      if (int err = flush()) return err;
    }
    const uint8_t* data = c.data;
    // A size with no data means a chunk of c.fill bytes.
    if (c.size && !data) {
      // One read-only buffer per fill value serves every such chunk; it
      // only grows after the chunks that point into it are written.
      std::vector<uint8_t>& fill = m_fills[c.fill];
      // Growing may move the buffer, so the batch pointing into it is written first.
      if (fill.size() < c.size) {
        if (int err = flush()) return err;
        fill.assign(c.size, c.fill);
      }
      data = fill.data();
    }
    const Stream& s = m_streams[c.stream];
    auto& h = headers.emplace_back();
    std::memcpy(h.data(), &s.fourcc, 4);
    std::memcpy(h.data() + 4, &c.size, 4);
    iov.push_back({h.data(), 8});
    if (c.size) iov.push_back({const_cast<uint8_t*>(data), c.size});
    if (c.size & 1) iov.push_back({const_cast<uint8_t*>(&kPad), 1});
    planned.push_back({c.stream, batchStart + batchBytes, c.size, c.keyframe});
    batchBytes += chunkBytes;
  }
  return flush();
}

// Writes each stream's pending entries as a standard index chunk at m_end and adds it to that
// stream's super index. Offsets are relative to the current movi, so the entries must belong to
// the open RIFF; CloseRiff flushes before a rollover for that reason. A periodic flush stops at
// three quarters of the slots: with 64 slots, at 48.
int AviFile::FlushIndexes(bool periodic) {
  for (Stream& s : m_streams) {
    if (s.pending.empty()) continue;
    uint32_t slots = m_limits.superIndexSlots;
    if (periodic && s.super.size() >= slots - slots / 4) continue;  // keep the rest for RIFF ends
    if (s.super.size() >= slots) return Fail(EFBIG, "super index full in");
    std::vector<uint8_t> chunk;
    Builder b(chunk);
    size_t ix = b.BeginChunk(s.indexFourcc);
    uint64_t base = m_moviStart;
    b.U16(2);                    // wLongsPerEntry
    b.U8(0);                     // bIndexSubType
    b.U8(AVI_INDEX_OF_CHUNKS);   // bIndexType
    b.U32(uint32_t(s.pending.size()));  // nEntriesInUse
    b.U32(s.fourcc);                    // dwChunkId
    b.U64(base);                        // qwBaseOffset
    b.U32(0);                           // dwReserved3
    for (const IndexEntry& e : s.pending) {
      b.U32(uint32_t(e.offset - base));  // dwOffset (of the data)
      b.U32(e.keyframe ? e.size : e.size | 0x80000000u);  // dwSize (bit 31 set: not a key frame)
    }
    b.End(ix);
    struct iovec iov{chunk.data(), chunk.size()};
    uint64_t written = 0;
    if (int err = WriteAt(m_end, &iov, 1, &written)) return Fail(err, "write index to");
    // The super entry records the index chunk's offset, its size, and the duration its entries
    // cover.
    s.super.push_back({m_end, uint32_t(chunk.size()), Duration(s, s.pending.size(), s.pendingBytes)});
    m_end += chunk.size();
    s.pending.clear();
    s.pendingBytes = 0;
  }
  return 0;
}

// Flushes the indexes into the RIFF that ends. For the first RIFF it also records where movi ends,
// appends idx1 when asked, and saves the RIFF's end and frame count, which PatchHeader uses from
// then on; the idx1 list is dropped and later chunks are not added to it.
int AviFile::CloseRiff() {
  if (int err = FlushIndexes(false)) return err;
  if (m_riffCount == 1) {
    m_firstMoviEnd = m_end;
    if (m_writeIdx1) {
      std::vector<uint8_t> chunk;
      Builder b(chunk);
      size_t idx1 = b.BeginChunk(FourCC("idx1"));
      for (const Idx1Entry& e : m_idx1) {
        b.U32(e.ckid);    // ckid
        b.U32(e.flags);   // dwFlags
        b.U32(e.offset);  // dwChunkOffset (from 'movi')
        b.U32(e.size);    // dwChunkLength
      }
      b.End(idx1);
      struct iovec iov{chunk.data(), chunk.size()};
      uint64_t written = 0;
      if (int err = WriteAt(m_end, &iov, 1, &written)) return Fail(err, "write index to");
      m_end += chunk.size();
      m_idx1Written = true;
    }
    m_idx1.clear();
    m_idx1.shrink_to_fit();
    m_firstRiffEnd = m_end;
    m_firstRiffFrames = VideoFrames();
  }
  // Sizes of the RIFF just closed (the first one lives in the header image).
  PatchHeader(false);
  return WriteHeader();
}

// Writes RIFF "AVIX" holding an empty movi list at m_end; its sizes are placeholders that
// WriteHeader rewrites. m_moviStart points at the LIST 12 bytes in, so its size field is at
// m_moviStart + 4.
int AviFile::OpenAvix() {
  std::vector<uint8_t> prologue;
  Builder b(prologue);
  b.U32(FourCC("RIFF"));
  b.U32(kAvixPrologue - 8);  // size, rewritten as the RIFF grows
  b.U32(FourCC("AVIX"));
  b.U32(FourCC("LIST"));
  b.U32(4);  // size of an empty movi
  b.U32(FourCC("movi"));
  struct iovec iov{prologue.data(), prologue.size()};
  uint64_t written = 0;
  if (int err = WriteAt(m_end, &iov, 1, &written)) return Fail(err, "write to");
  m_riffStart = m_end;
  m_moviStart = m_end + 12;
  m_end += kAvixPrologue;
  m_riffCount++;
  return 0;
}

// Makes what is written so far readable: indexes flushed periodically and the header rewritten.
// Nothing is done after an error, before Begin or after Finish, and the stored error is returned.
int AviFile::Checkpoint() {
  if (m_error || !m_begun || m_finished) return m_error;
  if (int err = FlushIndexes(true)) return err;
  PatchHeader(false);
  return WriteHeader();
}

int AviFile::Finish() {
  // Runs once; later calls return the stored error.
  if (m_finished) return m_error;
  m_finished = true;
  if (m_fd < 0) return m_error;
  if (m_begun) {
    // After a failure the bytes past the last whole chunk go, and the
    // indexes are best effort: what is indexed exists, and a sequential
    // reader needs none. Fail() keeps the first error.
    if (m_error) (void)::ftruncate(m_fd, off_t(m_end));
    // A file that never rolled over gets its idx1 here through CloseRiff, but only if the last
    // index flush succeeded.
    if (FlushIndexes(false) == 0 && m_riffCount == 1 && m_writeIdx1 && !m_idx1Written) CloseRiff();
    // final lets an audio master set the video rate.
    PatchHeader(true);
    WriteHeader();
    if (m_error) (void)::ftruncate(m_fd, off_t(m_end));
  }
  // A close failure is reported only when nothing failed before.
  if (::close(m_fd) != 0 && m_error == 0) Fail(errno, "close");
  m_fd = -1;
  return m_error;
}

}  // namespace platform::media::avi
