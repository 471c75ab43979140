// Helpers shared by the OS service files; not part of the platform's API.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/com/types.h"

namespace platform::os::detail {

// The Windows error code closest to a POSIX errno value. `path` refines
// ENOENT: a missing parent folder is ERROR_PATH_NOT_FOUND.
DWORD ErrorFromErrno(int err, const std::string& path = {});
// Sets the thread's last error from errno and returns FALSE.
BOOL FailWithErrno(const std::string& path = {});

// Current drive, 1 = A.
int CurrentDrive();

// The folder part of a mapped path ("." when it has none) and its last name.
std::string FolderOf(const std::string& path);
std::string NameOf(const std::string& path);

// Fills a new file beside `target` through `fill` (which returns 0 or an
// errno), and renames it over `target`; with noReplace it is linked there
// instead and EEXIST comes back when the target exists. Readers see the old
// file or the new one, never a part. `durable` syncs the file and its folder
// first, for data that exists nowhere else (settings, a moved file); a copy,
// whose source stays, skips it. Returns 0 or an errno.
int WriteBeside(const std::string& target, unsigned mode, bool noReplace, bool durable,
                const std::function<int(int fd)>& fill);
// Copies everything readable from `in` to `out`; 0 or an errno.
int CopyFd(int in, int out);

bool IsDriveSpec(std::string_view path);  // "X:" at the start
bool EqualsNoCase(std::string_view a, std::string_view b);

}  // namespace platform::os::detail
