// A scratch folder and ffprobe look-ups shared by the recording tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "avi/ffprobe_judge.h"
#include "tests/support/temp_dir.h"

namespace recording_test {

namespace fs = std::filesystem;
using avi_test::Probe;
using avi_test::ProbeFile;

using TempDir = zorv_test::TempDir;

// Stream index of the first stream of a kind ("video", "audio"), or -1.
inline int StreamOf(const Probe& p, const std::string& kind) {
  for (int i = 0; i < 4; ++i)
    if (p[std::to_string(i) + ".codec_type"] == kind) return i;
  return -1;
}

inline std::string Field(const Probe& p, int stream, const std::string& name) {
  return p[std::to_string(stream) + "." + name];
}

// "30000/1001" as a number.
inline double Ratio(const std::string& text) {
  size_t slash = text.find('/');
  if (slash == std::string::npos) return std::atof(text.c_str());
  double den = std::atof(text.c_str() + slash + 1);
  return den ? std::atof(text.substr(0, slash).c_str()) / den : 0;
}

}  // namespace recording_test
