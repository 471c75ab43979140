/*
 * Holds, behind one mutex, what a command chose for the library to read back (recording choices,
 * device lists per category, the quiet flag, caption tap and meter) and what running graphs report
 * back (events, the delivered stream format, each path's writer outcome). The command calls the
 * setters before it opens the card, while graph, streaming and writer threads call the overrides.
 * Host() creates the single instance and registers it with the library on its first call.
 */
#include "tools/zorvcap-cli/cli_host.h"

#include <memory>

namespace zorvcap_cli {

namespace media = platform::media;

// A category with no entry yields nullopt, which the header defines as leaving the providers'
// devices in use; a set entry, even an empty list, is returned by value.
std::optional<std::vector<media::DeviceEntry>> CliHost::Devices(const GUID& category) {
  std::lock_guard lock(m_lock);
  auto it = m_devices.find(category);
  if (it == m_devices.end()) return std::nullopt;
  return it->second;
}

bool CliHost::QuietDeviceReports() {
  std::lock_guard lock(m_lock);
  return m_quiet;
}

media::RecordingChoices CliHost::Recording() {
  std::lock_guard lock(m_lock);
  return m_recording;
}

std::shared_ptr<media::CaptionTap> CliHost::Captions() {
  std::lock_guard lock(m_lock);
  return m_captions;
}

std::shared_ptr<media::AudioMeter> CliHost::Meter() {
  std::lock_guard lock(m_lock);
  return m_meter;
}

// The sink is copied under the lock and called only after the lock is released, so a sink may call
// back into this host, and a slow sink never blocks the setters or other threads' events.
void CliHost::OnEvent(const media::HostEvent& event) {
  std::function<void(const media::HostEvent&)> sink;
  {
    std::lock_guard lock(m_lock);
    sink = m_sink;
    if (event.kind == platform::media::HostEvent::Kind::kStreamFormat) m_delivered = event.text;
  }
  if (sink) sink(event);
}

void CliHost::OnWriterOutcome(const media::WriterOutcome& outcome) {
  std::lock_guard lock(m_lock);
  // operator[] makes an entry the first time a path is reported.
  media::WriterOutcome& kept = m_outcomes[outcome.path];
  // Within one file the first error stays, whatever a later outcome (the
  // close) says; a new file at the path starts afresh.
  const bool sameFile = !kept.closed && kept.error;
  // Example: error 5 arrives while the file is still open, then the close arrives with error 0.
  // The kept entry takes the close's fields but keeps error 5 and its text. Once the kept entry is
  // closed, the next outcome at that path replaces it whole.
  const int error = sameFile ? kept.error : outcome.error;
  const std::string text = sameFile ? kept.errorText : outcome.errorText;
  kept = outcome;
  kept.error = error;
  kept.errorText = text;
}

void CliHost::SetRecording(media::RecordingChoices choices) {
  std::lock_guard lock(m_lock);
  m_recording = std::move(choices);
}

void CliHost::SetDevices(const GUID& category, std::optional<std::vector<media::DeviceEntry>> devices) {
  std::lock_guard lock(m_lock);
  if (devices) m_devices[category] = std::move(*devices);
  else m_devices.erase(category);
}

void CliHost::SetQuietDeviceReports(bool quiet) {
  std::lock_guard lock(m_lock);
  m_quiet = quiet;
}

void CliHost::SetCaptions(std::shared_ptr<media::CaptionTap> tap) {
  std::lock_guard lock(m_lock);
  m_captions = std::move(tap);
}

void CliHost::SetMeter(std::shared_ptr<media::AudioMeter> meter) {
  std::lock_guard lock(m_lock);
  m_meter = std::move(meter);
}

void CliHost::SetEventSink(std::function<void(const media::HostEvent&)> sink) {
  std::lock_guard lock(m_lock);
  m_sink = std::move(sink);
}

std::string CliHost::DeliveredFormat() {
  std::lock_guard lock(m_lock);
  return m_delivered;
}

std::optional<media::WriterOutcome> CliHost::WriterOutcome(const std::string& path) {
  std::lock_guard lock(m_lock);
  auto it = m_outcomes.find(path);
  if (it == m_outcomes.end()) return std::nullopt;
  return it->second;
}

CliHost& Host() {
  // A function-local static is initialised only once, even when the first calls are concurrent, so
  // the host is registered once; the shared pointer keeps it alive for the rest of the process.
  static const std::shared_ptr<CliHost> host = [] {
    auto h = std::make_shared<CliHost>();
    media::RegisterHost(h);
    return h;
  }();
  return *host;
}

}  // namespace zorvcap_cli
