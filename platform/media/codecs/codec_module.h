// The codec module, libzorvcodecs.so: the encoder and the compressor
// filters on libavcodec, loaded by the platform when first needed. Besides
// the in-process server entry (ZORV_SERVER_ENTRY, the compressors by class
// identifier) it exports whether this machine's libavcodec can encode a codec.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/com/com.h"
#include "platform/media/formats.h"

namespace platform::media {

inline constexpr const char* kCodecModuleFile = "libzorvcodecs.so";
inline constexpr const char* kCodecAvailableEntry = "ZorvVideoCodecAvailable";
// The codec as the int of VideoCodec; nonzero when it can be encoded.
extern "C" using ZorvCodecAvailableFn = int(int codec);

// Motion JPEG frames from a capture device (HDMI grabbers) decoded into
// packed top-down BGR24: open a decoder, decode frame after frame, close.
// Decode returns 0, or -1 with a sentence in `error` (a damaged frame, a
// size other than the stream's).
inline constexpr const char* kMjpegOpenEntry = "ZorvMjpegDecoderOpen";
inline constexpr const char* kMjpegDecodeEntry = "ZorvMjpegDecode";
inline constexpr const char* kMjpegCloseEntry = "ZorvMjpegDecoderClose";
extern "C" using ZorvMjpegOpenFn = void*();
extern "C" using ZorvMjpegDecodeFn = int(void* decoder, const unsigned char* data, unsigned long size,
                                         unsigned char* bgr, int width, int height, int stride, char* error,
                                         unsigned long errorSize);
extern "C" using ZorvMjpegCloseFn = void(void* decoder);

}  // namespace platform::media

namespace platform::media {

struct MatroskaSummary;
inline constexpr const char* kMatroskaSummaryEntry = "ZorvMatroskaSummary";
// Fills `out`; returns 0, or writes a sentence into `problem` (of `size`
// bytes) and returns nonzero.
extern "C" using ZorvMatroskaSummaryFn = int(const char* path, MatroskaSummary* out, char* problem, int size);
// The Matroska Mux, created by the module's server entry.
HRESULT CreateMatroskaMux(REFIID iid, void** ppv);

}  // namespace platform::media

namespace platform::media {

inline constexpr const char* kFrameMd5OpenEntry = "ZorvFrameMd5Open";
inline constexpr const char* kFrameMd5AddEntry = "ZorvFrameMd5Add";
inline constexpr const char* kFrameMd5CloseEntry = "ZorvFrameMd5Close";
extern "C" using ZorvFrameMd5OpenFn = void*(const char* path, const BITMAPINFOHEADER* format, const uint8_t* codecData,
                                            size_t codecBytes, int64_t frameDuration, char* problem, int size);
extern "C" using ZorvFrameMd5AddFn = int(void* handle, const uint8_t* data, size_t size, int64_t start);
extern "C" using ZorvFrameMd5CloseFn = void(void* handle);

}  // namespace platform::media
