// Result codes of libVIC32. 0 is success; every failure has its own code so
// that a caller (or a test) can tell a refused file from an I/O error.
#pragma once

namespace vic32 {

enum Result : int {
  kOk = 0,
  kBadArgument = 1,   // null pointer, non-positive size, unsupported depth
  kOpenFailed = 2,    // cannot open or stat the file, or it is not a regular file
  kReadFailed = 3,    // I/O error while reading
  kTruncated = 4,     // the file is shorter than its headers say
  kNotBitmap = 5,     // no "BM" signature
  kBadHeader = 6,     // inconsistent header sizes, offsets, masks or colour counts
  kUnsupported = 7,   // compression or bit count this library does not read
  kTooLarge = 8,      // pixel rows above kMaxPixelBytes
  kMismatch = 9,      // the image's size or depth differs from the file's
  kNoMemory = 10,
  kWriteFailed = 11,  // cannot create, write or rename the output file
  kNoImage = 12,      // the descriptor does not hold an image made by allocimage
};

// Caps on one image, read or allocated: the bytes of its pixel rows, and each
// of its two dimensions (so that per-row and per-column work stays small).
constexpr unsigned long long kMaxPixelBytes = 256ull << 20;
constexpr int kMaxDimension = 1 << 20;

}  // namespace vic32
