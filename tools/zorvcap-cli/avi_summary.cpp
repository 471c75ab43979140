// A bounded AVI reader: every size is checked against the file, lists nest
// at most a few levels, and the walk stops at a chunk count no capture file
// reaches.
#include "tools/zorvcap-cli/avi_summary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cctype>
#include <cstring>

#include "platform/media/host.h"

namespace zorvcap_cli {

namespace {

// Caps the chunks one Reader counts across all RIFFs, so a file made of tiny chunks cannot keep
// the walk going without end; at 2^26 the walk stops quietly.
constexpr uint64_t kMaxChunks = uint64_t(1) << 26;
// Lists deeper than this are not entered; such a LIST is then treated as a plain chunk, which Movi
// ignores because "LIST" does not start with two digits.
constexpr int kMaxDepth = 4;

// Reads a little-endian 32-bit value, the way RIFF stores sizes: the bytes 10 00 00 00 give 16.
uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
bool Is(const uint8_t* p, const char* fourcc) { return std::memcmp(p, fourcc, 4) == 0; }

class Reader {
 public:
  Reader(int fd, uint64_t size, AviSummary& out) : m_fd(fd), m_size(size), m_out(out) {}

  // Refuses any range past the end of the file before reading; `at` is tested first so that m_size
  // - at cannot wrap. In a 100-byte file, 8 bytes at 96 fail because only 4 remain. A short pread
  // also fails.
  bool Read(uint64_t at, void* buffer, size_t bytes) {
    if (at > m_size || bytes > m_size - at) return false;
    return ::pread(m_fd, buffer, bytes, static_cast<off_t>(at)) == static_cast<ssize_t>(bytes);
  }

  // Walks the chunks in [begin, end): lists are entered, the stream headers
  // and movi chunks noted.
  void Walk(uint64_t begin, uint64_t end, int depth, bool inMovi) {
    uint64_t at = begin;
    while (at + 8 <= end && m_chunks < kMaxChunks) {
      uint8_t head[12];
      if (!Read(at, head, 8)) return;
      uint64_t size = Le32(head + 4);
      uint64_t body = at + 8;
      if (body + size > end) size = end - body;  // cut short: whole chunks only
      ++m_chunks;
      // head holds the 8-byte chunk header, then the 4-byte list type read into head+8. A strl
      // list advances m_stream before its strh and strf are walked, so those chunks apply to that
      // stream.
      if (Is(head, "LIST") && size >= 4 && depth < kMaxDepth && Read(body, head + 8, 4)) {
        bool movi = Is(head + 8, "movi");
        if (Is(head + 8, "strl")) m_stream++;
        Walk(body + 4, body + size, depth + 1, inMovi || movi);
      } else if (inMovi) {
        Movi(head, size);
      } else if (Is(head, "strh") && size >= 36) {
        uint8_t h[36];
        if (Read(body, h, sizeof h)) {
          if (Is(h, "vids") && m_videoStream < 0) {
            m_videoStream = m_stream;
            m_out.scale = Le32(h + 20);
            m_out.rate = Le32(h + 24);
          } else if (Is(h, "auds") && m_audioStream < 0) {
            m_audioStream = m_stream;
          }
        }
      } else if (Is(head, "strf")) {
        if (m_stream == m_videoStream && size >= 12) {
          uint8_t f[12];
          if (Read(body, f, sizeof f)) {
            // A video strf is a bitmap info header, with width at 4 and height at 8; a negative
            // height marks a top-down image, hence abs.
            m_out.width = static_cast<int32_t>(Le32(f + 4));
            m_out.height = std::abs(static_cast<int32_t>(Le32(f + 8)));
          }
        } else if (m_stream == m_audioStream && size >= 12) {
          uint8_t f[12];
          // In an audio strf, the average bytes per second sits at offset 8.
          if (Read(body, f, sizeof f)) m_out.audioBytesPerSecond = Le32(f + 8);
        }
      }
      // Chunks are padded to an even length: a 5-byte chunk at 100 puts the next one at 100+8+5+1
      // = 114.
      at = body + size + (size & 1);
    }
  }

