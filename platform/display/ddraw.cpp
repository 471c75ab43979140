/*
 * Implements the desktop pixel-format probe. DirectDrawCreate reads the desktop format once
 * through QueryDesktopFormat and keeps a copy in the DirectDraw object. Each PrimarySurface that
 * object creates gets its own copy, and GetPixelFormat reports it, so no later call goes back to
 * the display or the overrides.
 */
#include "platform/display/ddraw.h"

#include "platform/display/desktop.h"

namespace platform::display {
namespace {

class PrimarySurface : public com::Unknown<PrimarySurface, IDirectDrawSurface> {
 public:
  explicit PrimarySurface(const DesktopFormat& format) : m_format(format) {}

  HRESULT GetPixelFormat(DDPIXELFORMAT* format) override {
    if (!format) return DDERR_INVALIDPARAMS;
    *format = {};
    format->dwSize = sizeof(DDPIXELFORMAT);
    format->dwFlags = DDPF_RGB;
    format->dwRGBBitCount = static_cast<DWORD>(m_format.bitsPerPixel);
    format->dwRBitMask = m_format.redMask;
    format->dwGBitMask = m_format.greenMask;
    format->dwBBitMask = m_format.blueMask;
    return DD_OK;
  }

 private:
  DesktopFormat m_format;
};

class DirectDraw : public com::Unknown<DirectDraw, IDirectDraw> {
 public:
  explicit DirectDraw(const DesktopFormat& format) : m_format(format) {}

  HRESULT SetCooperativeLevel(HWND, DWORD flags) override {
    // Succeeds whenever the DDSCL_NORMAL bit is present, whatever other bits are set; the window
    // argument is ignored.
    return (flags & DDSCL_NORMAL) ? DD_OK : DDERR_INVALIDPARAMS;
  }

  HRESULT CreateSurface(DDSURFACEDESC* desc, IDirectDrawSurface** surface, IUnknown* outer) override {
    if (!surface) return DDERR_INVALIDPARAMS;
    *surface = nullptr;
    // `*surface` is nulled before the remaining checks, so every failure past this point leaves it
    // null.
    if (outer) return CLASS_E_NOAGGREGATION;
    if (!desc || !(desc->dwFlags & DDSD_CAPS) || !(desc->ddsCaps.dwCaps & DDSCAPS_PRIMARYSURFACE))
      return DDERR_INVALIDPARAMS;
    *surface = new PrimarySurface(m_format);
    return DD_OK;
  }

 private:
  DesktopFormat m_format;
};

}  // namespace
}  // namespace platform::display

HRESULT DirectDrawCreate(GUID* driver, IDirectDraw** out, IUnknown* outer) {
  if (!out) return DDERR_INVALIDPARAMS;
  *out = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  // A driver that points at GUID_NULL is accepted the same as a null pointer.
  if (driver && !(*driver == GUID_NULL)) return DDERR_INVALIDPARAMS;
  auto format = platform::display::QueryDesktopFormat();
  // Fails both without an X display and under the no-display override.
  if (!format) return DDERR_GENERIC;
  *out = new platform::display::DirectDraw(*format);
  return DD_OK;
}
