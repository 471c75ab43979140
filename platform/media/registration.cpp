// Registers the platform's built-in classes when the library loads, so that
// CoCreateInstance finds them without any set-up by the caller.
#include <mutex>

#include "platform/media/base.h"

namespace platform::media {

void RegisterGraphClasses();
void RegisterStandardFilters();
void RegisterVirtualDevices();
void RegisterRealDevices();
void RegisterVideoCompressors();

void RegisterBuiltInClasses(bool force) {
  static std::once_flag once;
  auto all = [] {
    RegisterGraphClasses();
    RegisterStandardFilters();
    RegisterVirtualDevices();
    RegisterRealDevices();
    RegisterVideoCompressors();
  };
  if (force) all();
  else std::call_once(once, all);
}

namespace {
const bool g_registered = (RegisterBuiltInClasses(), true);
}

}  // namespace platform::media
