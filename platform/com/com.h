// IUnknown, the reference-counting smart pointer, apartments and the class
// registry behind CoCreateInstance.
//
// Ownership: every interface pointer handed out through an out parameter
// (QueryInterface, CoCreateInstance, enumerators, ...) carries one reference
// that the receiver owns. ComPtr makes that explicit: ComPtr<T>::Adopt takes
// over an owned reference, ComPtr<T>::Ref adds one, and `&ptr` (via Put())
// releases the old value before it receives a new owned one.
#pragma once

#include <atomic>
#include <functional>
#include <tuple>
#include <string>
#include <string_view>
#include <utility>

#include "platform/com/types.h"

struct IUnknown {
  static constexpr GUID kIid = platform::com::Guid("{00000000-0000-0000-C000-000000000046}");
  virtual HRESULT QueryInterface(REFIID iid, void** ppv) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

struct IClassFactory : IUnknown {
  static constexpr GUID kIid = platform::com::Guid("{00000001-0000-0000-C000-000000000046}");
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** ppv) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;

 protected:
  ~IClassFactory() = default;
};

namespace platform::com {

template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  ~ComPtr() { Reset(); }

  // Takes over a reference the caller owns.
  static ComPtr Adopt(T* p) {
    ComPtr c;
    c.m_p = p;
    return c;
  }
  // Adds a reference of its own.
  static ComPtr Ref(T* p) {
    if (p) p->AddRef();
    return Adopt(p);
  }

  ComPtr(const ComPtr& o) : m_p(o.m_p) {
    if (m_p) m_p->AddRef();
  }
  ComPtr(ComPtr&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  ComPtr(const ComPtr<U>& o) : m_p(o.Get()) {
    if (m_p) m_p->AddRef();
  }

  ComPtr& operator=(const ComPtr& o) {
    // Add the new reference before dropping the old: safe for self-assignment.
    T* p = o.m_p;
    if (p) p->AddRef();
    T* old = std::exchange(m_p, p);
    if (old) old->Release();
    return *this;
  }
  ComPtr& operator=(ComPtr&& o) noexcept {
    if (this != &o) {
      T* old = std::exchange(m_p, std::exchange(o.m_p, nullptr));
      if (old) old->Release();
    }
    return *this;
  }
  ComPtr& operator=(std::nullptr_t) {
    Reset();
    return *this;
  }

  void Reset() {
    if (T* old = std::exchange(m_p, nullptr)) old->Release();
  }
  // Gives up ownership of the reference to the caller.
  [[nodiscard]] T* Detach() { return std::exchange(m_p, nullptr); }

  T* Get() const { return m_p; }
  T* operator->() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }

  // Out-parameter slot: releases what is held, then receives an owned reference.
  T** Put() {
    Reset();
    return &m_p;
  }
  void** PutVoid() { return reinterpret_cast<void**>(Put()); }

  // Hands a new reference to an out parameter.
  void CopyTo(T** out) const {
    *out = m_p;
    if (m_p) m_p->AddRef();
  }

  template <class U>
  HRESULT As(ComPtr<U>* out) const {
    if (!m_p) return E_POINTER;
    return m_p->QueryInterface(IidOf<U>(), out->PutVoid());
  }
  template <class U>
  ComPtr<U> As() const {
    ComPtr<U> out;
    if (m_p) m_p->QueryInterface(IidOf<U>(), out.PutVoid());
    return out;
  }

  friend bool operator==(const ComPtr& a, const ComPtr& b) { return a.m_p == b.m_p; }
  friend bool operator==(const ComPtr& a, std::nullptr_t) { return a.m_p == nullptr; }

 private:
  T* m_p = nullptr;
};

