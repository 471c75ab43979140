#include "tools/zorvcap-cli/cli_host.h"

#include <memory>

namespace zorvcap_cli {

platform::media::RecordingChoices CliHost::Recording() {
  std::lock_guard lock(m_lock);
  return m_recording;
}

void CliHost::OnEvent(const platform::media::HostEvent& event) {
  std::function<void(const platform::media::HostEvent&)> sink;
  {
    std::lock_guard lock(m_lock);
    sink = m_sink;
    if (event.kind == platform::media::HostEvent::Kind::kStreamFormat) m_delivered = event.text;
  }
  if (sink) sink(event);
}

void CliHost::SetRecording(platform::media::RecordingChoices choices) {
  std::lock_guard lock(m_lock);
  m_recording = std::move(choices);
}

void CliHost::SetEventSink(std::function<void(const platform::media::HostEvent&)> sink) {
  std::lock_guard lock(m_lock);
  m_sink = std::move(sink);
}

std::string CliHost::DeliveredFormat() {
  std::lock_guard lock(m_lock);
  return m_delivered;
}

CliHost& Host() {
  static const std::shared_ptr<CliHost> host = [] {
    auto h = std::make_shared<CliHost>();
    platform::media::RegisterHost(h);
    return h;
  }();
  return *host;
}

}  // namespace zorvcap_cli
