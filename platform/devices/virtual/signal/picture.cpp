#include "platform/devices/virtual/signal/picture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

namespace platform::devices::virtual_signal {
namespace {

constexpr int64_t kSecond = 10'000'000;

struct Bgr {
  uint8_t b, g, r;
};

constexpr Bgr kBlack{0, 0, 0};
constexpr Bgr kWhite{255, 255, 255};

// Columns [x0, x1) of rows [y0, y1), in picture coordinates.
struct Rect {
  int x0, y0, x1, y1;
  bool Contains(const Rect& r) const { return x0 <= r.x0 && y0 <= r.y0 && r.x1 <= x1 && r.y1 <= y1; }
};

// ---------------------------------------------------------------------------
// A 5x7 font of our own: seven rows per glyph, bit 4 is the leftmost column.
struct Glyph {
  char c;
  uint8_t rows[7];
};

constexpr Glyph kFont[] = {
    {'0', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}}, {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}}, {'/', {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x00}},
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}}, {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}}, {'D', {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}}, {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
    {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}}, {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}}, {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}}, {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}}, {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}}, {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}}, {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}}, {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}}, {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
};

// Glyph cell: five dots and a gap of two, which keeps runs of the same digit
// apart for a reader (or an OCR engine) of the picture.
constexpr int kAdvance = 7;

const Glyph* FindGlyph(char c) {
  for (const Glyph& g : kFont)
    if (g.c == c) return &g;
  return nullptr;  // space and anything unknown draw nothing
}

// ---------------------------------------------------------------------------
// Processing amplifier: an affine map of RGB through full-range YCbCr.
// Luma: (Y - 128) * contrast + 128 + brightness offset; chroma: rotated by
// hue (+-180 degrees) and scaled by saturation (0..2).
struct ProcAmp {
  float m[3][3];  // rows give B, G, R from (B, G, R)
  float off[3];
  bool identity = true;

  explicit ProcAmp(const PictureParams& p) {
    const auto unit = [](int v) { return std::clamp(v, kProcAmpMin, kProcAmpMax) / float(kProcAmpNeutral); };
    const float c = unit(p.contrast);
    const float bright = (unit(p.brightness) - 1.0f) * 110.0f;
    const float s = unit(p.saturation);
    const float theta = (unit(p.hue) - 1.0f) * std::numbers::pi_v<float>;
    const float cs = std::cos(theta) * s, sn = std::sin(theta) * s;
    // RGB -> YCbCr (BT.601 full range), columns in R, G, B order.
    const float toY[3] = {0.299f, 0.587f, 0.114f};
    const float toCb[3] = {-0.168736f, -0.331264f, 0.5f};
    const float toCr[3] = {0.5f, -0.418688f, -0.081312f};
    float y[3], cb[3], cr[3];
    for (int k = 0; k < 3; ++k) {
      y[k] = toY[k] * c;
      cb[k] = cs * toCb[k] - sn * toCr[k];
      cr[k] = sn * toCb[k] + cs * toCr[k];
    }
    const float yOff = 128.0f - 128.0f * c + bright;
    // YCbCr -> RGB; output rows R, G, B; then stored as B, G, R rows with
    // inputs reordered to B, G, R columns.
    float rgb[3][3];
    for (int k = 0; k < 3; ++k) {
      rgb[0][k] = y[k] + 1.402f * cr[k];
      rgb[1][k] = y[k] - 0.344136f * cb[k] - 0.714136f * cr[k];
      rgb[2][k] = y[k] + 1.772f * cb[k];
    }
    for (int out = 0; out < 3; ++out)
      for (int in = 0; in < 3; ++in) m[out][in] = rgb[2 - out][2 - in];
    for (int out = 0; out < 3; ++out) off[out] = yOff;
    identity = p.brightness == kProcAmpNeutral && p.contrast == kProcAmpNeutral && p.hue == kProcAmpNeutral &&
               p.saturation == kProcAmpNeutral;
  }

