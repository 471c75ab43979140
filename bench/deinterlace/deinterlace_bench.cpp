// The renderer's deinterlacer against libavfilter's bwdif and yadif.
//
// Frames: the virtual card's 704x576 interlaced pictures (top field first),
// two sequences of moving pictures (the ball of the Composite input, the box
// of the S-Video input). Ours reads them as the renderer gets them (bottom-up
// BGR24); the peers read the same pixels as planar GBR (converted before the
// clock starts), one frame per frame out (send_frame), one thread. Each
// side's set-up (our deinterlacer and output buffer, the peers' filter
// graphs) is made before its clock starts: the figures are the frames'
// work, not page faults of fresh buffers. Rounds run ours, bwdif and yadif
// in rotated order; each figure is CPU time per
// frame of the calling thread, median [min..max] over the rounds, beside a
// memcpy of the frame (the floor), and ours again at each instruction-set
// level. Quality: each output against the progressive picture of the first
// field's moment, PSNR of luma over the whole frame and over the parts that
// woven fields get wrong.
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench_common.h"
#include "platform/devices/virtual/signal/picture.h"
#include "platform/media/convert/convert.h"
#include "platform/media/convert/deinterlace.h"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

namespace {

namespace vsig = platform::devices::virtual_signal;
namespace cv = platform::media::convert;
namespace zb = zorv::bench;
using platform::media::convert::Deinterlacer;

constexpr int kW = 704, kH = 576, kStride = kW * 3;
constexpr int kFramesPerSequence = 16;

// Bottom-up BGR24 pictures.
using Image = std::vector<uint8_t>;

struct Sequence {
  std::string name;
  std::vector<Image> woven;  // interlaced, as the card delivers
  std::vector<Image> truth;  // progressive, the first field's moment
};

Sequence MakeSequence(vsig::VideoInput input, const char* name) {
  Sequence s{name, {}, {}};
  vsig::PictureRenderer renderer;
  for (int i = 0; i < kFramesPerSequence; ++i) {
    vsig::PictureParams p;
    p.input = input;
    p.frameNumber = 100 + i;
    p.streamTime = vsig::FrameStartTime(p.frameNumber, 25);
    Image truth(size_t(kStride) * kH), woven(size_t(kStride) * kH);
    renderer.Render(p, truth.data(), kW, kH, kStride);
    p.fields = vsig::FieldOrder::TopFirst;
    renderer.Render(p, woven.data(), kW, kH, kStride);
    s.truth.push_back(std::move(truth));
    s.woven.push_back(std::move(woven));
  }
  return s;
}

double CpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Luma of picture row y (0 = top), column x, of a bottom-up BGR24 image.
double Luma(const Image& img, int x, int y) {
  const uint8_t* p = &img[size_t(kH - 1 - y) * kStride + 3 * size_t(x)];
  return 0.114 * p[0] + 0.587 * p[1] + 0.299 * p[2];
}

struct Psnr {
  double whole = 0, moving = 0;
};

// Against the truth; "moving": where the woven frame's two fields disagree
// with the truth (its second field's moving parts) and the lines beside them.
Psnr Compare(const Image& out, const Image& truth, const Image& woven) {
  double all = 0, mov = 0;
  size_t nAll = 0, nMov = 0;
  auto combed = [&](int x, int y) {
    return y >= 0 && y < kH && std::fabs(Luma(woven, x, y) - Luma(truth, x, y)) > 1;
  };
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const double d = Luma(out, x, y) - Luma(truth, x, y);
      all += d * d, ++nAll;
      if (combed(x, y) || combed(x, y - 1) || combed(x, y + 1)) mov += d * d, ++nMov;
    }
  auto db = [](double se, size_t n) { return se <= 0 || n == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * n / se); };
  return {db(all, nAll), db(mov, nMov)};
}

