/*
 * Reads outside files under two checks that act on the opened descriptor rather than the name: its
 * type and its size. OpenRegularFile opens without blocking, runs both checks through fstat, then
 * turns blocking mode back on. ReadRegularFile builds on it and checks the cap again while
 * reading. Every failure goes through Refuse, which closes the descriptor, records the reason and
 * sets errno. WarnOnce keeps one process-wide set of texts under a mutex, and
 * FailWritesPastFileSizeLimit changes SIGXFSZ only while it still has its default action.
 */
#include "platform/os/file_guards.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

namespace platform::os {
namespace {

// Called only after S_ISREG has failed, so the last line covers every remaining type.
const char* KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a plain file";
}

// errno is set last because close could overwrite it, and the caller's saved value must survive.
int Refuse(int fd, int err, std::string* problem, std::string text) {
  if (fd >= 0) ::close(fd);
  if (problem) *problem = std::move(text);
  errno = err;
  return -1;
}

}  // namespace

int OpenRegularFile(const std::string& path, uint64_t maxBytes, std::string* problem) {
  if (problem) problem->clear();
  // O_NOCTTY keeps a terminal named here from becoming the controlling terminal.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    return Refuse(-1, err, problem, std::string("cannot be opened (") + std::strerror(err) + ")");
  }
  struct stat st{};
  // fstat on the descriptor checks the very object that was opened, so the name cannot be swapped
  // between the check and the open.
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    return Refuse(fd, err, problem, std::string("cannot be read (") + std::strerror(err) + ")");
  }
  if (!S_ISREG(st.st_mode))
    return Refuse(fd, EINVAL, problem, std::string("is ") + KindOf(st.st_mode) + ", not a regular file");
  // With a cap of 16777216, a file of 16777217 bytes is refused here before anything is read.
  if (static_cast<uint64_t>(st.st_size) > maxBytes)
    return Refuse(fd, EFBIG, problem, "is larger than " + std::to_string(maxBytes) + " bytes");
  // Clearing O_NONBLOCK makes later reads wait for data instead of failing with EAGAIN.
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    const int err = errno;
    return Refuse(fd, err, problem, std::string("cannot be read (") + std::strerror(err) + ")");
  }
  return fd;
}

std::optional<std::string> ReadRegularFile(const std::string& path, uint64_t maxBytes, std::string* problem) {
  const int fd = OpenRegularFile(path, maxBytes, problem);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int err = errno;
      Refuse(fd, err, problem, std::string("cannot be read (") + std::strerror(err) + ")");
      return std::nullopt;
    }
    if (got == 0) break;
    // The check runs before the append, so text never exceeds the cap. With a cap of 10000, the
    // second 8192-byte chunk would make 16384, and the read is refused.
    if (text.size() + static_cast<size_t>(got) > maxBytes) {
      Refuse(fd, EFBIG, problem, "is larger than " + std::to_string(maxBytes) + " bytes");
      return std::nullopt;
    }
    text.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return text;
}

void WarnOnce(const std::string& text) {
  static auto* mutex = new std::mutex;  // never destroyed: warnings may come during exit
  static auto* seen = new std::set<std::string>;
  std::lock_guard lock(*mutex);
  // insert reports true only for a new text. The lock is held across fprintf, so lines from
  // different threads do not interleave.
  if (seen->insert(text).second) std::fprintf(stderr, "ZorvCap: %s\n", text.c_str());
}

void FailWritesPastFileSizeLimit() {
  struct sigaction current{};
  // With SA_SIGINFO set, sa_handler shares storage with sa_sigaction, so that flag must be tested
  // before sa_handler is compared with SIG_DFL.
  if (::sigaction(SIGXFSZ, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) ||
      current.sa_handler != SIG_DFL)
    return;
  // The zeroed struct leaves sa_flags at 0.
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGXFSZ, &ignore, nullptr);
}

}  // namespace platform::os
