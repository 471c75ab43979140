// The desktop pixel-format probe, by its conventional interfaces: create a
// DirectDraw object, set the normal cooperative level, create the primary
// surface and read its pixel format. The primary surface is not drawable;
// it only reports the X server's default visual (or the test override of
// platform/display/desktop.h).
//
// Ownership: DirectDrawCreate and CreateSurface hand out one reference that
// the caller releases.
#pragma once

#include "platform/com/com.h"

constexpr DWORD DDSCL_NORMAL = 0x00000008;
constexpr DWORD DDSD_CAPS = 0x00000001;
constexpr DWORD DDSD_PIXELFORMAT = 0x00001000;
constexpr DWORD DDSCAPS_PRIMARYSURFACE = 0x00000200;
constexpr DWORD DDPF_RGB = 0x00000040;

constexpr HRESULT DD_OK = S_OK;
constexpr HRESULT DDERR_GENERIC = E_FAIL;
constexpr HRESULT DDERR_INVALIDPARAMS = E_INVALIDARG;

struct DDPIXELFORMAT {
  DWORD dwSize;
  DWORD dwFlags;
  DWORD dwFourCC;
  DWORD dwRGBBitCount;
  DWORD dwRBitMask;
  DWORD dwGBitMask;
  DWORD dwBBitMask;
  DWORD dwRGBAlphaBitMask;
};

struct DDSCAPS {
  DWORD dwCaps;
};

struct DDCOLORKEY {
  DWORD dwColorSpaceLowValue;
  DWORD dwColorSpaceHighValue;
};

struct DDSURFACEDESC {
  DWORD dwSize;
  DWORD dwFlags;
  DWORD dwHeight;
  DWORD dwWidth;
  LONG lPitch;
  DWORD dwBackBufferCount;
  DWORD dwRefreshRate;
  DWORD dwAlphaBitDepth;
  DWORD dwReserved;
  void* lpSurface;
  DDCOLORKEY ddckCKDestOverlay;
  DDCOLORKEY ddckCKDestBlt;
  DDCOLORKEY ddckCKSrcOverlay;
  DDCOLORKEY ddckCKSrcBlt;
  DDPIXELFORMAT ddpfPixelFormat;
  DDSCAPS ddsCaps;
};

struct IDirectDrawSurface : IUnknown {
  static constexpr GUID kIid = platform::com::Guid("{6C14DB81-A733-11CE-A521-0020AF0BE560}");
  // Fills dwFlags (DDPF_RGB), dwRGBBitCount and the three colour masks.
  virtual HRESULT GetPixelFormat(DDPIXELFORMAT* format) = 0;

 protected:
  ~IDirectDrawSurface() = default;
};

struct IDirectDraw : IUnknown {
  static constexpr GUID kIid = platform::com::Guid("{6C14DB80-A733-11CE-A521-0020AF0BE560}");
  // Only DDSCL_NORMAL is supported; the window is not used.
  virtual HRESULT SetCooperativeLevel(HWND window, DWORD flags) = 0;
  // Only the primary surface (DDSD_CAPS with DDSCAPS_PRIMARYSURFACE).
  virtual HRESULT CreateSurface(DDSURFACEDESC* desc, IDirectDrawSurface** surface, IUnknown* outer) = 0;

 protected:
  ~IDirectDraw() = default;
};

// `driver` must be null (the primary display). Fails with DDERR_GENERIC when
// no display can be opened; `*out` is then null.
HRESULT DirectDrawCreate(GUID* driver, IDirectDraw** out, IUnknown* outer);
