// What a running graph told the command line: each event counted by kind,
// and, with `record --log FILE`, written as one line the moment it comes
// (flushed, so a killed recording keeps its log):
//   00:00:03.120 frame 78: signal lost (no signal on input 1 (S-Video 0) of /dev/video0)
// Times are the recording's (the graph's stream time); the frame is the
// video frame the event touches.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/media/host.h"

namespace zorvcap_cli {

class EventLog {
 public:
  using Kind = platform::media::HostEvent::Kind;
  static constexpr int kKinds = static_cast<int>(Kind::kAudioFormat) + 1;

  EventLog() = default;
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Opens (truncates) the log file; false and `problem` when it cannot.
  bool OpenFile(const std::string& path, std::string& problem);
  // Routes the CLI host's events here until Detach (or destruction).
  void Attach();
  void Detach();

  // For a recording: events before StartRecording are the card's start-up
  // (the preview the library runs first): of them only retries and a lost
  // device are kept, at time zero and without a frame; the recording's
  // events follow on its clock.
  void HoldUntilRecording();
  void StartRecording();
  void Take(const platform::media::HostEvent& e);

  // Events of a kind so far; for the drop kinds, the frames they count.
  int64_t Count(Kind kind) const;
  // The first device-lost event's text, "" when none came.
  std::string LostText() const;
  // Whether the signal is gone now (lost and not yet regained).
  bool SignalGone() const;
  // Waits up to `seconds` for a kind (or a lost device); whether it came.
  bool WaitFor(Kind kind, double seconds);
  // The first kStreaming event; false when none came.
  bool FirstFrame(platform::media::HostEvent& event) const;

  // "signal lost 1 (3.02 s), device lost 0, ..." over every kind the log
  // tells about, for the summary.
  std::string CountsText() const;
  // One log line (no newline) for an event.
  static std::string Line(const platform::media::HostEvent& e);

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::FILE* m_file = nullptr;
  int64_t m_counts[kKinds] = {};
  int64_t m_gapUnits = 0;  // how long the signal was gone, all gaps
  bool m_signalGone = false;
  std::string m_lost;
  platform::media::HostEvent m_firstFrame{};
  bool m_attached = false;
  bool m_holding = false;
  bool m_recording = false;
};

}  // namespace zorvcap_cli
