// Motion JPEG from a capture device, decoded through the codec module
// (libzorvcodecs.so, loaded on first use: a program that never meets MJPEG
// never loads libavcodec).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform::media {

class MjpegDecoder {
 public:
  // A decoder, or null with *error when the module or libavcodec's MJPEG
  // decoder is missing.
  static std::unique_ptr<MjpegDecoder> Open(std::string* error);
  ~MjpegDecoder();
  MjpegDecoder(const MjpegDecoder&) = delete;
  MjpegDecoder& operator=(const MjpegDecoder&) = delete;

  // One frame into packed top-down BGR24 (`stride` bytes a row). false and
  // *error for a damaged frame or one of another size.
  bool Decode(const uint8_t* data, size_t size, uint8_t* bgr, int width, int height, int stride, std::string* error);

 private:
  explicit MjpegDecoder(void* handle) : m_handle(handle) {}
  void* m_handle;
};

}  // namespace platform::media
