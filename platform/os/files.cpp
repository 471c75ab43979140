// File services over POSIX descriptors, with the Windows results the capture
// code checks: a move never overwrites, a copy replaces unless told not to.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/os/file_guards.h"
#include "platform/os/internal.h"
#include "platform/os/paths.h"
#include "platform/os/win32.h"
#include "platform/os/written_files.h"

namespace platform::os {
namespace {

thread_local DWORD t_lastError = 0;

// Open files by handle value. Values are never reused, so a stale or doubled
// CloseHandle fails cleanly instead of closing someone else's descriptor.
struct HandleTable {
  std::mutex mutex;
  std::unordered_map<uintptr_t, int> fds;  // guarded by mutex
  uintptr_t next = 0x1000;                 // guarded by mutex
};
HandleTable& Handles() {
  static auto* table = new HandleTable;  // never destroyed: files may close during exit
  return *table;
}

int FdOf(HANDLE handle) {
  HandleTable& table = Handles();
  std::lock_guard lock(table.mutex);
  auto it = table.fds.find(reinterpret_cast<uintptr_t>(handle));
  return it == table.fds.end() ? -1 : it->second;
}

bool Exists(const std::string& path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Files being recorded, by device and inode, with the tokens that hold them.
struct WrittenFiles {
  std::mutex mutex;
  std::unordered_map<uint64_t, std::pair<dev_t, ino_t>> byToken;  // guarded by mutex
  uint64_t next = 1;                                               // guarded by mutex
};
WrittenFiles& Written() {
  static auto* files = new WrittenFiles;  // never destroyed: a recording may end during exit
  return *files;
}

bool IsWritten(const struct stat& st) {
  WrittenFiles& w = Written();
  std::lock_guard lock(w.mutex);
  for (const auto& [token, id] : w.byToken)
    if (id.first == st.st_dev && id.second == st.st_ino) return true;
  return false;
}

// Opens an existing file to write into it without going through anything
// planted at its name: a symbolic link or an extra hard link fails with
// EMLINK (the caller may replace the name), anything but a regular file
// (a FIFO, a device) with EACCES. Opened without O_TRUNC, so nothing is
// truncated before it is checked; a FIFO without a reader cannot block.
int OpenExistingToWrite(const std::string& path, int flags) {
  int fd = open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) errno = EMLINK;
    return -1;
  }
  struct stat st{};
  int err = 0;
  if (fstat(fd, &st) != 0) err = errno;
  else if (!S_ISREG(st.st_mode)) err = S_ISDIR(st.st_mode) ? EISDIR : EACCES;
  else if (st.st_nlink > 1) err = EMLINK;
  if (err == 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) err = errno;
  if (err != 0) {
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

uint64_t HoldWrittenFile(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return 0;
  WrittenFiles& w = Written();
  std::lock_guard lock(w.mutex);
  const uint64_t token = w.next++;
  w.byToken.emplace(token, std::make_pair(st.st_dev, st.st_ino));
  return token;
}

void ReleaseWrittenFile(uint64_t token) {
  WrittenFiles& w = Written();
  std::lock_guard lock(w.mutex);
  w.byToken.erase(token);
}

namespace detail {

DWORD ErrorFromErrno(int err, const std::string& path) {
  switch (err) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      if (!path.empty()) {
        struct stat st{};
        if (stat(FolderOf(path).c_str(), &st) != 0) return ERROR_PATH_NOT_FOUND;
      }
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EMLINK:  // a link planted at a name we write (OpenExistingToWrite)
    case EISDIR:
    case EROFS:
    case ETXTBSY:
    case ENOTEMPTY:
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      return ERROR_FILE_EXISTS;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return ERROR_DISK_FULL;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case EXDEV:
      return ERROR_NOT_SAME_DEVICE;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_GEN_FAILURE;
  }
}

BOOL FailWithErrno(const std::string& path) { return Fail(ErrorFromErrno(errno, path)); }

int CopyFd(int in, int out) {
  // A regular file is copied in the kernel where it can be (no pass through
  // our memory, or none at all on a file system that shares extents); a
  // plain read/write loop takes over where the kernel's copy stopped or
  // cannot start, and does other files (which may read as empty to it).
  struct stat st{};
  if (fstat(in, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    for (;;) {
      ssize_t put = copy_file_range(in, nullptr, out, nullptr, size_t(1) << 30, 0);
      if (put > 0) continue;
      if (put < 0 && errno == EINTR) continue;
      if (put == 0 && lseek(in, 0, SEEK_CUR) >= st.st_size) return 0;
      if (put < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF)
        return errno;
      break;
    }
  }
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t got = read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return 0;
    for (ssize_t done = 0; done < got;) {
      ssize_t put = write(out, buffer.data() + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return errno;
      done += put;
    }
  }
}

int WriteBeside(const std::string& target, unsigned mode, bool noReplace, bool durable,
                const std::function<int(int fd)>& fill) {
  // Named after the target where that fits, so a leftover is recognisable.
  std::string name = NameOf(target);
  if (name.size() > 200) name = "zorvcap-write";
  std::string temp = FolderOf(target) + "/." + name + ".XXXXXX";
  FailWritesPastFileSizeLimit();
  int fd = mkstemp(temp.data());
  if (fd < 0) return errno;
  int err = fill(fd);
  if (err == 0 && fchmod(fd, mode) != 0) err = errno;
  if (err == 0 && durable && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0) {
    if (noReplace) {
      if (link(temp.c_str(), target.c_str()) != 0) err = errno;
      unlink(temp.c_str());
    } else if (rename(temp.c_str(), target.c_str()) != 0) {
      err = errno;
    }
  }
  if (err != 0) unlink(temp.c_str());
  if (err == 0 && durable) {
    // The new name must survive a crash too.
    int dir = open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      fsync(dir);
      close(dir);
    }
  }
  return err;
}

}  // namespace detail

}  // namespace platform::os

using platform::os::MapPath;
using platform::os::detail::FailWithErrno;

DWORD GetLastError() { return platform::os::t_lastError; }
void SetLastError(DWORD error) { platform::os::t_lastError = error; }

HANDLE CreateFileA(const char* name, DWORD access, DWORD /*share*/, void* /*security*/, DWORD disposition,
                   DWORD /*flags*/, HANDLE /*templateFile*/) {
  if (!name || !*name) {
    platform::os::Fail(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  const std::string path = MapPath(name);
  const bool read = (access & GENERIC_READ) != 0;
  bool write = (access & GENERIC_WRITE) != 0;
  if (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) write = true;
  if (write) platform::os::FailWritesPastFileSizeLimit();
  int base = O_CLOEXEC | (read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY);

  int fd = -1;
  DWORD successError = ERROR_SUCCESS;
  // Writing never follows a link at the name (see OpenExistingToWrite).
  auto openExisting = [&](bool truncate) {
    if (!write) return open(path.c_str(), base);
    int existing = platform::os::OpenExistingToWrite(path, base);
    if (existing >= 0 && truncate && ftruncate(existing, 0) != 0) {
      int err = errno;
      close(existing);
      errno = err;
      return -1;
    }
    return existing;
  };
  switch (disposition) {
    case CREATE_NEW:
      fd = open(path.c_str(), base | O_CREAT | O_EXCL, 0644);
      break;
    case OPEN_EXISTING:
      fd = openExisting(false);
      break;
    case TRUNCATE_EXISTING:
      fd = openExisting(true);
      break;
    case CREATE_ALWAYS:
    case OPEN_ALWAYS:
      // Create first, so "it was already there" (ERROR_ALREADY_EXISTS on
      // success) is known without a race. O_EXCL never follows a link.
      for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        fd = open(path.c_str(), base | O_CREAT | O_EXCL, 0644);
        if (fd >= 0 || errno != EEXIST) break;
        fd = openExisting(disposition == CREATE_ALWAYS);
        if (fd >= 0) {
          successError = ERROR_ALREADY_EXISTS;
        } else if (errno == EMLINK && disposition == CREATE_ALWAYS) {
          // A link at the name: the new file takes the name's place, and
          // whatever the link pointed at stays as it was.
          if (unlink(path.c_str()) != 0 && errno != ENOENT) break;
          successError = ERROR_ALREADY_EXISTS;
        } else if (errno != ENOENT) {
          break;
        }
      }
      break;
    default:
      platform::os::Fail(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
  }
  if (fd < 0) {
    FailWithErrno(path);
    return INVALID_HANDLE_VALUE;
  }
  struct stat st{};
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd);
    platform::os::Fail(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  auto& table = platform::os::Handles();
  uintptr_t id;
  {
    std::lock_guard lock(table.mutex);
    id = table.next;
    table.next += 4;
    table.fds.emplace(id, fd);
  }
  SetLastError(successError);
  return reinterpret_cast<HANDLE>(id);
}

BOOL WriteFile(HANDLE file, const void* data, DWORD size, DWORD* written, void* /*overlapped*/) {
  if (written) *written = 0;
  int fd = platform::os::FdOf(file);
  if (fd < 0) return platform::os::Fail(ERROR_INVALID_HANDLE);
  if (size > 0 && !data) return platform::os::Fail(ERROR_INVALID_PARAMETER);
  const char* bytes = static_cast<const char*>(data);
  DWORD done = 0;
  while (done < size) {
    ssize_t put = write(fd, bytes + done, size - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) {
      if (written) *written = done;
      return FailWithErrno();
    }
    done += static_cast<DWORD>(put);
  }
  if (written) *written = done;
  return TRUE;
}

DWORD SetFilePointer(HANDLE file, int32_t distance, int32_t* high, DWORD method) {
  int fd = platform::os::FdOf(file);
  if (fd < 0) {
    platform::os::Fail(ERROR_INVALID_HANDLE);
    return INVALID_SET_FILE_POINTER;
  }
  const int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : method == FILE_END ? SEEK_END : -1;
  if (whence < 0) {
    platform::os::Fail(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  const int64_t move = high ? int64_t((uint64_t(uint32_t(*high)) << 32) | uint32_t(distance)) : int64_t(distance);
  const off_t at = lseek(fd, off_t(move), whence);
  if (at < 0) {
    FailWithErrno();
    return INVALID_SET_FILE_POINTER;
  }
  if (high) *high = int32_t(uint64_t(at) >> 32);
  SetLastError(ERROR_SUCCESS);
  return DWORD(uint64_t(at));
}

BOOL SetEndOfFile(HANDLE file) {
  int fd = platform::os::FdOf(file);
  if (fd < 0) return platform::os::Fail(ERROR_INVALID_HANDLE);
  const off_t at = lseek(fd, 0, SEEK_CUR);
  if (at < 0 || ftruncate(fd, at) != 0) return FailWithErrno();
  return TRUE;
}

BOOL ReadFile(HANDLE file, void* data, DWORD size, DWORD* readCount, void* /*overlapped*/) {
  if (readCount) *readCount = 0;
  int fd = platform::os::FdOf(file);
  if (fd < 0) return platform::os::Fail(ERROR_INVALID_HANDLE);
  if (size > 0 && !data) return platform::os::Fail(ERROR_INVALID_PARAMETER);
  char* bytes = static_cast<char*>(data);
  DWORD done = 0;
  while (done < size) {
    ssize_t got = read(fd, bytes + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      if (readCount) *readCount = done;
      return FailWithErrno();
    }
    if (got == 0) break;  // end of file: success with what was read
    done += static_cast<DWORD>(got);
  }
  if (readCount) *readCount = done;
  return TRUE;
}

BOOL CloseHandle(HANDLE handle) {
  auto& table = platform::os::Handles();
  int fd;
  {
    std::lock_guard lock(table.mutex);
    auto it = table.fds.find(reinterpret_cast<uintptr_t>(handle));
    if (it == table.fds.end()) return platform::os::Fail(ERROR_INVALID_HANDLE);
    fd = it->second;
    table.fds.erase(it);
  }
  if (close(fd) != 0 && errno != EINTR) return FailWithErrno();
  return TRUE;
}

BOOL DeleteFileA(const char* name) {
  if (!name || !*name) return platform::os::Fail(ERROR_PATH_NOT_FOUND);
  const std::string path = MapPath(name);
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0) return FailWithErrno(path);
  if (S_ISDIR(st.st_mode)) return platform::os::Fail(ERROR_ACCESS_DENIED);
  if (platform::os::IsWritten(st)) return platform::os::Fail(ERROR_SHARING_VIOLATION);
  if (unlink(path.c_str()) != 0) return FailWithErrno(path);
  return TRUE;
}

BOOL CopyFileA(const char* existing, const char* newName, BOOL failIfExists) {
  if (!existing || !newName || !*existing || !*newName) return platform::os::Fail(ERROR_INVALID_PARAMETER);
  const std::string source = MapPath(existing);
  const std::string target = MapPath(newName);
  int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return FailWithErrno(source);
  struct stat st{};
  if (fstat(in, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(in);
    return platform::os::Fail(ERROR_ACCESS_DENIED);
  }
  if (failIfExists && platform::os::Exists(target)) {
    close(in);
    return platform::os::Fail(ERROR_FILE_EXISTS);
  }
  struct stat old{};
  if (stat(target.c_str(), &old) == 0 && platform::os::IsWritten(old)) {
    close(in);
    return platform::os::Fail(ERROR_SHARING_VIOLATION);
  }
  // The source stays: the copy needs no sync of its own.
  int err = platform::os::detail::WriteBeside(target, st.st_mode & 0777, failIfExists, false,
                                              [in](int out) { return platform::os::detail::CopyFd(in, out); });
  close(in);
  if (err != 0) {
    errno = err;
    return FailWithErrno(target);
  }
  return TRUE;
}

BOOL MoveFileA(const char* existing, const char* newName) {
  if (!existing || !newName || !*existing || !*newName) return platform::os::Fail(ERROR_INVALID_PARAMETER);
  const std::string source = MapPath(existing);
  const std::string target = MapPath(newName);
  struct stat st{};
  if (lstat(source.c_str(), &st) != 0) return FailWithErrno(source);
  if (platform::os::IsWritten(st)) return platform::os::Fail(ERROR_SHARING_VIOLATION);

  if (renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return TRUE;
  int err = errno;
  if (err == EEXIST) return platform::os::Fail(ERROR_ALREADY_EXISTS);
  if ((err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) && !S_ISDIR(st.st_mode)) {
    // A file system without the no-replace rename: a hard link never
    // replaces either.
    if (link(source.c_str(), target.c_str()) == 0) {
      unlink(source.c_str());
      return TRUE;
    }
    err = errno;
    if (err == EEXIST) return platform::os::Fail(ERROR_ALREADY_EXISTS);
  }
  if (err != EXDEV) {
    errno = err;
    return FailWithErrno(target);
  }
  // Another file system: copy, put the copy in place without replacing, then
  // remove the original. A folder cannot move this way, as on the system the
  // code was written for.
  if (S_ISDIR(st.st_mode)) return platform::os::Fail(ERROR_NOT_SAME_DEVICE);
  if (platform::os::Exists(target)) return platform::os::Fail(ERROR_ALREADY_EXISTS);
  int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return FailWithErrno(source);
  err = platform::os::detail::WriteBeside(target, st.st_mode & 0777, true, true,
                                          [in](int out) { return platform::os::detail::CopyFd(in, out); });
  close(in);
  if (err == EEXIST) return platform::os::Fail(ERROR_ALREADY_EXISTS);
  if (err != 0) {
    errno = err;
    return FailWithErrno(target);
  }
  unlink(source.c_str());
  return TRUE;
}

DWORD GetCurrentDirectoryA(DWORD size, char* buffer) {
  std::vector<char> cwd(256);
  while (getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) {
      FailWithErrno();
      return 0;
    }
    cwd.resize(cwd.size() * 2);
  }
  const size_t length = std::strlen(cwd.data());
  // Too small a buffer: the size needed, with the terminator; nothing written.
  if (!buffer || size < length + 1) return static_cast<DWORD>(length + 1);
  std::memcpy(buffer, cwd.data(), length + 1);
  return static_cast<DWORD>(length);
}

BOOL SetCurrentDirectoryA(const char* path) {
  if (!path || !*path) return platform::os::Fail(ERROR_INVALID_PARAMETER);
  const std::string folder = MapPath(path);
  if (chdir(folder.c_str()) != 0) return FailWithErrno(folder);
  return TRUE;
}
