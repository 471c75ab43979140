// Matroska recordings: the Matroska Mux (a mux filter beside the AVI Mux,
// written through libavformat) lives in the codec module with the
// compressors, loaded on first use, so a program that records AVI never
// loads libavformat.
#pragma once

#include <cstdint>
#include <string>

#include "platform/com/com.h"

namespace platform::media {

constexpr CLSID CLSID_MatroskaMux = com::Guid("{5A0F2C61-8E3B-4C1D-9A57-3B6E2D41F010}");

// What a Matroska file holds, read back from it: the video's size and rate,
// its frame times (from the first to the last packet's) and those of them
// with no picture (gaps in the time stamps: frames dropped), the sound.
struct MatroskaSummary {
  int width = 0, height = 0;
  uint32_t rate = 0, scale = 1;  // frames per second: rate / scale
  uint64_t frameTimes = 0;       // written and dropped
  uint64_t framesDropped = 0;
  uint64_t audioBytes = 0;
};
// False with `problem` set when the file cannot be read (or the module not loaded).
bool ReadMatroskaSummary(const std::string& path, MatroskaSummary* out, std::string* problem);

}  // namespace platform::media
