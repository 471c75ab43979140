// What the graph tests share: objects by class, pins by name, the virtual
// card through the device enumerator.
#pragma once

#include <gtest/gtest.h>

#include "platform/media/base.h"

namespace {

using platform::com::ComPtr;
using namespace platform::media;

// Creates an in-process object of the given class and asks it for interface T. EXPECT_EQ records a
// failed creation but does not stop the test, so the caller then gets an empty pointer.
template <class T>
ComPtr<T> Create(const CLSID& clsid) {
  ComPtr<T> p;
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC, IidOf<T>(), p.PutVoid()), S_OK);
  return p;
}

// Looks the pin up by its exact name through FindPin. The HRESULT is ignored, so a name the filter
// does not have shows up only as an empty pointer.
ComPtr<IPin> PinNamed(IBaseFilter* f, const char16_t* name) {
  ComPtr<IPin> p;
  f->FindPin(name, p.Put());
  return p;
}

// Walks the video input category and binds the first moniker whose FriendlyName matches the
// virtual card. If none matches, it records a failure and returns an empty filter.
[[maybe_unused]] ComPtr<IBaseFilter> VirtualCard() {
  auto devEnum = Create<ICreateDevEnum>(CLSID_SystemDeviceEnum);
  ComPtr<IEnumMoniker> e;
  EXPECT_EQ(devEnum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, e.Put(), 0), S_OK);
  ComPtr<IMoniker> m;
  ComPtr<IBaseFilter> f;
  while (e->Next(1, m.Put(), nullptr) == S_OK) {
    ComPtr<IPropertyBag> bag;
    m->BindToStorage(nullptr, nullptr, IidOf<IPropertyBag>(), bag.PutVoid());
    VARIANT v;
    VariantInit(&v);
    bag->Read(u"FriendlyName", &v, nullptr);
    std::u16string name = v.bstrVal;
    VariantClear(&v);
    if (name == u"Conexant Capture (virtual)") {
      EXPECT_EQ(m->BindToObject(nullptr, nullptr, IidOf<IBaseFilter>(), f.PutVoid()), S_OK);
      return f;
    }
  }
  ADD_FAILURE() << "virtual card not enumerated";
  return f;
}

}  // namespace
