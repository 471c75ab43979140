// Sound and picture stay together when the sound card's clock and the video
// card's run apart, and when the recorder is held up. The judge reads the
// file as a player does: ffmpeg decodes picture and sound, frames and
// samples timed by the file's own header, and the virtual card's flashes
// are paired with its clicks (zorv_sync_marks). The marks are whole
// seconds of true time, taken by each device on its own clock.
//
// Clock drift is shown over 12 s at +-20000 ppm: the same 240 ms of drift
// that 2 minutes at +-2000 ppm build up, in a tenth of the time.
#include <fcntl.h>

#include <cmath>
#include <cctype>
#include <cstring>
#include <fstream>

#include "cli_fixture.h"

namespace recording_test {
namespace {

struct Marks {
  int paired = 0;
  int unpaired = -1;
  double worst = 1;  // seconds
  double mean = 1;   // seconds, signed: the picture after the sound
};

Marks JudgeMarks(const std::string& file) {
  const char* dir = std::getenv("ZORV_BINARY_DIR");
  const std::string judge = std::string(dir ? dir : ".") + "/tests/zorv_sync_marks";
  auto r = RunCommand(Quote(judge) + " " + Quote(file) + " | grep offsets");
  Marks m;
  if (std::sscanf(r.out.c_str(), "offsets %d mean %lf max %lf unpaired %d", &m.paired, &m.mean, &m.worst,
                  &m.unpaired) != 4)
    ADD_FAILURE() << file << ": " << r.out;
  return m;
}

// The file as it would be without the correction: the same chunks, the
// header's video rate put back to the nominal 25 frames a second.
std::string WithNominalRate(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // 'strh', its size, then 'vids': the video stream's header.
  size_t strh = bytes.find("strh");
  while (strh != std::string::npos && bytes.compare(strh + 8, 4, "vids") != 0) strh = bytes.find("strh", strh + 4);
  EXPECT_NE(strh, std::string::npos);
  if (strh == std::string::npos) return file;
  const uint32_t scale = 1, rate = 25;
  std::memcpy(&bytes[strh + 28], &scale, 4);  // dwScale
  std::memcpy(&bytes[strh + 32], &rate, 4);   // dwRate
  const std::string out = file + ".nominal.avi";
  std::ofstream(out, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  return out;
}

// The signed number just before `after` in `text` ("+212 ppm against"), if any.
std::optional<long> NumberBefore(const std::string& text, const std::string& after) {
  const size_t at = text.find(after);
  if (at == std::string::npos || at == 0) return std::nullopt;
  size_t begin = at;
  while (begin > 0 && std::isdigit(static_cast<unsigned char>(text[begin - 1]))) --begin;
  if (begin > 0 && (text[begin - 1] == '+' || text[begin - 1] == '-')) --begin;
  if (begin == at) return std::nullopt;
  return std::stol(text.substr(begin, at - begin));
}

std::optional<double> ReportedPpm(const std::string& output) {
  // "audio clock +212 ppm against the video", wherever the summary put it.
  for (size_t at = output.find("audio clock "); at != std::string::npos; at = output.find("audio clock ", at + 1)) {
    const std::string rest = output.substr(at + 12);
    if (rest.empty() || (rest[0] != '+' && rest[0] != '-')) continue;
    if (auto n = NumberBefore(rest, " ppm against the video"); n && rest.find(" ppm against the video") < 12)
      return double(*n);
  }
  return std::nullopt;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

// Each drift with the audio as master (the header's video rate follows the
// sound), with --keep-rate (the header says 25/1, the sound is brought to
// the video's clock) and in Matroska (no header rate: the sound always
// follows the video's clock): every mark from the first second to the last
// within 20 ms; the measured drift within 50 ppm of the injected one. The
// recordings run at once (each is small).
TEST_F(Cli, MarksStayTogetherWhileTheClocksRunApart) {
  struct Case {
    int ppm;
    bool keepRate;
    int videoPpm = 0;  // a slow picture clock: its late frames are no gaps
    bool matroska = false;
    bool audio24 = false;  // --audio 48k24: the 24-bit sound follows the clock too
  };
  const Case cases[] = {{-20000, false}, {0, false},          {20000, false},           {-20000, true},
                        {0, true},       {20000, true},       {0, false, -20000},       {-20000, false, 0, true, true},
                        {20000, false, 0, true}};
  struct Running {
    Case c;
    std::string file, output;
    pid_t pid;
  };
  std::vector<Running> runs;
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.ppm) + "v" + std::to_string(c.videoPpm) +
                             (c.keepRate ? "-keep" : "-master") + (c.matroska ? ".mkv" : ".avi");
    const std::string conf = m_dir.File(name + ".conf");
    std::ofstream(conf) << "[virtual]\naudio_clock_ppm = " << c.ppm << "\nvideo_clock_ppm = " << c.videoPpm << "\n";
    m_env["ZORV_DEVICES_CONF"] = conf;
    std::vector<std::string> args = {"record", m_dir.File(name), "--seconds", "12", "--standard", "pal",
                                     "--size", "176x144", "--device", "virtual", "--audio-device", "virtual"};
    if (c.keepRate) args.push_back("--keep-rate");
    if (c.audio24) args.insert(args.end(), {"--audio", "48k24"});
    const std::string output = m_dir.File(name + ".out");
    runs.push_back({c, m_dir.File(name), output, Spawn(args, output)});
  }
  for (Running& r : runs) {
    const char* how = r.c.matroska ? (r.c.audio24 ? "), Matroska, 24-bit sound" : "), Matroska")
                      : r.c.keepRate ? "), keeping the rate"
                                     : "), audio as master";
    SCOPED_TRACE(std::to_string(r.c.ppm) + " ppm (picture " + std::to_string(r.c.videoPpm) + how);
    ASSERT_EQ(Wait(r.pid), 0) << ReadText(r.output);
    const std::string said = ReadText(r.output);
    const auto ppm = ReportedPpm(said);
    ASSERT_TRUE(ppm) << said;
    const double expected = ((1 + r.c.ppm / 1e6) / (1 + r.c.videoPpm / 1e6) - 1) * 1e6;
    EXPECT_NEAR(*ppm, expected, 50) << said;
    // Warned while recording exactly when the drift is large.
    EXPECT_EQ(said.find("the audio clock runs") != std::string::npos, expected != 0) << said;
    if (r.c.videoPpm) {
      // Frames 2% late are no gaps (taken for gaps, one in 25 would be an
      // empty chunk); a busy machine may still drop one.
      const auto dropped = NumberBefore(said, " dropped");
      ASSERT_TRUE(dropped) << said;
      EXPECT_LE(*dropped, 2) << said;
    }

    Probe p = ProbeFile(r.file);
    ASSERT_EQ(p.status, 0) << p.other;
    if (r.c.keepRate || r.c.matroska || expected == 0) {
      EXPECT_EQ(p["0.r_frame_rate"], "25/1");
      EXPECT_EQ(p["0.avg_frame_rate"], "25/1");
    }
    // Both streams last as long, by the file's own time.
    EXPECT_NEAR(p.extents[0].end, p.extents[1].end, 0.04);

    const Marks m = JudgeMarks(r.file);
    EXPECT_GE(m.paired, 11);
    EXPECT_EQ(m.unpaired, 0);
    // A picture clock off the nominal one puts the whole seconds anywhere
    // in a frame: a flash then shows up to a frame early.
    EXPECT_LE(m.worst, r.c.videoPpm ? 0.041 : 0.020) << "a flash too far from its click";
    if (expected != 0 && !r.c.keepRate && !r.c.matroska) {
      // The witness: without the correction the same judge sees the marks
      // drift apart, 20 ms more every second.
      const Marks raw = JudgeMarks(WithNominalRate(r.file));
      EXPECT_GE(raw.worst, 0.15) << "the drift should show without the correction";
    }
  }
}

// A recorder held up for three seconds (SIGSTOP): the sound lost while it
// stood is put back as silence of its length, so the sound lasts as long as
// the picture, the header keeps 25 frames a second, the marks after it
// still meet, and the gap is told. AVI and Matroska are held up together.
TEST_F(Cli, AHeldUpRecorderKeepsSoundAndPictureTogether) {
  struct Running {
    std::string file, output;
    pid_t pid;
  };
  std::vector<Running> runs;
  for (const char* name : {"held.avi", "held.mkv"}) {
    const std::string file = m_dir.File(name), output = m_dir.File(std::string(name) + ".out");
    runs.push_back({file, output,
                    Spawn({"record", file, "--seconds", "9", "--standard", "pal", "--size", "176x144", "--device",
                           "virtual", "--audio-device", "virtual"},
                          output)});
  }
  for (const Running& r : runs) WaitForFirstBytes(r.file);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  for (const Running& r : runs) ::kill(r.pid, SIGSTOP);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  for (const Running& r : runs) ::kill(r.pid, SIGCONT);
  for (const Running& r : runs) {
    SCOPED_TRACE(r.file);
    ASSERT_EQ(Wait(r.pid), 0) << ReadText(r.output);
    const std::string said = ReadText(r.output);
    EXPECT_NE(said.find("sound lost, filled with silence"), std::string::npos) << said;
    Probe p = ProbeFile(r.file);
    ASSERT_EQ(p.status, 0) << p.other;
    EXPECT_EQ(p["0.r_frame_rate"], "25/1");
    EXPECT_NEAR(p.extents[0].end, p.extents[1].end, 0.04) << "sound as long as the picture, within a frame";
    // Two recorders at once on a loaded machine may drop a flash's frame,
    // which shows that flash a frame late; sound put back a little off after
    // the hold would move every later mark, and the mean with them.
    const Marks m = JudgeMarks(r.file);
    EXPECT_GE(m.paired, 5);
    EXPECT_LE(m.worst, 0.041);
    EXPECT_LE(std::abs(m.mean), 0.010);
  }
}

}  // namespace recording_test
