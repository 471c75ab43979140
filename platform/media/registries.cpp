// The process-wide registries behind the graph: converters for intelligent
// connect, filters found by name, device providers and graph observers.
// Each is filled as the library loads (and by tests), read as graphs are
// built; one lock covers them all, held only to copy a list out.
#include <algorithm>
#include <mutex>

#include "platform/media/base.h"
#include "platform/media/host.h"

namespace platform::media {

namespace {

struct Registries {
  std::mutex mutex;
  std::vector<Converter> converters;
  std::vector<RegisteredFilter> named;
  struct Provider {
    GUID category;
    int order;
    std::string id;
    DeviceProvider fn;
  };
  std::vector<Provider> providers;
  std::vector<std::shared_ptr<GraphObserver>> observers;
};

Registries& Regs() {
  static auto* r = new Registries;
  return *r;
}

}  // namespace

void RegisterConverter(const CLSID& clsid, std::u16string name) {
  auto& r = Regs();
  std::lock_guard lock(r.mutex);
  for (auto& c : r.converters)
    if (c.clsid == clsid) return;
  r.converters.push_back({clsid, std::move(name)});
}

std::vector<Converter> Converters() {
  auto& r = Regs();
  std::lock_guard lock(r.mutex);
  return r.converters;
}

void RegisterNamedFilter(std::u16string name, const CLSID& clsid) {
  auto& r = Regs();
  std::lock_guard lock(r.mutex);
  for (auto& f : r.named)
    if (f.name == name) {
      f.clsid = clsid;
      return;
    }
  r.named.push_back({std::move(name), clsid});
}

void UnregisterNamedFilter(const std::u16string& name) {
  auto& r = Regs();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.named, [&](const RegisteredFilter& f) { return f.name == name; });
}

std::vector<RegisteredFilter> NamedFilters() {
  auto& r = Regs();
  std::lock_guard lock(r.mutex);
  return r.named;
}

void RegisterDeviceProvider(const GUID& category, int order, std::string id, DeviceProvider provider) {
  auto& r = Regs();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.providers, [&](const auto& p) { return p.id == id; });
  r.providers.push_back({category, order, std::move(id), std::move(provider)});
  std::stable_sort(r.providers.begin(), r.providers.end(),
                   [](const auto& a, const auto& b) { return a.order < b.order; });
}

void UnregisterDeviceProvider(const std::string& id) {
  auto& r = Regs();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.providers, [&](const auto& p) { return p.id == id; });
}

std::vector<DeviceEntry> EnumerateDevices(const GUID& category) {
  // The front end's own list (a device the user named, a test's devices)
  // stands in for the providers'.
  if (auto chosen = CurrentHost()->Devices(category)) return std::move(*chosen);
  std::vector<DeviceProvider> fns;
  {
    auto& r = Regs();
    std::lock_guard lock(r.mutex);
    for (auto& p : r.providers)
      if (p.category == category) fns.push_back(p.fn);
  }
  std::vector<DeviceEntry> out;
  for (auto& fn : fns) {
    auto list = fn();
    out.insert(out.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  }
  return out;
}

void AddGraphObserver(std::shared_ptr<GraphObserver> observer) {
  if (!observer) return;
  auto& r = Regs();
  std::lock_guard lock(r.mutex);
  for (auto& o : r.observers)
    if (o == observer) return;
  r.observers.push_back(std::move(observer));
}

void RemoveGraphObserver(const GraphObserver* observer) {
  auto& r = Regs();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.observers, [&](const auto& o) { return o.get() == observer; });
}

std::vector<std::shared_ptr<GraphObserver>> GraphObservers() {
  auto& r = Regs();
  std::lock_guard lock(r.mutex);
  return r.observers;
}

}  // namespace platform::media
