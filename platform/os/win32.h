// The operating-system services the capture code calls by their Windows
// names, with the semantics it relies on. Paths go through MapPath.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "platform/com/types.h"

using HANDLE = void*;
using HMODULE = void*;
using FARPROC = void (*)();
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

// ---- files -------------------------------------------------------------
constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD CREATE_NEW = 1, CREATE_ALWAYS = 2, OPEN_EXISTING = 3, OPEN_ALWAYS = 4, TRUNCATE_EXISTING = 5;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;

// New files are 0644. The share mode, security, flags and template are
// accepted and ignored. CREATE_ALWAYS and OPEN_ALWAYS succeed on an existing
// file with GetLastError() == ERROR_ALREADY_EXISTS; CREATE_NEW fails on one
// with ERROR_FILE_EXISTS.
HANDLE CreateFileA(const char* name, DWORD access, DWORD share, void* security, DWORD disposition, DWORD flags,
                   HANDLE templateFile);
// Both loop until everything is moved; ReadFile stops early only at the end
// of the file (and still succeeds).
BOOL WriteFile(HANDLE file, const void* data, DWORD size, DWORD* written, void* overlapped);
BOOL ReadFile(HANDLE file, void* data, DWORD size, DWORD* read, void* overlapped);
BOOL CloseHandle(HANDLE handle);
// Moves the file position (FILE_BEGIN, FILE_CURRENT or FILE_END); `high`
// may be null for a 32-bit distance. The new position's low 32 bits, or
// INVALID_SET_FILE_POINTER with GetLastError() set.
constexpr DWORD FILE_BEGIN = 0, FILE_CURRENT = 1, FILE_END = 2;
constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;
DWORD SetFilePointer(HANDLE file, int32_t distance, int32_t* high, DWORD method);
// Cuts or extends the file to the current position.
BOOL SetEndOfFile(HANDLE file);
BOOL DeleteFileA(const char* name);
// Replaces an existing destination unless failIfExists (then
// ERROR_FILE_EXISTS). The copy is made beside the destination and renamed
// into place, so a reader never sees half a file.
BOOL CopyFileA(const char* existing, const char* newName, BOOL failIfExists);
// Fails when the destination exists (ERROR_ALREADY_EXISTS): a move never
// overwrites, also when it has to copy across file systems.
BOOL MoveFileA(const char* existing, const char* newName);
DWORD GetLastError();  // per thread, as the system keeps it
void SetLastError(DWORD error);
constexpr DWORD ERROR_SUCCESS = 0, ERROR_FILE_NOT_FOUND = 2, ERROR_PATH_NOT_FOUND = 3, ERROR_TOO_MANY_OPEN_FILES = 4,
                ERROR_ACCESS_DENIED = 5, ERROR_INVALID_HANDLE = 6, ERROR_NOT_ENOUGH_MEMORY = 8,
                ERROR_NOT_SAME_DEVICE = 17, ERROR_GEN_FAILURE = 31, ERROR_SHARING_VIOLATION = 32,
                ERROR_FILE_EXISTS = 80,
                ERROR_INVALID_PARAMETER = 87, ERROR_DISK_FULL = 112, ERROR_INSUFFICIENT_BUFFER = 122,
                ERROR_MOD_NOT_FOUND = 126, ERROR_PROC_NOT_FOUND = 127, ERROR_ALREADY_EXISTS = 183,
                ERROR_FILENAME_EXCED_RANGE = 206;

// The process's working folder as a POSIX path. Too small a buffer gets
// nothing and the result is the size needed, terminator included.
DWORD GetCurrentDirectoryA(DWORD size, char* buffer);
BOOL SetCurrentDirectoryA(const char* path);

// ---- drives and free space ----------------------------------------------
// Current drive, 1 = A. The platform starts on drive C. Changing the drive
// does not change the process's working folder; it only decides which drive
// folder a rooted path ("\clips") or a free-space query without a root uses.
int _getdrive();
int _chdrive(int drive);  // 0, or -1 outside 1..26
// Free space of the folder a root maps to ("E:\" is drive E's folder; no
// root is the current drive). The cluster size is the file system's fragment
// size in 512-byte sectors; cluster counts above 32 bits are clamped to
// 0xFFFFFFFF (no 2 GB clamp of the oldest systems).
BOOL GetDiskFreeSpaceA(const char* root, DWORD* sectorsPerCluster, DWORD* bytesPerSector, DWORD* freeClusters,
                       DWORD* totalClusters);
BOOL GetDiskFreeSpaceExA(const char* root, uint64_t* freeToCaller, uint64_t* total, uint64_t* totalFree);

struct OSVERSIONINFOA {
  DWORD dwOSVersionInfoSize;  // 148
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  char szCSDVersion[128];
};
static_assert(sizeof(OSVERSIONINFOA) == 148);
constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
// Fails with ERROR_INSUFFICIENT_BUFFER unless dwOSVersionInfoSize is 148.
// Reports an NT-family version with a build number above 1000.
BOOL GetVersionExA(OSVERSIONINFOA* info);

