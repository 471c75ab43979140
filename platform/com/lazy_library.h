// A shared library bound on first call: its functions are stubs that jump
// through a table filled by dlopen/dlsym the first time any of them is
// called (cmake/ZorvLazyLibrary.cmake generates the stubs). A program that
// never calls into X11, ALSA or libv4l2 then never maps them, nor the
// libraries they pull in, at every start.
#pragma once

extern "C" {

struct ZorvLazyLibrary {
  const char* soname;
  const char* const* names;
  void** slots;
  unsigned count;
  // Called once, after every slot is bound (the library's own set-up).
  void (*onLoad)();
  int loaded;
};

// The address of `lib`'s function `index`, loading the library and binding
// every slot on the first call. A library or function that cannot be found
// ends the process with a message: the program was built against it.
__attribute__((visibility("hidden"))) void* zorv_lazy_resolve(ZorvLazyLibrary* lib, unsigned index);
}
