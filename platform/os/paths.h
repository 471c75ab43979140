// Paths as the capture code writes them ("c:\capture.avi", "C:\Qeltmp.Tmp")
// mapped onto this system's folders.
//
// - A drive letter maps to a per-user folder: C: to ~/ZorvCap unless
//   ZORV_DRIVE_C names another folder; any other letter X: to ZORV_DRIVE_X, or
//   ~/ZorvCap/drives/x. Never a shared, world-writable folder.
// - Backslashes become slashes. Each component is matched without regard to
//   case against what exists on disk, so "c:\QelTmp.Tmp" and
//   "C:\Qeltmp.TMP" are one file; a component that does not exist yet keeps
//   the case it was given.
// - POSIX paths ("/tmp/x.avi", "clips/x.avi") pass through unchanged, apart
//   from the case-insensitive match of existing components.
#pragma once

#include <string>
#include <string_view>

namespace platform::os {

std::string MapPath(std::string_view path);

// The folder a drive letter maps to (created on first use, mode 0700).
std::string DriveFolder(char letter);

// The user's configuration folder for this program ($XDG_CONFIG_HOME/ZorvCap
// or ~/.config/ZorvCap), created on first use. ZORV_CONFIG_DIR overrides it.
std::string ConfigFolder();

}  // namespace platform::os
