/*
 * Backs the component-object layer on this platform: a process-wide class registry that
 * CoCreateInstance consults, plus BSTR, VARIANT, per-thread apartment counting and UTF-8/UTF-16
 * conversion. CoCreateInstance looks in built-in creators first, then in shared-library servers
 * named by a registration text file. The registry is one heap object guarded by a single mutex.
 * The file is parsed lazily, under that mutex, on the first lookup that needs it. It is parsed
 * again only after SetRegistrationFilePath or ReloadRegistrationFile clears the loaded flag.
 * Server libraries are opened once per path and never closed.
 */
#include "platform/com/com.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/com/fault.h"

namespace platform::com {

std::string GuidToString(const GUID& g) {
  // 38 characters plus the terminator fit in 40 bytes; hex digits are upper case, so equal GUIDs
  // always print the same text, which the injected-failure table relies on when it matches
  // class-qualified names.
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

std::string LibraryFolder() {
  Dl_info info{};
  // dladdr on this function's own address names the shared object that contains it, so
  // "/a/b/lib.so" yields "/a/b"; a failed lookup or a bare file name gives ".".
  if (dladdr(reinterpret_cast<void*>(&LibraryFolder), &info) && info.dli_fname) {
    std::string p = info.dli_fname;
    auto slash = p.rfind('/');
    if (slash != std::string::npos) return p.substr(0, slash);
  }
  return ".";
}

namespace {

struct BuiltIn {
  std::string name;
  ClassCreator creator;
};

struct Server {
  std::string path;
  void* handle = nullptr;
  ZorvCreateInstanceFn* entry = nullptr;
};

// Built-in classes win over file entries with the same identifier; fileClasses maps each
// identifier to an absolute server path, and several identifiers may share one Server.
struct Registry {
  std::mutex mutex;
  std::map<CLSID, BuiltIn> builtIn;
  bool fileLoaded = false;
  std::string filePath;  // empty: default
  std::map<CLSID, std::string> fileClasses;
  std::map<std::string, Server> servers;  // by path; loaded once, kept for the process
};

Registry& Reg() {
  // Never deleted, so no destructor runs at exit while server code may still be mapped or in use.
  static Registry* r = new Registry;  // lives for the process: servers stay mapped
  return *r;
}

void LoadFileLocked(Registry& r) {
  // Marked loaded before opening, so a missing or unreadable file yields an empty table and is not
  // retried until the flag is cleared again.
  r.fileLoaded = true;
  r.fileClasses.clear();
  std::string path = r.filePath.empty() ? RegistrationFilePath() : r.filePath;
  std::ifstream in(path);
  if (!in) return;
  std::string folder = ".";
  if (auto slash = path.rfind('/'); slash != std::string::npos) folder = path.substr(0, slash);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string id, server;
    // A blank line fails the extraction, so id is non-empty by the time its first character is
    // tested.
    if (!(ls >> id) || id[0] == '#' || id[0] == ';') continue;
    std::getline(ls >> std::ws, server);
    while (!server.empty() && (server.back() == ' ' || server.back() == '\r')) server.pop_back();
    auto clsid = ParseGuid(id);
    if (!clsid || server.empty()) continue;
    if (server[0] != '/') server = folder + "/" + server;
    // A later line for the same identifier replaces an earlier one; a malformed identifier or a
    // missing path skips the line.
    r.fileClasses[*clsid] = server;
  }
}

}  // namespace

void RegisterClass(const CLSID& clsid, std::string name, ClassCreator creator) {
  auto& r = Reg();
  std::lock_guard lock(r.mutex);
  r.builtIn[clsid] = BuiltIn{std::move(name), std::move(creator)};
}

void UnregisterClass(const CLSID& clsid) {
  auto& r = Reg();
  std::lock_guard lock(r.mutex);
  r.builtIn.erase(clsid);
  // Loading the file before erasing keeps a later lazy load from bringing the entry back; only a
  // reload or a new path restores it.
  if (!r.fileLoaded) LoadFileLocked(r);
  r.fileClasses.erase(clsid);
}

bool IsClassRegistered(const CLSID& clsid) {
  auto& r = Reg();
  std::lock_guard lock(r.mutex);
  if (r.builtIn.count(clsid)) return true;
  if (!r.fileLoaded) LoadFileLocked(r);
  return r.fileClasses.count(clsid) != 0;
}

std::string RegistrationFilePath() {
  auto& r = Reg();
  // An explicit path set through SetRegistrationFilePath comes before the environment variable.
  if (!r.filePath.empty()) return r.filePath;
  if (const char* env = std::getenv("ZORV_CLASS_REGISTRY"); env && *env) return env;
  return LibraryFolder() + "/zorv-classes.reg";
}

void SetRegistrationFilePath(std::string path) {
  auto& r = Reg();
  std::lock_guard lock(r.mutex);
  r.filePath = std::move(path);
  // Only the table is re-read on the next lookup; servers already opened stay loaded.
  r.fileLoaded = false;
}

void ReloadRegistrationFile() {
  auto& r = Reg();
  std::lock_guard lock(r.mutex);
  r.fileLoaded = false;
}

std::u32string DecodeUtf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<uint8_t>(text[i]);
    int extra = 0;
    char32_t cp = 0;
    // The lead byte decides how many continuation bytes follow and which payload bits it keeps;
    // for "\xC3\xA9", 0xC3 gives extra 1 and cp 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    if (lead < 0x80) {
      cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;
      cp = lead & 0x07;
    } else {
      out.push_back(U'\uFFFD');
      ++i;
      continue;
    }
    // True when the last needed continuation byte lies inside the text, so a sequence cut off by
    // the end is rejected without reading past it.
    bool ok = i + static_cast<size_t>(extra) < text.size();
    for (int k = 1; ok && k <= extra; ++k) {
      const auto b = static_cast<uint8_t>(text[i + k]);
      if ((b & 0xC0) != 0x80) {
        ok = false;
      } else {
        cp = (cp << 6) | (b & 0x3F);
      }
    }
    // Only the lead byte is consumed, so the bytes after it are decoded again as leads, each stray
    // continuation byte giving its own U+FFFD.
    if (!ok) {
      out.push_back(U'\uFFFD');
      ++i;
      continue;
    }
    out.push_back(cp);
    i += 1 + extra;
  }
  return out;
}