// Modules by name: "KERNEL32.DLL" offers GetDiskFreeSpaceExA.
HMODULE LoadLibraryA(const char* name);
FARPROC GetProcAddress(HMODULE module, const char* name);
BOOL FreeLibrary(HMODULE module);

void _splitpath(const char* path, char* drive, char* dir, char* fname, char* ext);
constexpr int _MAX_DRIVE = 3, _MAX_DIR = 256, _MAX_FNAME = 256, _MAX_EXT = 256, MAX_PATH = 260;

// ---- private profile (INI) files -----------------------------------------
// A name without a folder lives in the user's configuration folder. Sections
// and keys compare without regard to case; other content of the file is kept;
// every write replaces the file atomically.
// Reading: values lose surrounding blanks and one pair of quotes; a NULL
// section lists the section names, a NULL key the section's keys (each name
// terminated, the list ending in an extra terminator). Writing: a NULL value
// deletes the key, a NULL key the whole section; a section, key or value
// that would break the line structure is refused (ERROR_INVALID_PARAMETER).
DWORD GetPrivateProfileStringA(const char* section, const char* key, const char* defaultValue, char* out, DWORD size,
                               const char* fileName);
BOOL WritePrivateProfileStringA(const char* section, const char* key, const char* value, const char* fileName);
UINT GetPrivateProfileIntA(const char* section, const char* key, int defaultValue, const char* fileName);

// ---- formatting --------------------------------------------------------------
// %d %i %u %x %X %s %c %ld %li %lu %lx %lX and %%, with the '-', '0' and '#'
// flags, a width and a precision (most characters of %s, fewest digits of a
// number); %x is lower case without leading zeros. 'l' means a 32-bit LONG or
// DWORD, as the capture code passes them. A NULL %s prints "(null)"; an
// unknown conversion prints its letter and takes no argument. Writes at most
// 1024 bytes with the terminator, as the system call does; returns the length
// written without the terminator.
int wvsprintfA(char* out, const char* format, va_list args);
int wsprintfA(char* out, const char* format, ...);
// Bounded form for callers with smaller buffers: at most size - 1 characters
// and the terminator; nothing at all when size is 0.
int FormatBounded(char* out, size_t size, const char* format, va_list args);

// ---- message boxes and file dialogs ---------------------------------------
constexpr UINT MB_OK = 0x0, MB_YESNO = 0x4, MB_ICONEXCLAMATION = 0x30, MB_ICONINFORMATION = 0x40,
               MB_ICONQUESTION = 0x20, MB_ICONERROR = 0x10;
constexpr int IDOK = 1, IDCANCEL = 2, IDYES = 6, IDNO = 7;
int MessageBoxA(HWND owner, const char* text, const char* caption, UINT type);

constexpr DWORD OFN_OVERWRITEPROMPT = 0x2, OFN_HIDEREADONLY = 0x4, OFN_NOCHANGEDIR = 0x8, OFN_PATHMUSTEXIST = 0x800,
                OFN_FILEMUSTEXIST = 0x1000;
struct OPENFILENAMEA {
  DWORD lStructSize;
  HWND hwndOwner;
  const char* lpstrFilter;  // pairs of zero-terminated strings, ending in two zeros
  DWORD nFilterIndex;
  char* lpstrFile;  // in: initial name; out: full path
  DWORD nMaxFile;
  char* lpstrFileTitle;  // out: name and extension without the folder
  DWORD nMaxFileTitle;
  const char* lpstrInitialDir;
  const char* lpstrTitle;
  DWORD Flags;
  const char* lpstrDefExt;
};
// TRUE when the user chose a name; FALSE on cancel or failure. A chosen name
// that does not fit the caller's buffers is a failure, never cut. The default
// extension is added to a name without one; unless OFN_NOCHANGEDIR, the
// current folder becomes the chosen file's folder.
BOOL GetSaveFileNameA(OPENFILENAMEA* ofn);
BOOL GetOpenFileNameA(OPENFILENAMEA* ofn);

// ---- shell ---------------------------------------------------------------------
constexpr int SW_SHOW = 5;
// Opens a file with the desktop's associated program (xdg-open, argument
// vector, no shell). Returns a value above 32 on success; SE_ERR_FNF when the
// file does not exist, SE_ERR_NOASSOC when nothing could open it. Only the
// "open" verb (or none) is known; parameters are not passed on.
constexpr intptr_t SE_ERR_FNF = 2, SE_ERR_PNF = 3, SE_ERR_NOASSOC = 31;
intptr_t ShellExecuteA(HWND owner, const char* verb, const char* file, const char* params, const char* dir, int show);

// ---- time ------------------------------------------------------------------------
void Sleep(DWORD ms);  // Sleep(0) yields the rest of the time slice
DWORD GetTickCount();
