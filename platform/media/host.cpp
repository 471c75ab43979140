/*
 * Holds the process-wide host and device catalog in atomic shared pointers, so a registration can
 * replace either while other threads read them; each lookup falls back to a default host or an
 * empty catalog when nothing is registered.
 */
#include "platform/media/host.h"

#include <atomic>

namespace platform::media {
namespace {

std::shared_ptr<Host> DefaultHost() {
  static const auto host = std::make_shared<Host>();
  return host;
}

// Read on streaming threads as events happen, written once at start-up.
std::atomic<std::shared_ptr<Host>>& Registered() {
  static std::atomic<std::shared_ptr<Host>> host{nullptr};
  return host;
}

std::atomic<std::shared_ptr<DeviceCatalog>>& RegisteredCatalog() {
  static std::atomic<std::shared_ptr<DeviceCatalog>> catalog{nullptr};
  return catalog;
}

}  // namespace

void RegisterDeviceCatalog(std::shared_ptr<DeviceCatalog> catalog) { RegisteredCatalog().store(std::move(catalog)); }

std::shared_ptr<DeviceCatalog> MachineDevices() {
  static const auto none = std::make_shared<DeviceCatalog>();
  // A catalog never registered, or registered as null, yields the empty one.
  auto catalog = RegisteredCatalog().load();
  return catalog ? catalog : none;
}

void RegisterHost(std::shared_ptr<Host> host) { Registered().store(std::move(host)); }

std::shared_ptr<Host> CurrentHost() {
  // The loaded copy keeps a host alive for its caller even if replaced meanwhile.
  auto host = Registered().load();
  return host ? host : DefaultHost();
}

}  // namespace platform::media
