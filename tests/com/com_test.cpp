/*
 * Tests the COM layer: GUID parsing and printing, result code values, ComPtr reference counts,
 * per-thread apartment counts, the class registry with injected faults and a registration file,
 * and the UTF-16 and BSTR string helpers. Thing is a local object built on the Unknown template;
 * it counts its live instances in g_alive and is the object used by both the pointer tests and the
 * registry tests. The registry tests change shared state and put it back before they return: the
 * class is unregistered, faults are cleared and the registration file path is set back to empty.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "platform/com/com.h"
#include "platform/com/fault.h"

using namespace platform::com;

namespace {

struct IThing : IUnknown {
  static constexpr GUID kIid = Guid("{11111111-2222-3333-4444-555555555555}");
  virtual int Value() = 0;
};

// Counts Thing objects that are still alive. The constructor raises it and the destructor lowers
// it, so it must be back at zero once every ComPtr in a scope has gone.
int g_alive = 0;

class Thing : public Unknown<Thing, IThing> {
 public:
  Thing() { ++g_alive; }
  ~Thing() override { --g_alive; }
  int Value() override { return 42; }
};

constexpr CLSID kThingClass = Guid("{AAAAAAAA-0000-0000-0000-000000000001}");

}  // namespace

// A lower-case GUID prints in upper case, and ParseGuid also accepts a GUID without braces. The
// rejected inputs are an empty string, a GUID one digit short, a wrong separator, a non-hex digit
// and a GUID with only a closing brace.
TEST(Guid, ParsesAndPrints) {
  constexpr GUID g = Guid("{caecab03-78a7-43da-b0b5-76642412ab18}");
  EXPECT_EQ(GuidToString(g), "{CAECAB03-78A7-43DA-B0B5-76642412AB18}");
  EXPECT_EQ(ParseGuid("CAECAB03-78A7-43DA-B0B5-76642412AB18"), g);
  for (const char* bad : {"", "{CAECAB03-78A7-43DA-B0B5-76642412AB1}", "{CAECAB03x78A7-43DA-B0B5-76642412AB18}",
                          "{GAECAB03-78A7-43DA-B0B5-76642412AB18}", "CAECAB03-78A7-43DA-B0B5-76642412AB18}"})
    EXPECT_FALSE(ParseGuid(bad)) << bad;
}

TEST(ResultCodes, HaveConventionalValues) {
  EXPECT_EQ(static_cast<uint32_t>(E_FAIL), 0x80004005u);
  EXPECT_EQ(static_cast<uint32_t>(E_NOINTERFACE), 0x80004002u);
  EXPECT_EQ(S_FALSE, 1);
  EXPECT_EQ(static_cast<uint32_t>(REGDB_E_CLASSNOTREG), 0x80040154u);
}

TEST(ComPtr, CountsReferencesExactly) {
  {
    auto t = MakeObject<Thing>();
    EXPECT_EQ(t->RefCount(), 1u);
    ComPtr<Thing> copy = t;
    EXPECT_EQ(t->RefCount(), 2u);
    copy = copy;  // self-assignment keeps the count
    EXPECT_EQ(t->RefCount(), 2u);
    ComPtr<IThing> asThing;
    ASSERT_EQ(t.As(&asThing), S_OK);
    // A successful As stores a new reference in asThing, so the count goes from 2 to 3.
    EXPECT_EQ(t->RefCount(), 3u);
    ComPtr<IUnknown> unk = t.As<IUnknown>();
    EXPECT_EQ(t->RefCount(), 4u);
    // A query for an interface that Thing does not implement yields an empty pointer and leaves
    // the count unchanged.
    EXPECT_FALSE(asThing.As<IClassFactory>());
    asThing = nullptr;
    unk.Reset();
    // A self-move must keep the reference that copy holds. With asThing and unk already released,
    // only t and copy remain, so the count is 2.
    copy = std::move(copy);
    EXPECT_EQ(t->RefCount(), 2u);
    IThing* raw = nullptr;
    t->QueryInterface(IID_PPV_ARGS(&raw));
    // QueryInterface put one reference into raw, and Adopt takes it over without adding another,
    // which makes 3. Leaving the scope releases all three references, so g_alive returns to 0.
    auto adopted = ComPtr<IThing>::Adopt(raw);
    EXPECT_EQ(t->RefCount(), 3u);
  }
  EXPECT_EQ(g_alive, 0);
}

TEST(Apartment, CountsPerThread) {
  // Apartment initialisation is counted per thread. The second call on this thread returns
  // S_FALSE, while a new thread starts its own count and gets S_OK. Two CoUninitialize calls on
  // this thread bring its count back to zero, so the next CoInitialize returns S_OK again.
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
  std::thread([] {
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    CoUninitialize();
  }).join();
  CoUninitialize();
  CoUninitialize();
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  CoUninitialize();
}

TEST(ClassRegistry, BuiltInUnregisteredAndInjectedFailure) {
  RegisterClass(kThingClass, "Thing", [](REFIID iid, void** ppv) {
    auto t = MakeObject<Thing>();
    return t->QueryInterface(iid, ppv);
  });
  ComPtr<IThing> thing;
  // PutVoid hands the pointer's slot to the call as the void** out parameter.
  ASSERT_EQ(CoCreateInstance(kThingClass, nullptr, CLSCTX_INPROC, IidOf<IThing>(), thing.PutVoid()), S_OK);
  EXPECT_EQ(thing->Value(), 42);

  // The fault key is the call name followed by the class GUID in lower case. The count of 1 makes
  // the fault fire once, so the create that follows it succeeds.
  fault::Set("CoCreateInstance:{aaaaaaaa-0000-0000-0000-000000000001}", E_OUTOFMEMORY, 1);
  EXPECT_EQ(CoCreateInstance(kThingClass, nullptr, CLSCTX_INPROC, IidOf<IThing>(), thing.PutVoid()), E_OUTOFMEMORY);
  // The failed create leaves thing empty, even though it held an object before the call.
  EXPECT_FALSE(thing);
  EXPECT_EQ(CoCreateInstance(kThingClass, nullptr, CLSCTX_INPROC, IidOf<IThing>(), thing.PutVoid()), S_OK);
  fault::ClearAll();

  UnregisterClass(kThingClass);
  EXPECT_EQ(CoCreateInstance(kThingClass, nullptr, CLSCTX_INPROC, IidOf<IThing>(), thing.PutVoid()),
            REGDB_E_CLASSNOTREG);
}

TEST(ClassRegistry, FileNamingAMissingServerIsNotRegistered) {
  std::string path = testing::TempDir() + "/classes.reg";
  std::ofstream(path) << "# test\n{AAAAAAAA-0000-0000-0000-000000000002} no-such-server.so\n";
  SetRegistrationFilePath(path);
  constexpr CLSID missing = Guid("{AAAAAAAA-0000-0000-0000-000000000002}");
  // A class named in the registration file counts as registered. Creating it still returns
  // REGDB_E_CLASSNOTREG, because the server file it names cannot be loaded.
  EXPECT_TRUE(IsClassRegistered(missing));
  ComPtr<IUnknown> obj;
  EXPECT_EQ(CoCreateInstance(missing, nullptr, CLSCTX_INPROC_SERVER, IidOf<IUnknown>(), obj.PutVoid()),
            REGDB_E_CLASSNOTREG);
  // Setting an empty path stops later tests from reading this file.
  SetRegistrationFilePath("");
  std::remove(path.c_str());
}

TEST(Strings, Utf16RoundTripAndBstr) {
  std::string s = "Conexant Capture \xc3\xa9\xf0\x9f\x8e\xa5";
  EXPECT_EQ(ToUtf8(ToUtf16(s)), s);
  BSTR b = SysAllocString(u"FriendlyName");
  EXPECT_EQ(SysStringLen(b), 12u);
  SysFreeString(b);
  char16_t wide[8];
  // The ten characters plus the terminator need 11 units, but only 8 are offered, so nothing is
  // converted. The "abc" call returns 4 because the terminator is counted.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, "abcdefghij", -1, wide, 8), 0);  // too small: nothing
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, "abc", -1, wide, 8), 4);
  EXPECT_EQ(std::u16string(wide), u"abc");
}
