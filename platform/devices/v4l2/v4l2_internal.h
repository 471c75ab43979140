// Shared between the V4L2 device's translation units; not for callers.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/devices/v4l2/v4l2_device.h"

struct v4lconvert_data;

namespace platform::devices {

std::string ErrnoText(int error);
DeviceStatus SysFail(const std::string& what, const std::string& path, int error);
DeviceStatus QueryDescription(int fd, const std::string& path, V4l2Description* out);
// An fd for the node: open(2) non-blocking, registered with libv4l2 with its
// own conversion off. -1 and *status on failure.
int OpenNode(const std::string& path, DeviceStatus* status);
void CloseNode(int fd);

// An eventfd that breaks a streaming thread's poll().
class Wakeup {
 public:
  Wakeup();
  ~Wakeup();
  bool valid() const { return m_fd >= 0; }
  int fd() const { return m_fd; }
  void Signal();
 private:
  int m_fd = -1;
};

struct StreamCore;

struct V4l2Device::Impl {
  // Set by Open/Close on the caller's thread; read by the streaming thread
  // only while it runs (Close stops it first).
  int fd = -1;
  V4l2Description desc;
  ConnectorMap connectors;
  std::string connectorProblem;
  std::optional<ChannelTable> channelTable;
  int settleMs = 30;

  // Streaming: owned by the caller's thread; the core is shared with the
  // streaming thread and with every outstanding lease.
  std::shared_ptr<StreamCore> core;
  std::thread thread;
  std::unique_ptr<Wakeup> wakeup;
  StreamStats lastStats;  // of the last stream, kept after it stopped
  V4l2Device::EventCallback onEvent;  // handed to each stream as it starts

  DeviceStatus Ioctl(unsigned long request, const char* name, void* arg) const {
    return NamedIoctl(fd, desc.path, request, name, arg);
  }
  DeviceStatus RequireOpen() const;
  DeviceStatus CurrentTuner(uint32_t* tunerIndex, uint32_t* capability) const;
};

}  // namespace platform::devices

#define IMPL_IOCTL(impl, request, arg) (impl)->Ioctl((request), #request, (arg))
