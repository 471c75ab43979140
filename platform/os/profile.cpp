// Private profile (INI) files: read as the Windows calls read them, and
// written by replacing the whole file atomically so that a crash or a full
// disk leaves the old settings rather than half of the new ones.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/internal.h"
#include "platform/os/paths.h"
#include "platform/os/file_guards.h"
#include "platform/os/profile_file.h"
#include "platform/os/win32.h"

namespace platform::os {
namespace {

using detail::EqualsNoCase;

std::mutex g_profileMutex;  // one read-modify-write at a time in this process

constexpr size_t kMaxProfileBytes = 16u << 20;

struct IniFile {
  std::vector<std::string> lines;  // without line ends
  std::string eol = "\n";          // kept as the file has it
  bool bom = false;
};

std::string_view Trim(std::string_view s) {
  const char* blanks = " \t\r\n\v\f";
  size_t first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  size_t last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

std::optional<std::string_view> SectionOf(std::string_view line) {
  line = Trim(line);
  if (line.empty() || line[0] != '[') return std::nullopt;
  line.remove_prefix(1);
  if (size_t close = line.find(']'); close != std::string_view::npos) line = line.substr(0, close);
  return Trim(line);
}

struct KeyLine {
  std::string_view key;
  std::string_view value;
};

std::optional<KeyLine> KeyOf(std::string_view line) {
  line = Trim(line);
  if (line.empty() || line[0] == ';' || line[0] == '[') return std::nullopt;
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return KeyLine{Trim(line.substr(0, eq)), Trim(line.substr(eq + 1))};
}

// A name without a folder is in the configuration folder.
std::string ProfilePath(const char* fileName) {
  std::string_view name = fileName && *fileName ? fileName : "win.ini";
  if (name.find_first_of("/\\") != std::string_view::npos || detail::IsDriveSpec(name)) return MapPath(name);
  return MapPath(ConfigFolder() + "/" + std::string(name));
}

// 0, or an errno; a missing file reads as an empty one. Anything but a
// regular file of bounded size is refused with one warning: its callers then
// use their defaults and write nothing.
int Load(const std::string& path, IniFile& ini) {
  std::string problem;
  std::optional<std::string> read = ReadRegularFile(path, kMaxProfileBytes, &problem);
  if (!read) {
    const int err = errno;
    if (err == ENOENT) return 0;
    WarnOnce("the settings file " + path + " " + problem + "; it is neither read nor written");
    return err;
  }
  std::string& text = *read;
  if (text.starts_with("\xEF\xBB\xBF")) {
    ini.bom = true;
    text.erase(0, 3);
  }
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
      if (ini.lines.empty()) ini.eol = "\r\n";
    }
    ini.lines.push_back(std::move(line));
    pos = end + 1;
  }
  return 0;
}

int Save(const std::string& path, const IniFile& ini) {
  std::string text = ini.bom ? "\xEF\xBB\xBF" : "";
  for (const std::string& line : ini.lines) text += line + ini.eol;
  unsigned mode = 0644;
  struct stat st{};
  if (stat(path.c_str(), &st) == 0) mode = st.st_mode & 0777;
  return detail::WriteBeside(path, mode, false, true, [&text](int fd) {
    for (size_t done = 0; done < text.size();) {
      ssize_t put = write(fd, text.data() + done, text.size() - done);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return errno;
      done += static_cast<size_t>(put);
    }
    return 0;
  });
}

constexpr size_t kNone = static_cast<size_t>(-1);

size_t FindSection(const IniFile& ini, std::string_view section) {
  for (size_t i = 0; i < ini.lines.size(); ++i) {
    auto name = SectionOf(ini.lines[i]);
    if (name && EqualsNoCase(*name, Trim(section))) return i;
  }
  return kNone;
}

size_t SectionEnd(const IniFile& ini, size_t header) {
  size_t i = header + 1;
  while (i < ini.lines.size() && !SectionOf(ini.lines[i])) ++i;
  return i;
}

size_t FindKey(const IniFile& ini, size_t header, std::string_view key) {
  for (size_t i = header + 1, end = SectionEnd(ini, header); i < end; ++i) {
    auto line = KeyOf(ini.lines[i]);
    if (line && EqualsNoCase(line->key, Trim(key))) return i;
  }
  return kNone;
}

// Copies a value: at most size - 1 characters and the terminator.
DWORD CopyOut(std::string_view value, char* out, DWORD size) {
  const size_t n = std::min<size_t>(value.size(), size - 1);
  if (n > 0) std::memcpy(out, value.data(), n);
  out[n] = '\0';
  return static_cast<DWORD>(n);
}

// Names one after another, each with its terminator, and one more at the
// end. Too long a list is cut, still ending in two terminators, and the
// result is size - 2, as the system call reports it.
DWORD CopyList(const std::vector<std::string>& names, char* out, DWORD size) {
  std::string all;
  for (const std::string& name : names) {
    all += name;
    all += '\0';
  }
  if (all.size() + 1 <= size) {
    std::memcpy(out, all.data(), all.size());
    out[all.size()] = '\0';
    return static_cast<DWORD>(all.size());
  }
  if (size < 2) {
    out[0] = '\0';
    return 0;
  }
  std::memcpy(out, all.data(), size - 2);
  out[size - 2] = '\0';
  out[size - 1] = '\0';
  return size - 2;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

std::string PrivateProfilePath(const char* fileName) { return ProfilePath(fileName); }

int CreatePrivateProfile(const char* fileName, const std::string& text) {
  std::lock_guard lock(g_profileMutex);
  return detail::WriteBeside(ProfilePath(fileName), 0644, true, true, [&text](int fd) {
    for (size_t done = 0; done < text.size();) {
      ssize_t put = write(fd, text.data() + done, text.size() - done);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return errno;
      done += static_cast<size_t>(put);
    }
    return 0;
  });
}

}  // namespace platform::os

using namespace platform::os;

DWORD GetPrivateProfileStringA(const char* section, const char* key, const char* defaultValue, char* out, DWORD size,
                               const char* fileName) {
  if (!out || size == 0) return 0;
  IniFile ini;
  {
    std::lock_guard lock(g_profileMutex);
    if (int err = Load(ProfilePath(fileName), ini); err != 0) {
      errno = err;
      detail::FailWithErrno();
      ini = IniFile{};
    }
  }
  if (!section) {
    std::vector<std::string> names;
    for (const std::string& line : ini.lines)
      if (auto name = SectionOf(line)) names.emplace_back(*name);
    return CopyList(names, out, size);
  }
  const size_t header = FindSection(ini, section);
  if (!key) {
    std::vector<std::string> keys;
    if (header != kNone)
      for (size_t i = header + 1, end = SectionEnd(ini, header); i < end; ++i)
        if (auto line = KeyOf(ini.lines[i])) keys.emplace_back(line->key);
    return CopyList(keys, out, size);
  }
  const size_t at = header == kNone ? kNone : FindKey(ini, header, key);
  if (at == kNone) {
    // The default loses its trailing blanks, as the system call trims it.
    std::string_view fallback = defaultValue ? defaultValue : "";
    while (!fallback.empty() && (fallback.back() == ' ' || fallback.back() == '\t')) fallback.remove_suffix(1);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return CopyOut(fallback, out, size);
  }
  std::string_view value = KeyOf(ini.lines[at])->value;
  // One pair of matching quotes around a value is not part of it.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  return CopyOut(value, out, size);
}

BOOL WritePrivateProfileStringA(const char* section, const char* key, const char* value, const char* fileName) {
  if (!section) return FALSE;  // (NULL, NULL, NULL) only flushes a cache, and reports FALSE
  // A line break would change the file's structure; refuse instead of
  // writing something that reads back differently.
  if (HasLineBreak(section) || std::strchr(section, ']') || Trim(section).empty() ||
      (key && (HasLineBreak(key) || std::strchr(key, '=') || Trim(key).empty() || Trim(key)[0] == ';' ||
               Trim(key)[0] == '[')) ||
      (value && HasLineBreak(value))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard lock(g_profileMutex);
  const std::string path = ProfilePath(fileName);
  IniFile ini;
  if (int err = Load(path, ini); err != 0) {
    errno = err;
    return detail::FailWithErrno(path);
  }
  size_t header = FindSection(ini, section);
  if (!key) {
    if (header == kNone) return TRUE;
    ini.lines.erase(ini.lines.begin() + static_cast<std::ptrdiff_t>(header),
                    ini.lines.begin() + static_cast<std::ptrdiff_t>(SectionEnd(ini, header)));
  } else if (!value) {
    size_t at = header == kNone ? kNone : FindKey(ini, header, key);
    if (at == kNone) return TRUE;
    ini.lines.erase(ini.lines.begin() + static_cast<std::ptrdiff_t>(at));
  } else {
    size_t at = header == kNone ? kNone : FindKey(ini, header, key);
    if (at != kNone) {
      // Keep the key as the file spells it, and its indentation.
      const std::string& old = ini.lines[at];
      size_t eq = old.find('=');
      std::string_view before(old.data(), eq);
      while (!before.empty() && (before.back() == ' ' || before.back() == '\t')) before.remove_suffix(1);
      ini.lines[at] = std::string(before) + "=" + value;
    } else if (header != kNone) {
      size_t insert = SectionEnd(ini, header);
      while (insert > header + 1 && Trim(ini.lines[insert - 1]).empty()) --insert;
      ini.lines.insert(ini.lines.begin() + static_cast<std::ptrdiff_t>(insert), std::string(Trim(key)) + "=" + value);
    } else {
      ini.lines.push_back("[" + std::string(Trim(section)) + "]");
      ini.lines.push_back(std::string(Trim(key)) + "=" + value);
    }
  }
  if (int err = Save(path, ini); err != 0) {
    errno = err;
    return detail::FailWithErrno(path);
  }
  return TRUE;
}

UINT GetPrivateProfileIntA(const char* section, const char* key, int defaultValue, const char* fileName) {
  char text[256];
  if (GetPrivateProfileStringA(section, key, "", text, sizeof text, fileName) == 0)
    return static_cast<UINT>(defaultValue);
  // Blanks, a sign, then digits (a "0x" prefix for hexadecimal); the first
  // other character ends the number, and it wraps at 32 bits.
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  unsigned base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  }
  uint32_t result = 0;
  for (;; ++p) {
    unsigned digit;
    if (*p >= '0' && *p <= '9') digit = static_cast<unsigned>(*p - '0');
    else if (base == 16 && *p >= 'a' && *p <= 'f') digit = static_cast<unsigned>(*p - 'a' + 10);
    else if (base == 16 && *p >= 'A' && *p <= 'F') digit = static_cast<unsigned>(*p - 'A' + 10);
    else break;
    result = result * base + digit;
  }
  return negative ? 0u - result : result;
}
