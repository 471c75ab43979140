// Drive letters, per-user folders and the case-insensitive path walk.
#include "platform/os/paths.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/os/internal.h"
#include "platform/os/file_guards.h"
#include "platform/os/win32.h"

namespace platform::os {
namespace {

std::atomic<int> g_currentDrive{3};

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string CurrentFolder() {
  std::vector<char> buffer(256);
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return ".";
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

std::string HomeFolder() {
  std::string home = Env("HOME");
  if (!home.empty()) return home;
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return CurrentFolder();
}

std::string Absolute(std::string folder) {
  if (!folder.empty() && folder[0] != '/') folder = CurrentFolder() + "/" + folder;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// mkdir -p with mode 0700 for every folder it creates.
void MakeFolders(const std::string& folder) {
  struct stat st{};
  if (stat(folder.c_str(), &st) == 0) return;
  for (size_t pos = 1; pos <= folder.size(); ++pos) {
    if (pos != folder.size() && folder[pos] != '/') continue;
    std::string part = folder.substr(0, pos);
    if (stat(part.c_str(), &st) != 0) mkdir(part.c_str(), 0700);
  }
}

// Whether `user` is the only account in group `gid`: the group is its
// primary one or lists it, no other account names it as primary, and it
// lists nobody else. A user private group (Debian gives every user one, with
// umask 002) is as safe to write as the user's own folder.
bool IsPrivateGroupOf(gid_t gid, uid_t user) {
  std::vector<char> buffer(16384);
  passwd me{};
  passwd* found = nullptr;
  if (getpwuid_r(user, &me, buffer.data(), buffer.size(), &found) != 0 || !found || !me.pw_name) return false;
  const std::string myName = me.pw_name;
  bool mine = me.pw_gid == gid;

  std::vector<char> groupBuffer(65536);
  group entry{};
  group* g = nullptr;
  if (getgrgid_r(gid, &entry, groupBuffer.data(), groupBuffer.size(), &g) != 0 || !g) return false;
  for (char** member = g->gr_mem; member && *member; ++member) {
    if (myName != *member) return false;
    mine = true;
  }
  if (!mine) return false;

  // The account list is walked through one process-wide cursor.
  static std::mutex walk;
  std::lock_guard lock(walk);
  bool alone = true;
  setpwent();
  passwd other{};
  while (getpwent_r(&other, buffer.data(), buffer.size(), &found) == 0 && found) {
    if (other.pw_gid == gid && other.pw_uid != user) {
      alone = false;
      break;
    }
  }
  endpwent();
  return alone;
}

// Why another local user could plant or replace files in `folder` (empty:
// nobody but this user can): it must be ours, writable by no others, and
// by its group only when that group is this user's alone. A folder that does
// not exist yet is judged once created.
std::string UnsafeFolderReason(const std::string& folder) {
  struct stat st{};
  if (stat(folder.c_str(), &st) != 0) return {};
  if (st.st_uid != geteuid()) return "belongs to another user";
  if (st.st_mode & S_IWOTH) return "is world-writable";
  if ((st.st_mode & S_IWGRP) && !IsPrivateGroupOf(st.st_gid, geteuid())) return "is group-writable";
  return {};
}

// The entry of `folder` equal to `name` without regard to ASCII case; the
// smallest such name when several match, so the answer never depends on the
// order of the directory.
std::optional<std::string> FindNoCase(const std::string& folder, std::string_view name) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return std::nullopt;
  std::optional<std::string> best;
  while (dirent* entry = readdir(dir)) {
    std::string_view candidate = entry->d_name;
    if (detail::EqualsNoCase(candidate, name) && (!best || candidate < *best)) best = std::string(candidate);
  }
  closedir(dir);
  return best;
}

// Replaces each component of a '/'-separated path that does not exist as
// written by an existing entry that differs only in case. Matching stops at
// the first component that has no match: nothing below it can exist.
std::string MatchCase(std::string path) {
  struct stat st{};
  if (path.empty() || lstat(path.c_str(), &st) == 0) return path;
  size_t pos = 0;
  while (pos < path.size()) {
    if (path[pos] == '/') {
      ++pos;
      continue;
    }
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    std::string_view component(path.data() + pos, end - pos);
    if (component != "." && component != "..") {
      std::string candidate = path.substr(0, end);
      if (lstat(candidate.c_str(), &st) != 0) {
        std::string parent = pos == 0 ? "." : path.substr(0, pos);
        auto found = FindNoCase(parent, component);
        if (!found) return path;
        path.replace(pos, end - pos, *found);  // ASCII case only: same length
      }
    }
    pos = end;
  }
  return path;
}

std::vector<std::string_view> SplitWindows(std::string_view rest) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= rest.size()) {
    size_t end = rest.find_first_of("\\/", pos);
    if (end == std::string_view::npos) end = rest.size();
    if (end > pos) parts.push_back(rest.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

// A path below a drive folder, with "." dropped and ".." clamped at the
// drive's root.
std::string UnderDrive(char letter, std::string_view rest) {
  std::vector<std::string_view> kept;
  for (std::string_view part : SplitWindows(rest)) {
    if (part == ".") continue;
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  std::string path = DriveFolder(letter);
  for (std::string_view part : kept) {
    path += '/';
    path += part;
  }
  if (!kept.empty() && !rest.empty() && (rest.back() == '\\' || rest.back() == '/')) path += '/';
  return MatchCase(std::move(path));
}

}  // namespace

namespace detail {

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

bool IsDriveSpec(std::string_view path) { return path.size() >= 2 && IsLetter(path[0]) && path[1] == ':'; }

int CurrentDrive() { return g_currentDrive.load(); }

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace detail

std::string DriveFolder(char letter) {
  if (!IsLetter(letter)) return {};
  const char upper = Upper(letter);
  const std::string variable = std::string("ZORV_DRIVE_") + upper;
  std::string folder = Env(variable.c_str());
  if (!folder.empty()) {
    folder = Absolute(folder);
    MakeFolders(folder);
    if (std::string why = UnsafeFolderReason(folder); !why.empty()) {
      WarnOnce(variable + " names the folder " + folder + ", which " + why +
                          " (another user could plant links there); using the default instead");
      folder.clear();
    }
  }
  if (folder.empty()) {
    folder = Absolute(HomeFolder()) + "/ZorvCap";
    if (upper != 'C') folder += std::string("/drives/") + Lower(letter);
    MakeFolders(folder);
    if (std::string why = UnsafeFolderReason(folder); !why.empty())
      WarnOnce("the drive folder " + folder + " " + why + "; make it yours alone (chmod go-w)");
  }
  return folder;
}

std::string ConfigFolder() {
  std::string folder = Env("ZORV_CONFIG_DIR");
  if (folder.empty()) {
    std::string xdg = Env("XDG_CONFIG_HOME");
    // XDG ignores a relative XDG_CONFIG_HOME.
    folder = (!xdg.empty() && xdg[0] == '/') ? xdg + "/ZorvCap" : HomeFolder() + "/.config/ZorvCap";
  }
  folder = Absolute(folder);
  MakeFolders(folder);
  return folder;
}

std::string MapPath(std::string_view path) {
  if (path.empty()) return {};
  if (detail::IsDriveSpec(path)) return UnderDrive(path[0], path.substr(2));
  if (path.find('\\') == std::string_view::npos) return MatchCase(std::string(path));
  if (path[0] == '\\') return UnderDrive(static_cast<char>('A' + detail::CurrentDrive() - 1), path);
  // A POSIX folder with a Windows tail, as code that appends "\name" to
  // GetCurrentDirectoryA or to a dialog's folder builds it, or a relative
  // Windows path: both stay where they are, with slashes.
  std::string mixed(path);
  for (char& c : mixed)
    if (c == '\\') c = '/';
  return MatchCase(std::move(mixed));
}

}  // namespace platform::os

int _getdrive() { return platform::os::detail::CurrentDrive(); }

int _chdrive(int drive) {
  if (drive < 1 || drive > 26) return -1;
  platform::os::g_currentDrive.store(drive);
  return 0;
}
