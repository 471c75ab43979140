// How an AVI Mux's file ended, for a front end that must tell the user the
// truth about a recording: the writer's first error and its counters. The
// mux hands it to the host that was registered as its file opened
// (Host::OnWriterOutcome) as the file opens, when a write fails (on the
// writer's thread) and when it closes the file. Within one file the first
// error stays in every later outcome.
#pragma once

#include <cstdint>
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

}  // namespace platform::media
