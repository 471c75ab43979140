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

}  // namespace

void RegisterHost(std::shared_ptr<Host> host) { Registered().store(std::move(host)); }

std::shared_ptr<Host> CurrentHost() {
  auto host = Registered().load();
  return host ? host : DefaultHost();
}

}  // namespace platform::media
