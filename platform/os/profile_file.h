// Whole private profile (INI) files, beside the per-key calls of win32.h:
// where one lives, and creating one with its first content in one step.
#pragma once

#include <string>

namespace platform::os {

// The file a profile name means (a name without a folder is in the
// configuration folder, which is created).
std::string PrivateProfilePath(const char* fileName);

// Creates the profile `fileName` holding `text` when no such file exists.
// The file appears whole (linked into place), so a reader never sees part
// of it, and a file that appeared meanwhile is kept. Returns 0, EEXIST when
// the file exists, or an errno.
int CreatePrivateProfile(const char* fileName, const std::string& text);

}  // namespace platform::os
