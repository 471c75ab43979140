// "The AVI is whole": ffmpeg decodes every packet of it without a complaint
// (and, when a count is given, exactly that many video frames).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/avi/ffprobe_judge.h"

namespace zorv_test {

inline ::testing::AssertionResult AviIsWhole(const std::string& path, long frames = -1) {
  const avi_test::Decode d = avi_test::DecodeAll(path);
  if (d.status != 0 || !d.errors.empty())
    return ::testing::AssertionFailure() << "ffmpeg status " << d.status << " decoding " << path << ":\n" << d.errors;
  if (frames >= 0 && d.frames != frames)
    return ::testing::AssertionFailure() << path << ": ffmpeg decoded " << d.frames << " video frames, not " << frames;
  return ::testing::AssertionSuccess();
}

}  // namespace zorv_test
