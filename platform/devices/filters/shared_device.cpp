/*
 * Keeps one opened V4l2Device per node path in a process-wide map of weak pointers, so every
 * Acquire while any holder lives gets the same device, and the first Acquire after the last holder
 * has gone opens it anew. WithStreamPaused takes the device lock, then the streamer lock, stops
 * the registered streamer's stream, applies the change and restarts only a stream it stopped.
 */
#include "platform/devices/filters/shared_device.h"

#include <map>

namespace platform::devices::filters {

namespace {
std::mutex g_registryMutex;
std::map<std::string, std::weak_ptr<SharedVideoDevice>>& Registry() {
  // Allocated once and never freed, so the map is never destroyed during static destruction.
  static auto* r = new std::map<std::string, std::weak_ptr<SharedVideoDevice>>;
  return *r;
}
}  // namespace

std::shared_ptr<SharedVideoDevice> SharedVideoDevice::Acquire(const std::string& path, const VideoDeviceRule* rule,
                                                              DeviceStatus* status) {
  std::lock_guard lock(g_registryMutex);
  auto& reg = Registry();
  if (auto it = reg.find(path); it != reg.end()) {
    // An expired entry is not erased here: a successful open below overwrites it, and a failed one
    // leaves it expired.
    if (auto held = it->second.lock()) {
      if (status) *status = {};
      return held;
    }
  }
  auto dev = std::make_shared<SharedVideoDevice>(path);
  DeviceStatus s = dev->m_device.Open(path, rule);
  if (status) *status = s;
  if (!s) return nullptr;
  reg[path] = dev;
  return dev;
}

void SharedVideoDevice::SetStreamer(Streamer* streamer) {
  std::lock_guard lock(m_streamerMutex);
  m_streamer = streamer;
}

void SharedVideoDevice::ClearStreamer(Streamer* streamer) {
  std::lock_guard lock(m_streamerMutex);
  if (m_streamer == streamer) m_streamer = nullptr;
}

DeviceStatus SharedVideoDevice::WithStreamPaused(const std::function<DeviceStatus(V4l2Device&)>& change) {
  std::lock_guard lock(m_mutex);
  // The streamer pointer is held for the whole change: ClearStreamer waits
  // for it, so a filter cannot go away between Suspend and Resume.
  std::lock_guard streamerLock(m_streamerMutex);
  bool suspended = m_streamer && m_streamer->Suspend();
  DeviceStatus s = change(m_device);
  // The stream is restarted even when the change failed.
  if (suspended) m_streamer->Resume();
  return s;
}

}  // namespace platform::devices::filters