struct Method {
  std::string name;
  // Made before the clock starts: whatever `run` needs for the next round.
  // Runs a whole sequence; fills `out` with one bottom-up BGR24 image per
  // frame (when not null). Returns false when it cannot run.
  std::function<bool(const Sequence&, std::vector<Image>* out)> run;
  std::function<void()> prepare = [] {};
  std::vector<double> msPerFrame;
  Psnr quality;
  bool ok = true;
};

bool RunOurs(const Sequence& s, std::vector<Image>* out) {
  // One deinterlacer and one output for every run, as a renderer keeps them
  // for its stream; each sequence starts afresh.
  static Deinterlacer d;
  static Image dst(size_t(kStride) * kH);
  d.Reset();
  for (const Image& f : s.woven) {
    Deinterlacer::Picture in{f.data(), kW, kH, kStride, 3, true};
    if (!d.Process(in, true, dst.data(), kStride)) return false;
    if (out) out->push_back(dst);
  }
  return true;
}

// Planar GBR frames of a sequence, top row first, made before timing.
struct PlanarSequence {
  std::vector<AVFrame*> frames;
  ~PlanarSequence() {
    for (AVFrame* f : frames) av_frame_free(&f);
  }
};

std::vector<PlanarSequence*> g_planar;  // one per sequence, by index
std::vector<const Sequence*> g_sequences;

AVFrame* ToPlanar(const Image& img, int64_t pts) {
  AVFrame* f = av_frame_alloc();
  f->format = AV_PIX_FMT_GBRP;
  f->width = kW;
  f->height = kH;
  av_frame_get_buffer(f, 64);
  for (int y = 0; y < kH; ++y) {
    const uint8_t* src = &img[size_t(kH - 1 - y) * kStride];
    uint8_t* g = f->data[0] + ptrdiff_t(y) * f->linesize[0];
    uint8_t* b = f->data[1] + ptrdiff_t(y) * f->linesize[1];
    uint8_t* r = f->data[2] + ptrdiff_t(y) * f->linesize[2];
    for (int x = 0; x < kW; ++x) b[x] = src[3 * x], g[x] = src[3 * x + 1], r[x] = src[3 * x + 2];
  }
  f->interlaced_frame = 1;
  f->top_field_first = 1;
  f->pts = pts;
  return f;
}

Image FromPlanar(const AVFrame* f) {
  Image img(size_t(kStride) * kH);
  for (int y = 0; y < kH; ++y) {
    uint8_t* dst = &img[size_t(kH - 1 - y) * kStride];
    const uint8_t* g = f->data[0] + ptrdiff_t(y) * f->linesize[0];
    const uint8_t* b = f->data[1] + ptrdiff_t(y) * f->linesize[1];
    const uint8_t* r = f->data[2] + ptrdiff_t(y) * f->linesize[2];
    for (int x = 0; x < kW; ++x) dst[3 * x] = b[x], dst[3 * x + 1] = g[x], dst[3 * x + 2] = r[x];
  }
  return img;
}

bool g_converterWarned = false;

struct Graph {
  AVFilterGraph* graph = nullptr;
  AVFilterContext* src = nullptr;
  AVFilterContext* sink = nullptr;
};

// A graph for one sequence, ready for its first frame.
Graph BuildGraph(const char* filter) {
  Graph g;
  g.graph = avfilter_graph_alloc();
  g.graph->nb_threads = 1;
  char args[160];
  std::snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=1/25:pixel_aspect=12/11", kW, kH,
                int(AV_PIX_FMT_GBRP));
  bool ok = avfilter_graph_create_filter(&g.src, avfilter_get_by_name("buffer"), "in", args, nullptr, g.graph) >= 0 &&
            avfilter_graph_create_filter(&g.sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, g.graph) >= 0;
  AVFilterInOut* outputs = avfilter_inout_alloc();
  AVFilterInOut* inputs = avfilter_inout_alloc();
  outputs->name = av_strdup("in");
  outputs->filter_ctx = g.src;
  inputs->name = av_strdup("out");
  inputs->filter_ctx = g.sink;
  std::string desc = std::string(filter) + "=mode=send_frame:parity=tff:deint=all";
  ok = ok && avfilter_graph_parse_ptr(g.graph, desc.c_str(), &inputs, &outputs, nullptr) >= 0 &&
       avfilter_graph_config(g.graph, nullptr) >= 0;
  avfilter_inout_free(&inputs);
  avfilter_inout_free(&outputs);
  if (ok && g.graph->nb_filters != 3 && !g_converterWarned) {
    std::printf("warning: libavfilter inserted a converter for %s (%u filters)\n", filter, g.graph->nb_filters);
    g_converterWarned = true;
  }
  if (!ok) avfilter_graph_free(&g.graph);
  return g;
}

