/*
 * Gathers the host events of a running command. Attach makes Take the host's event sink. Take
 * counts each kind under a mutex, keeps the first frame and the first device loss, tracks signal
 * gaps, writes a line per event to an optional log file, and wakes WaitFor. HoldUntilRecording,
 * called before the graph is built, and StartRecording, called when the recording starts, decide
 * which early events count. Detach, which the destructor also runs, unhooks the sink before the
 * file closes; the readers take the same lock.
 */
#include "tools/zorvcap-cli/event_log.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "tools/zorvcap-cli/cli.h"
#include "tools/zorvcap-cli/cli_host.h"

namespace zorvcap_cli {

using platform::media::HostEvent;

namespace {

// HH:MM:SS.mmm of a stream time (100 ns units).
std::string Clock(int64_t units) {
  // Negative times print as zero, and hours do not wrap; for example, 123456789 units are 12345
  // ms, shown as "00:00:12.345".
  if (units < 0) units = 0;
  const int64_t ms = units / 10000;
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%03lld", static_cast<long long>(ms / 3600000),
                static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60),
                static_cast<long long>(ms % 1000));
  return text;
}

std::string Seconds(int64_t units) {
  char text[32];
  // For example, 25000000 units give "2.50 s".
  std::snprintf(text, sizeof text, "%.2f s", double(units) / 1e7);
  return text;
}

std::string Frames(int64_t n) { return std::to_string(n) + (n == 1 ? " frame" : " frames"); }

// Kinds whose count is frames (the sum of the events' counts), not events.
bool CountsFrames(EventLog::Kind k) {
  return k == EventLog::Kind::kDriverDropped || k == EventLog::Kind::kDropped || k == EventLog::Kind::kDamaged;
}

}  // namespace

// Detach runs first, so Take never writes to the file after it is closed.
EventLog::~EventLog() {
  Detach();
  if (m_file) std::fclose(m_file);
}

bool EventLog::OpenFile(const std::string& path, std::string& problem) {
  // Mode "w" truncates an existing log; the pointer is stored under the lock because Take reads it
  // on other threads.
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) {
    problem = path + ": " + std::strerror(errno);
    return false;
  }
  std::lock_guard lock(m_mutex);
  m_file = f;
  return true;
}

void EventLog::Attach() {
  // From here on, every host event reaches Take on the thread that reported it.
  Host().SetEventSink([this](const HostEvent& e) { Take(e); });
  m_attached = true;
}

void EventLog::Detach() {
  if (!m_attached) return;
  // The host copies the sink before calling it: after this no new call
  // starts, and Take holds the lock for the one that may be running.
  Host().SetEventSink(nullptr);
  std::lock_guard lock(m_mutex);
  m_attached = false;
}

std::string EventLog::Line(const HostEvent& e) {
  std::string what;
  switch (e.kind) {
    case Kind::kSignalLost: what = "signal lost"; break;
    case Kind::kSignalRegained: what = "signal regained after " + Seconds(e.length); break;
    case Kind::kDeviceLost: what = "device lost"; break;
    case Kind::kDriverDropped: what = Frames(e.count) + " dropped by the driver"; break;
    case Kind::kDropped: what = Frames(e.count) + " dropped by us"; break;
    case Kind::kDamaged: what = Frames(e.count) + " damaged"; break;
    case Kind::kAudioGap: what = "audio gap of " + Seconds(e.length); break;
    case Kind::kClockDrift: {
      char ppm[48];
      std::snprintf(ppm, sizeof ppm, "audio clock drifts %+.0f ppm", e.ppm);
      what = ppm;
      break;
    }
    case Kind::kStandardChanged: what = "standard changed by another program"; break;
    case Kind::kInputChanged: what = "input changed by another program"; break;
    case Kind::kRetried: what = "retried"; break;
    case Kind::kStreaming: what = "first frame"; break;
    case Kind::kStreamFormat: what = "the driver delivers"; break;
    case Kind::kAudioFormat: what = "sound format not offered"; break;
  }
  // A frame below 0, as held events carry, prints as "-"; any event text is appended in
  // parentheses.
  std::string line = Clock(e.time) + " frame " + (e.frame >= 0 ? std::to_string(e.frame) : std::string("-")) +
                     ": " + what;
  if (!e.text.empty()) line += " (" + e.text + ")";
  return line;
}

void EventLog::HoldUntilRecording() {
  std::lock_guard lock(m_mutex);
  m_holding = true;
}

