// Media types: major type, subtype and format block, with the exact layouts
// of the format structures (they are written into AVI headers as they stand).
#pragma once

#include <cstdint>

#include "platform/com/com.h"
#include "platform/display/dib.h"

using platform::com::Guid;

#pragma pack(push, 1)
struct WAVEFORMATEX {
  uint16_t wFormatTag;
  uint16_t nChannels;
  uint32_t nSamplesPerSec;
  uint32_t nAvgBytesPerSec;
  uint16_t nBlockAlign;
  uint16_t wBitsPerSample;
  uint16_t cbSize;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18);
constexpr uint16_t WAVE_FORMAT_PCM = 1;

struct RECT {
  int32_t left, top, right, bottom;
};

struct VIDEOINFOHEADER {
  RECT rcSource;
  RECT rcTarget;
  DWORD dwBitRate;
  DWORD dwBitErrorRate;
  REFERENCE_TIME AvgTimePerFrame;
  BITMAPINFOHEADER bmiHeader;
};
static_assert(sizeof(VIDEOINFOHEADER) == 88);

// How the lines of a picture were taken, carried right after the
// VIDEOINFOHEADER in a FORMAT_VideoInfo block (cbFormat covers both), so
// code that reads only the VIDEOINFOHEADER keeps working; compressed video
// keeps its codec's private data (biSize past the BITMAPINFOHEADER) first. A block without
// it describes a progressive picture of unknown origin.
// `interlaceFlags` uses the AMINTERLACE_* bits of the platform's
// VIDEOINFOHEADER2; field 1 is the top field (it holds the picture's first
// line).
struct VideoFieldInfo {
  uint32_t tag;               // kVideoFieldInfoTag
  uint32_t interlaceFlags;    // AMINTERLACE_*; 0: progressive
  uint32_t pictAspectX;       // shape of the whole picture, e.g. 4:3
  uint32_t pictAspectY;
  uint32_t analogStandard;    // AnalogVideo_* bit of the source, 0 unknown
};
static_assert(sizeof(VideoFieldInfo) == 20);
constexpr uint32_t kVideoFieldInfoTag = 0x646C6966;  // "fild"
constexpr uint32_t AMINTERLACE_IsInterlaced = 0x1;
constexpr uint32_t AMINTERLACE_1FieldPerSample = 0x2;
constexpr uint32_t AMINTERLACE_Field1First = 0x4;
constexpr uint32_t AMINTERLACE_FieldPatBothRegular = 0x20;
constexpr uint32_t AMINTERLACE_DisplayModeBobOrWeave = 0x80;

struct AM_MEDIA_TYPE {
  GUID majortype;
  GUID subtype;
  BOOL bFixedSizeSamples;
  BOOL bTemporalCompression;
  ULONG lSampleSize;
  GUID formattype;
  IUnknown* pUnk;
  ULONG cbFormat;
  BYTE* pbFormat;  // CoTaskMemAlloc'ed
};

// Media types handed out through out parameters are allocated with
// CoTaskMemAlloc (the structure and its format block) and freed by the
// receiver with DeleteMediaType.
void FreeMediaType(AM_MEDIA_TYPE& mt);
void DeleteMediaType(AM_MEDIA_TYPE* mt);
HRESULT CopyMediaType(AM_MEDIA_TYPE* dst, const AM_MEDIA_TYPE* src);
AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* src);

constexpr REFERENCE_TIME kUnitsPerSecond = 10'000'000;

namespace platform::media {

// A FourCC code from its four characters, the first in the lowest byte.
constexpr uint32_t FourCC(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

// The header of an uncompressed DIB (BI_RGB, one plane) whose rows are
// padded as DibStride says; a positive height stores the bottom row first.
// The resolution the imaging library writes into every bitmap file it saves:
// 72 dots per inch.
constexpr int32_t kDibPelsPerMeter = 2835;

inline BITMAPINFOHEADER DibHeader(int width, int height, int bitCount) {
  BITMAPINFOHEADER h{};
  h.biSize = sizeof(BITMAPINFOHEADER);
  h.biWidth = width;
  h.biHeight = height;
  h.biPlanes = 1;
  h.biBitCount = static_cast<uint16_t>(bitCount);
  h.biCompression = BI_RGB;
  const uint64_t rows = height < 0 ? uint64_t(-int64_t{height}) : uint64_t(height);
  h.biSizeImage = static_cast<uint32_t>(uint64_t(DibStride(width, bitCount)) * rows);
  return h;
}

}  // namespace platform::media

// Major types.
constexpr GUID MEDIATYPE_Video = Guid("{73646976-0000-0010-8000-00AA00389B71}");
constexpr GUID MEDIATYPE_Audio = Guid("{73647561-0000-0010-8000-00AA00389B71}");
constexpr GUID MEDIATYPE_Stream = Guid("{E436EB83-524F-11CE-9F53-0020AF0BA770}");
constexpr GUID MEDIATYPE_VBI = Guid("{F72A76E1-EB0A-11D0-ACE4-0000C0CC16BA}");
constexpr GUID MEDIATYPE_AUXLine21Data = Guid("{670AEA80-3A82-11D0-B79B-00AA003767A7}");
// Subtypes.
constexpr GUID MEDIASUBTYPE_RGB24 = Guid("{E436EB7D-524F-11CE-9F53-0020AF0BA770}");
constexpr GUID MEDIASUBTYPE_RGB32 = Guid("{E436EB7E-524F-11CE-9F53-0020AF0BA770}");
constexpr GUID MEDIASUBTYPE_RGB555 = Guid("{E436EB7C-524F-11CE-9F53-0020AF0BA770}");
constexpr GUID MEDIASUBTYPE_RGB565 = Guid("{E436EB7B-524F-11CE-9F53-0020AF0BA770}");
constexpr GUID MEDIASUBTYPE_YUY2 = Guid("{32595559-0000-0010-8000-00AA00389B71}");
constexpr GUID MEDIASUBTYPE_UYVY = Guid("{59565955-0000-0010-8000-00AA00389B71}");
constexpr GUID MEDIASUBTYPE_PCM = Guid("{00000001-0000-0010-8000-00AA00389B71}");
constexpr GUID MEDIASUBTYPE_Avi = Guid("{E436EB88-524F-11CE-9F53-0020AF0BA770}");
constexpr GUID MEDIASUBTYPE_Line21_BytePair = Guid("{6E8D4A22-310C-11D0-B79A-00AA003767A7}");
constexpr GUID MEDIASUBTYPE_ARGB32 = Guid("{773C9AC0-3274-11D0-B724-00AA006C1A01}");
// Format types.
constexpr GUID FORMAT_VideoInfo = Guid("{05589F80-C356-11CE-BF01-00AA0055595A}");
constexpr GUID FORMAT_WaveFormatEx = Guid("{05589F81-C356-11CE-BF01-00AA0055595A}");
constexpr GUID FORMAT_None = Guid("{0F6417D6-C318-11D0-A43F-00A0C9223196}");
