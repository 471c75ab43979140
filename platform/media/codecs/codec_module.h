// The codec module, libzorvcodecs.so: the encoder and the compressor
// filters on libavcodec, loaded by the platform when first needed. Besides
// the in-process server entry (ZORV_SERVER_ENTRY, the compressors by class
// identifier) it exports whether this machine's libavcodec can encode a codec.
#pragma once

#include "platform/com/com.h"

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
