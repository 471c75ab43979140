// Guards around files the program does not control.
//
// Reading files that come from outside the program (settings, the device
// configuration, bitmaps): only a regular file of bounded size is read. A
// FIFO, a device (/dev/zero) or a directory at the name, or a file larger
// than the reader's cap, is refused before any byte is read, so a planted or
// mistaken name can neither block the program nor exhaust its memory.
//
// Writing under a file-size limit (ulimit -f): a write past it must fail
// with EFBIG, as on a full disk, instead of SIGXFSZ ending the process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform::os {

// Opens `path` read-only when it is a regular file of at most maxBytes:
// a descriptor in blocking mode, else -1 with errno set (ENOENT and the
// like from open; EINVAL for anything but a regular file, EFBIG for too
// large) and `problem` (if given) saying why, to follow the file's name in
// a warning: "is a FIFO, not a regular file", "is larger than 16777216
// bytes", "cannot be opened (Permission denied)". Opening never blocks, not
// even on a FIFO without a writer.
int OpenRegularFile(const std::string& path, uint64_t maxBytes, std::string* problem = nullptr);

// The whole content of such a file, read with the same cap even when the
// file grows while it is read; nullopt as above.
std::optional<std::string> ReadRegularFile(const std::string& path, uint64_t maxBytes, std::string* problem = nullptr);

// Writes "ZorvCap: <text>" and a line end to stderr, once per text for the
// life of the process.
void WarnOnce(const std::string& text);

// Sets SIGXFSZ to be ignored when it has its default action (which ends the
// process), so that a write past the file-size limit returns EFBIG. A
// handler the host program installed is left alone. Called by writers before
// they write.
void FailWritesPastFileSizeLimit();

}  // namespace platform::os
