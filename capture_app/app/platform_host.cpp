/*
 * Connects the program to its platform layer and the media library. PlatformHost passes each
 * HostServices call to the same-named global function, sending capture-file names through
 * CaptureFileName first. Qt message boxes and file dialogs are installed as providers and later
 * removed. A single shared ProgramHost holds the recording choices that RegisterMediaHost reads
 * from ZorvCap.ini, and passes device-loss news to the view that RouteDeviceLoss names.
 * CaptureFileName reads those stored choices, so its extension follows the container only after
 * RegisterMediaHost has run.
 */
#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/main_frame.h"
#include "app/real_services.h"
#include "app/zorv_cap_app.h"
#include "platform/media/codecs/video_encoder.h"
#include "platform/media/host.h"
#include "platform/media/recording_settings.h"
#include "platform/os/paths.h"
#include "platform/os/providers.h"
#include "view/host_services.h"
#include "view/zorv_cap_view.h"

namespace zorvcap {

namespace {

// The view names the capture file, and only it, through DeleteFileA,
// MoveFileA, ShellExecuteA and FileSystemPath: each goes to the file the
// recording is written under (Capture.mkv for "C:\Capture.avi" when the
// settings ask for Matroska).
class PlatformHost final : public HostServices {
 public:
  DWORD GetPrivateProfileStringA(const char* section, const char* key, const char* defaultValue, char* out,
                                 DWORD size, const char* fileName) override {
    return ::GetPrivateProfileStringA(section, key, defaultValue, out, size, fileName);
  }
  BOOL WritePrivateProfileStringA(const char* section, const char* key, const char* value,
                                  const char* fileName) override {
    return ::WritePrivateProfileStringA(section, key, value, fileName);
  }
  // Only capture-file names are mapped. DeleteFileA and MoveFileA map both names, so they act on
  // the file actually written, while CopyFileA passes its names unchanged.
  BOOL DeleteFileA(const char* name) override { return ::DeleteFileA(CaptureFileName(name).c_str()); }
  BOOL CopyFileA(const char* existing, const char* newName, BOOL failIfExists) override {
    return ::CopyFileA(existing, newName, failIfExists);
  }
  BOOL MoveFileA(const char* existing, const char* newName) override {
    return ::MoveFileA(CaptureFileName(existing).c_str(), CaptureFileName(newName).c_str());
  }
  BOOL GetVersionExA(OSVERSIONINFOA* info) override { return ::GetVersionExA(info); }
  int GetDrive() override { return ::_getdrive(); }
  int ChangeDrive(int drive) override { return ::_chdrive(drive); }
  BOOL GetDiskFreeSpaceA(const char* root, DWORD* sectorsPerCluster, DWORD* bytesPerSector, DWORD* freeClusters,
                         DWORD* totalClusters) override {
    return ::GetDiskFreeSpaceA(root, sectorsPerCluster, bytesPerSector, freeClusters, totalClusters);
  }
  // The module is loaded and freed on every call. The result is true only when the symbol
  // resolves; a failed load gives false.
  bool KernelOffersDiskFreeSpaceEx() override {
    HMODULE kernel = ::LoadLibraryA("KERNEL32.DLL");
    if (kernel == nullptr) return false;
    const bool found = ::GetProcAddress(kernel, "GetDiskFreeSpaceExA") != nullptr;
    ::FreeLibrary(kernel);
    return found;
  }
  BOOL GetDiskFreeSpaceExA(const char* root, uint64_t* freeToCaller, uint64_t* total, uint64_t* totalFree) override {
    return ::GetDiskFreeSpaceExA(root, freeToCaller, total, totalFree);
  }
  int MessageBoxA(HWND owner, const char* text, const char* caption, UINT type) override {
    return ::MessageBoxA(owner, text, caption, type);
  }
  BOOL GetOpenFileNameA(OPENFILENAMEA* ofn) override { return ::GetOpenFileNameA(ofn); }
  BOOL GetSaveFileNameA(OPENFILENAMEA* ofn) override { return ::GetSaveFileNameA(ofn); }
  intptr_t ShellExecuteA(HWND owner, const char* verb, const char* file, const char* params, const char* dir,
                         int show) override {
    // A null file stays null. Otherwise the temporary string's c_str() stays valid until the call
    // returns, because the temporary lives to the end of the full expression.
    return ::ShellExecuteA(owner, verb, file ? CaptureFileName(file).c_str() : nullptr, params, dir, show);
  }
  HWND FindWindowA(const char* className, const char* windowName) override {
    return ::FindWindowA(className, windowName);
  }
  // The capture-mapped name is then turned by MapPath into a path on this system.
  std::string FileSystemPath(const char* name) override { return platform::os::MapPath(CaptureFileName(name)); }
  int SetBkMode(HDC dc, int mode) override { return ::SetBkMode(dc, mode); }
  int StretchDIBits(HDC dc, int xDest, int yDest, int destWidth, int destHeight, int xSrc, int ySrc, int srcWidth,
                    int srcHeight, const void* bits, const BITMAPINFO* info, UINT usage, DWORD rop) override {
    return ::StretchDIBits(dc, xDest, yDest, destWidth, destHeight, xSrc, ySrc, srcWidth, srcHeight, bits, info,
                           usage, rop);
  }
  int bmpinfo(const char* fileName, BITMAPINFOHEADER* header) override { return ::bmpinfo(fileName, header); }
  int allocimage(ImageDescriptor* image, int width, int height, int bitCount) override {
    return ::allocimage(image, width, height, bitCount);
  }
  int loadbmp(const char* fileName, ImageDescriptor* image) override { return ::loadbmp(fileName, image); }
  int freeimage(ImageDescriptor* image) override { return ::freeimage(image); }
};

// Maps Win32-style flags onto a QMessageBox. The bits under 0xF0 choose the icon, and the low four
// bits choose the buttons.
int ShowMessageBox(const platform::os::MessageBoxRequest& request) {
  QMessageBox box(QApplication::activeWindow());
  box.setWindowTitle(QString::fromStdString(request.caption));
  box.setText(QString::fromStdString(request.text));
  const UINT icon = request.type & 0xF0;
  box.setIcon(icon == MB_ICONEXCLAMATION   ? QMessageBox::Warning
              : icon == MB_ICONERROR       ? QMessageBox::Critical
              : icon == MB_ICONQUESTION    ? QMessageBox::Question
              : icon == MB_ICONINFORMATION ? QMessageBox::Information
                                           : QMessageBox::NoIcon);
  // Only MB_YESNO gives two buttons, and closing that box any way other than Yes returns IDNO.
  // Every other button set shows OK alone and returns IDOK, so an OK/Cancel request also gets
  // IDOK.
  if ((request.type & 0xF) == MB_YESNO) {
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    return box.exec() == QMessageBox::Yes ? IDYES : IDNO;
  }
  box.setStandardButtons(QMessageBox::Ok);
  box.exec();
  return IDOK;
}

// Returns the first selected path, or nullopt when the dialog is cancelled or nothing is selected.
std::optional<std::string> ShowFileDialog(const platform::os::FileDialogRequest& request) {
  QFileDialog dialog(QApplication::activeWindow(), QString::fromStdString(request.title),
                     QString::fromStdString(request.initialFolder));
  dialog.setAcceptMode(request.save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  // A save dialog always allows any name. An open dialog demands an existing file only when
  // OFN_FILEMUSTEXIST is set.
  dialog.setFileMode(request.save || !(request.flags & OFN_FILEMUSTEXIST) ? QFileDialog::AnyFile
                                                                          : QFileDialog::ExistingFile);
  // The overwrite question is asked only when the caller sets OFN_OVERWRITEPROMPT.
  if (!(request.flags & OFN_OVERWRITEPROMPT)) dialog.setOption(QFileDialog::DontConfirmOverwrite);
  if (!request.filterPattern.empty())
    dialog.setNameFilter(QString::fromStdString(request.filterName + " (" + request.filterPattern + ")"));
  dialog.setDefaultSuffix(QString::fromStdString(request.defaultExtension));
  if (!request.initialName.empty()) dialog.selectFile(QString::fromStdString(request.initialName));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return dialog.selectedFiles().first().toStdString();
}

// The program's side of the library's host door: the recording choices of
// the settings file (compressor, container, sound format, keep-rate), read
// once at start-up, and a lost device told to the view. Everything else
// keeps the library's defaults (the providers' devices, problems on stderr).
class ProgramHost final : public platform::media::Host {
 public:
  void SetRecording(platform::media::RecordingChoices recording) {
    std::lock_guard lock(m_lock);
    m_recording = std::move(recording);
  }
  void SetOnDeviceLost(std::function<void(const std::string&)> onDeviceLost) {
    std::lock_guard lock(m_lock);
    m_onDeviceLost = std::move(onDeviceLost);
  }
  // The choices are returned as a copy taken under the lock, so a graph thread never sees them
  // half-written.
  platform::media::RecordingChoices Recording() override {
    std::lock_guard lock(m_lock);
    return m_recording;
  }
  // Any thread (a device's streaming thread): the view hears it on the
  // user-interface thread, queued.
  void OnEvent(const platform::media::HostEvent& event) override {
    // The program's dialogs have no place for it: said where it was started.
    if (event.kind == platform::media::HostEvent::Kind::kAudioFormat)
      std::fprintf(stderr, "ZorvCap: %s\n", event.text.c_str());
    // Only device-loss events reach the callback. Without a QApplication the event is dropped,
    // because there is no loop to queue it on.
    if (event.kind != platform::media::HostEvent::Kind::kDeviceLost || !qApp) return;
    // The callback is copied under the lock and then posted outside it, so the lock is never held
    // while the UI thread runs the view's handler.
    std::function<void(const std::string&)> onDeviceLost;
    {
      std::lock_guard lock(m_lock);
      onDeviceLost = m_onDeviceLost;
    }
    if (!onDeviceLost) return;
    // The queued call runs on qApp's thread, the user-interface thread, whichever thread raised
    // the event.
    QMetaObject::invokeMethod(
        qApp, [onDeviceLost, device = event.device] { onDeviceLost(device); }, Qt::QueuedConnection);
  }

 private:
  std::mutex m_lock;  // guards both fields: the UI thread writes, graph threads read
  platform::media::RecordingChoices m_recording;
  std::function<void(const std::string&)> m_onDeviceLost;
};

// The instance is created on first use; a function-local static is initialised once, even when
// threads race. RouteDeviceLoss, RegisterMediaHost and CaptureFileName all use this same object.
const std::shared_ptr<ProgramHost>& TheProgramHost() {
  static const auto host = std::make_shared<ProgramHost>();
  return host;
}

}  // namespace

// A null app clears the callback, so later device-loss events stop at OnEvent's empty check.
void RouteDeviceLoss(CZorvCapApp* app) {
  if (!app) {
    TheProgramHost()->SetOnDeviceLost({});
    return;
  }
  // Looked up when the news arrives: the view is gone once the program ends.
  TheProgramHost()->SetOnDeviceLost([app](const std::string& device) {
    if (CMainFrame* frame = app->MainFrame())
      if (CZorvCapView* view = frame->View()) view->OnDeviceLost(device);
  });
  platform::media::RegisterHost(TheProgramHost());
}

// Each call makes a new PlatformHost that the caller owns.
std::unique_ptr<HostServices> MakePlatformHost() { return std::make_unique<PlatformHost>(); }

void InstallQtProviders() {
  platform::os::SetMessageBoxProvider(ShowMessageBox);
  platform::os::SetFileDialogProvider(ShowFileDialog);
}

// Empty functions take the place of the Qt providers. main calls this after the application object
// is gone.
void RemoveQtProviders() {
  platform::os::SetMessageBoxProvider({});
  platform::os::SetFileDialogProvider({});
}

// A null name gives an empty string. Otherwise the name gets the stored container's extension.
std::string CaptureFileName(const char* name) {
  if (!name) return {};
  return platform::media::RecordingFileName(name, TheProgramHost()->Recording().container);
}

void RegisterMediaHost() {
  using namespace platform::media;
  // Values longer than these buffers are cut short by the read.
  char codec[80] = {}, quality[16] = {};
  ::GetPrivateProfileStringA("Recording", "Codec", "raw", codec, sizeof codec, "ZorvCap.ini");
  ::GetPrivateProfileStringA("Recording", "Quality", "-1", quality, sizeof quality, "ZorvCap.ini");
  const VideoCodecInfo* info = FindVideoCodec(codec);
  // An unknown or unavailable compressor falls back to the "raw" entry, which is dereferenced on
  // the assumption that it always exists.
  if (!info || !VideoCodecAvailable(info->codec)) {
    std::fprintf(stderr, "ZorvCap: no video compressor '%s' ([Recording] Codec in ZorvCap.ini); recording raw video\n",
                 codec);
    info = FindVideoCodec("raw");
  }
  RecordingChoices recording;
  recording.codec = info->name;
  // atoi gives 0 for text that is not a number, and the result is clamped to -1..100. For example,
  // "150" becomes 100, "abc" becomes 0, and the default "-1" stays -1.
  recording.quality = std::clamp(std::atoi(quality), -1, 100);
  // AVI is set before the Container key is read, so an empty or rejected value leaves AVI in
  // place, as that key's message says.
  recording.container = "avi";
  // A value that is none is said on stderr and leaves that choice at the
  // program's described default, as an unknown codec does.
  struct Key {
    const char* name;
    std::string (*read)(const std::string&, RecordingChoices&);
    const char* instead;
  };
  // Each reader takes the raw text, writes its choice into recording, and returns an empty string
  // on success or the problem's text. A problem is printed together with the key's fallback
  // wording.
  for (const Key& key : {Key{"Container", ReadContainerSetting, "recording AVI"},
                         Key{"Audio", ReadAudioSetting, "recording the sound of Capture Setup's quality"},
                         Key{"KeepRate", ReadKeepRateSetting, "the sound sets the header's frame rate"}}) {
    char value[80] = {};
    ::GetPrivateProfileStringA("Recording", key.name, "", value, sizeof value, "ZorvCap.ini");
    if (const std::string problem = key.read(value, recording); !problem.empty())
      std::fprintf(stderr, "ZorvCap: [Recording] %s in ZorvCap.ini: %s; %s\n", key.name, problem.c_str(),
                   key.instead);
  }
  // This is said once at start-up and shows where the default capture file will actually go.
  if (recording.container == "mkv")
    std::fprintf(stderr,
                 "ZorvCap: recordings are Matroska ([Recording] Container=mkv in ZorvCap.ini): a capture file "
                 "named .avi is written as .mkv (%s)\n",
                 platform::os::MapPath(RecordingFileName(kDefaultCaptureFile, "mkv")).c_str());
  // The choices are stored before registration, so the first Recording() call the library makes
  // already sees the ini file's values.
  TheProgramHost()->SetRecording(std::move(recording));
  RegisterHost(TheProgramHost());
}

}  // namespace zorvcap
