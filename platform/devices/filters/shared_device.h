// One opened V4L2 device shared by the card's filters (capture filter,
// crossbar), reference counted, found by the node's path.
//
// Settings that the driver refuses while it streams (input, standard) go
// through WithStreamPaused: the streaming filter, registered as the device's
// streamer, stops its stream, the change is made, and the stream starts
// again in the same format.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/devices/v4l2/v4l2_device.h"

namespace platform::devices::filters {

class SharedVideoDevice {
 public:
  // Stops and restarts a filter's stream around a change of the device.
  struct Streamer {
    virtual ~Streamer() = default;
    virtual bool Suspend() = 0;  // true when a stream was running and stopped
    virtual void Resume() = 0;   // only after Suspend returned true
  };

  // The device opened at `path`, shared with every other holder of it; it is
  // opened (with the rule's connector overrides) when nobody holds it yet.
  static std::shared_ptr<SharedVideoDevice> Acquire(const std::string& path, const VideoDeviceRule* rule,
                                                    DeviceStatus* status);

  // Device calls, one at a time (the graph thread and any other caller).
  template <class Fn>
  auto Call(Fn&& fn) {
    std::lock_guard lock(m_mutex);
    return fn(m_device);
  }
  // A change the driver refuses while streaming: the streamer's stream is
  // stopped around it.
  DeviceStatus WithStreamPaused(const std::function<DeviceStatus(V4l2Device&)>& change);

  void SetStreamer(Streamer* streamer);
  void ClearStreamer(Streamer* streamer);

  const std::string& Path() const { return m_path; }
  // The device without the lock: for the streamer's own start and stop,
  // which run inside WithStreamPaused or on the graph thread.
  V4l2Device& Device() { return m_device; }

  explicit SharedVideoDevice(std::string path) : m_path(std::move(path)) {}

 private:
  // Lock order: m_mutex, then m_streamerMutex.
  // Set at construction.
  std::string m_path;
  // Guarded by m_mutex (device calls; WithStreamPaused holds it across
  // stop, change and start). The streamer's own start and stop reach the
  // device through Device() on the graph thread, inside that hold.
  std::recursive_mutex m_mutex;
  V4l2Device m_device;
  // Guarded by m_streamerMutex: set by the graph thread, read by device calls.
  std::mutex m_streamerMutex;
  Streamer* m_streamer = nullptr;
};

}  // namespace platform::devices::filters
