/*
 * Implements the test control surface. A `TestHost`, created and registered with the media library
 * on the first call to `Host()`, keeps a test's devices, recording choices and caption tap under
 * one mutex, and the platform reads them back through its overrides. Device specs become device
 * entries, and any spec without a create function falls back to the virtual card's class. Message
 * box and file dialog providers are installed on first use and answer from queues a test fills.
 * The remaining calls forward to class registry, virtual card, display and free-space overrides.
 */
#include "platform/testing/testing.h"

#include <map>
#include <mutex>

#include "platform/os/win32.h"

namespace platform::testing {
namespace {

using media::DeviceEntry;

// Entries get ids in list order ("test:0", "test:1", ...). For example, two specs give "test:0"
// and "test:1", whether or not they bring their own create function.
std::vector<DeviceEntry> Entries(std::vector<DeviceSpec> devices, const CLSID& fallback) {
  std::vector<DeviceEntry> out;
  int i = 0;
  for (auto& d : devices) {
    auto create = d.create;
    if (!create) {
      // The fallback class is captured by value, so the function stays usable after `Entries`
      // returns.
      create = [fallback](IBaseFilter** f) {
        return CoCreateInstance(fallback, nullptr, CLSCTX_INPROC_SERVER, IidOf<IBaseFilter>(),
                                reinterpret_cast<void**>(f));
      };
    }
    out.push_back({d.friendlyName, "test:" + std::to_string(i++), std::move(create), "a test's device"});
  }
  return out;
}

// A filter with only named output pins and no media of its own.
class PinFilter : public media::BaseFilter {
 public:
  explicit PinFilter(const std::vector<std::u16string>& names) : BaseFilter(GUID_NULL) {
    for (auto& n : names) AddPin(std::make_unique<Out>(this, n));
  }