  // Stream chunks are "NNdb"/"NNdc" (video), "NNwb" (audio).
  void Movi(const uint8_t* head, uint64_t size) {
    if (head[0] < '0' || head[0] > '9' || head[1] < '0' || head[1] > '9') return;  // ix00, JUNK
    // Two digits name the stream, so "01wb" is stream 1; testing only head[2] == 'd' counts both
    // db and dc chunks as video.
    int stream = (head[0] - '0') * 10 + (head[1] - '0');
    if (stream == m_videoStream && (head[2] == 'd')) {
      m_out.videoChunks++;
      // A zero-length video chunk counts as a dropped frame.
      if (size == 0) m_out.emptyChunks++;
    } else if (stream == m_audioStream && head[2] == 'w' && head[3] == 'b') {
      m_out.audioBytes += size;
    }
  }

  // Stream numbers count from 0 in the order of the 'strl' lists.
  int m_stream = -1;
  int m_videoStream = -1, m_audioStream = -1;

 private:
  int m_fd;
  uint64_t m_size;
  AviSummary& m_out;
  uint64_t m_chunks = 0;
};

}  // namespace

AviSummary ReadAviSummary(const std::string& path) {
  AviSummary out;
  // O_NONBLOCK keeps open from waiting on a FIFO; the S_ISREG check below then refuses it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    out.problem = path + ": " + std::strerror(errno);
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    out.problem = path + ": not a regular file";
    return out;
  }
  out.fileBytes = st.st_size;
  Reader reader(fd, static_cast<uint64_t>(st.st_size), out);
  uint8_t head[12];
  if (!reader.Read(0, head, 12) || !Is(head, "RIFF") || !Is(head + 8, "AVI ")) {
    ::close(fd);
    out.problem = path + ": not an AVI file";
    return out;
  }
  // Every RIFF in turn: "AVI " then the "AVIX" continuations.
  uint64_t at = 0;
  // A RIFF's size counts from just after its size field, so it ends at at+8+size, clamped to the
  // file size; the loop stops at the first block that is not a RIFF.
  while (at + 12 <= static_cast<uint64_t>(st.st_size) && reader.Read(at, head, 12) && Is(head, "RIFF")) {
    uint64_t end = std::min<uint64_t>(at + 8 + Le32(head + 4), st.st_size);
    reader.Walk(at + 12, end, 0, false);
    at = end + (end & 1);
  }
  ::close(fd);
  // The summary is ok only with a video stream header that gave a nonzero rate and a video format
  // with a positive width.
  out.ok = reader.m_videoStream >= 0 && out.rate > 0 && out.width > 0;
  if (!out.ok) out.problem = path + ": no video stream in the file";
  return out;
}

AviSummary ReadMatroskaFileSummary(const std::string& path) {
  AviSummary out;
  platform::media::MatroskaSummary m;
  if (!platform::media::ReadMatroskaSummary(path, &m, &out.problem)) return out;
  struct stat st {};
  // fileBytes stays 0 when stat fails, even though the Matroska summary was already read.
  out.fileBytes = ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
  out.width = m.width;
  out.height = m.height;
  out.rate = m.rate;
  out.scale = m.scale;
  out.videoChunks = m.frameTimes;
  out.emptyChunks = m.framesDropped;
  out.audioBytes = m.audioBytes;
  out.ok = true;
  return out;
}

bool IsMatroskaName(const std::string& path) {
  if (path.size() < 4) return false;
  std::string tail = path.substr(path.size() - 4);
  // The test ignores case, so "take.MKV" counts; names shorter than 4 characters never do.
  for (char& c : tail) c = char(std::tolower(uint8_t(c)));
  return tail == ".mkv";
}

}  // namespace zorvcap_cli
