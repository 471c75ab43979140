// The command line's side of the library's host door: what the command
// being run chose (filled in from its options before the card opens), and
// where the events of a running graph go.
#pragma once

#include <functional>
#include <mutex>

#include "platform/media/host.h"

namespace zorvcap_cli {

class CliHost : public platform::media::Host {
 public:
  platform::media::RecordingChoices Recording() override;
  void OnEvent(const platform::media::HostEvent& event) override;

  // Set by the command before it opens the card.
  void SetRecording(platform::media::RecordingChoices choices);
  // Where events go while a command runs (a log, counters); empty drops them.
  void SetEventSink(std::function<void(const platform::media::HostEvent&)> sink);
  // What the last device stream's driver delivered ("YUYV 320x240"), "" if
  // no device streamed (the virtual card).
  std::string DeliveredFormat();

 private:
  std::mutex m_lock;  // guards both fields: commands write, graph threads read
  platform::media::RecordingChoices m_recording;
  std::function<void(const platform::media::HostEvent&)> m_sink;
  std::string m_delivered;
};

// The process's host, registered with the library on first use.
CliHost& Host();

}  // namespace zorvcap_cli