void AppendUtf8(std::string& out, char32_t cp) {
  // For U+20AC: 0x20AC >> 12 = 2 gives 0xE2, (0x20AC >> 6) & 0x3F = 0x02 gives 0x82, and 0x20AC &
  // 0x3F = 0x2C gives 0xAC.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string EncodeUtf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) AppendUtf8(out, cp);
  return out;
}

std::u16string ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (char32_t cp : DecodeUtf8(s)) {
    // For U+1F600: minus 0x10000 is 0xF600, whose top ten bits 0x3D give 0xD83D and low ten bits
    // 0x200 give 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    // Only a high surrogate followed by a low one is combined; an unpaired surrogate goes to
    // AppendUtf8 as its own value.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    AppendUtf8(out, cp);
  }
  return out;
}

}  // namespace platform::com

using namespace platform::com;

namespace {
// Count of CoInitialize calls on this thread not yet balanced by CoUninitialize.
thread_local int t_comInits = 0;
}

HRESULT CoInitialize(void* reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

HRESULT CoInitializeEx(void*, DWORD) {
  // Both arguments are ignored; an injected failure returns before the count changes.
  if (HRESULT hr = fault::Check("CoInitialize"); FAILED(hr)) return hr;
  return t_comInits++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
  // Extra calls leave the count at zero rather than below it.
  if (t_comInits > 0) --t_comInits;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD, REFIID iid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  // Checked with the class identifier, so an injected failure can target one class
  // ("CoCreateInstance:{...}") or every class.
  if (HRESULT hr = fault::Check("CoCreateInstance", clsid); FAILED(hr)) return hr;
  auto& r = Reg();
  ClassCreator creator;
  ZorvCreateInstanceFn* entry = nullptr;
  {
    std::lock_guard lock(r.mutex);
    if (auto it = r.builtIn.find(clsid); it != r.builtIn.end()) {
      // The creator is copied and called after the lock is released, so a creator that itself
      // calls CoCreateInstance does not block on this non-recursive mutex.
      creator = it->second.creator;
    } else {
      if (!r.fileLoaded) LoadFileLocked(r);
      auto f = r.fileClasses.find(clsid);
      if (f == r.fileClasses.end()) return REGDB_E_CLASSNOTREG;
      // Servers are keyed by path, so identifiers sharing one library open it once.
      Server& s = r.servers[f->second];
      if (!s.handle) {
        s.path = f->second;
        s.handle = dlopen(s.path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!s.handle) {
          std::fprintf(stderr, "zorv: cannot load in-process server %s: %s\n", s.path.c_str(), dlerror());
          // Dropping the entry that operator[] created lets a later call try dlopen again.
          r.servers.erase(f->second);
          return REGDB_E_CLASSNOTREG;
        }
        // A library without the entry symbol stays open with a null entry; later requests for its
        // classes return REGDB_E_CLASSNOTREG without reopening it.
        s.entry = reinterpret_cast<ZorvCreateInstanceFn*>(dlsym(s.handle, ZORV_SERVER_ENTRY));
      }
      entry = s.entry;
      if (!entry) return REGDB_E_CLASSNOTREG;
    }
  }
  return creator ? creator(iid, ppv) : entry(clsid, iid, ppv);
}

// A zero-byte request asks malloc for one byte, so success never yields null.
void* CoTaskMemAlloc(size_t size) { return std::malloc(size ? size : 1); }
void CoTaskMemFree(void* p) { std::free(p); }

BSTR SysAllocStringLen(const char16_t* s, UINT len) {
  // Layout: a 4-byte length in bytes, the characters, then a zero unit; the returned pointer is
  // just past the length. For len 3 the block is 4 + 8 bytes and the prefix holds 6.
  auto* block = static_cast<char*>(std::malloc(sizeof(uint32_t) + (len + 1) * sizeof(char16_t)));
  if (!block) return nullptr;
  uint32_t bytes = len * sizeof(char16_t);
  std::memcpy(block, &bytes, sizeof bytes);
  auto* str = reinterpret_cast<char16_t*>(block + sizeof(uint32_t));
  if (s) std::memcpy(str, s, len * sizeof(char16_t));
  else std::memset(str, 0, len * sizeof(char16_t));
  str[len] = 0;
  return str;
}

BSTR SysAllocString(const char16_t* s) {
  if (!s) return nullptr;
  UINT n = 0;
  while (s[n]) ++n;
  return SysAllocStringLen(s, n);
}

void SysFreeString(BSTR s) {
  // Steps back over the length prefix to the start of the malloc block.
  if (s) std::free(reinterpret_cast<char*>(s) - sizeof(uint32_t));
}

UINT SysStringLen(BSTR s) {
  if (!s) return 0;
  uint32_t bytes;
  std::memcpy(&bytes, reinterpret_cast<char*>(s) - sizeof(uint32_t), sizeof bytes);
  return bytes / sizeof(char16_t);
}

void VariantInit(VARIANT* v) {
  if (v) {
    v->vt = VT_EMPTY;
    // Only a BSTR variant owns memory; VariantClear frees it, and both functions leave an empty
    // variant.
    v->lVal = 0;
  }
}

HRESULT VariantClear(VARIANT* v) {
  if (!v) return E_POINTER;
  if (v->vt == VT_BSTR) SysFreeString(v->bstrVal);
  v->vt = VT_EMPTY;
  v->lVal = 0;
  return S_OK;
}

int MultiByteToWideChar(UINT, DWORD, const char* src, int srcLen, char16_t* dst, int dstLen) {
  if (!src) return 0;
  // A negative length counts the terminator, which decodes to a zero unit and is included in the
  // result; code page and flags are ignored and the input is always decoded as UTF-8.
  std::string_view in = srcLen < 0 ? std::string_view(src, std::strlen(src) + 1) : std::string_view(src, srcLen);
  std::u16string w = ToUtf16(in);
  // A zero dstLen asks for the needed size in UTF-16 units, a character outside the basic plane
  // counting two.
  if (dstLen == 0) return static_cast<int>(w.size());
  if (static_cast<int>(w.size()) > dstLen) return 0;  // buffer too small: nothing partial
  std::memcpy(dst, w.data(), w.size() * sizeof(char16_t));
  return static_cast<int>(w.size());
}

int WideCharToMultiByte(UINT, DWORD, const char16_t* src, int srcLen, char* dst, int dstLen, const char*, BOOL* usedDefault) {
  // The default character is ignored, and no replacement is ever reported.
  if (usedDefault) *usedDefault = FALSE;
  if (!src) return 0;
  size_t n = 0;
  if (srcLen < 0) {
    while (src[n]) ++n;
    ++n;  // with the terminator
  } else {
    n = static_cast<size_t>(srcLen);
  }
  std::string s = ToUtf8(std::u16string_view(src, n));
  if (dstLen == 0) return static_cast<int>(s.size());
  if (static_cast<int>(s.size()) > dstLen) return 0;
  std::memcpy(dst, s.data(), s.size());
  return static_cast<int>(s.size());
}