// Implements IUnknown for a class with one or more interfaces. The object
// starts with one reference, owned by whoever created it.
//   class Foo : public Unknown<Foo, IBar, IBaz> { ... };
// Extra interfaces that a class answers (for example a base interface
// reached through two paths) go into QueryExtra.
template <class Derived, class... Interfaces>
class Unknown : public Interfaces... {
 public:
  Unknown() = default;
  Unknown(const Unknown&) = delete;
  Unknown& operator=(const Unknown&) = delete;

  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (iid == IUnknown::kIid) {
      *ppv = static_cast<IUnknown*>(static_cast<FirstInterface*>(this));
    } else {
      (TryInterface<Interfaces>(iid, ppv) || ...);
      if (!*ppv) *ppv = static_cast<Derived*>(this)->QueryExtra(iid);
    }
    if (!*ppv) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG Release() override {
    ULONG n = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n == 0) delete static_cast<Derived*>(this);
    return n;
  }
  ULONG RefCount() const { return m_refs.load(); }

  // Answers interfaces beyond the listed ones; returns the pointer or null.
  void* QueryExtra(REFIID) { return nullptr; }

 protected:
  virtual ~Unknown() = default;

 private:
  using FirstInterface = std::tuple_element_t<0, std::tuple<Interfaces...>>;
  template <class I>
  bool TryInterface(REFIID iid, void** ppv) {
    if (iid == IidOf<I>()) {
      *ppv = static_cast<I*>(this);
      return true;
    }
    return false;
  }
  std::atomic<ULONG> m_refs{1};
};

// Creates an object of class T and asks it for interface I.
template <class T, class... Args>
ComPtr<T> MakeObject(Args&&... args) {
  return ComPtr<T>::Adopt(new T(std::forward<Args>(args)...));
}

using ClassCreator = std::function<HRESULT(REFIID iid, void** ppv)>;

// Built-in classes register themselves here; the registration file adds
// in-process servers (shared libraries) by class identifier.
void RegisterClass(const CLSID& clsid, std::string name, ClassCreator creator);
void UnregisterClass(const CLSID& clsid);
bool IsClassRegistered(const CLSID& clsid);

// The registration file: one line per class, "{CLSID} /path/to/server.so"
// (blank lines and lines starting with '#' or ';' are ignored). A relative
// path is taken from the file's own folder. The file is read on the first
// CoCreateInstance of a class that is not built in; ZORV_CLASS_REGISTRY names
// it, else <library folder>/zorv-classes.reg beside the platform library.
std::string RegistrationFilePath();
// The folder the platform library was loaded from.
std::string LibraryFolder();
void SetRegistrationFilePath(std::string path);  // "" restores the default
void ReloadRegistrationFile();

}  // namespace platform::com

using platform::com::ComPtr;

// In-process servers export this function (C linkage) to create their classes.
extern "C" using ZorvCreateInstanceFn = HRESULT(REFCLSID clsid, REFIID iid, void** ppv);
#define ZORV_SERVER_ENTRY "ZorvDllCreateInstance"

constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;

// Counted per thread: S_OK for the first call on a thread, S_FALSE after.
HRESULT CoInitialize(void* reserved);
HRESULT CoInitializeEx(void* reserved, DWORD coinit);
void CoUninitialize();
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** ppv);

void* CoTaskMemAlloc(size_t size);
void CoTaskMemFree(void* p);

// BSTR: UTF-16, length-prefixed, zero-terminated.
BSTR SysAllocString(const char16_t* s);
BSTR SysAllocStringLen(const char16_t* s, UINT len);
void SysFreeString(BSTR s);
UINT SysStringLen(BSTR s);

// VARIANT: the few kinds property bags hand out (a BSTR is freed by
// VariantClear).
enum VARENUM : uint16_t { VT_EMPTY = 0, VT_I4 = 3, VT_BSTR = 8 };
struct VARIANT {
  uint16_t vt;
  union {
    long lVal;
    BSTR bstrVal;
  };
};
void VariantInit(VARIANT* v);
HRESULT VariantClear(VARIANT* v);

// Code pages: the ANSI code page of this platform is UTF-8.
constexpr UINT CP_ACP = 0;
constexpr UINT CP_UTF8 = 65001;
constexpr DWORD MB_PRECOMPOSED = 0x1;
int MultiByteToWideChar(UINT codePage, DWORD flags, const char* src, int srcLen, char16_t* dst, int dstLen);
int WideCharToMultiByte(UINT codePage, DWORD flags, const char16_t* src, int srcLen, char* dst, int dstLen,
                        const char* defaultChar, BOOL* usedDefault);

namespace platform::com {
// The one UTF-8 codec. Each byte of an invalid sequence decodes as U+FFFD.
std::u32string DecodeUtf8(std::string_view utf8);
void AppendUtf8(std::string& out, char32_t cp);
std::string EncodeUtf8(std::u32string_view text);
std::u16string ToUtf16(std::string_view utf8);
std::string ToUtf8(std::u16string_view utf16);
}  // namespace platform::com
