// libFuzzer target: any byte string as a bitmap file through bmpinfo and
// loadbmp. Whatever bmpinfo accepts must allocate, load, survive a save and
// reload unchanged, and scale into small images of other depths.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "components/vic32/vic32.h"
#include "platform/display/dib.h"

namespace {

std::string g_dir;

void RemoveDir() {
  ::unlink((g_dir + "/in.bmp").c_str());
  ::unlink((g_dir + "/out.bmp").c_str());
  ::rmdir(g_dir.c_str());
}

const std::string& Dir() {
  if (g_dir.empty()) {
    std::string templ = (::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/vic32-fuzz-XXXXXX");
    if (::mkdtemp(templ.data()) == nullptr) __builtin_trap();
    g_dir = templ;
    std::atexit(RemoveDir);
  }
  return g_dir;
}

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in = Dir() + "/in.bmp", out = Dir() + "/out.bmp";
  FILE* f = std::fopen(in.c_str(), "wb");
  Check(f != nullptr);
  Check(std::fwrite(data, 1, size, f) == size);
  std::fclose(f);

  BITMAPINFOHEADER h{};
  if (bmpinfo(in.c_str(), &h) != 0) return 0;
  ImageDescriptor image{};
  // A header that passed is small enough to hold and matches its own file.
  Check(allocimage(&image, h.biWidth, h.biHeight, h.biBitCount) == 0);
  Check(loadbmp(in.c_str(), &image) == 0);

  Check(savebmp(out.c_str(), &image, 0) == 0);
  BITMAPINFOHEADER h2{};
  Check(bmpinfo(out.c_str(), &h2) == 0);
  ImageDescriptor again{};
  Check(allocimage(&again, h2.biWidth, h2.biHeight, h2.biBitCount) == 0);
  Check(loadbmp(out.c_str(), &again) == 0);
  Check(again.imageSize == image.imageSize && std::memcmp(again.pixels, image.pixels, image.imageSize) == 0);
  Check(std::memcmp(again.info, image.info, sizeof(BITMAPINFOHEADER) + 4u * static_cast<unsigned>(image.colors)) == 0);
  freeimage(&again);

  const struct {
    int width, height, depth;
  } targets[] = {{7, 5, 16}, {3, 9, 4}, {image.width * 2 > 64 ? 64 : image.width * 2, 2, 32}, {1, 1, 8}};
  for (const auto& t : targets) {
    ImageDescriptor small{};
    Check(allocimage(&small, t.width, t.height, t.depth) == 0);
    Check(resize(&image, &small) == 0);
    freeimage(&small);
  }
  freeimage(&image);
  Check(freeimage(&image) != 0);
  return 0;
}