// Graphs built ahead for the next timed run, one per sequence, by filter.
std::vector<Graph> g_ready[2];
AVFrame* g_got = nullptr;

void PrepareAvfilter(int which, const char* filter) {
  for (Graph& g : g_ready[which]) avfilter_graph_free(&g.graph);
  g_ready[which].clear();
  for (size_t i = 0; i < g_sequences.size(); ++i) g_ready[which].push_back(BuildGraph(filter));
  if (!g_got) g_got = av_frame_alloc();
}

// Runs a sequence through its graph built ahead (a new one when none is).
bool RunAvfilter(int which, const char* filter, const Sequence& s, std::vector<Image>* out) {
  size_t index = std::find(g_sequences.begin(), g_sequences.end(), &s) - g_sequences.begin();
  if (index >= g_planar.size()) return false;
  if (g_ready[which].size() <= index || !g_ready[which][index].graph) PrepareAvfilter(which, filter);
  Graph& g = g_ready[which][index];
  bool ok = g.graph != nullptr;
  auto drain = [&] {
    while (av_buffersink_get_frame(g.sink, g_got) >= 0) {
      if (out) out->push_back(FromPlanar(g_got));
      av_frame_unref(g_got);
    }
  };
  for (AVFrame* f : g_planar[index]->frames) {
    if (!ok) break;
    ok = av_buffersrc_add_frame_flags(g.src, f, AV_BUFFERSRC_FLAG_KEEP_REF) >= 0;
    drain();
  }
  if (ok) {
    ok = av_buffersrc_add_frame(g.src, nullptr) >= 0;
    drain();
  }
  // Spent: the next run needs a fresh graph (freed outside the clock).
  g.src = g.sink = nullptr;
  return ok;
}


}  // namespace

