// Still frames: the frame filter's snapshot written to the temporary bitmap
// file "c:\QelTmp.Tmp", scaled to the video area with the imaging library,
// and copied or converted to files the caller names.
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "capture_library/exports/state.h"
#include "capture_library/outside/outside.h"
#include "platform/display/gdi.h"
#include "platform/media/formats.h"
#include "platform/os/win32.h"

using namespace qelapi::outside;

void StillImageDeleter::operator()(uint8_t* p) const { std::free(p); }

std::unique_ptr<uint8_t, StillImageDeleter> g_pStillImage;
int32_t g_bFrameShown = 0;
int32_t g_bTempFileMade = 0;
int32_t g_bBitmapChosen = 0;
ZORV_RECT g_rcDisplay = {0, 0, 0, 0};

namespace {

constexpr const char* kTempFile = "c:\\QelTmp.Tmp";

int32_t DisplayWidth() { return g_rcDisplay.right - g_rcDisplay.left; }
int32_t DisplayHeight() { return g_rcDisplay.bottom - g_rcDisplay.top; }

BITMAPINFOHEADER* Header(uint8_t* block) { return reinterpret_cast<BITMAPINFOHEADER*>(block); }

// The bitmap file dialog of ZORV_SaveBMPFile and ZORV_GetBMPFile: the
// chosen path goes to `path`, its file title to `title`.
OPENFILENAMEA BitmapFileDialog(char (&path)[MAX_PATH], char (&title)[512]) {
  OPENFILENAMEA ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = g_hWndOwner;
  ofn.lpstrFilter = "Bitmap Files (*.BMP)\0*.bmp\0";
  ofn.lpstrFile = path;
  ofn.nMaxFile = sizeof path;
  ofn.lpstrFileTitle = title;
  ofn.nMaxFileTitle = sizeof title;
  ofn.lpstrDefExt = "bmp";
  ofn.Flags = OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY;
  return ofn;
}

// A still-frame block for width x height: header, then black pixels (what a
// grab leaves when no frame arrives), rows padded to 4 bytes so that every
// width gives a valid bitmap. Empty when it cannot be allocated.
std::unique_ptr<uint8_t, StillImageDeleter> AllocateBlock(int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return {};
  uint64_t pixels = (uint64_t(width) * 3u + 3u) / 4u * 4u * uint64_t(height);
  if (pixels > 0x7FFFFFFFu - sizeof(BITMAPINFOHEADER)) return {};
  auto* block = static_cast<uint8_t*>(std::calloc(1, sizeof(BITMAPINFOHEADER) + pixels));
  if (!block) return {};
  // Each page is mapped in now, while the grab still waits for its frame,
  // rather than page by page as the frame is copied in.
  for (uint64_t at = 0; at < sizeof(BITMAPINFOHEADER) + pixels; at += 4096) static_cast<volatile uint8_t*>(block)[at] = 0;
  *Header(block) = platform::media::DibHeader(width, height, 24);
  return std::unique_ptr<uint8_t, StillImageDeleter>(block);
}

// The size of the frames that really reach the frame filter: its input's
// connected media type. A card may refuse the size asked at Init, and a graph
// rebuilt by CaptureStop runs at its own size. Nothing when no stream is
// connected there.
std::optional<std::pair<int32_t, int32_t>> DeliveredSize() {
  if (!g_pControl || !g_pControl->m_pPauseVideo) return std::nullopt;
  ComPtr<IEnumPins> pins;
  if (FAILED(g_pControl->m_pPauseVideo->EnumPins(pins.Put())) || !pins) return std::nullopt;
  IPin* raw = nullptr;
  while (pins->Next(1, &raw, nullptr) == S_OK) {
    auto pin = ComPtr<IPin>::Adopt(raw);
    PIN_DIRECTION dir{};
    AM_MEDIA_TYPE mt{};
    if (FAILED(pin->QueryDirection(&dir)) || dir != PINDIR_INPUT || pin->ConnectionMediaType(&mt) != S_OK) continue;
    std::optional<std::pair<int32_t, int32_t>> size;
    if (mt.formattype == FORMAT_VideoInfo && mt.cbFormat >= sizeof(VIDEOINFOHEADER) && mt.pbFormat) {
      const auto& b = reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat)->bmiHeader;
      if (b.biWidth > 0 && b.biHeight != 0 && b.biHeight != INT32_MIN) size = {{b.biWidth, std::abs(b.biHeight)}};
    }
    FreeMediaType(mt);
    return size;
  }
  return std::nullopt;
}

