// zorvcap-cli on the kernel's virtual TV card (vivid), inside the VM
// (tests/vm): the node chosen with --device, --formats from the driver,
// devices --use, and a busy card whose holder is named; the driver's own
// pixel formats recorded through our conversions; the sound paired with
// the card (vivid and snd-aloop share no parent: the fallback). Each run of
// the program takes seconds in the emulated machine: one run per behaviour.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

extern "C" {
#include <libswscale/swscale.h>
}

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
  // Two seconds asked, half a second required: the emulated machine may
  // take most of a second to start the stream after the driver tests before.
  auto r = Run({"record", file, "--device", m_path, "--size", "352x288", "--seconds", "2", "--standard", "pal",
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
  // vivid has no /dev/v4l links (no udev in the VM): it is remembered by
  // its bus, which stays when its node number changes.
  std::string bus;
  for (const auto& e : dev::EnumerateVideoDevices(dev::DeviceConfig{}))
    if (e.path == m_path) bus = e.description.bus;
  EXPECT_EQ(conf, "[video bus=" + bus + "]\nname = Conexant Capture (vivid)\ndefault = yes\n");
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

namespace {

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The raw video chunks of `size` bytes in an AVI, in order.
std::vector<const uint8_t*> VideoChunks(const std::vector<uint8_t>& avi, uint32_t size) {
  std::vector<const uint8_t*> out;
  for (size_t i = 0; i + 8 + size <= avi.size(); ++i) {
    if (std::memcmp(&avi[i], "00db", 4) != 0 && std::memcmp(&avi[i], "00dc", 4) != 0) continue;
    uint32_t n = 0;
    std::memcpy(&n, &avi[i + 4], 4);
    if (n != size) continue;
    out.push_back(&avi[i + 8]);
    i += 8 + size - 1;
  }
  return out;
}

// One frame as the driver delivers it in `fourcc` (read(), no conversion),
// turned into top-down BGR24 by libswscale.
std::vector<uint8_t> DriverFrameBySwscale(const std::string& node, uint32_t fourcc, AVPixelFormat from, int w, int h) {
  const int fd = ::open(node.c_str(), O_RDWR);
  if (fd < 0) return {};
  v4l2_format f{};
  f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  f.fmt.pix.width = uint32_t(w);
  f.fmt.pix.height = uint32_t(h);
  f.fmt.pix.pixelformat = fourcc;
  f.fmt.pix.field = V4L2_FIELD_ANY;
  std::vector<uint8_t> raw;
  if (::ioctl(fd, VIDIOC_S_FMT, &f) == 0 && f.fmt.pix.pixelformat == fourcc && int(f.fmt.pix.width) == w &&
      int(f.fmt.pix.height) == h) {
    raw.resize(f.fmt.pix.sizeimage);
    if (::read(fd, raw.data(), raw.size()) != ssize_t(raw.size())) raw.clear();
  }
  ::close(fd);
  if (raw.empty()) return {};
  const int bpl = int(f.fmt.pix.bytesperline);
  const uint8_t* planes[4] = {raw.data(), nullptr, nullptr, nullptr};
  int strides[4] = {bpl, 0, 0, 0};
  if (from == AV_PIX_FMT_NV12) {
    planes[1] = raw.data() + size_t(bpl) * h;
    strides[1] = bpl;
  } else if (from == AV_PIX_FMT_YUV420P) {
    planes[1] = raw.data() + size_t(bpl) * h;
    planes[2] = planes[1] + size_t(bpl / 2) * (h / 2);
    strides[1] = strides[2] = bpl / 2;
  }
  SwsContext* ctx =
      sws_getContext(w, h, from, w, h, AV_PIX_FMT_BGR24, SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
  if (!ctx) return {};
  std::vector<uint8_t> out(size_t(w) * 3 * h);
  uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
  const int dstStride[4] = {w * 3, 0, 0, 0};
  sws_scale(ctx, planes, strides, 0, h, dst, dstStride);
  sws_freeContext(ctx);
  return out;
}

}  // namespace

// vivid delivers each of the grabbers' formats; recorded through our own
// conversions (--input-format), its still picture equals what libswscale
// makes of the driver's bytes, within 2 per channel. The summary names the
// driver's format.
TEST_F(CliVivid, DriverFormatsRecordAsSwscaleConvertsThem) {
  // A still picture: no moving text (the pattern itself stands still).
  // The text comes back afterwards: later tests look for it.
  dev::V4l2Device osdHolder;
  ASSERT_TRUE(osdHolder.Open(m_path));
  uint32_t osd = 0;
  int32_t osdBefore = 0;
  ASSERT_TRUE(osdHolder.FindControl("OSD Text Mode", &osd));
  ASSERT_TRUE(osdHolder.GetControl(osd, &osdBefore));
  ASSERT_TRUE(osdHolder.SetControl(osd, 2));
  struct Restore {
    dev::V4l2Device& d;
    uint32_t id;
    int32_t value;
    ~Restore() { d.SetControl(id, value); }
  } restore{osdHolder, osd, osdBefore};
  const int w = 320, h = 240, stride = (w * 3 + 3) & ~3;
  const struct {
    const char* fourcc;
    uint32_t v4l2;
    AVPixelFormat sws;
  } formats[] = {{"YUYV", V4L2_PIX_FMT_YUYV, AV_PIX_FMT_YUYV422},
                 {"UYVY", V4L2_PIX_FMT_UYVY, AV_PIX_FMT_UYVY422},
                 {"NV12", V4L2_PIX_FMT_NV12, AV_PIX_FMT_NV12},
                 {"YU12", V4L2_PIX_FMT_YUV420, AV_PIX_FMT_YUV420P}};
  for (const auto& f : formats) {
    SCOPED_TRACE(f.fourcc);
    const std::string file = m_dir.File(std::string(f.fourcc) + ".avi");
    auto r = Run({"record", file, "--device", m_path, "--size", "320x240", "--seconds", "1", "--audio-device", "none",
                  "--input-format", f.fourcc, "-y"});
    EXPECT_NE(r.out.find("\nThe driver delivered " + std::string(f.fourcc) + " 320x240\n"), std::string::npos)
        << r.out;
    const std::vector<uint8_t> avi = ReadAll(file);
    const auto chunks = VideoChunks(avi, uint32_t(stride) * h);
    ASSERT_FALSE(chunks.empty()) << r.out;
    const std::vector<uint8_t> ref = DriverFrameBySwscale(m_path, f.v4l2, f.sws, w, h);
    ASSERT_EQ(ref.size(), size_t(w) * 3 * h) << "vivid gave no " << f.fourcc << " frame by read()";
    // vivid's first line changes from frame to frame (noise, not the
    // pattern); with 4:2:0 its chroma reaches the second line too.
    int worst = 0;
    for (int y = 2; y < h; ++y)
      for (int x = 0; x < w * 3; ++x)
        worst = std::max(worst, std::abs(int(chunks.front()[size_t(h - 1 - y) * stride + x]) -
                                         int(ref[size_t(y) * w * 3 + x])));
    EXPECT_LE(worst, 2);
  }
  // A format the driver lacks is refused by name.
  auto r = Run({"record", m_dir.File("mjpg.avi"), "--device", m_path, "--seconds", "1", "--audio-device", "none",
                "--input-format", "MJPG", "-y"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find(" does not deliver MJPG"), std::string::npos) << r.out;
}

// vivid is a platform device and snd-aloop's card hangs off nothing: no
// pairing, so the first capture device is taken, and the list says so.
// snd-aloop's two capture devices carry one name: told apart by number.
TEST_F(CliVivid, DevicesTellTheSoundFallbackAndRepeatedNamesApart) {
  auto r = Run({"devices", "--use", m_path});
  ASSERT_EQ(r.status, 0) << r.out;
  r = Run({"devices"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("\nSound with the picture:\n  \""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(", the first capture device (fallback: " + m_path +
                       " hangs off no USB device or PCI card)\n"),
            std::string::npos)
      << r.out;
  const size_t a = r.out.find("Loopback PCM (Loopback) [hw:");
  ASSERT_NE(a, std::string::npos) << r.out;
  const size_t b = r.out.find("Loopback PCM (Loopback) [hw:", a + 1);
  ASSERT_NE(b, std::string::npos) << r.out;
  EXPECT_NE(r.out.substr(a, r.out.find('\n', a) - a), r.out.substr(b, r.out.find('\n', b) - b));
}