  Bgr operator()(Bgr in) const {
    if (identity) return in;
    const float v[3] = {float(in.b), float(in.g), float(in.r)};
    uint8_t o[3];
    for (int k = 0; k < 3; ++k) {
      const float x = m[k][0] * v[0] + m[k][1] * v[1] + m[k][2] * v[2] + off[k];
      o[k] = uint8_t(std::clamp(std::lround(x), 0L, 255L));
    }
    return {o[0], o[1], o[2]};
  }

  uint8_t Grey(int v) const { return (*this)(Bgr{uint8_t(v), uint8_t(v), uint8_t(v)}).g; }
};

// ---------------------------------------------------------------------------
// Drawing in picture coordinates (y = 0 at the top) onto rows stored either
// way up; with a parity of 0 or 1, onto the lines of that parity only (one
// field of an interlaced frame), the others left alone.
struct Canvas {
  uint8_t* base;
  int width, height, stride;
  bool bottomUp;
  int parity = -1;  // -1: every line
  // Where drawing went, in rectangles (one inside another is left out).
  std::vector<Rect>* drawn = nullptr;

  uint8_t* Row(int y) const { return base + ptrdiff_t(bottomUp ? height - 1 - y : y) * stride; }
  // The first line at or after y that this canvas draws, and the step to the next.
  int FirstLine(int y) const { return parity < 0 || (y & 1) == parity ? y : y + 1; }
  int LineStep() const { return parity < 0 ? 1 : 2; }

  void Fill(int x0, int y0, int x1, int y1, Bgr c) const {
    x0 = std::max(x0, 0), y0 = std::max(y0, 0), x1 = std::min(x1, width), y1 = std::min(y1, height);
    if (x0 >= x1 || y0 >= y1) return;
    Record({x0, y0, x1, y1});
    for (int y = FirstLine(y0); y < y1; y += LineStep()) {
      uint8_t* p = Row(y) + 3 * x0;
      if (c.b == c.g && c.g == c.r) {
        std::memset(p, c.b, size_t(3) * (x1 - x0));
      } else {
        for (int x = x0; x < x1; ++x, p += 3) p[0] = c.b, p[1] = c.g, p[2] = c.r;
      }
    }
  }

  // Keeps `r` (clipped) among the rectangles drawn into.
  void Record(Rect r) const {
    if (!drawn) return;
    r = {std::max(r.x0, 0), std::max(r.y0, 0), std::min(r.x1, width), std::min(r.y1, height)};
    if (r.x0 >= r.x1 || r.y0 >= r.y1) return;
    if (std::none_of(drawn->rbegin(), drawn->rend(), [&](const Rect& d) { return d.Contains(r); })) drawn->push_back(r);
  }
  // This canvas without the record: for a shape of many small fills whose
  // bounds are recorded once.
  Canvas Unrecorded(Rect bounds) const {
    Record(bounds);
    Canvas c = *this;
    c.drawn = nullptr;
    return c;
  }

  void Disc(int cx, int cy, int radius, Bgr c) const {
    const Canvas plain = Unrecorded({cx - radius, cy - radius, cx + radius + 1, cy + radius + 1});
    for (int dy = -radius; dy <= radius; ++dy) {
      const int half = int(std::sqrt(double(radius) * radius - double(dy) * dy));
      plain.Fill(cx - half, cy + dy, cx + half + 1, cy + dy + 1, c);
    }
  }

  // Text at `scale` pixels per font dot; returns the width drawn.
  int Text(int x, int y, std::string_view s, int scale, Bgr c) const {
    const int advance = kAdvance * scale;
    const Canvas plain = Unrecorded({x, y, x + int(s.size()) * advance, y + 7 * scale});
    for (char ch : s) {
      if (const Glyph* g = FindGlyph(ch)) {
        for (int row = 0; row < 7; ++row)
          for (int col = 0; col < 5; ++col)
            if (g->rows[row] & (0x10 >> col))
              plain.Fill(x + col * scale, y + row * scale, x + (col + 1) * scale, y + (row + 1) * scale, c);
      }
      x += advance;
    }
    return int(s.size()) * advance;
  }
};

