// How the AVI Mux's last file ended, for a front end that must tell the
// user the truth about a recording: the writer's first error and its
// counters. The mux publishes when a write fails and when it closes the
// file; readers on any thread get a copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform::media {

struct WriterOutcome {
  std::string path;        // the file, as the File Writer was given it
  bool closed = false;     // the file was finished (else still being written)
  int error = 0;           // errno of the first failed write, 0 none
  std::string errorText;   // "write /x.avi: No space left on device"
  uint64_t framesWritten = 0;
  uint64_t framesDropped = 0;  // written as empty chunks
  uint64_t fileBytes = 0;
  // How fast the audio clock ran against the video clock over the last
  // minute or so of a closed recording, when it holds both long enough.
  std::optional<double> audioClockPpm;
};

void PublishWriterOutcome(const WriterOutcome& outcome);
// The outcome of the most recent file at `path`, if the mux wrote it.
std::optional<WriterOutcome> LastWriterOutcome(const std::string& path);

}  // namespace platform::media
