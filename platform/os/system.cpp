// Free space, version, modules by name, path splitting and time.
#include <sched.h>
#include <sys/statvfs.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os/internal.h"
#include "platform/os/paths.h"
#include "platform/os/providers.h"
#include "platform/os/win32.h"

namespace platform::os {
namespace {

// Held both while QuerySpace reads the override and while SetFreeSpaceOverride sets it, so a test
// can change it from another thread.
std::mutex g_overrideMutex;
std::optional<uint64_t> g_freeOverrideKB;  // guarded by g_overrideMutex

// Byte counts from statvfs: freeAll counts every free block, including blocks kept for the
// superuser; freeCaller counts only what this process may use.
struct Space {
  uint64_t total = 0;
  uint64_t freeAll = 0;
  uint64_t freeCaller = 0;
  uint64_t blockSize = 512;
};

// A null or empty root means the current drive's folder; any other root goes through MapPath, so
// "C:\" lands in the drive folder. On failure the errno is recorded and nothing is returned.
std::optional<Space> QuerySpace(const char* root) {
  std::string folder;
  if (!root || !*root) folder = DriveFolder(static_cast<char>('A' + detail::CurrentDrive() - 1));
  else folder = MapPath(root);
  struct statvfs vfs{};
  if (statvfs(folder.c_str(), &vfs) != 0) {
    detail::FailWithErrno(folder);
    return std::nullopt;
  }
  Space space;
  // f_blocks and the free counts are in f_frsize units; when that is zero, f_bsize is used
  // instead.
  space.blockSize = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  space.total = static_cast<uint64_t>(vfs.f_blocks) * space.blockSize;
  space.freeAll = static_cast<uint64_t>(vfs.f_bfree) * space.blockSize;
  space.freeCaller = static_cast<uint64_t>(vfs.f_bavail) * space.blockSize;
  std::lock_guard lock(g_overrideMutex);
  if (g_freeOverrideKB) {
    // The override sets both free counts, and total is raised so free never exceeds it: an
    // override of 100 gives 102400 free bytes.
    space.freeAll = space.freeCaller = *g_freeOverrideKB * 1024;
    space.total = std::max(space.total, space.freeAll);
  }
  return space;
}

// Saturates rather than wraps, so a large disk reports the maximum instead of a small number.
DWORD Clamp32(uint64_t value) { return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(value); }

int g_kernel32;  // its address is the module handle of "KERNEL32.DLL"

}  // namespace

void SetFreeSpaceOverride(std::optional<uint64_t> kilobytes) {
  std::lock_guard lock(g_overrideMutex);
  g_freeOverrideKB = kilobytes;
}

}  // namespace platform::os

BOOL GetDiskFreeSpaceA(const char* root, DWORD* sectorsPerCluster, DWORD* bytesPerSector, DWORD* freeClusters,
                       DWORD* totalClusters) {
  auto space = platform::os::QuerySpace(root);
  if (!space) return FALSE;
  constexpr uint64_t kSector = 512;
  // The block size is rounded down to whole 512-byte sectors, with one sector as the minimum. A
  // 4096-byte block gives 8 sectors per cluster, and a 1000-byte block gives 1.
  const uint64_t cluster = std::max<uint64_t>(kSector, space->blockSize / kSector * kSector);
  if (sectorsPerCluster) *sectorsPerCluster = static_cast<DWORD>(cluster / kSector);
  if (bytesPerSector) *bytesPerSector = static_cast<DWORD>(kSector);
  // Free clusters come from the space open to this caller, not from all free space.
  if (freeClusters) *freeClusters = platform::os::Clamp32(space->freeCaller / cluster);
  if (totalClusters) *totalClusters = platform::os::Clamp32(space->total / cluster);
  return TRUE;
}

BOOL GetDiskFreeSpaceExA(const char* root, uint64_t* freeToCaller, uint64_t* total, uint64_t* totalFree) {
  auto space = platform::os::QuerySpace(root);
  if (!space) return FALSE;
  if (freeToCaller) *freeToCaller = space->freeCaller;
  if (total) *total = space->total;
  if (totalFree) *totalFree = space->freeAll;
  return TRUE;
}

BOOL GetVersionExA(OSVERSIONINFOA* info) {
  // The size field must equal this struct's size exactly. The reported version is fixed, whatever
  // the host system is.
  if (!info || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  info->dwMajorVersion = 5;
  info->dwMinorVersion = 1;
  info->dwBuildNumber = 2600;
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
  return TRUE;
}

HMODULE LoadLibraryA(const char* name) {
  using platform::os::detail::EqualsNoCase;
  std::string_view module = name ? name : "";
  // Any folder before the last separator is ignored, so "C:\x\kernel32.dll" matches. A null name
  // becomes empty and fails.
  if (size_t slash = module.find_last_of("\\/"); slash != std::string_view::npos) module.remove_prefix(slash + 1);
  if (EqualsNoCase(module, "KERNEL32.DLL") || EqualsNoCase(module, "KERNEL32"))
    return &platform::os::g_kernel32;
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
  // Only the handle from LoadLibraryA is accepted, and only the two free-space exports resolve.
  if (module != &platform::os::g_kernel32) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // Exported names are matched exactly, as the loader does.
  if (name && std::strcmp(name, "GetDiskFreeSpaceExA") == 0) return reinterpret_cast<FARPROC>(&GetDiskFreeSpaceExA);
  if (name && std::strcmp(name, "GetDiskFreeSpaceA") == 0) return reinterpret_cast<FARPROC>(&GetDiskFreeSpaceA);
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}

BOOL FreeLibrary(HMODULE module) {
  if (module != &platform::os::g_kernel32) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Nothing is loaded, so nothing is released.
  return TRUE;
}

void _splitpath(const char* path, char* drive, char* dir, char* fname, char* ext) {
  auto put = [](char* out, size_t capacity, std::string_view text) {
    if (!out) return;
    const size_t n = std::min(text.size(), capacity - 1);
    if (n > 0) std::memcpy(out, text.data(), n);
    out[n] = '\0';
  };
  std::string_view rest = path ? path : "";
  std::string_view drivePart;
  // The character before ':' is not checked for a letter. "c:\clips\a.b.avi" splits into "c:",
  // "\clips\", "a.b" and ".avi".
  if (rest.size() >= 2 && rest[1] == ':') {
    drivePart = rest.substr(0, 2);
    rest.remove_prefix(2);
  }
  std::string_view dirPart;
  if (size_t sep = rest.find_last_of("\\/"); sep != std::string_view::npos) {
    dirPart = rest.substr(0, sep + 1);
    rest.remove_prefix(sep + 1);
  }
  std::string_view extPart;
  // The extension starts at the last dot of the name and keeps it. ".cfg" gives an empty name, and
  // a name without a dot gives an empty extension.
  if (size_t dot = rest.rfind('.'); dot != std::string_view::npos) {
    extPart = rest.substr(dot);
    rest = rest.substr(0, dot);
  }
  put(drive, _MAX_DRIVE, drivePart);
  put(dir, _MAX_DIR, dirPart);
  put(fname, _MAX_FNAME, rest);
  put(ext, _MAX_EXT, extPart);
}

void Sleep(DWORD ms) {
  // Zero gives up the processor once instead of sleeping.
  if (ms == 0) {
    sched_yield();
    return;
  }
  // For 1500 ms this is {1, 500000000}. After a signal, nanosleep resumes with the time still
  // left.
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

DWORD GetTickCount() {
  timespec now{};
  // A monotonic clock, so changing the wall-clock time does not move the count.
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<DWORD>(ms);  // wraps after 49.7 days, as the original does
}
