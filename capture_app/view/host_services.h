// The operating-system, bitmap and drawing services the program's logic uses,
// by their platform names. The program's own implementation forwards to the
// platform layer and libVIC32; tests answer them from a script.
#pragma once

#include <cstdint>
#include <string>

#include "components/vic32/vic32.h"
#include "platform/com/types.h"
#include "platform/display/dib.h"
#include "platform/display/gdi.h"
#include "platform/os/win32.h"

namespace zorvcap {

class HostServices {
 public:
  virtual ~HostServices() = default;

  // Private profile files.
  virtual DWORD GetPrivateProfileStringA(const char* section, const char* key, const char* defaultValue, char* out,
                                         DWORD size, const char* fileName) = 0;
  virtual BOOL WritePrivateProfileStringA(const char* section, const char* key, const char* value,
                                          const char* fileName) = 0;

  // Files.
  virtual BOOL DeleteFileA(const char* name) = 0;
  virtual BOOL CopyFileA(const char* existing, const char* newName, BOOL failIfExists) = 0;
  virtual BOOL MoveFileA(const char* existing, const char* newName) = 0;

  // Drives and free space.
  virtual BOOL GetVersionExA(OSVERSIONINFOA* info) = 0;
  virtual int GetDrive() = 0;              // _getdrive
  virtual int ChangeDrive(int drive) = 0;  // _chdrive
  virtual BOOL GetDiskFreeSpaceA(const char* root, DWORD* sectorsPerCluster, DWORD* bytesPerSector,
                                 DWORD* freeClusters, DWORD* totalClusters) = 0;
  // Whether "KERNEL32.DLL" offers GetDiskFreeSpaceExA (looked up by name).
  virtual bool KernelOffersDiskFreeSpaceEx() = 0;
  virtual BOOL GetDiskFreeSpaceExA(const char* root, uint64_t* freeToCaller, uint64_t* total,
                                   uint64_t* totalFree) = 0;

  // The user and the desktop.
  virtual int MessageBoxA(HWND owner, const char* text, const char* caption, UINT type) = 0;
  virtual BOOL GetOpenFileNameA(OPENFILENAMEA* ofn) = 0;
  virtual BOOL GetSaveFileNameA(OPENFILENAMEA* ofn) = 0;
  virtual intptr_t ShellExecuteA(HWND owner, const char* verb, const char* file, const char* params,
                                 const char* dir, int show) = 0;
  virtual HWND FindWindowA(const char* className, const char* windowName) = 0;
  // Where a file named as the program names it ("C:\Capture.avi") is on
  // this machine, for texts the user reads.
  virtual std::string FileSystemPath(const char* name) { return name; }

  // Drawing a bitmap file.
  virtual int SetBkMode(HDC dc, int mode) = 0;
  virtual int StretchDIBits(HDC dc, int xDest, int yDest, int destWidth, int destHeight, int xSrc, int ySrc,
                            int srcWidth, int srcHeight, const void* bits, const BITMAPINFO* info, UINT usage,
                            DWORD rop) = 0;
  virtual int bmpinfo(const char* fileName, BITMAPINFOHEADER* header) = 0;
  virtual int allocimage(ImageDescriptor* image, int width, int height, int bitCount) = 0;
  virtual int loadbmp(const char* fileName, ImageDescriptor* image) = 0;
  virtual int freeimage(ImageDescriptor* image) = 0;
};

}  // namespace zorvcap
