// What a finished AVI file holds, read back from its headers and chunks,
// so that the summary after a recording is what any reader of the file sees.
#pragma once

#include <cstdint>
#include <string>

namespace zorvcap_cli {

struct AviSummary {
  bool ok = false;
  std::string problem;       // why the file could not be read
  int width = 0, height = 0;
  uint32_t rate = 0, scale = 1;  // video frames per second: rate / scale
  uint64_t videoChunks = 0;      // frame times in the file
  uint64_t emptyChunks = 0;      // of them, frames dropped (empty chunks)
  uint64_t audioBytes = 0;
  uint32_t audioBytesPerSecond = 0;
  long long fileBytes = 0;
  double FramesPerSecond() const { return scale ? double(rate) / scale : 0; }
  double Seconds() const { return rate ? double(videoChunks) * scale / rate : 0; }
};

// Reads the RIFF headers and walks the 'movi' lists of every RIFF. A file
// cut short is read as far as its chunks are whole.
AviSummary ReadAviSummary(const std::string& path);
// The same of a Matroska file: frame times are those its video time stamps
// span, dropped frames the gaps between them.
AviSummary ReadMatroskaFileSummary(const std::string& path);
// Whether a recording's name asks for Matroska (".mkv").
bool IsMatroskaName(const std::string& path);

}  // namespace zorvcap_cli
