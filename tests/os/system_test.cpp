// Path splitting, free space, version and modules by name, time.
#include <cstdio>
#include <cstring>

#include "os_fixture.h"

using namespace zorv_os_test;
using platform::os::DriveFolder;
using platform::os::SetFreeSpaceOverride;

namespace {

TEST(SplitPath, WindowsAndPosixPaths) {
  struct Case {
    const char *path, *drive, *dir, *fname, *ext;
  };
  // The directory keeps its trailing separator. Only the name's last dot starts the extension, so
  // take.tar.gz gives take.tar and .gz, while a dot in a folder name does not count. Both slash
  // kinds split, and ".hidden" has an empty name and is all extension.
  const Case cases[] = {
      {"E:\\clips\\take.AVI", "E:", "\\clips\\", "take", ".AVI"},
      {"c:\\capture.avi", "c:", "\\", "capture", ".avi"},
      {"D:take", "D:", "", "take", ""},
      {"E:\\clips\\take", "E:", "\\clips\\", "take", ""},
      {"E:\\clips.v2\\take", "E:", "\\clips.v2\\", "take", ""},
      {"take.tar.gz", "", "", "take.tar", ".gz"},
      {"C:\\", "C:", "\\", "", ""},
      {"/home/u/ZorvCap/take.avi", "", "/home/u/ZorvCap/", "take", ".avi"},
      {"clips/.hidden", "", "clips/", "", ".hidden"},
      {"mixed\\and/slashes.bmp", "", "mixed\\and/", "slashes", ".bmp"},
      {"", "", "", "", ""},
  };
  for (const Case& c : cases) {
    char drive[_MAX_DRIVE], dir[_MAX_DIR], fname[_MAX_FNAME], ext[_MAX_EXT];
    _splitpath(c.path, drive, dir, fname, ext);
    EXPECT_STREQ(drive, c.drive) << c.path;
    EXPECT_STREQ(dir, c.dir) << c.path;
    EXPECT_STREQ(fname, c.fname) << c.path;
    EXPECT_STREQ(ext, c.ext) << c.path;
  }
  // Only the parts asked for, each cut to its buffer's size.
  char drive[_MAX_DRIVE];
  // The 400 'd' characters make the directory longer than _MAX_DIR. Passing null for name and
  // extension means only drive and dir are written.
  std::string longDir = "C:\\" + std::string(400, 'd') + "\\x.avi";
  char dir[_MAX_DIR + 8];
  // The '#' fill and 8 spare bytes show that nothing past the terminator at index _MAX_DIR - 1 is
  // written.
  std::memset(dir, '#', sizeof dir);
  _splitpath(longDir.c_str(), drive, dir, nullptr, nullptr);
  EXPECT_STREQ(drive, "C:");
  EXPECT_EQ(std::strlen(dir), static_cast<size_t>(_MAX_DIR - 1));
  EXPECT_EQ(dir[_MAX_DIR], '#');
}

// Free space as coreutils reports it for a folder: available, free, total
// bytes. An outside view of the same file system.
struct DfView {
  uint64_t avail, free, total;
};
std::optional<DfView> StatFs(const std::string& folder) {
  std::string command = "stat -f -c '%S %a %f %b' '" + folder + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  unsigned long long size = 0, avail = 0, free = 0, blocks = 0;
  // Fewer than four numbers gives nullopt. Each block count is multiplied by the block size: 1000
  // available blocks of 4096 bytes give 4096000 bytes.
  int n = fscanf(pipe, "%llu %llu %llu %llu", &size, &avail, &free, &blocks);
  pclose(pipe);
  if (n != 4) return std::nullopt;
  return DfView{avail * size, free * size, blocks * size};
}

class FreeSpaceTest : public OsTest {};

TEST_F(FreeSpaceTest, AgreesWithTheFileSystemOfTheDriveFolder) {
  // Drive E on tmpfs and C on the disk, so the two answers must differ.
  char pattern[] = "/dev/shm/zorv-os-XXXXXX";
  // mkdtemp fills in the XXXXXX in place, so pattern names the created folder for UseDrive and for
  // the removal at the end.
  ASSERT_NE(mkdtemp(pattern), nullptr);
  UseDrive('E', pattern);
  UseDrive('C', root_ + "/c");
  // A null root is judged against drive C's folder.
  for (const char* root : {"E:\\", "c:\\", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(root ? root : "(no root)");
    const std::string folder = DriveFolder(root ? root[0] : 'C');
    auto judge = StatFs(folder);
    ASSERT_TRUE(judge);
    uint64_t caller = 0, total = 0, totalFree = 0;
    ASSERT_TRUE(GetDiskFreeSpaceExA(root, &caller, &total, &totalFree));
    // 64 MiB of slack applies to the free counts; the total must match exactly.
    const uint64_t slack = 64ull << 20;  // others write to the disk meanwhile
    EXPECT_NEAR(static_cast<double>(caller), static_cast<double>(judge->avail), slack);
    EXPECT_NEAR(static_cast<double>(totalFree), static_cast<double>(judge->free), slack);
    EXPECT_EQ(total, judge->total);

    DWORD sectors = 0, bytes = 0, freeClusters = 0, clusters = 0;
    ASSERT_TRUE(GetDiskFreeSpaceA(root, &sectors, &bytes, &freeClusters, &clusters));
    EXPECT_EQ(bytes, 512u);
    // Free clusters are compared with available bytes with one extra cluster of slack. The total
    // is compared rounded down to whole clusters: with 4096-byte clusters, 10000 bytes become
    // 8192.
    const uint64_t cluster = uint64_t{sectors} * bytes;
    EXPECT_NEAR(static_cast<double>(uint64_t{freeClusters} * cluster), static_cast<double>(judge->avail),
                slack + cluster);
    EXPECT_EQ(uint64_t{clusters} * cluster, judge->total / cluster * cluster);
  }
  // The current drive answers a query without a root.
  _chdrive('E' - 64);
  uint64_t viaCurrent = 0, viaRoot = 0;
  ASSERT_TRUE(GetDiskFreeSpaceExA(nullptr, nullptr, &viaCurrent, nullptr));
  ASSERT_TRUE(GetDiskFreeSpaceExA("e:\\", nullptr, &viaRoot, nullptr));
  EXPECT_EQ(viaCurrent, viaRoot);
  EXPECT_FALSE(GetDiskFreeSpaceExA("c:\\no\\such\\folder\\", nullptr, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // Removal is depth-first, so files go before their folders, and links are not followed.
  nftw(pattern, [](const char* path, const struct stat*, int, FTW*) { return remove(path); }, 16, FTW_DEPTH | FTW_PHYS);
}

// The application's free-space query, step for step: version, module,
// procedure, the plain call as a test, then the extended call's total free
// bytes in kilobytes.
uint32_t FreeKBTheWayTheAppAsks(const char* root) {
  OSVERSIONINFOA version{};
  // 148 is the size the call accepts; 100 is refused with ERROR_INSUFFICIENT_BUFFER, as the
  // Modules test checks.
  version.dwOSVersionInfoSize = 148;
  // A build number below 1000 in the low 16 bits makes the query report 0 kilobytes.
  if (!GetVersionExA(&version) || (version.dwBuildNumber & 0xFFFF) < 1000) return 0;
  // A lowercase letter is raised by subtracting 32, then turned into a 1-based drive number: 'c'
  // gives 99 - 32 - 64 = 3.
  _chdrive(root[0] >= 'a' ? root[0] - 32 - 64 : root[0] - 64);
  HMODULE kernel = LoadLibraryA("KERNEL32.DLL");
  using Ex = BOOL (*)(const char*, uint64_t*, uint64_t*, uint64_t*);
  auto ex = reinterpret_cast<Ex>(GetProcAddress(kernel, "GetDiskFreeSpaceExA"));
  if (!ex) return 0;
  DWORD s, b, f, t;
  // The plain call only has to succeed; its values are discarded.
  if (!GetDiskFreeSpaceA(root, &s, &b, &f, &t)) return 0;
  uint64_t caller, total, totalFree;
  if (!ex(root, &caller, &total, &totalFree)) return 0;
  FreeLibrary(kernel);
  // The total free bytes shifted right by 10 give kilobytes, kept to 32 bits.
  return static_cast<uint32_t>(totalFree >> 10);
}

TEST_F(FreeSpaceTest, OverrideReportsTheGivenKilobytesOnEveryDrive) {
  // Values include zero and both neighbours of 4185000. Every drive, Z with no folder among them,
  // must report the override.
  for (uint64_t kb : {uint64_t{0}, uint64_t{14999}, uint64_t{4185000}, uint64_t{4185001}, uint64_t{10000000}}) {
    SetFreeSpaceOverride(kb);
    for (const char* root : {"C:\\", "e:\\", "Z:\\"}) {
      EXPECT_EQ(FreeKBTheWayTheAppAsks(root), kb) << root;
      uint64_t caller = 0, total = 0;
      ASSERT_TRUE(GetDiskFreeSpaceExA(root, &caller, &total, nullptr));
      EXPECT_EQ(caller, kb * 1024);
      EXPECT_GE(total, caller);
    }
  }
  // nullopt restores the real figures. These are compared with stat's free bytes to within 65536
  // KB, the same 64 MiB slack.
  SetFreeSpaceOverride(std::nullopt);
  auto judge = StatFs(DriveFolder('C'));
  ASSERT_TRUE(judge);
  EXPECT_NEAR(FreeKBTheWayTheAppAsks("c:\\"), static_cast<double>(judge->free >> 10), 65536);
}

TEST(Modules, OnlyTheKernelAndItsFreeSpaceCalls) {
  OSVERSIONINFOA version{};
  version.dwOSVersionInfoSize = 148;
  ASSERT_TRUE(GetVersionExA(&version));
  EXPECT_GE(version.dwBuildNumber & 0xFFFF, 1000u);
  EXPECT_EQ(version.dwPlatformId, VER_PLATFORM_WIN32_NT);
  version.dwOSVersionInfoSize = 100;
  EXPECT_FALSE(GetVersionExA(&version));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

  // Module names ignore case, may omit the extension and may be a full system path. Procedure
  // names are case-sensitive, and a kernel export other than the free-space calls, CreateFileW
  // here, resolves to null.
  for (const char* name : {"KERNEL32.DLL", "kernel32.dll", "Kernel32", "C:\\WINDOWS\\SYSTEM32\\KERNEL32.DLL"}) {
    HMODULE kernel = LoadLibraryA(name);
    ASSERT_NE(kernel, nullptr) << name;
    EXPECT_EQ(GetProcAddress(kernel, "GetDiskFreeSpaceExA"), reinterpret_cast<FARPROC>(&GetDiskFreeSpaceExA));
    EXPECT_EQ(GetProcAddress(kernel, "getdiskfreespaceexa"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(GetProcAddress(kernel, "CreateFileW"), nullptr);
    EXPECT_TRUE(FreeLibrary(kernel));
  }
  // Another module, a truncated name, an empty name and null all fail with ERROR_MOD_NOT_FOUND.
  for (const char* name : {"USER32.DLL", "kernel32.dl", "", static_cast<const char*>(nullptr)}) {
    EXPECT_EQ(LoadLibraryA(name), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  }
  int notAModule = 0;
  // An address that LoadLibraryA did not return yields null.
  EXPECT_EQ(GetProcAddress(&notAModule, "GetDiskFreeSpaceExA"), nullptr);
}

TEST(Time, TickCountIsMonotonicAndSleepWaits) {
  const DWORD before = GetTickCount();
  Sleep(0);
  Sleep(30);
  const DWORD after = GetTickCount();
  // The unsigned difference stays correct across a wrap of the tick counter. The upper bound
  // catches a difference that went negative.
  EXPECT_GE(after - before, 30u);
  EXPECT_LT(after - before, 60000u);
}

}  // namespace
