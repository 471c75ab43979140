/*
 * Stands in for the capture library, the host's system calls and the main frame, so that tests can
 * check the program's calls without hardware or a display. Most calls append a readable entry to
 * m_log, and the answers come from public fields the test fills in beforehand. RecordingLibrary
 * takes getter answers from per-name queues and then from fixed values, and its setters can echo
 * into fixed so later reads return what was set. RecordingHost keeps profile files in memory and
 * replays queued free-space figures and file-dialog answers. ScriptedFrame recomputes the view's
 * client size on resize and runs dialogs through dialogScript.
 */
#include "recording_stand_ins.h"

#include <cstdio>
#include <cstring>

#include "dialogs/dialog_base.h"

namespace zorvcap::testing {

namespace {
// Writes the value as 0x-prefixed lowercase hex, e.g. 255 becomes "0xff", so handles, flags and
// raster ops read the same way in every log entry.
std::string Hex(unsigned long v) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%lx", v);
  return text;
}
}  // namespace

// Keeps entries in their original order. The break adds an entry at most once even when several
// prefixes match. For example, {"ZORV_Set"} keeps "ZORV_SetHue(3)" and drops "ZORV_GetHue()"; an
// empty prefix list keeps nothing.
CallLog Only(const CallLog& log, std::initializer_list<const char*> prefixes) {
  CallLog out;
  for (const std::string& entry : log)
    for (const char* prefix : prefixes)
      if (entry.rfind(prefix, 0) == 0) {
        out.push_back(entry);
        break;
      }
  return out;
}

// ---- library ---------------------------------------------------------------------

int32_t RecordingLibrary::Answer(const std::string& name) {
  // A queued answer is used once and taken first. When the queue is empty or absent, fixed
  // answers, and operator[] gives 0 for a name never set. For example, queued {0} with fixed 1
  // makes the first call return 0 and every later call return 1.
  auto q = queued.find(name);
  if (q != queued.end() && !q->second.empty()) {
    int32_t v = q->second.front();
    q->second.pop_front();
    return v;
  }
  return fixed[name];
}

// Logs, e.g., "ZORV_SetHue(5)". With echoSetters, fixed["ZORV_GetHue"] becomes 5, so a later
// GetHue returns 5 unless a queued answer is still waiting. Always reports success.
int32_t RecordingLibrary::Set(const std::string& name, const std::string& getter, int32_t value) {
  m_log.push_back(name + "(" + std::to_string(value) + ")");
  if (echoSetters) fixed[getter] = value;
  return 1;
}

int32_t RecordingLibrary::Init(unsigned long window, int32_t width, int32_t height) {
  m_log.push_back("ZORV_Init(" + Hex(window) + "," + std::to_string(width) + "," + std::to_string(height) + ")");
  return Answer("ZORV_Init");
}
void RecordingLibrary::Close() { m_log.push_back("ZORV_Close()"); }
int32_t RecordingLibrary::SetVideoSource(int32_t v) { return Set("ZORV_SetVideoSource", "ZORV_GetVideoSource", v); }
int32_t RecordingLibrary::SetVideoFormat(int32_t v) { return Set("ZORV_SetVideoFormat", "ZORV_GetVideoFormat", v); }
int32_t RecordingLibrary::SetBrightness(int32_t v) { return Set("ZORV_SetBrightness", "ZORV_GetBrightness", v); }
int32_t RecordingLibrary::SetContrast(int32_t v) { return Set("ZORV_SetContrast", "ZORV_GetContrast", v); }
int32_t RecordingLibrary::SetHue(int32_t v) { return Set("ZORV_SetHue", "ZORV_GetHue", v); }
int32_t RecordingLibrary::SetSaturation(int32_t v) { return Set("ZORV_SetSaturation", "ZORV_GetSaturation", v); }

