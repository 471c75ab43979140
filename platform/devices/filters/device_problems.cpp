// Device problems told to the user: hints from the error code and /proc.
#include "platform/devices/filters/device_problems.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

#include "platform/media/host.h"
#include "platform/os/file_guards.h"

namespace platform::devices::filters {

namespace {

// The device numbers of the node (its rdev), or 0 when it is no device.
dev_t DeviceNumber(const std::string& node) {
  // stat follows symlinks, so a link to a node gives the target's numbers. Only character and
  // block devices count, since st_rdev means nothing for other files.
  struct stat st {};
  if (::stat(node.c_str(), &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))) return 0;
  return st.st_rdev;
}

// Reads the first line of the process's comm file. An unreadable file gives an empty name, so the
// holder reads "1234 ()".
std::string CommandOf(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Rejects the empty string and any non-digit, so only process directories of /proc and descriptor
// entries of /proc/<pid>/fd pass, and "." and ".." do not.
bool IsAllDigits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

}  // namespace

std::string HoldersOf(const std::string& node) {
  const dev_t wanted = DeviceNumber(node);
  if (!wanted) return {};
  std::string out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return {};
  // The calling process is skipped, so it never names itself among the holders.
  const std::string self = std::to_string(::getpid());
  while (dirent* p = ::readdir(proc)) {
    if (!IsAllDigits(p->d_name) || self == p->d_name) continue;
    const std::string fdDir = std::string("/proc/") + p->d_name + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (!fds) continue;  // another user's process: not readable
    bool holds = false;
    while (dirent* f = ::readdir(fds)) {
      if (!IsAllDigits(f->d_name)) continue;
      struct stat st {};
      // stat on /proc/<pid>/fd/<n> follows the descriptor's link to the opened file, whose st_rdev
      // is compared with the node's. Only character devices match, and the first matching
      // descriptor ends that process's search.
      if (::stat((fdDir + "/" + f->d_name).c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == wanted) {
        holds = true;
        break;
      }
    }
    ::closedir(fds);
    // Holders are joined in /proc's readdir order, for example "1234 (ffmpeg), 1240 (obs)".
    if (holds) out += (out.empty() ? "" : ", ") + std::string(p->d_name) + " (" + CommandOf(p->d_name) + ")";
  }
  ::closedir(proc);
  return out;
}

std::string OpenHint(int error, const std::string& node, bool audio) {
  const char* group = audio ? "audio" : "video";
  switch (error) {
    case EACCES:
    case EPERM:
      return std::string("add your user to the '") + group + "' group (sudo usermod -aG " + group +
             " $USER, then log in again)";
    case EBUSY: {
      std::string holders = HoldersOf(node);
      return holders.empty() ? "another program is using it" : "in use by process " + holders;
    }
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return "check that the device is plugged in and its driver loaded";
    default:
      return {};
  }
}

std::string DescribeNodeProblem(const NodeProblem& problem) {
  std::string text = problem.path + " cannot be used: " + problem.status.message;
  std::string hint = OpenHint(problem.status.error, problem.path, false);
  return hint.empty() ? text : text + "; " + hint;
}

std::string DescribeAudioProblem(const std::string& pcm, const std::string& error) {
  std::string text = "audio device " + pcm + " cannot be used: " + error;
  // libasound gives only the text of the error code; the codes worth a hint
  // are recognised by it.
  int code = 0;
  // Each code's strerror text is compared with the end of the message, so a message ending in
  // strerror(EBUSY)'s text gives EBUSY. A message matching none leaves code 0 and no hint.
  for (int e : {EACCES, EBUSY, ENOENT})
    if (error.size() >= std::strlen(std::strerror(e)) &&
        error.compare(error.size() - std::strlen(std::strerror(e)), std::string::npos, std::strerror(e)) == 0)
      code = e;
  std::string hint;
  if (code == EBUSY) {
    // The PCM's capture nodes: whoever holds one of them.
    std::string holders;
    // Every capture node under /dev/snd (a name starting with "pcm" and ending in 'c') is
    // searched, and the holders of all of them are joined. If /dev/snd cannot be opened, the
    // generic busy hint is used.
    if (DIR* snd = ::opendir("/dev/snd")) {
      while (dirent* d = ::readdir(snd)) {
        std::string name = d->d_name;
        if (name.rfind("pcm", 0) == 0 && name.back() == 'c') {
          std::string h = HoldersOf("/dev/snd/" + name);
          if (!h.empty()) holders += (holders.empty() ? "" : ", ") + h;
        }
      }
      ::closedir(snd);
    }
    hint = holders.empty() ? "another program is using it" : "in use by process " + holders;
  } else if (code) {
    // The empty node is never read here, because OpenHint uses the node only for EBUSY, which is
    // handled above. EACCES gives the 'audio' group hint and ENOENT the plug-in hint.
    hint = OpenHint(code, "", true);
  }
  return hint.empty() ? text : text + "; " + hint;
}

void ReportDeviceProblem(const std::string& text) {
  // While the host lists problems itself, nothing reaches WarnOnce.
  if (platform::media::CurrentHost()->QuietDeviceReports()) return;
  platform::os::WarnOnce(text);
}

}  // namespace platform::devices::filters
