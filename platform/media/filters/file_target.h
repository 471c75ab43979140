// What a mux asks of the File Writer it is connected to: the file's POSIX
// path, the user's name mapped. A mux writes the file itself, on its own
// thread; the writer only names it.
#pragma once

#include <string>

#include "platform/media/base.h"

namespace platform::media {

struct IFileTarget : IUnknown {
  static constexpr GUID kIid = Guid("{1C0E7B52-5D8A-4E6B-9F11-2A7C3D4E5F60}");
  virtual std::string TargetPath() = 0;
};

// The byte stream between a mux and the File Writer.
MediaType MuxStreamType();
bool IsMuxStreamType(const MediaType& mt);

}  // namespace platform::media