 private:
  struct Out : media::OutputPin {
    Out(BaseFilter* f, const std::u16string& n) : OutputPin(f, PINDIR_OUTPUT, n) {}
    // Rejecting every media type means nothing can connect to these pins.
    HRESULT CheckMediaType(const media::MediaType&) override { return VFW_E_TYPE_NOT_ACCEPTED; }
  };
};

std::mutex g_mutex;
std::map<CLSID, std::string> g_hidden;  // class -> registration-file server it had, if any

}  // namespace

// Returns a copy under the lock, so test threads and graph threads never share the stored vector.
// Nullopt means the test set nothing for this category.
std::optional<std::vector<media::DeviceEntry>> TestHost::Devices(const GUID& category) {
  std::lock_guard lock(m_mutex);
  auto it = m_devices.find(category);
  if (it == m_devices.end()) return std::nullopt;
  return it->second;
}

media::RecordingChoices TestHost::Recording() {
  std::lock_guard lock(m_mutex);
  return m_recording;
}

std::shared_ptr<media::CaptionTap> TestHost::Captions() {
  std::lock_guard lock(m_mutex);
  return m_captions;
}

void TestHost::SetDevices(const GUID& category, std::optional<std::vector<media::DeviceEntry>> devices) {
  std::lock_guard lock(m_mutex);
  // Erasing the category makes `Devices` return nullopt for it again.
  if (devices) m_devices[category] = std::move(*devices);
  else m_devices.erase(category);
}

void TestHost::SetRecording(media::RecordingChoices choices) {
  std::lock_guard lock(m_mutex);
  m_recording = std::move(choices);
}

void TestHost::SetCaptions(std::shared_ptr<media::CaptionTap> tap) {
  std::lock_guard lock(m_mutex);
  m_captions = std::move(tap);
}

TestHost& Host() {
  // A function-local static is initialised once even with concurrent callers, so the host is
  // registered with the library exactly once and the shared pointer keeps it alive.
  static const std::shared_ptr<TestHost> host = [] {
    auto h = std::make_shared<TestHost>();
    media::RegisterHost(h);
    return h;
  }();
  return *host;
}

void SetVideoDevices(std::vector<DeviceSpec> devices) {
  Host().SetDevices(CLSID_VideoInputDeviceCategory,
                    Entries(std::move(devices), devices::virtual_card::CLSID_VirtualCapture));
}

void SetAudioDevices(std::vector<DeviceSpec> devices) {
  Host().SetDevices(CLSID_AudioInputDeviceCategory, Entries(std::move(devices), devices::virtual_card::CLSID_VirtualAudio));
}

// Clears both categories and also puts the virtual card's settings back.
void ResetDevices() {
  Host().SetDevices(CLSID_VideoInputDeviceCategory, std::nullopt);
  Host().SetDevices(CLSID_AudioInputDeviceCategory, std::nullopt);
  devices::virtual_card::ResetSettings();
}

HRESULT CreatePinFilter(std::vector<std::u16string> outputPins, IBaseFilter** out) {
  if (!out) return E_POINTER;
  *out = new PinFilter(outputPins);
  return S_OK;
}

void RegisterNamedFilter(std::u16string name, const CLSID& clsid) { media::RegisterNamedFilter(std::move(name), clsid); }
void RemoveNamedFilter(const std::u16string& name) { media::UnregisterNamedFilter(name); }

// The class is unregistered at once; the map only records that it was hidden.
void HideClass(const CLSID& clsid) {
  std::lock_guard lock(g_mutex);
  g_hidden[clsid] = {};
  com::UnregisterClass(clsid);
}

void RestoreClasses() {
  std::lock_guard lock(g_mutex);
  g_hidden.clear();
  // Built-in classes register again; file-registered servers come back on
  // the next read of the registration file.
  media::RegisterBuiltInClasses(/*force=*/true);
  com::ReloadRegistrationFile();
}

devices::virtual_card::CardSettings CardState() { return devices::virtual_card::Settings(); }

void UnplugVirtualCard() { devices::virtual_card::Unplug(); }

MessageBoxLog& MessageBoxes() {
  // The log is heap-allocated and never destroyed, so the pointer the provider captures stays
  // valid for the whole process.
  static MessageBoxLog* log = [] {
    auto* l = new MessageBoxLog;
    os::SetMessageBoxProvider([l](const os::MessageBoxRequest& r) {
      l->seen.push_back(r);
      if (!l->answers.empty()) {
        int a = l->answers.front();
        l->answers.pop_front();
        return a;
      }
      // The low four bits select the button set. MB_YESNO | MB_ICONQUESTION is 0x24, and 0x24 &
      // 0xF is 4, so it gets IDNO; any other type gets IDOK.
      return (r.type & 0xF) == MB_YESNO ? IDNO : IDOK;
    });
    return l;
  }();
  return *log;
}

FileDialogLog& FileDialogs() {
  static FileDialogLog* log = [] {
    auto* l = new FileDialogLog;
    os::SetFileDialogProvider([l](const os::FileDialogRequest& r) -> std::optional<std::string> {
      l->seen.push_back(r);
      // An empty queue answers as a cancelled dialog.
      if (l->answers.empty()) return std::nullopt;
      auto a = l->answers.front();
      l->answers.pop_front();
      return a;
    });
    return l;
  }();
  return *log;
}

// Calling the accessors here installs both providers if they were not installed yet.
void ResetDialogs() {
  MessageBoxes().seen.clear();
  MessageBoxes().answers.clear();
  FileDialogs().seen.clear();
  FileDialogs().answers.clear();
}

// Nullopt in these overrides brings back the real desktop format or free space.
void SetDesktopFormat(std::optional<display::DesktopFormat> format) { display::SetDesktopFormatOverride(format); }
void SetNoDisplay(bool noDisplay) { display::SetNoDisplayOverride(noDisplay); }
void SetFreeSpaceKB(std::optional<uint64_t> kilobytes) { os::SetFreeSpaceOverride(kilobytes); }

}  // namespace platform::testing
