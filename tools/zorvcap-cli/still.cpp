// zorvcap-cli still: one frame as a BMP file (the library writes it) or a
// PNG file (the library's 24-bit BMP, converted with libpng).
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>

#include "capture_library/exports/Qelapi.h"
#include "platform/os/paths.h"
#include "tools/zorvcap-cli/cli.h"
#include "tools/zorvcap-cli/cli_host.h"
#include "tools/zorvcap-cli/event_log.h"

namespace zorvcap_cli {

namespace {

// How long a still waits for the card's first frame.
constexpr double kFirstFrameSeconds = 5;
// A grab that comes back within this (100 ns units) cannot have been given
// up by the frame filter, which waits two seconds for a frame.
constexpr int64_t kPromptGrab = 10'000'000;

uint32_t Le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

struct Bitmap {
  int width = 0, height = 0, bits = 0;
};

// The header of a BMP file we wrote: size and depth.
std::optional<Bitmap> BitmapHeader(const std::string& path) {
  unsigned char h[54];
  std::ifstream in(path, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(h), sizeof h) || h[0] != 'B' || h[1] != 'M') return std::nullopt;
  return Bitmap{static_cast<int32_t>(Le32(h + 18)), std::abs(static_cast<int32_t>(Le32(h + 22))), h[28] | (h[29] << 8)};
}

// A 24-bit uncompressed BMP to an 8-bit RGB PNG. "" or the problem.
std::string BmpToPng(const std::string& bmpPath, const std::string& pngPath) {
  std::ifstream in(bmpPath, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto* d = reinterpret_cast<const unsigned char*>(data.data());
  if (data.size() < 54 || d[0] != 'B' || d[1] != 'M') return "the still frame is not a bitmap";
  const uint32_t offset = Le32(d + 10);
  const int32_t width = static_cast<int32_t>(Le32(d + 18)), rawHeight = static_cast<int32_t>(Le32(d + 22));
  const int bits = d[28] | (d[29] << 8);
  const uint32_t compression = Le32(d + 30);
  if (bits != 24 || compression != 0 || width <= 0 || width > 65535 || rawHeight == 0 || std::abs(rawHeight) > 65535)
    return "the still frame is not a 24-bit bitmap";
  const int height = std::abs(rawHeight);
  const size_t stride = (size_t(width) * 3 + 3) & ~size_t(3);
  if (offset > data.size() || stride * height > data.size() - offset) return "the still frame is cut short";

  FILE* out = std::fopen(pngPath.c_str(), "wb");
  if (!out) return pngPath + ": " + std::strerror(errno);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  std::vector<unsigned char> row(size_t(width) * 3);
  std::string problem;
  if (!png || !info) {
    problem = "libpng cannot start";
  } else if (setjmp(png_jmpbuf(png))) {
    problem = pngPath + ": the PNG file could not be written";
  } else {
    png_init_io(png, out);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) {
      // Bottom-up rows (positive height) unless the bitmap says top-down.
      const unsigned char* src = d + offset + stride * size_t(rawHeight > 0 ? height - 1 - y : y);
      for (int x = 0; x < width; ++x) {
        row[x * 3] = src[x * 3 + 2];
        row[x * 3 + 1] = src[x * 3 + 1];
        row[x * 3 + 2] = src[x * 3];
      }
      png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
  }
  png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
  if (std::fclose(out) != 0 && problem.empty()) problem = pngPath + ": " + std::strerror(errno);
  if (!problem.empty()) std::remove(pngPath.c_str());
  return problem;
}

}  // namespace

int Still(const std::vector<std::string>& args) {
  const std::string usage = CommandUsage("still");
  CardOptions card;
  int depth = 24;
  std::optional<std::pair<int, int>> view;
  Overwrite overwrite = Overwrite::kAsk;
  bool times = false;
  std::vector<Option> table = {
      {"--depth", "24|16", "bits per pixel of a .bmp file (default 24)",
       [&depth](const std::string& v) {
         if (v != "24" && v != "16") return "bad depth '" + v + "' (24 or 16)";
         depth = std::atoi(v.c_str());
         return std::string();
       }},
      {"--view", "WxH", "size of the still (default: the capture size)",
       [&view](const std::string& v) {
         int w = 0, h = 0;
         if (!ParseSize(v, w, h)) return "bad view size '" + v + "' (WxH, 16 to 4096 each)";
         view = {w, h};
         return std::string();
       }},
      {"--times", "", "after the still, when each step ended on the steady clock (stderr)",
       [&times](const std::string&) {
         times = true;
         return std::string();
       }},
  };
  AddCardOptions(table, card);
  AddAudioDeviceOption(table, card);
  AddOverwriteOptions(table, overwrite);
  std::vector<std::string> files;
  if (int status = ParseCommandLine(args, table, "still", files); status >= 0) return status;
  if (files.size() != 1)
    return UsageError(files.empty() ? "still needs a FILE.bmp or FILE.png" : "still takes one FILE", usage);
  const std::string file = files[0];
  const bool png = EndsWithNoCase(file, ".png");
  if (!png && !EndsWithNoCase(file, ".bmp")) return UsageError("'" + file + "': a still is written as .bmp or .png", usage);
  if (png && depth != 24) return UsageError("--depth 16 applies to .bmp files only", usage);

  const std::string where = platform::os::MapPath(file);
  if (int status = CheckFolder(where)) return status;
  if (int status = ChooseDevices(card)) return status;
  // A still takes no sound. Unless an audio device is named, the library is
  // shown none, so starting the card neither opens a sound device (a sound
  // server may take tens of milliseconds to answer, while the card's first
  // frame goes by) nor warns about one the still never uses.
  if (card.audioDevice.empty() || card.audioDevice == "none")
    Host().SetDevices(CLSID_AudioInputDeviceCategory, std::vector<platform::media::DeviceEntry>{});
  if (int status = PrepareOutput(where, overwrite)) return status;

  // A PNG is converted from the library's bitmap, written beside it.
  std::string bitmap = where;
  if (png) {
    bitmap = where + ".XXXXXX";
    int fd = ::mkstemp(bitmap.data());
    if (fd < 0) return Fail(where + ": " + std::strerror(errno));
    ::close(fd);
  }
  // The library grabs whatever its frame buffer holds: black when the card
  // sends nothing. The card's first frame is waited for (a bounded wait),
  // and a card that stops, is lost or loses its signal before the grab is
  // an error, never a black picture.
  //
  // The grab is asked for as soon as the card runs, so that it takes the
  // card's first frame rather than the one after it. The frame filter gives
  // a grab up after two seconds without a frame, and the library then
  // writes its black block: only a grab back well within that, with the
  // first frame reported, has taken a frame. After a slower start the first
  // frame is waited for and the grab made again.
  EventLog events;
  events.Attach();
  const int64_t opened = SteadyNow();
  OpenCard(card);
  const int64_t started = SteadyNow();
  const ZORV_RECT rect{0, 0, view ? view->first : card.width, view ? view->second : card.height};
  auto grab = [&] {
    ZORV_PaintOverlay(&rect);
    ZORV_SetColorFormat(depth == 16 ? 1 : 0);
    ZORV_CaptureSequence(bitmap.c_str());
  };
  grab();
  const bool prompt = SteadyNow() - started < kPromptGrab;
  const double left = kFirstFrameSeconds - double(SteadyNow() - started) / 1e7;
  const bool flowing = events.WaitFor(EventLog::Kind::kStreaming, std::max(left, 0.0));
  std::string problem;
  const std::string device = card.device.empty() ? std::string(kCardPrefix) : card.device;
  if (!flowing) {
    char seconds[16];
    std::snprintf(seconds, sizeof seconds, "%g", kFirstFrameSeconds);
    problem = "no frame from " + device + " within " + seconds + " s";
  } else if (!prompt) {
    grab();
  }
  const int64_t written = SteadyNow();
  ZORV_Close();
  const int64_t closed = SteadyNow();
  events.Detach();
  if (problem.empty() && !events.LostText().empty()) problem = events.LostText();
  if (problem.empty() && events.SignalGone())
    problem = "the signal of " + device + " was lost before the still was taken";
  if (!problem.empty()) {
    std::remove(bitmap.c_str());
    return Fail(problem + "; no still was written");
  }
  auto header = FileSize(bitmap) > 0 ? BitmapHeader(bitmap) : std::nullopt;
  if (!header) {
    if (png) std::remove(bitmap.c_str());
    return Fail("the still frame was not written to " + where);
  }
  if (png) {
    std::string problem = BmpToPng(bitmap, where);
    std::remove(bitmap.c_str());
    if (!problem.empty()) return Fail(problem);
  }
  std::printf("Saved a %d-bit %s still of %dx%d to %s\n", png ? 24 : header->bits, png ? "PNG" : "BMP",
              header->width, header->height, where.c_str());
  if (times) {
    // The first frame's own time stamps place the device's part on the
    // graph clock: its stream began at `stream`, the frame ended `frame`.
    platform::media::HostEvent first{};
    events.FirstFrame(first);
    std::fflush(stdout);
    auto ms = [](int64_t t) { return double(t) / 1e4; };
    std::fprintf(stderr,
                 "still times (steady clock, ms): main %.3f open %.3f stream %.3f frame %.3f written %.3f "
                 "closed %.3f done %.3f\n",
                 ms(MainStarted()), ms(opened), ms(first.streamStart), ms(first.streamStart + first.time + first.length),
                 ms(written), ms(closed), ms(SteadyNow()));
  }
  return 0;
}

}  // namespace zorvcap_cli
