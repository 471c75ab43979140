// Hosts answer the user-facing calls (message boxes, file dialogs, shell
// open). A program installs its own providers; tests script answers through
// the testing surface. Without a provider: a message box prints to stderr and
// answers as if the default button was pressed (IDOK, or IDNO for Yes/No),
// a file dialog is cancelled, and shell open runs xdg-open.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/com/types.h"

namespace platform::os {

struct MessageBoxRequest {
  HWND owner;
  std::string text;
  std::string caption;
  UINT type;
};
using MessageBoxProvider = std::function<int(const MessageBoxRequest&)>;

struct FileDialogRequest {
  bool save;  // Save dialog, else Open
  HWND owner;
  std::string title;
  std::string filterName;     // "Bitmap Files (*.BMP)"
  std::string filterPattern;  // "*.bmp"
  std::string defaultExtension;
  std::string initialName;
  std::string initialFolder;  // the current folder when empty
  DWORD flags;
};
// Returns the chosen absolute POSIX path, or nothing when cancelled.
using FileDialogProvider = std::function<std::optional<std::string>(const FileDialogRequest&)>;
using ShellOpenProvider = std::function<bool(const std::string& path)>;

void SetMessageBoxProvider(MessageBoxProvider provider);  // empty restores the default
void SetFileDialogProvider(FileDialogProvider provider);
void SetShellOpenProvider(ShellOpenProvider provider);

// Free space override for tests: the next queries report `kilobytes` free on
// every drive; nullopt restores statvfs.
void SetFreeSpaceOverride(std::optional<uint64_t> kilobytes);

}  // namespace platform::os
