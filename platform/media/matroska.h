// Matroska recordings: the Matroska Mux (a mux filter beside the AVI Mux,
// written through libavformat) lives in the codec module with the
// compressors, loaded on first use, so a program that records AVI never
// loads libavformat.
#pragma once

#include <cstdint>
#include <string>

#include "platform/com/com.h"
#include "platform/media/host.h"  // MatroskaSummary, ReadMatroskaSummary

namespace platform::media {

constexpr CLSID CLSID_MatroskaMux = com::Guid("{5A0F2C61-8E3B-4C1D-9A57-3B6E2D41F010}");

}  // namespace platform::media