// A block for the frame a grab will receive: the delivered size, else
// `fallback` (the block then stays black).
std::unique_ptr<uint8_t, StillImageDeleter> AllocateGrabBlock(int32_t fallbackWidth, int32_t fallbackHeight) {
  auto size = DeliveredSize();
  return size ? AllocateBlock(size->first, size->second) : AllocateBlock(fallbackWidth, fallbackHeight);
}

// The next frame into the block, at the size its header describes.
void Grab(uint8_t* block) {
  const BITMAPINFOHEADER* h = Header(block);
  g_pControl->GrabFrame(block + sizeof(BITMAPINFOHEADER), h->biWidth, h->biHeight);
}

// The temporary bitmap file, created (an old one emptied) ahead of its
// write. INVALID_HANDLE_VALUE when it cannot be created.
HANDLE CreateTempFile() {
  return CreateFileA(kTempFile, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The block as a bitmap file from the start of `file`, with `pelsPerMeter`
// as its resolution, the file cut where it ends. False when it could not be
// written whole.
bool WriteBitmap(HANDLE file, uint8_t* block, int32_t pelsPerMeter) {
  BITMAPINFOHEADER h = *Header(block);
  h.biXPelsPerMeter = h.biYPelsPerMeter = pelsPerMeter;
  BITMAPFILEHEADER fh{};
  fh.bfType = 0x4D42;  // "BM"
  fh.bfSize = h.biSizeImage + 54;
  fh.bfOffBits = 54;
  DWORD written = 0, more = 0, pixels = 0;
  return SetFilePointer(file, 0, nullptr, FILE_BEGIN) == 0 && WriteFile(file, &fh, sizeof fh, &written, nullptr) &&
         WriteFile(file, &h, sizeof h, &more, nullptr) &&
         WriteFile(file, block + sizeof(BITMAPINFOHEADER), h.biSizeImage, &pixels, nullptr) && SetEndOfFile(file);
}

// The temporary file opened ahead of a grab, holding the block as it is
// (black) at its full length: the frame's write then copies into pages the
// file already has instead of growing it a page at a time after the frame.
// An old file is written over in place rather than emptied first; a name that
// cannot be opened so (a link planted there) is created anew.
HANDLE PrepareTempFile(uint8_t* block) {
  HANDLE file = CreateFileA(kTempFile, GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) file = CreateTempFile();
  if (file != INVALID_HANDLE_VALUE) WriteBitmap(file, block, 0);
  return file;
}

// Writes the block into `file` (from CreateTempFile or PrepareTempFile,
// closed here) as the temporary bitmap file. False when the file could not
// be created or written whole.
bool WriteTempFile(HANDLE file, uint8_t* block, int32_t pelsPerMeter = 0) {
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool ok = WriteBitmap(file, block, pelsPerMeter);
  CloseHandle(file);
  return ok;
}
bool WriteTempFile(uint8_t* block) { return WriteTempFile(CreateTempFile(), block); }

// Reads a bitmap file into an image and hands it to `use`; every image made
// is freed whatever happens. False when the file cannot be read.
// `made`, when given, is an image made beforehand of the size and depth the
// file is expected to have; it is used when the file has them.
template <class Use>
bool WithLoadedImage(const char* file, Use use, ImageRecord* made = nullptr, const BITMAPINFOHEADER* madeAs = nullptr) {
  BITMAPINFOHEADER info{};
  if (bmpinfo(file, &info) != 0) return false;
  ImageRecord own{};
  ImageRecord* image = &own;
  if (made && madeAs && info.biWidth == madeAs->biWidth && std::abs(info.biHeight) == madeAs->biHeight &&
      (info.biBitCount & 0xFFFF) == madeAs->biBitCount) {
    image = made;
  } else if (allocimage(&own, info.biWidth, info.biHeight, info.biBitCount & 0xFFFF) != 0) {
    return false;
  }
  bool loaded = loadbmp(file, image) == 0;
  if (loaded) use(*image, info);
  freeimage(&own);
  return loaded;
}

// The image scaled to the display size at `depth` and written to `target`.
// `info` describes the source. A 24-bit source already of that size and
// depth is written as it is: scaling it would only copy its rows.
void SaveScaled(ImageRecord& source, const BITMAPINFOHEADER& info, int depth, const char* target) {
  if (depth == 24 && (info.biBitCount & 0xFFFF) == 24 && info.biWidth == DisplayWidth() &&
      std::abs(info.biHeight) == DisplayHeight()) {
    savebmp(target, &source, 0);
    return;
  }
  ImageRecord scaled{};
  if (allocimage(&scaled, DisplayWidth(), DisplayHeight(), depth) != 0) return;
  resize(&source, &scaled);
  savebmp(target, &scaled, 0);
  freeimage(&scaled);
}

// Appends ".bmp" unless the name's fourth-last character is a dot.
// False when the result would not fit `size` bytes.
bool ApplyExtension(char* name, size_t size) {
  size_t n = std::strlen(name);
  if (n >= 4 && name[n - 4] == '.') return true;
  if (n + 5 > size) return false;
  std::memcpy(name + n, ".bmp", 5);
  return true;
}

// The temporary frame saved under `name`: a byte copy at 24 bits, or a
// 16-bit bitmap of the display size. Nothing is written when the temporary
// file cannot be read.
void SaveTempFrameAs(const char* name) {
  if (g_nColorFormat == 1) {
    WithLoadedImage(kTempFile,
                    [name](ImageRecord& image, const BITMAPINFOHEADER& info) { SaveScaled(image, info, 16, name); });
    return;
  }
  // The copy reads every byte itself: the header read shows the file whole
  // (its pixel rows within its size) without loading it first.
  BITMAPINFOHEADER info{};
  if (bmpinfo(kTempFile, &info) == 0) CopyFileA(kTempFile, name, FALSE);
}

}  // namespace

extern "C" {

QELAPI int32_t ZORV_PaintOverlay(const ZORV_RECT* rect) {
  const LibraryLock lock;
  if (!g_bInitialized || !rect) return 0;
  g_pStillImage.reset();
  if (g_bTempFileMade) {
    DeleteFileA(kTempFile);
    g_bTempFileMade = 0;
  }
  g_bFrameShown = 0;
  g_bBitmapChosen = 0;
  if (g_pControl) g_pControl->ShowVideoWindow(1);
  g_rcDisplay = *rect;
  if (g_pControl) g_pControl->SetVideoRect(0, 0, rect->right - rect->left, rect->bottom - rect->top);
  return 1;
}

QELAPI int32_t ZORV_StopOverlay(int32_t) {
  const LibraryLock lock;
  g_bTempFileMade = 1;
  g_bFrameShown = 1;
  g_pStillImage.reset();
  if (g_bBitmapChosen) return 1;
  g_pStillImage = AllocateGrabBlock(g_nFrameWidth, g_nFrameHeight);
  // No memory for the frame: nothing can be taken, and the old temporary
  // file is left as it was.
  if (!g_pStillImage) return 0;
  const BITMAPINFOHEADER grabbed = *Header(g_pStillImage.get());
  // Fitted to the view, a 24-bit frame of the view's size comes back from
  // the imaging library with the same rows and its resolution: the file is
  // written once, as that round trip would leave it.
  const bool fitted = grabbed.biBitCount == 24 && grabbed.biWidth == DisplayWidth() &&
                      grabbed.biHeight == DisplayHeight();
  // The image the temporary file is loaded back into, and the file itself,
  // are made now, while the grab waits for its frame, not after it.
  struct Made {
    ImageRecord image{};
    bool ok = false;
    ~Made() {
      if (ok) freeimage(&image);
    }
  } loadInto;
  if (!fitted) loadInto.ok = allocimage(&loadInto.image, grabbed.biWidth, grabbed.biHeight, 24) == 0;
  HANDLE file = PrepareTempFile(g_pStillImage.get());
  if (g_pControl) {
    g_pControl->ShowVideoWindow(0);
    Grab(g_pStillImage.get());
  }
  if (!WriteTempFile(file, g_pStillImage.get(), fitted ? platform::media::kDibPelsPerMeter : 0)) return 0;
  g_pStillImage.reset();
  if (fitted) return 1;
  WithLoadedImage(
      kTempFile,
      [](ImageRecord& image, const BITMAPINFOHEADER& info) {
        SaveScaled(image, info, info.biBitCount & 0xFFFF, kTempFile);
      },
      loadInto.ok ? &loadInto.image : nullptr, &grabbed);
  return 1;
}

QELAPI int32_t ZORV_PaintPreview(ZORV_HDC dc) {
  const LibraryLock lock;
  if (g_pControl) g_pControl->ShowVideoWindow(0);
  g_bFrameShown = 1;
  if (uint8_t* block = g_pStillImage.get()) {
    const BITMAPINFOHEADER* h = Header(block);
    StretchDIBits(static_cast<HDC>(dc), 0, 0, DisplayWidth(), DisplayHeight(), 0, 0, h->biWidth, h->biHeight,
                  block + sizeof(BITMAPINFOHEADER), reinterpret_cast<const BITMAPINFO*>(block), DIB_RGB_COLORS,
                  SRCCOPY);
  }
  return 1;
}

QELAPI int32_t ZORV_CaptureSequence(const char* fileName) {
  const LibraryLock lock;
  ZORV_StopOverlay(0);
  if (fileName) SaveTempFrameAs(fileName);
  if (g_pControl) g_pControl->ShowVideoWindow(1);
  return 1;
}

QELAPI int32_t ZORV_SaveBMPFile(void) {
  const LibraryLock lock;
  char title[512] = {};
  char path[MAX_PATH] = {};
  OPENFILENAMEA ofn = BitmapFileDialog(path, title);
  if (!GetSaveFileNameA(&ofn)) return 1;
  if (!ApplyExtension(title, sizeof title)) return 1;
  if (g_bFrameShown) {
    CopyFileA(kTempFile, title, FALSE);
    return 1;
  }
  if (g_pControl) g_pControl->ShowVideoWindow(0);
  g_pStillImage = AllocateGrabBlock(320, 240);
  if (!g_pStillImage) {
    if (g_pControl) g_pControl->ShowVideoWindow(1);
    return 1;
  }
  if (g_pControl) Grab(g_pStillImage.get());
  if (!WriteTempFile(g_pStillImage.get())) return 0;
  if (g_pControl) g_pControl->ShowVideoWindow(1);
  ZORV_CaptureSequence(title);
  return 1;
}

QELAPI int32_t ZORV_GetBMPFile(void* header) {
  const LibraryLock lock;
  g_bBitmapChosen = 1;
  char title[512] = {};
  char path[MAX_PATH] = {};
  OPENFILENAMEA ofn = BitmapFileDialog(path, title);
  if (!GetOpenFileNameA(&ofn)) return 0;
  // The name holds at most 255 characters after the extension rule; a longer
  // one is refused rather than cut to a different file.
  char name[256] = {};
  if (std::strlen(title) > 255) return 0;
  std::memcpy(name, title, std::strlen(title) + 1);
  if (!ApplyExtension(name, sizeof name)) return 0;
  if (!header) return 0;
  return bmpinfo(name, header) == 0 ? 1 : 0;
}

QELAPI int32_t ZORV_SetColorFormat(int32_t format) {
  const LibraryLock lock;
  g_nColorFormat = format == 1 ? 1 : 0;
  return 1;
}

QELAPI int32_t ZORV_GetColorFormat(void) {
  const LibraryLock lock;
  return g_nColorFormat;
}

}  // extern "C"
