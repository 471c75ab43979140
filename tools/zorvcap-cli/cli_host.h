// The command line's side of the library's host door: what the command
// being run chose (filled in from its options before the card opens), and
// where the events and the recording's outcome of a running graph go.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/host.h"

namespace zorvcap_cli {

class CliHost : public platform::media::Host {
 public:
  std::optional<std::vector<platform::media::DeviceEntry>> Devices(const GUID& category) override;
  bool QuietDeviceReports() override;
  platform::media::RecordingChoices Recording() override;
  std::shared_ptr<platform::media::CaptionTap> Captions() override;
  std::shared_ptr<platform::media::AudioMeter> Meter() override;
  void OnEvent(const platform::media::HostEvent& event) override;
  void OnWriterOutcome(const platform::media::WriterOutcome& outcome) override;

  // Set by the command before it opens the card.
  void SetRecording(platform::media::RecordingChoices choices);
  // The only devices of a category the library sees (a device the user
  // named, none); nullopt: the providers'.
  void SetDevices(const GUID& category, std::optional<std::vector<platform::media::DeviceEntry>> devices);
  // While the command lists device problems itself (or they are not its
  // business), none go to stderr.
  void SetQuietDeviceReports(bool quiet);
  // The tap graphs join as they start; null: none.
  void SetCaptions(std::shared_ptr<platform::media::CaptionTap> tap);
  // The meter the next recording's sound is measured with; null: none.
  void SetMeter(std::shared_ptr<platform::media::AudioMeter> meter);
  // Where events go while a command runs (a log, counters); empty drops them.
  void SetEventSink(std::function<void(const platform::media::HostEvent&)> sink);
  // What the last device stream's driver delivered ("YUYV 320x240"), "" if
  // no device streamed (the virtual card).
  std::string DeliveredFormat();

  // How the latest file at `path` ended, or is going; nullopt when the
  // library never opened one there.
  std::optional<platform::media::WriterOutcome> WriterOutcome(const std::string& path);

 private:
  // Guards every field below: the command writes, graph, streaming and
  // writer threads read.
  std::mutex m_lock;
  platform::media::RecordingChoices m_recording;
  std::map<GUID, std::vector<platform::media::DeviceEntry>> m_devices;
  bool m_quiet = false;
  std::shared_ptr<platform::media::CaptionTap> m_captions;
  std::shared_ptr<platform::media::AudioMeter> m_meter;
  std::function<void(const platform::media::HostEvent&)> m_sink;
  std::string m_delivered;
  std::map<std::string, platform::media::WriterOutcome> m_outcomes;  // by path
};

// The process's host, registered with the library on first use.
CliHost& Host();

// Device problems kept off stderr while it lives.
class QuietDeviceReports {
 public:
  explicit QuietDeviceReports(bool quiet = true) { Host().SetQuietDeviceReports(quiet); }
  ~QuietDeviceReports() { Host().SetQuietDeviceReports(false); }
  QuietDeviceReports(const QuietDeviceReports&) = delete;
  QuietDeviceReports& operator=(const QuietDeviceReports&) = delete;
};

}  // namespace zorvcap_cli
