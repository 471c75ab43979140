// Files this process is recording into. As on the system the capture code was
// written for, such a file cannot be moved or deleted while it is written:
// MoveFileA and DeleteFileA fail with ERROR_SHARING_VIOLATION, and CopyFileA
// will not replace it. The file is known by its device and inode, so every
// name it has (or a path mapped from a drive letter) finds it.
#pragma once

#include <cstdint>
#include <string>

namespace platform::os {

// Marks the file at a POSIX path (just created by the caller) as being
// written; 0 when it cannot be found. Releasing 0 or a released token does
// nothing.
uint64_t HoldWrittenFile(const std::string& path);
void ReleaseWrittenFile(uint64_t token);

}  // namespace platform::os
