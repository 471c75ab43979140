/* Qelapi: the capture library's flat interface. All functions have C linkage.
 * They may be called from any thread: calls run one at a time (one library
 * lock), and ZORV_Close from another thread than ZORV_Init's leaves the Init
 * thread free to initialise the library again. A window is
 * an X11 window id (0 = none); a rectangle is four signed 32-bit values
 * (left, top, right, bottom). Set functions return 1 when they accept their
 * argument, 0 otherwise; get functions return values. */
#ifndef QELAPI_H
#define QELAPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QELAPI __attribute__((visibility("default")))

typedef struct ZORV_RECT {
  int32_t left, top, right, bottom;
} ZORV_RECT;

/* A drawing context of the platform layer (platform::display::DrawingContext*). */
typedef void* ZORV_HDC;

QELAPI int32_t ZORV_Init(unsigned long window, int32_t width, int32_t height);
QELAPI void ZORV_Close(void);

QELAPI int32_t ZORV_SetVideoSource(int32_t source);
QELAPI int32_t ZORV_GetVideoSource(void);
QELAPI int32_t ZORV_SetVideoFormat(int32_t format);
QELAPI int32_t ZORV_GetVideoFormat(void);
QELAPI int32_t ZORV_SetBrightness(int32_t value);
QELAPI int32_t ZORV_SetContrast(int32_t value);
QELAPI int32_t ZORV_SetHue(int32_t value);
QELAPI int32_t ZORV_SetSaturation(int32_t value);
QELAPI int32_t ZORV_GetBrightness(void);
QELAPI int32_t ZORV_GetContrast(void);
QELAPI int32_t ZORV_GetHue(void);
QELAPI int32_t ZORV_GetSaturation(void);

QELAPI int32_t ZORV_CaptureVideo(const char* fileName, int32_t audioQuality, int32_t captureAudio);
QELAPI int32_t ZORV_CaptureStop(void);

QELAPI int32_t ZORV_SaveBMPFile(void);
/* header: the address of a 40-byte BITMAPINFOHEADER to fill. */
QELAPI int32_t ZORV_GetBMPFile(void* header);
QELAPI int32_t ZORV_CaptureSequence(const char* fileName);
QELAPI int32_t ZORV_PaintOverlay(const ZORV_RECT* rect);
QELAPI int32_t ZORV_PaintPreview(ZORV_HDC dc);
QELAPI int32_t ZORV_StopOverlay(int32_t unused);
QELAPI int32_t ZORV_SetColorFormat(int32_t format);
QELAPI int32_t ZORV_GetColorFormat(void);

#ifdef __cplusplus
}
#endif

#endif /* QELAPI_H */
