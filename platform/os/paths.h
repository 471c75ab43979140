// Paths as the capture code writes them ("c:\capture.avi", "C:\Qeltmp.Tmp")
// mapped onto this system's folders.
//
// - A drive letter maps to a per-user folder: C: to ~/ZorvCap unless
//   ZORV_DRIVE_C names another folder; any other letter X: to ZORV_DRIVE_X, or
//   ~/ZorvCap/drives/x. Never a folder another local user can write.
// - Backslashes become slashes. Each component is matched without regard to
//   case against what exists on disk, so "c:\QelTmp.Tmp" and
//   "C:\Qeltmp.TMP" are one file; a component that does not exist yet keeps
//   the case it was given.
// - ".." in a drive path never leaves the drive folder: above the drive's
//   root it stays at the root, as "C:\..\x" is "C:\x" on the system the
//   code was written for.
// - A path rooted by a backslash ("\clips\a.avi") is on the current drive.
//   A relative Windows path ("clips\a.avi") is relative to the current
//   folder and stays relative. A path that starts with "/" is a POSIX path
//   even with backslashes further on ("/home/u/clips\a.avi", as code builds
//   it from the POSIX current folder): they become slashes.
// - A path with a drive letter or a backslash is a Windows path; any other
//   is a POSIX path ("/tmp/x.avi", "clips/x.avi") and passes through
//   unchanged, apart from the case-insensitive match of existing components.
//   Only ASCII letters are compared without regard to case.
#pragma once

#include <string>
#include <string_view>

namespace platform::os {

std::string MapPath(std::string_view path);

// The folder a drive letter maps to (created on first use, mode 0700); empty
// for a character that is not a letter. An override naming a folder that
// another local user could write into (not ours, or writable by group or
// others) is refused with a warning on stderr and the default is used.
std::string DriveFolder(char letter);

// The user's configuration folder for this program ($XDG_CONFIG_HOME/ZorvCap
// or ~/.config/ZorvCap), created on first use. ZORV_CONFIG_DIR overrides it.
std::string ConfigFolder();

}  // namespace platform::os