int TextWidth(std::string_view s, int scale) { return int(s.size()) * kAdvance * scale - 2 * scale; }

// Position bouncing between 0 and `range` at `step` per frame, at a time
// counted in half frames (fields).
int Bounce(int64_t half, int step, int range) {
  if (range <= 0) return 0;
  const int64_t period = 2 * int64_t(range);
  const int64_t t = (half * step / 2) % period;
  return int(t <= range ? t : period - t);
}

// ---------------------------------------------------------------------------
// Static backgrounds, drawn top-down into the cache before the colour
// settings are applied.

void DrawBars(const Canvas& cv) {
  // 75% bars: white, yellow, cyan, green, magenta, red, blue, black.
  static constexpr Bgr kBars[] = {{191, 191, 191}, {0, 191, 191}, {191, 191, 0}, {0, 191, 0},
                                  {191, 0, 191},   {0, 0, 191},   {191, 0, 0},   {0, 0, 0}};
  const int w = cv.width, h = cv.height;
  const int barsEnd = h * 2 / 3, castEnd = h * 3 / 4;
  for (int i = 0; i < 8; ++i) {
    const int x0 = w * i / 8, x1 = w * (i + 1) / 8;
    cv.Fill(x0, 0, x1, barsEnd, kBars[i]);
    // Reverse castellations under the bars: blue, black, magenta, black, ...
    const Bgr under = (i % 2 == 0) ? kBars[6 - i] : kBlack;
    cv.Fill(x0, barsEnd, x1, castEnd, under);
  }
  // Grey steps, black to white.
  for (int i = 0; i < 8; ++i) {
    const uint8_t v = uint8_t(i * 255 / 7);
    cv.Fill(w * i / 8, castEnd, w * (i + 1) / 8, h, Bgr{v, v, v});
  }
}

void DrawGradientZonePlate(const Canvas& cv) {
  const int w = cv.width, h = cv.height;
  const float cx = w / 2.0f, cy = h / 2.0f, radius = h * 0.3f;
  // Rings get one cycle closer per ring outward, up to about 1/3 cycle per
  // pixel at the edge of the plate.
  const float k = std::numbers::pi_v<float> / (3.0f * radius);
  for (int y = 0; y < h; ++y) {
    uint8_t* p = cv.Row(y);
    for (int x = 0; x < w; ++x, p += 3) {
      const float dx = x - cx, dy = y - cy, d2 = dx * dx + dy * dy;
      if (d2 < radius * radius) {
        const uint8_t v = uint8_t(128 + 110 * std::cos(k * d2));
        p[0] = p[1] = p[2] = v;
      } else {
        // Diagonal gradient: red across, blue down, green along the diagonal.
        p[0] = uint8_t(40 + 180 * y / h);
        p[1] = uint8_t(30 + 150 * (x + y) / (w + h));
        p[2] = uint8_t(40 + 180 * x / w);
      }
    }
  }
}

void DrawCrosshatch(const Canvas& cv) {
  const int w = cv.width, h = cv.height;
  cv.Fill(0, 0, w, h, Bgr{96, 48, 32});  // dark blue
  const int cell = std::max(8, h / 12), line = std::max(1, h / 200);
  for (int x = (w % cell) / 2; x < w; x += cell) cv.Fill(x, 0, x + line, h, kWhite);
  for (int y = (h % cell) / 2; y < h; y += cell) cv.Fill(0, y, w, y + line, kWhite);
  // A circle outline and its centre cross.
  const int r = h * 3 / 8, cx = w / 2, cy = h / 2;
  for (int a = 0; a < 2048; ++a) {
    const double t = a * 2 * std::numbers::pi / 2048;
    const int x = cx + int(r * std::cos(t)), y = cy + int(r * std::sin(t));
    cv.Fill(x - line, y - line, x + line + 1, y + line + 1, kWhite);
  }
  cv.Fill(cx - cell, cy - line, cx + cell, cy + line + 1, kWhite);
  cv.Fill(cx - line, cy - cell, cx + line + 1, cy + cell, kWhite);
}

