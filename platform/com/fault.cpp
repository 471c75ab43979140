/*
 * Keeps a table of named calls that should answer with a chosen result instead of doing their
 * work, read through Check by the platform code. Set and Clear maintain it under one mutex and
 * keep a flag telling whether any entry exists. With no entry set, Check returns S_OK after one
 * atomic load.
 */
#include "platform/com/fault.h"

#include <atomic>
#include <map>
#include <mutex>

#include "platform/com/com.h"

namespace platform::com::fault {
namespace {

struct Entry {
  HRESULT result = E_FAIL;
  // -1 fails forever; a positive count is spent one per failure, and at 0 calls go through while
  // hits still counts them.
  int remaining = -1;
  int hits = 0;
};

std::atomic<bool> g_any{false};
std::mutex g_mutex;
std::map<std::string, Entry, std::less<>>& Table() {
  static auto* t = new std::map<std::string, Entry, std::less<>>;
  return *t;
}

HRESULT Lookup(std::string_view call) {
  auto& t = Table();
  auto it = t.find(call);
  if (it == t.end()) return S_OK;
  Entry& e = it->second;
  ++e.hits;
  // After Set("X", E_FAIL, 2), the first two checks return E_FAIL and later ones S_OK.
  if (e.remaining == 0) return S_OK;
  if (e.remaining > 0) --e.remaining;
  return e.result;
}

}  // namespace

HRESULT Check(std::string_view call) {
  if (!g_any.load(std::memory_order_acquire)) return S_OK;
  std::lock_guard lock(g_mutex);
  return Lookup(call);
}

HRESULT Check(std::string_view call, const GUID& qualifier) {
  if (!g_any.load(std::memory_order_acquire)) return S_OK;
  std::lock_guard lock(g_mutex);
  std::string qualified = std::string(call) + ":" + GuidToString(qualifier);
  HRESULT hr = Lookup(qualified);
  // The class-qualified entry wins when it answers anything but S_OK; otherwise the plain name is
  // consulted, and the hits of both entries rise.
  return FAILED(hr) || hr != S_OK ? hr : Lookup(call);
}

void Set(std::string call, HRESULT result, int count) {
  std::lock_guard lock(g_mutex);
  // Class qualifiers are compared in the printed (upper-case) form.
  if (auto colon = call.find(':'); colon != std::string::npos && call.find("::") != colon) {
    if (auto g = ParseGuid(call.substr(colon + 1))) call = call.substr(0, colon + 1) + GuidToString(*g);
  }
  Table()[std::move(call)] = Entry{result, count, 0};
  g_any.store(true, std::memory_order_release);
}

void Clear(std::string_view call) {
  std::lock_guard lock(g_mutex);
  auto& t = Table();
  if (auto it = t.find(call); it != t.end()) t.erase(it);
  g_any.store(!t.empty(), std::memory_order_release);
}

void ClearAll() {
  std::lock_guard lock(g_mutex);
  Table().clear();
  g_any.store(false, std::memory_order_release);
}

int Hits(std::string_view call) {
  std::lock_guard lock(g_mutex);
  auto& t = Table();
  auto it = t.find(call);
  return it == t.end() ? 0 : it->second.hits;
}

}  // namespace platform::com::fault
