// zorvcap-cli tells the truth at the edges: refusals before anything is
// recorded, the summary line against ffprobe, a full disk and a file-size
// limit, interrupted and stalled recordings, device choice and device
// problems, overwrites on and off a terminal, PNG stills. Files are judged
// by ffprobe and Pillow.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_fixture.h"
#include "platform/devices/filters/device_problems.h"

namespace fs = std::filesystem;
using namespace recording_test;
using namespace recording_test::cli_judge;
using namespace std::chrono_literals;

namespace {

bool HasLine(const std::string& out, const std::string& start) {
  size_t at = out.find(start);
  return at != std::string::npos && (at == 0 || out[at - 1] == '\n');
}

// Whether a line of `out` starts with parts[0] and holds the other parts
// in order after it.
bool LineWith(const std::string& out, const std::vector<std::string>& parts) {
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(parts[0], 0) != 0) continue;
    size_t at = parts[0].size();
    bool all = true;
    for (size_t i = 1; all && i < parts.size(); ++i) {
      at = line.find(parts[i], at);
      all = at != std::string::npos;
      if (all) at += parts[i].size();
    }
    if (all) return true;
  }
  return false;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

const char kAccepted[] = "it delivers 160x120, 176x144, 320x240, 352x240, 352x288, 640x480";

}  // namespace

// Everything refused before the card records: the message, the exit status,
// and no file left behind.
TEST_F(Cli, RefusalsBeforeRecording) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;  // the start of a line of its own
  } cases[] = {
      {{"record", "x.avi", "--size", "641x479"}, 2, "zorvcap-cli: Conexant Capture (virtual) does not deliver 641x479; "},
      {{"record", "x.avi", "--size", "4096x4096"}, 2,
       std::string("zorvcap-cli: Conexant Capture (virtual) does not deliver 4096x4096; ") + kAccepted},
      {{"record", "x.avi", "--size", "17x17", "--seconds", "1"}, 2,
       std::string("zorvcap-cli: Conexant Capture (virtual) does not deliver 17x17; ") + kAccepted},
      {{"still", "x.bmp", "--size", "17x240"}, 2, "zorvcap-cli: Conexant Capture (virtual) does not deliver 17x240"},
      {{"still", "x.jpg"}, 2, "zorvcap-cli: 'x.jpg': a still is written as .bmp or .png"},
      {{"still", "x"}, 2, "zorvcap-cli: 'x': a still is written as .bmp or .png"},
      {{"still", "x.png", "--depth", "16"}, 2, "zorvcap-cli: --depth 16 applies to .bmp files only"},
      {{"record", "x.avi", "--seconds", "1:60"}, 2, "zorvcap-cli: bad duration '1:60'"},
      {{"record", "x.avi", "--seconds", "1:2:3:4"}, 2, "zorvcap-cli: bad duration"},
      {{"record", "x.avi", "--seconds", "0"}, 2, "zorvcap-cli: bad duration"},
      {{"record", "x.avi", "y.avi"}, 2, "zorvcap-cli: record takes one FILE"},
      {{"record", "x.avi", "--frobnicate"}, 2, "zorvcap-cli: unknown option '--frobnicate'"},
      {{"devices", "--size", "320x240"}, 2, "zorvcap-cli: unknown option '--size'"},
      {{"record", "/nonexistent-folder/x.avi", "--size", "641x479"}, 1,
       "zorvcap-cli: /nonexistent-folder: No such file or directory"},
      {{"record", "x.avi", "--device", "/nonexistent/video9"}, 1,
       "zorvcap-cli: /nonexistent/video9 cannot be used: open on /nonexistent/video9: No such file or directory; "
       "check that the device is plugged in"},
      {{"still", "x.bmp", "--device", "/dev/null"}, 1,
       "zorvcap-cli: /dev/null cannot be used: VIDIOC_QUERYCAP on /dev/null: Inappropriate ioctl for device"},
      {{"record", "x.avi", "--device", "Hauppauge 999"}, 1,
       "zorvcap-cli: no video device 'Hauppauge 999' (zorvcap-cli devices lists them)"},
      {{"record", "x.avi", "--audio-device", "hw:97"}, 1, "zorvcap-cli: audio device hw:97 cannot be used: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args.back());
    Result r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_TRUE(HasLine(r.out, c.says)) << r.out;
    EXPECT_EQ(r.out.find("Recorded"), std::string::npos) << r.out;
  }
  for (const char* name : {"x.avi", "x.bmp", "x.png", "x.jpg", "x", "y.avi"}) EXPECT_FALSE(fs::exists(name)) << name;
}