int main(int argc, char** argv) {
  int rounds = zb::Quick() ? 6 : 15;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));

  std::vector<Sequence> sequences;
  sequences.push_back(MakeSequence(vsig::VideoInput::Composite, "composite ball"));
  sequences.push_back(MakeSequence(vsig::VideoInput::SVideo, "s-video box"));

  std::vector<Method> methods;
  methods.push_back({"ours", RunOurs, [] {}, {}, {}});
  for (auto& s : sequences) {
    g_sequences.push_back(&s);
    auto* p = new PlanarSequence;
    for (size_t i = 0; i < s.woven.size(); ++i) p->frames.push_back(ToPlanar(s.woven[i], int64_t(i)));
    g_planar.push_back(p);
  }
  methods.push_back({"bwdif", [](const Sequence& s, std::vector<Image>* o) { return RunAvfilter(0, "bwdif", s, o); },
                     [] { PrepareAvfilter(0, "bwdif"); }, {}, {}});
  methods.push_back({"yadif", [](const Sequence& s, std::vector<Image>* o) { return RunAvfilter(1, "yadif", s, o); },
                     [] { PrepareAvfilter(1, "yadif"); }, {}, {}});

  // Quality, once per method: sequences' frames against their truth.
  for (Method& m : methods) {
    double whole = 0, moving = 0;
    int n = 0;
    for (const Sequence& s : sequences) {
      std::vector<Image> out;
      if (!m.run(s, &out) || out.size() != s.woven.size()) {
        m.ok = false;
        break;
      }
      // The first frame has no earlier one to compare with; judge the rest.
      for (size_t i = 1; i < out.size(); ++i, ++n) {
        Psnr q = Compare(out[i], s.truth[i], s.woven[i]);
        whole += q.whole, moving += q.moving;
      }
    }
    if (m.ok && n) m.quality = {whole / n, moving / n};
  }

  // Timing: every round runs each method over every sequence, in rotated order.
  const int framesPerRound = int(sequences.size()) * kFramesPerSequence;
  auto timed = [&](Method& m) {
    return std::function<double()>([&] {
      if (!m.ok) return std::nan("");
      m.prepare();
      const double t0 = CpuMs();
      for (const Sequence& s : sequences) m.run(s, nullptr);
      return (CpuMs() - t0) / framesPerRound;
    });
  };
  std::vector<std::function<double()>> sides;
  for (Method& m : methods) sides.push_back(timed(m));
  const auto times = zb::Rounds(rounds, sides);
  for (size_t i = 0; i < methods.size(); ++i) methods[i].msPerFrame = times[i];

  const double floorMs = zb::MemcpyMs(size_t(kStride) * kH);
  std::printf("deinterlacing %dx%d BGR24, %zu sequences x %d frames, %d rounds; CPU ms per frame, median [min..max]\n",
              kW, kH, sequences.size(), kFramesPerSequence, rounds);
  std::printf("%-8s %-26s %s\n", "method", "ms per frame", "PSNR of luma, dB: whole frame / where woven fields err");
  for (const Method& m : methods) {
    if (!m.ok) {
      std::printf("%-8s could not run\n", m.name.c_str());
      continue;
    }
    std::printf("%-8s %-26s %.1f / %.1f\n", m.name.c_str(), zb::Text(zb::Summarize(m.msPerFrame), "%.3f").c_str(),
                m.quality.whole, m.quality.moving);
  }
  std::printf("%-8s %.3f ms per frame (memcpy of one frame: the floor)\n", "memcpy", floorMs);
  {
    // The woven frames themselves, for scale.
    double whole = 0, moving = 0;
    int n = 0;
    for (const Sequence& sq : sequences)
      for (size_t i = 1; i < sq.woven.size(); ++i, ++n) {
        const Psnr q = Compare(sq.woven[i], sq.truth[i], sq.woven[i]);
        whole += q.whole, moving += q.moving;
      }
    std::printf("%-8s %-26s %.1f / %.1f\n", "weave", "(no deinterlacing)", whole / n, moving / n);
  }

  // Ours at each instruction-set level, for the record.
  const cv::SimdLevel best = cv::CurrentSimdLevel();
  static const char* const kLevels[] = {"scalar", "SSE2", "SSSE3", "AVX2"};
  for (int l = int(cv::SimdLevel::SSE2); l <= int(best); l += int(cv::SimdLevel::AVX2) - int(cv::SimdLevel::SSE2)) {
    cv::SetSimdLevel(cv::SimdLevel(l));
    const auto t = zb::Rounds(std::max(3, rounds / 3), {timed(methods[0])});
    std::printf("ours at %-5s %s ms per frame\n", kLevels[l], zb::Text(zb::Summarize(t[0]), "%.3f").c_str());
  }
  cv::SetSimdLevel(best);

  const zb::Spread ours = zb::Summarize(methods[0].msPerFrame);
  char floor[96];
  std::snprintf(floor, sizeof floor, "memcpy of a frame %.3f ms", floorMs);
  for (size_t i = 1; i < methods.size(); ++i)
    if (methods[i].ok)
      zb::Row("deinterlace 704x576", "ours/" + methods[i].name + " (CPU)",
              zb::Summarize(zb::Ratios(methods[0].msPerFrame, methods[i].msPerFrame)), floor);
  char text[160];
  std::snprintf(text, sizeof text, "deinterlace: at most 3 ms CPU per 704x576 frame: ours %s ms", zb::Text(ours, "%.3f").c_str());
  const bool withinBudget = zb::Target(ours.median <= 3.0, text);
  for (PlanarSequence* p : g_planar) delete p;
  return withinBudget ? 0 : 1;
}