bool Snow(const PictureParams& p) { return p.input == VideoInput::Tuner && !p.tunerHasSignal; }

}  // namespace

// ---------------------------------------------------------------------------

namespace {
// Frames per second as a fraction num / den.
void Rate(double fps, int64_t& num, int64_t& den) {
  if (std::fabs(fps - 29.97) < 0.01) {
    num = 30000, den = 1001;
  } else {
    num = std::max<int64_t>(1, std::llround((fps > 0 ? fps : 25.0) * 1000)), den = 1000;
  }
}
}  // namespace

int64_t FrameStartTime(int64_t frameNumber, double fps) {
  int64_t num, den;
  Rate(fps, num, den);
  const __int128 t = static_cast<__int128>(frameNumber) * kSecond * den;
  __int128 q = t / num;
  if (t % num != 0 && t < 0) --q;  // floor for negative frame numbers
  return static_cast<int64_t>(q);
}

bool FrameHasFlash(int64_t start, int64_t stop) {
  if (stop <= start) return false;
  // The first whole second at or after start.
  int64_t s = start / kSecond;
  if (start % kSecond != 0 && start > 0) ++s;
  return s * kSecond < stop;
}

bool FrameHasFlash(int64_t frameNumber, double fps) {
  return FrameHasFlash(FrameStartTime(frameNumber, fps), FrameStartTime(frameNumber + 1, fps));
}

std::string Timecode(int64_t streamTime, double fps) {
  int64_t num, den;
  Rate(fps, num, den);
  const int64_t t = std::max<int64_t>(0, streamTime);
  const int64_t secs = t / kSecond;
  // The frame nearest to t, counted from the first frame starting in this
  // second, so start times rounded either way by a unit number alike.
  const int64_t frame = static_cast<int64_t>((static_cast<__int128>(t) * num * 2 + kSecond * den) / (2 * kSecond * den));
  const int64_t first = static_cast<int64_t>((static_cast<__int128>(secs) * num + den - 1) / den);
  const int64_t ff = std::clamp<int64_t>(frame - first, 0, (num + den - 1) / den - 1);
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld:%02lld", static_cast<long long>(secs / 3600 % 100),
                static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60), static_cast<long long>(ff));
  return text;
}

// A buffer drawn into, and where its picture differs from the background.
struct PictureRenderer::Held {
  const uint8_t* data;
  int width, height, stride;
  uint64_t background;  // the Cache's generation it was drawn on
  std::vector<Rect> drawn;
  // The counter's and the time's text in its boxes (empty: not known).
  std::string counter, time;
};

struct PictureRenderer::Cache {
  uint64_t generation = 0;  // counts backgrounds built
  int width = 0, height = 0;
  VideoInput input = VideoInput::Composite;
  bool snow = false;
  int brightness = -1, contrast = -1, hue = -1, saturation = -1;
  std::vector<uint8_t> background;  // top-down rows of width * 3, colours applied
  uint8_t greyLut[256] = {};

  bool Matches(const PictureParams& p, int w, int h) const {
    return width == w && height == h && input == p.input && snow == Snow(p) && brightness == p.brightness &&
           contrast == p.contrast && hue == p.hue && saturation == p.saturation;
  }

  void Build(const PictureParams& p, int w, int h) {
    ++generation;
    width = w, height = h, input = p.input, snow = Snow(p);
    brightness = p.brightness, contrast = p.contrast, hue = p.hue, saturation = p.saturation;
    const ProcAmp amp(p);
    for (int v = 0; v < 256; ++v) greyLut[v] = amp.Grey(v);
    if (snow) {
      background.clear();
      return;
    }
    background.assign(size_t(w) * 3 * h, 0);
    const Canvas cv{background.data(), w, h, w * 3, false};
    switch (p.input) {
      case VideoInput::SVideo: DrawBars(cv); break;
      case VideoInput::Composite: DrawGradientZonePlate(cv); break;
      case VideoInput::Tuner: DrawCrosshatch(cv); break;
    }
    if (!amp.identity) {
      for (size_t i = 0; i < background.size(); i += 3) {
        const Bgr c = amp(Bgr{background[i], background[i + 1], background[i + 2]});
        background[i] = c.b, background[i + 1] = c.g, background[i + 2] = c.r;
      }
    }
  }
};

