// Profile writes from several threads: each read-modify-write is whole.
#include <thread>

#include "os_fixture.h"

using namespace zorv_os_test;

namespace {

class ProfileThreadsTest : public OsTest {
 protected:
  void SetUp() override {
    OsTest::SetUp();
    // ZorvCap.ini is resolved under this fixture's own root. The variable is set before any test
    // writes, and the final 1 replaces a value that an earlier test left behind.
    setenv("ZORV_CONFIG_DIR", (root_ + "/config").c_str(), 1);
  }
};

TEST_F(ProfileThreadsTest, ConcurrentWritersLoseNoKey) {
  std::vector<std::thread> writers;
  // Four threads each write 25 distinct keys, 100 in all, into one section of one file. A
  // read-modify-write that loses a key shows up below as a key that reads back as the default.
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < 25; ++i) {
        const std::string key = "K" + std::to_string(t) + "_" + std::to_string(i);
        WritePrivateProfileStringA("Many", key.c_str(), std::to_string(i).c_str(), "ZorvCap.ini");
      }
    });
  for (auto& w : writers) w.join();
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 25; ++i) {
      const std::string key = "K" + std::to_string(t) + "_" + std::to_string(i);
      EXPECT_EQ(GetPrivateProfileIntA("Many", key.c_str(), -1, "ZorvCap.ini"), static_cast<UINT>(i)) << key;
    }
}

}  // namespace