// Each getter logs "ZORV_<Name>()" and answers through Answer, so getters share the
// queue-then-fixed rule.
#define ZORV_GETTER(Name)                          \
  int32_t RecordingLibrary::Name() {               \
    m_log.push_back("ZORV_" #Name "()");           \
    return Answer("ZORV_" #Name);                  \
  }
ZORV_GETTER(GetVideoSource)
ZORV_GETTER(GetVideoFormat)
ZORV_GETTER(GetBrightness)
ZORV_GETTER(GetContrast)
ZORV_GETTER(GetHue)
ZORV_GETTER(GetSaturation)
#undef ZORV_GETTER

int32_t RecordingLibrary::CaptureVideo(const char* fileName, int32_t audioQuality, int32_t captureAudio) {
  m_log.push_back(std::string("ZORV_CaptureVideo(") + fileName + "," + std::to_string(audioQuality) + "," +
                  std::to_string(captureAudio) + ")");
  return 1;
}
int32_t RecordingLibrary::CaptureStop() {
  m_log.push_back("ZORV_CaptureStop()");
  return 1;
}
int32_t RecordingLibrary::CaptureSequence(const char* fileName) {
  m_log.push_back(std::string("ZORV_CaptureSequence(") + fileName + ")");
  return 1;
}
int32_t RecordingLibrary::PaintOverlay(const ZORV_RECT* r) {
  m_log.push_back("ZORV_PaintOverlay(" + std::to_string(r->left) + "," + std::to_string(r->top) + "," +
                  std::to_string(r->right) + "," + std::to_string(r->bottom) + ")");
  return 1;
}
int32_t RecordingLibrary::StopOverlay(int32_t unused) {
  m_log.push_back("ZORV_StopOverlay(" + std::to_string(unused) + ")");
  return 1;
}

// ---- host ----------------------------------------------------------------------------

DWORD RecordingHost::GetPrivateProfileStringA(const char* section, const char* key, const char* defaultValue,
                                              char* out, DWORD size, const char* fileName) {
  // A null default reads as empty, and a key found under profiles[file][section] replaces it.
  // Reads are not logged, only writes. Size 0 returns 0 without touching out. Otherwise the value
  // is cut to fit with its terminator: "abcdef" with size 4 copies "abc" and returns 3.
  std::string value = defaultValue ? defaultValue : "";
  auto f = profiles.find(fileName);
  if (f != profiles.end()) {
    auto s = f->second.find(section);
    if (s != f->second.end()) {
      auto k = s->second.find(key);
      if (k != s->second.end()) value = k->second;
    }
  }
  if (size == 0) return 0;
  const size_t n = std::min<size_t>(value.size(), size - 1);  // cut to the caller's buffer
  std::memcpy(out, value.data(), n);
  out[n] = '\0';
  return static_cast<DWORD>(n);
}

BOOL RecordingHost::WritePrivateProfileStringA(const char* section, const char* key, const char* value,
                                               const char* fileName) {
  // Stores as well as logs, so a later read of the same file, section and key sees the written
  // value.
  m_log.push_back(std::string("WriteProfile(") + fileName + "," + section + "," + key + "," + value + ")");
  profiles[fileName][section][key] = value;
  return TRUE;
}

std::string RecordingHost::Profile(const std::string& file, const std::string& section,
                                   const std::string& key) const {
  // "<missing>" marks an absent file, section or key, so a test can tell absence apart from an
  // empty value.
  try {
    return profiles.at(file).at(section).at(key);
  } catch (const std::out_of_range&) {
    return "<missing>";
  }
}

// Deleting always reports failure, while copying and moving always report success.
BOOL RecordingHost::DeleteFileA(const char* name) {
  m_log.push_back(std::string("DeleteFileA(") + name + ")");
  return FALSE;
}
BOOL RecordingHost::CopyFileA(const char* existing, const char* newName, BOOL failIfExists) {
  m_log.push_back(std::string("CopyFileA(") + existing + "," + newName + "," + std::to_string(failIfExists) + ")");
  return TRUE;
}
BOOL RecordingHost::MoveFileA(const char* existing, const char* newName) {
  m_log.push_back(std::string("MoveFileA(") + existing + "," + newName + ")");
  return TRUE;
}
BOOL RecordingHost::GetVersionExA(OSVERSIONINFOA* info) {
  // Only a structure size of 148 is accepted. The major version is always 5, the build comes from
  // buildNumber, and other fields keep what the caller put there.
  if (info->dwOSVersionInfoSize != 148) return FALSE;
  info->dwMajorVersion = 5;
  info->dwBuildNumber = buildNumber;
  return TRUE;
}
int RecordingHost::ChangeDrive(int drive) {
  m_log.push_back("_chdrive(" + std::to_string(drive) + ")");
  // The call is logged even when refused. Drives outside 1..26 return -1 and leave currentDrive
  // unchanged.
  if (drive < 1 || drive > 26) return -1;
  currentDrive = drive;
  return 0;
}

// The last queued value repeats instead of running out: {100, 50} gives 100, 50, 50, … An empty
// queue gives 0.
uint64_t RecordingHost::NextFreeKB() {
  if (freeKB.empty()) return 0;
  uint64_t v = freeKB.front();
  if (freeKB.size() > 1) freeKB.pop_front();
  return v;
}

BOOL RecordingHost::GetDiskFreeSpaceA(const char* root, DWORD* sectorsPerCluster, DWORD* bytesPerSector,
                                      DWORD* freeClusters, DWORD* totalClusters) {
  m_log.push_back(std::string("GetDiskFreeSpaceA(") + (root ? root : "null") + ")");
  // Fails only for a non-null root when clusterQueryFails is set. With buildNumber 1000 or more,
  // the front value is only peeked, so the following Ex call still reads it. As a worked case, 8 ×
  // 512 bytes is a 4 KB cluster, so 1000 KB gives 250 free clusters, capped at UINT32_MAX.
  if (clusterQueryFails && root != nullptr) return FALSE;
  // 4 KB clusters; for the cluster path the answer is consumed here.
  uint64_t kb = buildNumber < 1000 ? NextFreeKB() : (freeKB.empty() ? 0 : freeKB.front());
  *sectorsPerCluster = 8;
  *bytesPerSector = 512;
  *freeClusters = static_cast<DWORD>(std::min<uint64_t>(kb / 4, UINT32_MAX));
  *totalClusters = *freeClusters;
  return TRUE;
}

BOOL RecordingHost::GetDiskFreeSpaceExA(const char* root, uint64_t* freeToCaller, uint64_t* total,
                                        uint64_t* totalFree) {
  m_log.push_back(std::string("GetDiskFreeSpaceExA(") + (root ? root : "null") + ")");
  // Takes one queued value on every call. For 10 KB, totalFree = 10 × 1024 + 1023 = 11263,
  // freeToCaller = 5631 and total = 22526.
  const uint64_t kb = NextFreeKB();
  *totalFree = kb * 1024 + 1023;  // a partial kilobyte is dropped by the shift
  *freeToCaller = *totalFree / 2;  // a quota: the program must not use it
  *total = *totalFree * 2;
  return TRUE;
}

int RecordingHost::MessageBoxA(HWND owner, const char* text, const char* caption, UINT type) {
  // Answers IDOK whatever the box type.
  m_log.push_back("MessageBoxA(" + Hex(owner) + "," + text + "," + caption + "," + Hex(type) + ")");
  return IDOK;
}

// The filter is a list of strings ended by an empty one, logged joined with "|":
// "Bitmaps\0*.bmp\0\0" becomes "Bitmaps|*.bmp|". Answers are used in order. An empty queue or a
// nullopt answer acts as a cancel. An answer needing more than nMaxFile bytes with its terminator
// returns FALSE but is still used up.
BOOL RecordingHost::FileDialog(const char* kind, OPENFILENAMEA* ofn) {
  std::string filter;
  for (const char* p = ofn->lpstrFilter; p && *p; p += std::strlen(p) + 1) filter += std::string(p) + "|";
  m_log.push_back(std::string(kind) + "(" + filter + "," + (ofn->lpstrDefExt ? ofn->lpstrDefExt : "") + "," +
                  Hex(ofn->Flags) + ")");
  if (fileAnswers.empty()) return FALSE;
  std::optional<std::string> answer = fileAnswers.front();
  fileAnswers.pop_front();
  if (!answer || answer->size() + 1 > ofn->nMaxFile) return FALSE;
  std::memcpy(ofn->lpstrFile, answer->c_str(), answer->size() + 1);
  return TRUE;
}
BOOL RecordingHost::GetOpenFileNameA(OPENFILENAMEA* ofn) { return FileDialog("GetOpenFileNameA", ofn); }
BOOL RecordingHost::GetSaveFileNameA(OPENFILENAMEA* ofn) { return FileDialog("GetSaveFileNameA", ofn); }

intptr_t RecordingHost::ShellExecuteA(HWND owner, const char* verb, const char* file, const char* params,
                                      const char* dir, int show) {
  m_log.push_back("ShellExecuteA(" + Hex(owner) + "," + (verb ? verb : "null") + "," + file + "," +
                  (params ? params : "null") + "," + (dir ? dir : "null") + "," + std::to_string(show) + ")");
  // 42 is above 32, which ShellExecute's convention reads as success.
  return 42;
}

HWND RecordingHost::FindWindowA(const char* className, const char* windowName) {
  m_log.push_back(std::string("FindWindowA(") + (className ? className : "null") + "," + windowName + ")");
  // Only the title is matched against windowTitles; the class name is logged but ignored. A match
  // returns the handle 0x777.
  return windowTitles.count(windowName) ? 0x777 : 0;
}

int RecordingHost::SetBkMode(HDC, int mode) {
  m_log.push_back("SetBkMode(" + std::to_string(mode) + ")");
  // Always reports OPAQUE as the previous mode.
  return OPAQUE;
}

int RecordingHost::StretchDIBits(HDC dc, int xDest, int yDest, int destWidth, int destHeight, int xSrc, int ySrc,
                                 int srcWidth, int srcHeight, const void* bits, const BITMAPINFO* info, UINT usage,
                                 DWORD rop) {
  m_log.push_back("StretchDIBits(" + std::to_string(xDest) + "," + std::to_string(yDest) + "," +
                  std::to_string(destWidth) + "," + std::to_string(destHeight) + " <- " + std::to_string(xSrc) +
                  "," + std::to_string(ySrc) + "," + std::to_string(srcWidth) + "," + std::to_string(srcHeight) +
                  "," + std::to_string(usage) + "," + Hex(rop) + ")");
  // The call must hand over the image it loaded: its rows and its header.
  if (dc == nullptr || bits == nullptr || info == nullptr || info->bmiHeader.biSize != 40) return 0;
  // Succeeds by returning destHeight as the number of lines drawn. It returns 0 when the device
  // context, pixels or header is missing, or when biSize is not 40.
  return destHeight;
}

int RecordingHost::bmpinfo(const char* fileName, BITMAPINFOHEADER* header) {
  m_log.push_back(std::string("bmpinfo(") + fileName + ")");
  // Without a stillHeader set, the file reads as unreadable (1). Otherwise the header is copied
  // out and 0 returned.
  if (!stillHeader) return 1;
  *header = *stillHeader;
  return 0;
}

int RecordingHost::allocimage(ImageDescriptor* image, int width, int height, int bitCount) {
  m_log.push_back("allocimage(" + std::to_string(width) + "," + std::to_string(height) + "," +
                  std::to_string(bitCount) + ")");
  // Returns 2 for a non-positive size or any depth but 24. Otherwise it allocates a header and
  // zeroed pixels of stride × height, which freeimage releases.
  if (width <= 0 || height <= 0 || bitCount != 24) return 2;
  auto* info = new BITMAPINFO{};
  info->bmiHeader.biSize = 40;
  info->bmiHeader.biWidth = width;
  info->bmiHeader.biHeight = height;
  info->bmiHeader.biBitCount = static_cast<uint16_t>(bitCount);
  info->bmiHeader.biPlanes = 1;
  image->info = info;
  image->stride = DibStride(width, bitCount);
  image->pixels = new uint8_t[static_cast<size_t>(image->stride) * height]();
  image->width = width;
  image->height = height;
  return 0;
}

// Only logs: the image keeps whatever allocimage gave it, and the call reports success.
int RecordingHost::loadbmp(const char* fileName, ImageDescriptor*) {
  m_log.push_back(std::string("loadbmp(") + fileName + ")");
  return 0;
}

int RecordingHost::freeimage(ImageDescriptor* image) {
  m_log.push_back("freeimage()");
  // The pointers are nulled afterwards, so a second freeimage on the same descriptor deletes null,
  // which does nothing.
  delete static_cast<BITMAPINFO*>(image->info);
  delete[] image->pixels;
  image->info = nullptr;
  image->pixels = nullptr;
  return 0;
}

// ---- frame ------------------------------------------------------------------------------

void ScriptedFrame::ViewClientSize(int* width, int* height) {
  *width = std::max(0, frameWidth - extraWidth);
  *height = std::max(0, frameHeight - extraHeight - barsHeight);
}

// The requested size is logged before the height is clamped to maxFrameHeight, e.g. 700 with a cap
// of 600 stores 600. An unchanged size does not call OnSize. Otherwise the view gets the frame
// less extraWidth, extraHeight and barsHeight, floored at 0.
void ScriptedFrame::ResizeFrame(int width, int height, int) {
  m_log.push_back("ResizeFrame(" + std::to_string(width) + "," + std::to_string(height) + ")");
  height = std::min(height, maxFrameHeight);
  if (width == frameWidth && height == frameHeight) return;
  frameWidth = width;
  frameHeight = height;
  if (view != nullptr) {
    int w = 0, h = 0;
    ViewClientSize(&w, &h);
    view->OnSize(w, h);
  }
}

void ScriptedFrame::SetStatusText(const std::string& text) { m_log.push_back("Status(" + text + ")"); }
void ScriptedFrame::SetTimer(int id, int periodMs) {
  m_log.push_back("SetTimer(" + std::to_string(id) + "," + std::to_string(periodMs) + ")");
}
void ScriptedFrame::KillTimer(int id) { m_log.push_back("KillTimer(" + std::to_string(id) + ")"); }
void ScriptedFrame::InvalidateView() { m_log.push_back("InvalidateView()"); }

// Calls OnInitDialog itself, since no real dialog loop runs. dialogScript then chooses the result,
// and with no script the dialog is cancelled.
int ScriptedFrame::RunModal(CDialogBase& dialog) {
  m_log.push_back("RunModal(" + dialog.windowTitle().toStdString() + ")");
  dialog.OnInitDialog();
  return dialogScript ? dialogScript(dialog) : IDCANCEL;
}

}  // namespace zorvcap::testing
