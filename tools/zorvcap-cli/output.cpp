// The output file's rules (an existing folder, no silent overwrite) and the
// stop signals of the commands that run until asked to stop.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "tools/zorvcap-cli/cli.h"

namespace zorvcap_cli {

namespace {
// Written only by the handler; a volatile sig_atomic_t is what a signal handler may set. Once set,
// it is never cleared.
volatile std::sig_atomic_t g_stopRequested = 0;
void OnStopSignal(int) { g_stopRequested = 1; }
}  // namespace

// Ctrl+C and SIGTERM then only raise the flag instead of ending the process, and the running loops
// poll StopRequested.
void CatchStopSignals() {
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
}

bool StopRequested() { return g_stopRequested != 0; }

// stat follows links; a missing path or a non-regular file (a directory, a device) gives -1, which
// callers take as no file yet.
long long FileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<long long>(st.st_size);
}

// The lambdas keep a reference to `overwrite`, so it must outlive the parsing of `table`; when
// both are given, the later of -y and -n wins.
void AddOverwriteOptions(std::vector<Option>& table, Overwrite& overwrite) {
  table.push_back({"-y", "", "overwrite FILE without asking", [&overwrite](const std::string&) {
                     overwrite = Overwrite::kYes;
                     return std::string();
                   }});
  table.push_back({"-n", "", "never overwrite FILE (exit 1 if it exists)", [&overwrite](const std::string&) {
                     overwrite = Overwrite::kNo;
                     return std::string();
                   }});
}

namespace {

// "a/b.avi" gives "a", "b.avi" gives ".", and "/b.avi" gives "/".
std::string Folder(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool AskOnTerminal(const std::string& where) {
  std::fprintf(stderr, "File '%s' already exists. Overwrite? [y/N] ", where.c_str());
  std::fflush(stderr);
  std::string answer;
  // End of input or a read error counts as no; only y, Y and yes accept.
  if (!std::getline(std::cin, answer)) return false;
  return answer == "y" || answer == "Y" || answer == "yes";
}

}  // namespace

int CheckFolder(const std::string& where) {
  struct stat st {};
  const std::string folder = Folder(where);
  if (::stat(folder.c_str(), &st) != 0) return Fail(folder + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return Fail(folder + ": " + std::strerror(ENOTDIR));
  return 0;
}

// Returns 0 when `where` may be written: it is absent, or it exists and overwriting was allowed.
// lstat checks a symbolic link itself, so a dangling link still counts as an existing name.
int PrepareOutput(const std::string& where, Overwrite overwrite) {
  if (int status = CheckFolder(where)) return status;
  struct stat st {};
  if (::lstat(where.c_str(), &st) != 0) {
    if (errno == ENOENT) return 0;
    return Fail(where + ": " + std::strerror(errno));
  }
  if (S_ISDIR(st.st_mode)) return Fail(where + ": " + std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return Fail(where + ": not a regular file");
  switch (overwrite) {
    case Overwrite::kNo:
      return Fail("File '" + where + "' already exists. Exiting.");
    case Overwrite::kAsk:
      // With no terminal to ask on (input piped or redirected), the default refuses rather than
      // waiting on stdin.
      if (::isatty(STDIN_FILENO) != 1) return Fail("File '" + where + "' already exists; -y overwrites it");
      if (!AskOnTerminal(where)) return Fail("Not overwriting - exiting");
      break;
    case Overwrite::kYes:
      break;
  }
  // The old file goes before the card opens, so that what appears is this
  // recording.
  if (::unlink(where.c_str()) != 0) return Fail("cannot replace " + where + ": " + std::strerror(errno));
  return 0;
}

}  // namespace zorvcap_cli
