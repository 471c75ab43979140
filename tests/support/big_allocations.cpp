/*
 * Replaces the global operator new and delete with malloc and free. Plain and array new go through
 * Allocate, which counts each request of at least the threshold while counting is on. Start zeroes
 * the count and sets the threshold before switching counting on.
 */
#include "big_allocations.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> g_counting{false};
// This is the largest size_t, so no request can reach it before a start sets the threshold.
std::atomic<size_t> g_from{size_t(-1)};
std::atomic<int> g_count{0};
void* Allocate(size_t n) {
  if (g_counting.load(std::memory_order_relaxed) && n >= g_from.load(std::memory_order_relaxed)) ++g_count;
  // A zero-byte request asks malloc for one byte, so new still yields a pointer.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace

namespace zorv::test {

void StartCountingAllocations(size_t from) {
  g_count = 0;
  g_from = from;
  g_counting = true;
}

int StopCountingAllocations() {
  g_counting = false;
  return g_count.load();
}

}  // namespace zorv::test

void* operator new(size_t n) { return Allocate(n); }
void* operator new[](size_t n) { return Allocate(n); }
// The nothrow forms bypass Allocate and are never counted.
void* operator new(size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
