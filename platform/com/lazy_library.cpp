#include "platform/com/lazy_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

// Entered from a stub's first call with the library in r10 and the
// function's index in r11d, every argument register still as the caller
// set it: they are saved around the binding, and the call goes on to the
// real function as if made to it directly.
__asm__(R"(
  .text
  .globl zorv_lazy_trampoline
  .hidden zorv_lazy_trampoline
  .type zorv_lazy_trampoline, @function
zorv_lazy_trampoline:
  .cfi_startproc
  endbr64
  pushq %rbp
  .cfi_def_cfa_offset 16
  .cfi_offset %rbp, -16
  movq %rsp, %rbp
  .cfi_def_cfa_register %rbp
  subq $192, %rsp
  andq $-16, %rsp
  movq %rdi, 0(%rsp)
  movq %rsi, 8(%rsp)
  movq %rdx, 16(%rsp)
  movq %rcx, 24(%rsp)
  movq %r8, 32(%rsp)
  movq %r9, 40(%rsp)
  movq %rax, 48(%rsp)
  movaps %xmm0, 64(%rsp)
  movaps %xmm1, 80(%rsp)
  movaps %xmm2, 96(%rsp)
  movaps %xmm3, 112(%rsp)
  movaps %xmm4, 128(%rsp)
  movaps %xmm5, 144(%rsp)
  movaps %xmm6, 160(%rsp)
  movaps %xmm7, 176(%rsp)
  movq %r10, %rdi
  movl %r11d, %esi
  call zorv_lazy_resolve
  movq %rax, %r11
  movq 0(%rsp), %rdi
  movq 8(%rsp), %rsi
  movq 16(%rsp), %rdx
  movq 24(%rsp), %rcx
  movq 32(%rsp), %r8
  movq 40(%rsp), %r9
  movq 48(%rsp), %rax
  movaps 64(%rsp), %xmm0
  movaps 80(%rsp), %xmm1
  movaps 96(%rsp), %xmm2
  movaps 112(%rsp), %xmm3
  movaps 128(%rsp), %xmm4
  movaps 144(%rsp), %xmm5
  movaps 160(%rsp), %xmm6
  movaps 176(%rsp), %xmm7
  movq %rbp, %rsp
  popq %rbp
  .cfi_def_cfa %rsp, 8
  jmp *%r11
  .cfi_endproc
  .size zorv_lazy_trampoline, .-zorv_lazy_trampoline
)");

extern "C" void* zorv_lazy_resolve(ZorvLazyLibrary* lib, unsigned index) {
  static std::mutex mutex;
  const std::lock_guard<std::mutex> lock(mutex);
  if (!lib->loaded) {
    void* handle = dlopen(lib->soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      std::fprintf(stderr, "zorv: %s cannot be loaded: %s\n", lib->soname, dlerror());
      std::abort();
    }
    for (unsigned i = 0; i < lib->count; ++i) {
      void* f = dlsym(handle, lib->names[i]);
      if (!f) {
        std::fprintf(stderr, "zorv: %s has no %s\n", lib->soname, lib->names[i]);
        std::abort();
      }
      // Read by other threads' stubs without the lock: a stale read only
      // comes back here.
      __atomic_store_n(&lib->slots[i], f, __ATOMIC_RELEASE);
    }
    lib->loaded = 1;
    if (lib->onLoad) lib->onLoad();
  }
  return lib->slots[index];
}