PictureRenderer::PictureRenderer() : m_cache(std::make_unique<Cache>()) {}
PictureRenderer::~PictureRenderer() = default;

namespace {
// What stays put and the grey map of the current settings, drawn under and
// around what moves.
struct Static {
  bool snow;
  const std::vector<uint8_t>& background;
  const uint8_t* greyLut;
};

// The boxes every frame paints opaque, whatever lies beneath: the frame
// counter and time at the top left, the input's name at the top right (an
// empty rectangle when it does not fit).
struct Boxes {
  int scale, pad, lineH, small;
  std::string_view labelText;
  Rect counter, label;

  Boxes(VideoInput input, int w, int h) {
    scale = std::max(1, h / 96);
    pad = scale * 2, lineH = 9 * scale, small = std::max(1, scale / 2);
    // The time is always "HH:MM:SS:FF".
    const int boxW = TextWidth("00:00:00:00", scale) + 2 * pad;
    counter = {0, 0, boxW, 2 * lineH + pad};
    labelText = input == VideoInput::SVideo ? "S-VIDEO" : input == VideoInput::Composite ? "COMPOSITE" : "TUNER";
    const int lw = TextWidth(labelText, small);
    label = boxW + lw + 4 * small < w ? Rect{w - lw - 4 * small, 0, w, 11 * small} : Rect{0, 0, 0, 0};
  }
};

// A picture's background and moving parts at `half` (in half frames), and
// the flash band; over the background already in place when `onBackground`.
// The boxes go over it afterwards (DrawBoxes).
void DrawMoving(const PictureParams& p, int64_t half, const Static& c, const Canvas& out, bool onBackground) {
  const ProcAmp amp(p);
  const int64_t n = p.frameNumber;
  const int w = out.width, h = out.height;

  // Background, then what moves.
  if (c.snow) {
    // Grey noise, a new field every frame, deterministic from the frame number.
    // Both fields take the same noise: the generator runs through every line.
    uint64_t s = uint64_t(n) * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull;
    for (int y = 0; y < h; ++y) {
      const bool drawn = out.FirstLine(y) == y;
      uint8_t* row = out.Row(y);
      for (int x = 0; x < w;) {
        s ^= s << 13, s ^= s >> 7, s ^= s << 17;
        uint64_t bits = s;
        for (int k = 0; k < 8 && x < w; ++k, ++x, bits >>= 8) {
          if (!drawn) continue;
          const uint8_t v = c.greyLut[bits & 0xFF];
          row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = v;
        }
      }
    }
  } else if (!onBackground) {
    for (int y = out.FirstLine(0); y < h; y += out.LineStep())
      std::memcpy(out.Row(y), &c.background[size_t(y) * w * 3], size_t(w) * 3);
  }

  const int scale = std::max(1, h / 96);
  switch (c.snow ? VideoInput::Tuner : p.input) {
    case VideoInput::SVideo: {
      // A white box with a black rim bouncing across the lower bars.
      const int size = std::max(6, h / 6), rim = std::max(1, size / 10);
      const int x = Bounce(half, std::max(2, w / 88), w - size);
      const int y = h * 2 / 3 - size - h / 24 - Bounce(half, std::max(1, h / 144), h / 12);
      out.Fill(x, y, x + size, y + size, amp(kBlack));
      out.Fill(x + rim, y + rim, x + size - rim, y + size - rim, amp(kWhite));
      break;
    }
    case VideoInput::Composite: {
      // An orange ball circling the zone plate, one turn in 50 frames.
      const double a = std::fmod(double(half) / 2, 50.0) * 2 * std::numbers::pi / 50;
      const int orbit = h * 3 / 8, r = std::max(3, h / 20);
      out.Disc(w / 2 + int(orbit * std::cos(a)), h / 2 + int(orbit * std::sin(a)), r, amp(Bgr{0, 140, 255}));
      break;
    }
    case VideoInput::Tuner:
      if (c.snow) {
        const std::string_view msg = "NO SIGNAL";
        const int tx = (w - TextWidth(msg, scale)) / 2, ty = h / 2 - 4 * scale;
        out.Fill(tx - 2 * scale, ty - 2 * scale, tx + TextWidth(msg, scale) + 2 * scale, ty + 9 * scale,
                 amp(kBlack));
        out.Text(tx, ty, msg, scale, amp(kWhite));
      } else {
        // A yellow bar sweeping across the screen.
        const int bar = std::max(2, w / 32);
        const int x = int((half * std::max(2, w / 88) / 2) % (w + bar)) - bar;
        out.Fill(x, 0, x + bar, h, amp(Bgr{0, 220, 230}));
      }
      break;
  }

  // The flash band, pure white whatever the colour settings.
  if (p.flash) out.Fill(0, h / 2, w, h * 9 / 10, kWhite);
}

// A line of text in a box, where the box already holds `was` (same length,
// same colours): only the glyph cells that differ are painted again.
void Retext(const Canvas& out, int x, int y, std::string_view now, std::string_view was, int scale, Bgr back,
            Bgr fore) {
  const int advance = kAdvance * scale;
  for (size_t i = 0; i < now.size(); ++i, x += advance) {
    if (now[i] == was[i]) continue;
    out.Fill(x, y, x + advance, y + 7 * scale, back);
    out.Text(x, y, now.substr(i, 1), scale, fore);
  }
}

// The frame counter and time over a black box at the top left, and the
// input's name at the top right. With `held`, the boxes in the buffer hold
// the texts `wasCounter` and `wasTime` and nothing else; else they are
// painted whole.
void DrawBoxes(const PictureParams& p, const Canvas& out, std::string_view counter, std::string_view time, bool held,
               std::string_view wasCounter, std::string_view wasTime) {
  const ProcAmp amp(p);
  const int scale = std::max(1, out.height / 96);
  const Boxes boxes(p.input, out.width, out.height);
  if (held && wasCounter.size() == counter.size() && wasTime.size() == time.size()) {
    out.Record(boxes.counter);
    out.Record(boxes.label);
    Retext(out, boxes.pad, boxes.pad, counter, wasCounter, scale, amp(kBlack), amp(kWhite));
    Retext(out, boxes.pad, boxes.pad + boxes.lineH, time, wasTime, scale, amp(kBlack), amp(kWhite));
    return;
  }
  out.Fill(boxes.counter.x0, boxes.counter.y0, boxes.counter.x1, boxes.counter.y1, amp(kBlack));
  out.Text(boxes.pad, boxes.pad, counter, scale, amp(kWhite));
  out.Text(boxes.pad, boxes.pad + boxes.lineH, time, scale, amp(kWhite));

  // Input name at the top right, half size.
  if (boxes.label.x0 < boxes.label.x1) {
    out.Fill(boxes.label.x0, boxes.label.y0, boxes.label.x1, boxes.label.y1, amp(kBlack));
    out.Text(boxes.label.x0 + 2 * boxes.small, 2 * boxes.small, boxes.labelText, boxes.small, amp(kWhite));
  }
}

}  // namespace