void EventLog::StartRecording() {
  std::lock_guard lock(m_mutex);
  m_recording = true;
}

void EventLog::Take(const HostEvent& event) {
  std::unique_lock lock(m_mutex);
  const int k = static_cast<int>(event.kind);
  // A kind outside 0..kKinds-1 is dropped before it can index the counts.
  if (k < 0 || k >= kKinds) return;
  HostEvent e = event;
  if (m_holding && !m_recording) {
    // The recording's graph is built before it starts: what it could not
    // give the sound is still the recording's.
    if (e.kind != Kind::kRetried && e.kind != Kind::kDeviceLost && e.kind != Kind::kAudioFormat) return;
    // A held event loses its time and frame, and its text is marked as coming before the
    // recording.
    e.time = 0;
    e.frame = -1;
    e.text = "before the recording: " + e.text;
  }
  // Only the first kStreaming event is kept for FirstFrame; later ones are just counted.
  if (e.kind == Kind::kStreaming && m_counts[k] == 0) m_firstFrame = e;
  // Drop and damage kinds add their frame count, so an event reporting 3 dropped frames adds 3;
  // every other kind adds 1.
  m_counts[k] += CountsFrames(e.kind) ? e.count : 1;
  if (e.kind == Kind::kSignalLost) m_signalGone = true;
  if (e.kind == Kind::kSignalRegained) {
    m_signalGone = false;
    // Each regained signal adds its gap length, which CountsText shows in seconds.
    m_gapUnits += e.length;
  }
  // Only the first device loss is kept: its text, or else the device with "was lost".
  if (e.kind == Kind::kDeviceLost && m_lost.empty()) m_lost = e.text.empty() ? e.device + " was lost" : e.text;
  // Streaming and stream-format events are counted but never written to the log.
  if (m_file && e.kind != Kind::kStreaming && e.kind != Kind::kStreamFormat) {
    std::string line = Line(e) + "\n";
    std::fwrite(line.data(), 1, line.size(), m_file);
    std::fflush(m_file);
  }
  // Every event wakes WaitFor, which rechecks its own condition.
  m_changed.notify_all();
  // Note then receives the event's original text, without any hold prefix.
  lock.unlock();
  // Sound lost and filled, clocks running apart, a sound format the device
  // lacks: told at once, not only in the log (after the lock: stderr may block the thread that reported it).
  if ((e.kind == Kind::kAudioGap || e.kind == Kind::kClockDrift || e.kind == Kind::kAudioFormat) && !e.text.empty())
    Note(event.text);
}

int64_t EventLog::Count(Kind kind) const {
  std::lock_guard lock(m_mutex);
  return m_counts[static_cast<int>(kind)];
}

std::string EventLog::LostText() const {
  std::lock_guard lock(m_mutex);
  return m_lost;
}

bool EventLog::SignalGone() const {
  std::lock_guard lock(m_mutex);
  return m_signalGone;
}

bool EventLog::WaitFor(Kind kind, double seconds) {
  std::unique_lock lock(m_mutex);
  // Wakes early when the kind has been counted or a device is lost; the result is false on
  // timeout, or on a loss without the kind.
  m_changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
    return m_counts[static_cast<int>(kind)] > 0 || !m_lost.empty();
  });
  return m_counts[static_cast<int>(kind)] > 0;
}

bool EventLog::FirstFrame(platform::media::HostEvent& event) const {
  std::lock_guard lock(m_mutex);
  if (m_counts[static_cast<int>(Kind::kStreaming)] == 0) return false;
  event = m_firstFrame;
  return true;
}

std::string EventLog::CountsText() const {
  std::lock_guard lock(m_mutex);
  auto n = [&](Kind k) { return std::to_string(m_counts[static_cast<int>(k)]); };
  std::string text = "signal lost " + n(Kind::kSignalLost);
  // The time without signal appears only once a signal has been regained.
  if (m_gapUnits > 0) text += " (" + Seconds(m_gapUnits) + " without)";
  text += ", device lost " + n(Kind::kDeviceLost) + ", dropped by the driver " + n(Kind::kDriverDropped) +
          ", dropped by us " + n(Kind::kDropped) + ", damaged " + n(Kind::kDamaged) + ", audio gaps " +
          n(Kind::kAudioGap) + ", standard changed " + n(Kind::kStandardChanged) + ", input changed " +
          n(Kind::kInputChanged) + ", retried " + n(Kind::kRetried);
  return text;
}

}  // namespace zorvcap_cli
