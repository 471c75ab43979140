// zorvcap-cli on the kernel's virtual TV card (vivid), inside the VM
// (tests/vm): the node chosen with --device, --formats from the driver,
// devices --use, and a busy card whose holder is named. Each run of the
// program takes seconds in the emulated machine: one run per behaviour.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "cli_fixture.h"
#include "platform/devices/v4l2/v4l2_device.h"

namespace dev = platform::devices;
using namespace recording_test;
using namespace recording_test::cli_judge;

namespace {

class CliVivid : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& e : dev::EnumerateVideoDevices(dev::DeviceConfig{}))
      if (e.description.driver == "vivid") m_path = e.path;
    ASSERT_FALSE(m_path.empty()) << "no vivid device: is this running inside the VM (tests/vm)?";
  }
  // The program with the scratch folder as home and configuration, the
  // machine's own device nodes.
  avi_test::CommandResult Run(const std::vector<std::string>& args) const {
    std::string command = "env -u DISPLAY -u ZORV_VIDEO_DEVICES -u ZORV_DEVICES_CONF HOME=" + Quote(m_dir.Path().string()) +
                          " ZORV_CONFIG_DIR=" + Quote(m_dir.File("config")) + " " + Quote(CliPath());
    for (const auto& a : args) command += " " + Quote(a);
    return RunCommand(command + " 2>&1 </dev/null");
  }
  std::string m_path;
  TempDir m_dir;
};

}  // namespace

// The node chosen by --device records at the size asked (vivid scales to
// any size, so none is refused here). The summary is held against ffprobe
// on the host (cli_truth_test): ffprobe alone takes half a minute in the
// emulated machine.
TEST_F(CliVivid, RecordsFromTheChosenNode) {
  const std::string file = m_dir.File("vivid.avi");
  auto r = Run({"record", file, "--device", m_path, "--size", "352x288", "--seconds", "1", "--standard", "pal",
                "--audio-device", "none"});
  // The emulated machine converts only a few frames a second beside a busy
  // suite; the program then says so (exit 1) and still sums up the file.
  if (r.status != 0) {
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("\nzorvcap-cli: the recording ended early: the card delivered "), std::string::npos) << r.out;
  }
  Summary s = ParseSummary(r.out);
  ASSERT_TRUE(s.found) << r.out;
  // Success means the file holds about what was asked.
  if (r.status == 0) {
    EXPECT_GE(s.seconds, 0.5) << r.out;
  }
  EXPECT_EQ(s.width, 352);
  EXPECT_EQ(s.height, 288);
  EXPECT_EQ(s.fps, 25);
  EXPECT_GE(s.written, 1) << r.out;
}

// --formats reads the driver: its inputs, its standards, its own formats.
TEST_F(CliVivid, FormatsFromTheDriver) {
  auto r = Run({"devices", "--formats"});
  ASSERT_EQ(r.status, 0) << r.out;
  size_t at = r.out.find("\n  vivid\n      " + m_path + ": ");
  ASSERT_NE(at, std::string::npos) << r.out;
  std::string entry = r.out.substr(at, r.out.find("\n  Conexant Capture (virtual)", at) - at);
  EXPECT_NE(entry.find("\n      inputs: TV 0, S-Video 0, S-Video 1\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\n      standards: NTSC-M"), std::string::npos) << entry;
  EXPECT_NE(entry.find("PAL-B"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\n      sizes: "), std::string::npos) << entry;
  EXPECT_NE(entry.find("\n      pixel formats: RGB24, RGB555, RGB32, converted from the driver's "), std::string::npos)
      << entry;
  EXPECT_NE(entry.find("YUYV"), std::string::npos) << entry;
}

// --use names the node as the card the program takes, first in the list.
TEST_F(CliVivid, UseMakesItTheCard) {
  auto r = Run({"devices", "--use", m_path});
  ASSERT_EQ(r.status, 0) << r.out;
  std::ifstream in(m_dir.File("config/devices.conf"));
  std::string conf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(conf, "[video " + m_path + "]\nname = Conexant Capture (vivid)\ndefault = yes\n");
  EXPECT_NE(r.out.find(" now picks \"Conexant Capture (vivid)\" (" + m_path + ")\n"), std::string::npos) << r.out;
}

// A card another process streams from: the recording does not start, and
// the line on stderr names the holder (this test, found through /proc).
TEST_F(CliVivid, BusyCardNamesItsHolder) {
  dev::V4l2Device holder;
  ASSERT_TRUE(holder.Open(m_path));
  dev::StreamRequest request;
  request.width = 320;
  request.height = 240;
  ASSERT_TRUE(holder.StartStreaming(request, [](dev::FrameLease) {}, {}));
  auto r = Run({"record", m_dir.File("busy.avi"), "--device", m_path, "--seconds", "2", "--audio-device", "none"});
  holder.StopStreaming();
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("ZorvCap: " + m_path + " cannot be used: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(": Device or resource busy; in use by process " + std::to_string(::getpid()) + " ("),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nzorvcap-cli: the recording did not start: "), std::string::npos) << r.out;
}