void PictureRenderer::Render(const PictureParams& p, uint8_t* bgr24, int width, int height, int stride) {
  Render(p, bgr24, width, height, stride, false);
}

void PictureRenderer::RenderOver(const PictureParams& p, uint8_t* bgr24, int width, int height, int stride) {
  Render(p, bgr24, width, height, stride, true);
}

void PictureRenderer::Render(const PictureParams& p, uint8_t* bgr24, int width, int height, int stride, bool over) {
  if (!bgr24 || width <= 0 || height <= 0 || stride < width * 3) return;
  Canvas out{bgr24, width, height, stride, true};
  auto held = std::find_if(m_held.begin(), m_held.end(), [&](const Held& h) { return h.data == bgr24; });
  if (width < 16 || height < 16) {
    if (held != m_held.end()) m_held.erase(held);
    out.Fill(0, 0, width, height, kBlack);
    return;
  }
  Cache& c = *m_cache;
  if (!c.Matches(p, width, height)) c.Build(p, width, height);
  // A buffer holding an earlier picture on this background: put the
  // background back where that picture differed from it, and draw over it.
  const bool onBackground = over && !c.snow && held != m_held.end() && held->background == c.generation &&
                            held->width == width && held->height == height && held->stride == stride;
  if (onBackground) {
    // Not under the boxes: the new frame paints them over whatever is there.
    const Boxes boxes(p.input, width, height);
    for (const Rect& r : held->drawn)
      for (int y = r.y0; y < r.y1; ++y) {
        auto copy = [&](int x0, int x1) {
          if (x0 < x1)
            std::memcpy(out.Row(y) + 3 * x0, &c.background[(size_t(y) * width + x0) * 3], size_t(x1 - x0) * 3);
        };
        int x = r.x0;
        for (const Rect& box : {boxes.counter, boxes.label}) {  // left to right, apart
          if (y < box.y0 || y >= box.y1 || box.x1 <= x || box.x0 >= r.x1) continue;
          copy(x, std::max(x, box.x0));
          x = std::max(x, box.x1);
        }
        copy(x, r.x1);
      }
  }
  if (held == m_held.end()) {
    // A pool holds a few buffers; a renderer handed many forgets the oldest.
    if (m_held.size() >= 16) m_held.erase(m_held.begin());
    held = m_held.insert(m_held.end(), Held{bgr24, width, height, stride, 0, {}, {}, {}});
  }
  held->width = width, held->height = height, held->stride = stride, held->background = c.generation;
  held->drawn.clear();
  out.drawn = &held->drawn;

  const int64_t first = 2 * p.frameNumber;
  const Static still{c.snow, c.background, c.greyLut};
  // Each field straight into its own lines: the first at the frame's start,
  // the other half a frame later. Fields share no line, so both take their
  // moving parts before either takes its boxes.
  Canvas fields[2] = {out, out};
  const int count = p.fields == FieldOrder::Progressive ? 1 : 2;
  if (count == 2) {
    const int secondParity = p.fields == FieldOrder::TopFirst ? 1 : 0;
    fields[0].parity = 1 - secondParity;
    fields[1].parity = secondParity;
  }
  for (int i = 0; i < count; ++i) DrawMoving(p, first + i, still, fields[i], onBackground);

  // The boxes are the same in every frame but for a few digits: over the
  // last picture's boxes, untouched by what moved, only those are painted.
  const Boxes boxes(p.input, width, height);
  const Rect boxRects[] = {boxes.counter, boxes.label};
  auto overBoxes = [&](const Rect& r) {
    return std::any_of(std::begin(boxRects), std::end(boxRects),
                       [&](const Rect& b) { return r.x0 < b.x1 && b.x0 < r.x1 && r.y0 < b.y1 && b.y0 < r.y1; });
  };
  const bool boxesHeld = onBackground && !held->counter.empty() &&
                         std::none_of(held->drawn.begin(), held->drawn.end(), overBoxes);
  char counter[32];
  std::snprintf(counter, sizeof counter, "%07lld", static_cast<long long>(p.frameNumber % 10'000'000));
  const std::string time = Timecode(p.streamTime, p.fps);
  for (int i = 0; i < count; ++i) DrawBoxes(p, fields[i], counter, time, boxesHeld, held->counter, held->time);
  held->counter = counter;
  held->time = time;
}

void RenderPicture(const PictureParams& params, uint8_t* bgr24, int width, int height, int stride) {
  thread_local PictureRenderer renderer;
  renderer.Render(params, bgr24, width, height, stride);
}

}  // namespace platform::devices::virtual_signal
