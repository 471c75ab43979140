// Message boxes, file dialogs and shell open, answered by the providers a
// host installs; without one, the quiet defaults of providers.h.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/internal.h"
#include "platform/os/paths.h"
#include "platform/os/providers.h"
#include "platform/os/win32.h"

extern char** environ;

namespace platform::os {
namespace {

// Copied out under the lock and called outside it, so a provider may itself
// install another provider or show a nested dialog.
struct Providers {
  std::mutex mutex;
  MessageBoxProvider messageBox;  // guarded by mutex
  FileDialogProvider fileDialog;  // guarded by mutex
  ShellOpenProvider shellOpen;    // guarded by mutex
};
Providers& TheProviders() {
  static Providers providers;
  return providers;
}

template <typename T>
T Snapshot(T Providers::*member) {
  Providers& p = TheProviders();
  std::lock_guard lock(p.mutex);
  return p.*member;
}

std::string CurrentFolder() {
  char buffer[4096];
  return getcwd(buffer, sizeof buffer) ? buffer : ".";
}

BOOL RunFileDialog(OPENFILENAMEA* ofn, bool save) {
  if (!ofn || !ofn->lpstrFile || ofn->nMaxFile == 0) return FALSE;
  FileDialogRequest request;
  request.save = save;
  request.owner = ofn->hwndOwner;
  request.title = ofn->lpstrTitle ? ofn->lpstrTitle : "";
  if (ofn->lpstrFilter) {
    // Pairs of strings ending in an empty one; nFilterIndex counts from 1.
    const DWORD wanted = ofn->nFilterIndex ? ofn->nFilterIndex : 1;
    const char* p = ofn->lpstrFilter;
    for (DWORD index = 1; *p; ++index) {
      const char* name = p;
      const char* pattern = name + std::strlen(name) + 1;
      if (index == wanted || index == 1) {
        request.filterName = name;
        request.filterPattern = pattern;
      }
      if (!*pattern) break;
      p = pattern + std::strlen(pattern) + 1;
    }
  }
  std::string defaultExtension = ofn->lpstrDefExt ? ofn->lpstrDefExt : "";
  if (!defaultExtension.empty() && defaultExtension[0] == '.') defaultExtension.erase(0, 1);
  request.defaultExtension = defaultExtension;
  request.initialName.assign(ofn->lpstrFile, strnlen(ofn->lpstrFile, ofn->nMaxFile));
  request.initialFolder =
      ofn->lpstrInitialDir && *ofn->lpstrInitialDir ? MapPath(ofn->lpstrInitialDir) : CurrentFolder();
  request.flags = ofn->Flags;

  FileDialogProvider provider = Snapshot(&Providers::fileDialog);
  if (!provider) return FALSE;  // no dialog to show: as if cancelled
  std::optional<std::string> chosen = provider(request);
  if (!chosen || chosen->empty()) return FALSE;

  std::string path = *chosen;
  const size_t nameStart = path.find_last_of("/\\") == std::string::npos ? 0 : path.find_last_of("/\\") + 1;
  std::string title = path.substr(nameStart);
  if (title.empty()) return FALSE;  // a folder is not a file name
  if (!defaultExtension.empty() && title.find('.') == std::string::npos) {
    path += "." + defaultExtension;
    title += "." + defaultExtension;
  }
  // Never cut: a name that does not fit is refused and nothing is written.
  if (path.size() + 1 > ofn->nMaxFile) return FALSE;
  if (ofn->lpstrFileTitle && title.size() + 1 > ofn->nMaxFileTitle) return FALSE;
  std::memcpy(ofn->lpstrFile, path.c_str(), path.size() + 1);
  if (ofn->lpstrFileTitle) std::memcpy(ofn->lpstrFileTitle, title.c_str(), title.size() + 1);
  if (!(ofn->Flags & OFN_NOCHANGEDIR) && nameStart > 0) {
    const std::string folder = MapPath(path.substr(0, nameStart));
    if (chdir(folder.c_str()) != 0) {
      // The name is still the user's choice; only the folder stays.
    }
  }
  return TRUE;
}

intptr_t SpawnOpener(const std::string& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::string program = "xdg-open";
  std::vector<char*> argv{program.data(), const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  int err = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return SE_ERR_NOASSOC;
  // The opener outlives this call; reap it when it ends.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return 42;
}

}  // namespace

void SetMessageBoxProvider(MessageBoxProvider provider) {
  Providers& p = TheProviders();
  std::lock_guard lock(p.mutex);
  p.messageBox = std::move(provider);
}

void SetFileDialogProvider(FileDialogProvider provider) {
  Providers& p = TheProviders();
  std::lock_guard lock(p.mutex);
  p.fileDialog = std::move(provider);
}

void SetShellOpenProvider(ShellOpenProvider provider) {
  Providers& p = TheProviders();
  std::lock_guard lock(p.mutex);
  p.shellOpen = std::move(provider);
}

}  // namespace platform::os

using namespace platform::os;

int MessageBoxA(HWND owner, const char* text, const char* caption, UINT type) {
  MessageBoxRequest request{owner, text ? text : "", caption ? caption : "Error", type};
  if (MessageBoxProvider provider = Snapshot(&Providers::messageBox)) return provider(request);
  std::fprintf(stderr, "%s: %s\n", request.caption.c_str(), request.text.c_str());
  const UINT buttons = type & 0xF;
  return (buttons == MB_YESNO || buttons == 0x3 /* yes, no, cancel */) ? IDNO : IDOK;
}

BOOL GetSaveFileNameA(OPENFILENAMEA* ofn) { return RunFileDialog(ofn, true); }
BOOL GetOpenFileNameA(OPENFILENAMEA* ofn) { return RunFileDialog(ofn, false); }

intptr_t ShellExecuteA(HWND /*owner*/, const char* verb, const char* file, const char* /*params*/, const char* dir,
                       int /*show*/) {
  if (!file || !*file) return SE_ERR_FNF;
  if (verb && *verb && !detail::EqualsNoCase(verb, "open")) return SE_ERR_NOASSOC;
  std::string path;
  const bool relative = !detail::IsDriveSpec(file) && file[0] != '\\' && file[0] != '/';
  if (relative && dir && *dir) {
    std::string name = file;
    for (char& ch : name)
      if (ch == '\\') ch = '/';
    path = MapPath(MapPath(dir) + "/" + name);
  } else {
    path = MapPath(file);
  }
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) {
    return detail::ErrorFromErrno(errno, path) == ERROR_PATH_NOT_FOUND ? SE_ERR_PNF : SE_ERR_FNF;
  }
  if (ShellOpenProvider provider = Snapshot(&Providers::shellOpen)) return provider(path) ? 42 : SE_ERR_NOASSOC;
  return SpawnOpener(path);
}
