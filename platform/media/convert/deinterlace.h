// A motion-adaptive deinterlacer for frames that hold two fields line by
// line, as an analog card delivers them at full height.
//
// Each output frame shows the moment of its first field: the first field's
// lines pass unchanged and the other field's lines are rebuilt. Where the
// picture stands still they come from the other field itself (the average of
// its samples half a frame before and half a frame after that moment), so
// still parts keep their full vertical detail. Where it moves they are
// interpolated: a four-tap cubic within the first field, or, across vertical
// edges, the first field's low frequencies with the other field's high
// frequencies. The motion measured at each sample bounds how far the result
// may stray from the still-picture value, so the two blend smoothly (the
// scheme of bwdif, run on the current and the previous frame only: no frame
// of delay). Vector paths (SSE2, AVX2) rebuild two lines at a time and skip
// the interpolation wherever a block stands still.
//
// Works on any layout of 8-bit samples interleaved per pixel (BGR24,
// BGRX32): each byte is filtered with its neighbours of the same channel.
// One instance per stream; it keeps the previous frame. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::media::convert {

class Deinterlacer {
 public:
  struct Picture {
    const uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;         // bytes between rows in memory (>= width * bytesPerPixel)
    int bytesPerPixel = 3;  // 1 to 4
    bool bottomUp = false;  // first row in memory is the bottom of the picture
  };

  // Writes the deinterlaced picture into `out` (same size, layout and row
  // order as `in`, rows `outStride` apart). `topFieldFirst` names the field
  // taken first. A frame of another size or layout than the previous one
  // starts afresh (interpolation only, as for the first frame). Returns false
  // (and writes nothing) for an unusable picture.
  bool Process(const Picture& in, bool topFieldFirst, uint8_t* out, int outStride);
  // Forgets the previous frame (after a pause or a seek).
  void Reset() { m_havePrevious = false; }

 private:
  std::vector<uint8_t> m_previous;  // the last input, rows packed
  int m_width = 0, m_height = 0, m_bytesPerPixel = 0;
  bool m_havePrevious = false;
};

}  // namespace platform::media::convert
