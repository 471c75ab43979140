/* libVIC32: reads, scales and writes Windows bitmap files. Every function
 * returns 0 on success and a non-zero code on failure. File names may be
 * drive-letter paths ("c:\QelTmp.Tmp") or POSIX paths. */
#ifndef VIC32_H
#define VIC32_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VIC32API __attribute__((visibility("default")))

/* The image record the caller provides and allocimage fills. Callers read
 * two fields: `pixels` (the pixel rows, laid out as a bottom-up DIB with rows
 * padded to 4 bytes) and `info` (the image's BITMAPINFOHEADER followed by its
 * colour table, usable as a BITMAPINFO). The rest belongs to the library. */
typedef struct ImageDescriptor {
  uint8_t* pixels;
  int32_t width;
  int32_t height;
  int32_t bitCount;
  int32_t stride;     /* bytes per row */
  uint32_t imageSize; /* bytes of pixel rows */
  int32_t colors;     /* entries in the colour table */
  uint32_t magic;     /* set by allocimage, cleared by freeimage */
  int32_t reserved;
  void* info;         /* BITMAPINFOHEADER + colour table */
} ImageDescriptor;

VIC32API int bmpinfo(const char* fileName, void* bitmapInfoHeader);
VIC32API int allocimage(ImageDescriptor* image, int width, int height, int bitCount);
VIC32API int loadbmp(const char* fileName, ImageDescriptor* image);
VIC32API int resize(ImageDescriptor* source, ImageDescriptor* destination);
VIC32API int savebmp(const char* fileName, ImageDescriptor* image, int flags);
VIC32API int freeimage(ImageDescriptor* image);

#ifdef __cplusplus
}
#endif

#endif /* VIC32_H */