// --version, and each command's --help names every option it takes.
TEST_F(Cli, VersionAndHelp) {
  Result v = Run({"--version"});
  EXPECT_EQ(v.status, 0);
  int major = -1, minor = -1;
  EXPECT_EQ(std::sscanf(v.out.c_str(), "zorvcap-cli %d.%d", &major, &minor), 2) << v.out;
  EXPECT_EQ(std::count(v.out.begin(), v.out.end(), '\n'), 1) << v.out;
  struct Case {
    std::string command;
    std::vector<std::string> options;
  } cases[] = {
      {"record", {"--seconds", "--audio", "--size", "--standard", "--source", "--device", "--audio-device", "-y", "-n"}},
      {"still", {"--depth", "--view", "--size", "--standard", "--source", "--device", "-y", "-n"}},
      {"devices", {"--formats", "--use"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Result r = Run({c.command, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: zorvcap-cli " + c.command, 0), 0u) << r.out;
    for (const auto& o : c.options) EXPECT_NE(r.out.find("\n  " + o + " "), std::string::npos) << o << "\n" << r.out;
  }
}

// The summary line is what ffprobe reads from the file, with and without
// audio (audio as master stream sets the header's rate from its clock).
TEST_F(Cli, SummaryMatchesTheFile) {
  const std::vector<std::string> cases[] = {
      {"--standard", "ntsc", "--size", "352x240"},
      {"--standard", "pal", "--audio", "none"},
  };
  for (const auto& options : cases) {
    SCOPED_TRACE(options[1]);
    std::string file = m_dir.File(options[1] + ".avi");
    std::vector<std::string> args = {"record", file, "--seconds", "00:00:02"};
    args.insert(args.end(), options.begin(), options.end());
    Result r = Run(args);
    ASSERT_EQ(r.status, 0) << r.out;
    ExpectSummaryMatchesFile(r.out, file);
    // Frames a slow (sanitizer) build drops stay in the timeline.
    EXPECT_NEAR(ParseSummary(r.out).seconds, 2, 0.3);
  }
}

// A full disk ends the recording: the process lives, exits 1 and says why
// and what the file holds, and the file reads. Small tmpfs mounts are the
// disks: one that fills after a few frames, one too small for any frame.
TEST_F(Cli, FullDiskEndsTheRecordingTruthfully) {
  for (const char* size : {"3m", "128k"}) {
    SCOPED_TRACE(size);
    std::string mount = m_dir.File(std::string("small-") + size);
    fs::create_directories(mount);
    if (::mount("tmpfs", mount.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) != 0)
      GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
    std::string file = mount + "/full.avi";
    Result r = Run({"record", file, "--seconds", "10", "--standard", "pal"});
    std::string probeOut = RunCommand("ffprobe -v error " + Quote(file) + " 2>&1").out;
    VideoProbe p = ProbeVideo(file);
    ::umount2(mount.c_str(), MNT_DETACH);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(LineWith(r.out, {"zorvcap-cli: the recording ended early: write ", "full.avi: No space left on device; ",
                                 "full.avi holds ", " s (", " frames)"}))
        << r.out;
    Summary s = ParseSummary(r.out);
    ASSERT_TRUE(s.found) << r.out;
    EXPECT_LT(s.seconds, 2);
    EXPECT_EQ(p.status, 0) << probeOut;
    EXPECT_EQ(s.written, std::atol(p.f["nb_read_packets"].c_str()));
  }
}

// A file-size limit (ulimit -f) ends it the same way instead of killing
// the process with SIGXFSZ.
TEST_F(Cli, FileSizeLimitEndsTheRecordingTruthfully) {
  std::string file = m_dir.File("limited.avi");
  auto r = RunCommand("ulimit -f 2048; exec " + CommandLine({"record", file, "--seconds", "10", "--standard", "pal"}) +
                      " 2>&1 </dev/null");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(LineWith(r.out, {"zorvcap-cli: the recording ended early: ", "File too large; ", "limited.avi holds "}))
      << r.out;
  ExpectSummaryMatchesFile(r.out, file);
  EXPECT_LE(fs::file_size(file), 2048u * 1024);
  EXPECT_EQ(avi_test::DecodeAll(file).status, 0);
}

// Without --seconds the recording runs until Ctrl+C, which ends it
// cleanly: exit 0, a finished file, the summary.
TEST_F(Cli, RecordsUntilInterrupted) {
  std::string file = m_dir.File("open-ended.avi"), log = m_dir.File("out.txt");
  pid_t pid = Spawn({"record", file, "--standard", "pal"}, log);
  WaitForFirstBytes(file);
  std::this_thread::sleep_for(1500ms);
  ::kill(pid, SIGINT);
  ASSERT_EQ(Wait(pid), 0) << ReadFile(log);
  ExpectSummaryMatchesFile(ReadFile(log), file);
  EXPECT_GT(ParseSummary(ReadFile(log)).seconds, 1.0);
}

// Frames the process could not take while stalled are reported, in the
// summary and in a line of their own, as ffprobe finds them.
TEST_F(Cli, DroppedFramesAreReported) {
  std::string file = m_dir.File("stalled.avi"), log = m_dir.File("out.txt");
  pid_t pid = Spawn({"record", file, "--seconds", "4", "--standard", "pal"}, log);
  std::this_thread::sleep_for(1500ms);
  ::kill(pid, SIGSTOP);  // longer than the card's queue of frames
  std::this_thread::sleep_for(1000ms);
  ::kill(pid, SIGCONT);
  ASSERT_EQ(Wait(pid), 0) << ReadFile(log);
  std::string out = ReadFile(log);
  ExpectSummaryMatchesFile(out, file);
  Summary s = ParseSummary(out);
  EXPECT_GE(s.dropped, 10) << out;
  EXPECT_TRUE(HasLine(out, "zorvcap-cli: " + std::to_string(s.dropped) + " of " + std::to_string(s.written + s.dropped) +
                               " frames were dropped"))
      << out;
}

// No silent overwrite: -n never, -y always, neither: refused off a
// terminal, and on a terminal the answer decides.
TEST_F(Cli, OverwriteOnlyWhenAllowed) {
  const std::string file = m_dir.File("keep.avi");
  struct Case {
    const char* what;
    std::string command;  // run by sh; FILE exists before
    int status;
    std::string says;
    bool replaced;
  } cases[] = {
      {"-n", CommandLine({"record", file, "--seconds", "1", "-n"}) + " </dev/null", 1,
       "zorvcap-cli: File '" + file + "' already exists. Exiting.", false},
      {"no terminal", CommandLine({"record", file, "--seconds", "1"}) + " </dev/null", 1,
       "zorvcap-cli: File '" + file + "' already exists; -y overwrites it", false},
      {"terminal, no", "printf 'n\\n' | script -qec " + Quote(CommandLine({"record", file, "--seconds", "1"})) +
                           " /dev/null",
       1, "zorvcap-cli: Not overwriting - exiting", false},
      {"-y", CommandLine({"record", file, "--seconds", "1", "-y"}) + " </dev/null", 0, "Recorded ", true},
      {"terminal, yes", "printf 'y\\n' | script -qec " + Quote(CommandLine({"record", file, "--seconds", "1"})) +
                            " /dev/null",
       0, "Recorded ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(file, "precious");
    auto r = RunCommand(c.command + " 2>&1");
    std::string out = r.out;  // a terminal ends lines with \r\n
    for (size_t at = out.find("\r\n"); at != std::string::npos; at = out.find("\r\n", at)) out.erase(at, 1);
    EXPECT_EQ(r.status, c.status) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    EXPECT_EQ(ReadFile(file) != "precious", c.replaced);
    if (std::string(c.what).rfind("terminal", 0) == 0) {
      EXPECT_NE(out.find("File '" + file + "' already exists. Overwrite? [y/N] "), std::string::npos) << out;
      if (c.replaced) {
        EXPECT_NE(out.find("\rRecording "), std::string::npos) << "progress on a terminal";
      }
    }
  }
}

// Device choice: the virtual card and the tone by name or keyword, video
// only with "none", as ffprobe sees the file.
TEST_F(Cli, ChosenDevicesAreTheOnesRecorded) {
  struct Case {
    std::vector<std::string> options;
    std::string audioCodec;
  } cases[] = {
      {{"--device", "virtual", "--audio-device", "virtual"}, "pcm_s16le"},
      {{"--device", "conexant capture (virtual)", "--audio-device", "Virtual Audio Input"}, "pcm_s16le"},
      {{"--audio-device", "none"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.back());
    std::string file = m_dir.File("chosen.avi");
    std::vector<std::string> args = {"record", file, "--seconds", "1", "-y"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    Result r = Run(args);
    ASSERT_EQ(r.status, 0) << r.out;
    Probe p = ProbeFile(file);
    ASSERT_EQ(p.status, 0) << p.other;
    EXPECT_EQ(p["0.codec_name"], "rawvideo");
    EXPECT_EQ(p["1.codec_name"], c.audioCodec);
  }
}

// Devices that cannot be used are told once on stderr, with the device that
// stands in; devices.conf's complaints likewise; `devices` lists them
// beside the devices instead.
TEST_F(Cli, DeviceProblemsAreToldOnce) {
  WriteFile(m_dir.File("config/devices.conf"),
            "[video /dev/video77]\nname = Conexant Capture (USB)\nnmae = typo\n[audio]\ndefault = hw:97\n");
  Result r = Run({"record", m_dir.File("a.avi"), "--seconds", "1", "--audio", "none"});
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string video =
      "ZorvCap: /dev/video77 cannot be used: open on /dev/video77: No such file or directory; check that the device "
      "is plugged in and its driver loaded; the virtual card stands in\n";
  const std::string conf = "ZorvCap: " + m_dir.File("config/devices.conf") + " line 3: unknown key 'nmae'\n";
  EXPECT_EQ(Count(r.out, video), 1u) << r.out;
  EXPECT_EQ(Count(r.out, conf), 1u) << r.out;

  // The configured sound device is an error of the command line, as
  // --audio-device naming it is: nothing else is recorded in its place.
  Result sound = Run({"record", m_dir.File("b.avi"), "--seconds", "1"});
  EXPECT_EQ(sound.status, 1) << sound.out;
  EXPECT_TRUE(LineWith(sound.out, {"zorvcap-cli: audio device hw:97 cannot be used: ",
                                   "(configured in " + m_dir.File("config/devices.conf")}))
      << sound.out;
  EXPECT_EQ(sound.out.find("Recorded"), std::string::npos) << sound.out;
  EXPECT_FALSE(fs::exists(m_dir.File("b.avi")));

  // A still takes no sound: the audio device is neither opened nor told of.
  Result still = Run({"still", m_dir.File("a.bmp")});
  EXPECT_EQ(still.status, 0) << still.out;
  EXPECT_EQ(Count(still.out, video), 1u) << still.out;
  EXPECT_EQ(still.out.find("audio device"), std::string::npos) << still.out;

  Result listed = Run({"devices"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out.find("ZorvCap: "), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("  (cannot be used) /dev/video77 cannot be used: open on /dev/video77: No such file"),
            std::string::npos)
      << listed.out;
  EXPECT_NE(listed.out.find("  (cannot be used) audio device hw:97 cannot be used: "), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("line 3: unknown key 'nmae'"), std::string::npos) << listed.out;
}

// --formats shows what each device delivers, as the card's own interfaces
// say it (the virtual card: three connectors, 525- and 625-line standards,
// even sizes, the bitmap layouts; the tone: the PCM formats the program's
// qualities need).
TEST_F(Cli, FormatsOfEachDevice) {
  Result r = Run({"devices", "--formats"});
  ASSERT_EQ(r.status, 0) << r.out;
  size_t card = r.out.find("\n  Conexant Capture (virtual)\n"), tone = r.out.find("\n  Virtual Audio Input\n");
  ASSERT_NE(card, std::string::npos) << r.out;
  ASSERT_NE(tone, std::string::npos) << r.out;
  std::string video = r.out.substr(card, tone - card), audio = r.out.substr(tone);
  EXPECT_NE(video.find("\n      inputs: S-Video, Tuner, Composite\n"), std::string::npos) << video;
  EXPECT_TRUE(LineWith(video, {"      standards: NTSC-M, ", "PAL-B, ", "SECAM-L"})) << video;
  EXPECT_TRUE(LineWith(video, {"      sizes: 160x120, ", "352x288, ", "768x576"})) << video;
  EXPECT_TRUE(LineWith(video, {"      pixel formats: RGB24, RGB555"})) << video;
  for (const char* f : {"44100 Hz 16-bit stereo", "22050 Hz 8-bit mono", "11025 Hz 8-bit mono"})
    EXPECT_NE(audio.find(f), std::string::npos) << f << "\n" << audio;
}

// --use rewrites devices.conf atomically: the user's other lines stay, no
// other video device stays the default; an unknown device changes nothing.
TEST_F(Cli, UseWritesTheDeviceConfiguration) {
  const std::string conf = m_dir.File("config/devices.conf");
  const std::string before =
      "# mine\n[video /dev/video3]\nname = Conexant Capture (USB)\ndefault = yes\n\n[audio]\npcm = filecap\n";
  WriteFile(conf, before);
  Result unknown = Run({"devices", "--use", "Hauppauge 999"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_TRUE(HasLine(unknown.out, "zorvcap-cli: no device 'Hauppauge 999' (zorvcap-cli devices lists them)"))
      << unknown.out;
  EXPECT_EQ(ReadFile(conf), before);

  Result r = Run({"devices", "--use", "virtual"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(HasLine(r.out, conf + " now picks the virtual card")) << r.out;
  EXPECT_EQ(ReadFile(conf),
            "# mine\n[video /dev/video3]\nname = Conexant Capture (USB)\ndefault = no\n\n[audio]\npcm = filecap\n");
  Result listed = Run({"devices"});
  EXPECT_EQ(listed.out.find("unknown key"), std::string::npos) << "the file stays valid\n" << listed.out;
}

// A node the user may not open: the reason and the 'video' group, both in
// the listing and as the error of a --device that names it. Run as nobody
// against a root-only node made for the test.
TEST_F(Cli, APermissionErrorNamesTheVideoGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make the node and drop to nobody";
  // A build under a folder nobody may enter (root's home) cannot be run as
  // nobody. (Through env, as below: setpriv itself still has root's
  // capabilities when it starts its command.)
  const std::string nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups env ";
  const auto reachable = RunCommand(nobody + Quote(CliPath()) + " --version 2>&1 </dev/null");
  if (reachable.status != 0)
    GTEST_SKIP() << "nobody cannot run " << CliPath() << " (status " << reachable.status << "): " << reachable.out;
  std::string dir = "/tmp/zorv_locked.XXXXXX";
  if (!::mkdtemp(dir.data())) GTEST_SKIP() << std::strerror(errno);
  ::chmod(dir.c_str(), 0755);
  const std::string node = dir + "/video-locked";
  if (::mknod(node.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
    fs::remove_all(dir);
    GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
  }
  const std::string expected = "/video-locked cannot be used: open on " + node +
                               ": Permission denied; add your user to the 'video' group (sudo usermod -aG video "
                               "$USER, then log in again)";
  auto asNobody = [&](const std::vector<std::string>& args) {
    std::string command = nobody + "-u DISPLAY HOME=/nonexistent ZORV_CONFIG_DIR=/nonexistent/config " +
                          "ZORV_VIDEO_DEVICES=" + Quote(node) + " " + Quote(CliPath());
    for (const auto& a : args) command += " " + Quote(a);
    return RunCommand(command + " 2>&1 </dev/null");
  };
  auto listed = asNobody({"devices"});
  auto chosen = asNobody({"record", dir + "/x.avi", "--device", node});
  fs::remove_all(dir);
  EXPECT_EQ(listed.status, 0) << listed.out;
  EXPECT_TRUE(LineWith(listed.out, {"  (cannot be used) " + dir, expected})) << listed.out;
  EXPECT_EQ(chosen.status, 1) << chosen.out;
  EXPECT_TRUE(LineWith(chosen.out, {"zorvcap-cli: " + dir, expected})) << chosen.out;
}

// The hints: the group for a permission, the holders for a busy node (found
// through /proc), nothing made up for other errors.
TEST(DeviceHints, NameTheCauseAUserCanFix) {
  namespace filters = platform::devices::filters;
  EXPECT_EQ(filters::OpenHint(EACCES, "/dev/video0", false),
            "add your user to the 'video' group (sudo usermod -aG video $USER, then log in again)");
  EXPECT_NE(filters::OpenHint(EACCES, "", true).find("the 'audio' group"), std::string::npos);
  EXPECT_EQ(filters::OpenHint(EIO, "/dev/video0", false), "");
  EXPECT_EQ(filters::OpenHint(EBUSY, "/dev/video-none", false), "another program is using it");

  // A child holds /dev/full open; the hint names it.
  pid_t child = ::fork();
  if (child == 0) {
    int fd = ::open("/dev/full", O_RDONLY);
    (void)fd;
    ::execlp("sleep", "sleep", "5", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string hint;
  for (int i = 0; i < 100 && hint.find(std::to_string(child)) == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
    hint = filters::OpenHint(EBUSY, "/dev/full", false);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_NE(hint.find("in use by process "), std::string::npos) << hint;
  EXPECT_NE(hint.find(std::to_string(child) + " (sleep)"), std::string::npos) << hint;
}

// libavcodec and the libraries behind it are loaded for a recording that
// compresses and for nothing else, as the dynamic loader tells it.
TEST_F(Cli, CodecLibrariesLoadOnlyToCompress) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool loads;
  } cases[] = {
      {"still", {"still", m_dir.File("s.bmp")}, false},
      {"raw", {"record", m_dir.File("raw.avi"), "--seconds", "0.5", "--audio", "none"}, false},
      {"ffv1", {"record", m_dir.File("ffv1.avi"), "--seconds", "0.5", "--audio", "none", "--codec", "ffv1"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = m_dir.File("loader-" + c.name);
    m_env["LD_DEBUG"] = "files";
    m_env["LD_DEBUG_OUTPUT"] = log;  // the loader adds ".PID"
    Result r = Run(c.args);
    ASSERT_EQ(r.status, 0) << r.out;
    std::string loaded;
    for (const auto& e : fs::directory_iterator(m_dir.Path()))
      if (e.path().filename().string().rfind("loader-" + c.name + ".", 0) == 0) loaded += ReadFile(e.path());
    ASSERT_NE(loaded.find("file=libzorvplatform.so"), std::string::npos) << "no loader log";
    EXPECT_EQ(loaded.find("file=libavcodec.so") != std::string::npos, c.loads);
  }
}

// PNG stills, judged by Pillow: the size asked, a picture that is not blank.
TEST_F(Cli, StillAsPng) {
  std::string file = m_dir.File("still.png");
  Result r = Run({"still", file, "--size", "352x288", "--view", "200x150", "--standard", "pal"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(HasLine(r.out, "Saved a 24-bit PNG still of 200x150 to " + file)) << r.out;
  auto judged = RunCommand("/usr/bin/python3 -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
                           "print(im.format, im.mode, im.size[0], im.size[1], len(set(im.getdata())) > 16)\" " +
                           Quote(file) + " 2>&1");
  EXPECT_EQ(judged.out, "PNG RGB 200 150 True\n");
  for (const auto& e : fs::directory_iterator(m_dir.Path()))
    EXPECT_FALSE(e.path().filename().string().rfind("still.png.", 0) == 0) << "a temporary bitmap left: " << e.path();
}

// A recording's target is locked while it is written: a second recording to
// it, by the same name or another one, is refused and the first one's file
// and summary stay its own.
TEST_F(Cli, TargetOfAnotherRecordingIsRefused) {
  const std::string file = m_dir.File("same.avi"), log = m_dir.File("first.txt");
  fs::create_symlink(file, m_dir.File("other-name.avi"));
  pid_t first = Spawn({"record", file, "--seconds", "3", "--standard", "pal", "-y"}, log);
  WaitForFirstBytes(file);
  for (const std::string& name : {file, m_dir.File("other-name.avi"), m_dir.Path().string() + "/./same.avi"}) {
    SCOPED_TRACE(name);
    Result second = Run({"record", name, "--seconds", "1", "-y"});
    EXPECT_EQ(second.status, 1) << second.out;
    EXPECT_TRUE(HasLine(second.out, "zorvcap-cli: " + name + " is being written by another recording")) << second.out;
  }
  ASSERT_EQ(Wait(first), 0) << ReadFile(log);
  ExpectSummaryMatchesFile(ReadFile(log), file);
  EXPECT_NEAR(ParseSummary(ReadFile(log)).seconds, 3, 0.3);
}

// Side files that are the recording itself, by any spelling, are refused
// before the card opens, and the file they name is left as it was.
TEST_F(Cli, SideFilesThatAreTheRecordingAreRefused) {
  WriteFile(m_dir.File("same.srt"), "keep");
  fs::create_directories(m_dir.File("sub"));
  fs::create_symlink(m_dir.File("same.srt"), m_dir.File("link.srt"));
  fs::create_symlink(m_dir.File("new.srt"), m_dir.File("dangling.srt"));
  const std::vector<std::string> cases[] = {
      {"record", m_dir.File("same.srt"), "--captions", m_dir.File("same.srt")},
      {"record", m_dir.File("same.srt"), "--captions", m_dir.File("link.srt")},
      {"record", m_dir.File("sub/../same.srt"), "--captions", m_dir.File("same.srt")},
      {"record", m_dir.File("new.srt"), "--captions", m_dir.File("dangling.srt")},
      {"record", m_dir.File("same.srt"), "--log", m_dir.File("link.srt")},
      {"record", m_dir.File("x.avi"), "--captions", m_dir.File("new.srt"), "--log", m_dir.File("dangling.srt")},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[1] + " " + args[2] + " " + args[3]);
    std::vector<std::string> run = args;
    run.insert(run.end(), {"--standard", "ntsc", "--seconds", "1", "-y"});
    Result r = Run(run);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_TRUE(LineWith(r.out, {"zorvcap-cli: ", args.back(), " is "})) << r.out;
    EXPECT_EQ(r.out.find("Recorded"), std::string::npos) << r.out;
    EXPECT_EQ(ReadFile(m_dir.File("same.srt")), "keep");
    EXPECT_FALSE(fs::exists(m_dir.File("new.srt")));
    EXPECT_FALSE(fs::exists(m_dir.File("x.avi")));
  }
}

// "Kept" is said only of caption files that reached the disk whole: on a
// full disk the recording (elsewhere) is still summed up, the sidecar is
// named as failed and not as kept.
TEST_F(Cli, KeptOnlyForCaptionFilesWrittenWhole) {
  const std::string mount = m_dir.File("full");
  fs::create_directories(mount);
  if (::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=4k") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  // Fill it to the last block.
  RunCommand("dd if=/dev/zero of=" + Quote(mount + "/filler") + " bs=1k count=64 2>/dev/null");
  const std::string file = m_dir.File("rec.avi"), captions = mount + "/rec.srt";
  Result r = Run({"record", file, "--seconds", "3", "--standard", "ntsc", "--captions", captions});
  const bool present = fs::exists(captions);
  ::umount2(mount.c_str(), MNT_DETACH);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(HasLine(r.out, "Recorded ")) << r.out;
  EXPECT_EQ(r.out.find("Kept"), std::string::npos) << r.out;
  EXPECT_TRUE(LineWith(r.out, {"zorvcap-cli: cannot write the captions to " + captions})) << r.out;
  EXPECT_TRUE(present);
}

// --use never replaces a devices.conf it could not read (here: one its user
// may not read): the file stays, and the command fails saying so.
TEST_F(Cli, UseLeavesAnUnreadableConfigurationAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to nobody";
  std::string dir = "/tmp/zorv_conf.XXXXXX";
  if (!::mkdtemp(dir.data())) GTEST_SKIP() << std::strerror(errno);
  ::chmod(dir.c_str(), 0777);
  const std::string conf = dir + "/devices.conf", before = "[audio]\npcm = filecap\n";
  WriteFile(conf, before);
  ::chmod(conf.c_str(), 0600);  // root's own
  auto r = RunCommand("setpriv --reuid=65534 --regid=65534 --clear-groups env -u DISPLAY HOME=/nonexistent "
                      "ZORV_VIDEO_DEVICES= ZORV_DEVICES_CONF=" +
                      Quote(conf) + " " + Quote(CliPath()) + " devices --use virtual 2>&1 </dev/null");
  const std::string after = ReadFile(conf);
  fs::remove_all(dir);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(LineWith(r.out, {"zorvcap-cli: cannot read " + conf, "Permission denied", "left as it is"})) << r.out;
  EXPECT_EQ(after, before);
}
