// Recordings as archives keep them, judged by ffprobe and ffmpeg: every
// codec carries the picture's shape (BT.601's sample aspect, a 4:3 frame),
// the order of the fields the virtual card weaves (top first for PAL,
// bottom first for NTSC) where the codec or the container holds it, and
// the standard's colours.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cli_fixture.h"

namespace recording_test {
namespace {

// One stream's fields as ffprobe prints them (`key=value` lines).
std::map<std::string, std::string> StreamFields(const std::string& file, const std::string& stream,
                                                const std::string& entries) {
  auto r = RunCommand("ffprobe -v error -select_streams " + stream + " -show_entries stream=" + entries +
                      " -of default=noprint_wrappers=1 " + Quote(file) + " 2>&1");
  std::map<std::string, std::string> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    if (size_t eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  return out;
}

struct Standard {
  const char* name;
  const char* size;
  const char* sar;
  const char* fieldOrder;  // as ffprobe names it
  const char* colours;     // ffprobe's name of the primaries and the matrix
};
constexpr Standard kStandards[] = {{"pal", "704x576", "12:11", "tt", "bt470bg"},
                                   {"ntsc", "704x480", "10:11", "bb", "smpte170m"}};

struct Codec {
  const char* name;
  bool bitstreamSaysFields;   // H.264 codes the fields; AVI keeps the order only in 'vprp', which ffprobe does not read
  bool bitstreamSaysMatrix;   // the decoder's own matrix stands for the container's
};
constexpr Codec kCodecs[] = {{"raw", false, false}, {"ffv1", false, false}, {"mjpeg", false, false},
                             {"h264", true, true}};

// Video packets, and how many of them are key frames.
std::pair<int, int> KeyPackets(const std::string& file) {
  auto r = RunCommand("ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 " + Quote(file));
  int packets = 0, keys = 0;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    packets++;
    keys += line.find('K') != std::string::npos;
  }
  return {packets, keys};
}


// Where the last whole top-level element of a Matroska file's Segment ends:
// what a reader has once it drops an element cut short at the end.
uint64_t EndOfWholeElements(const std::string& bytes) {
  size_t at = 0;
  // A variable-length integer; its length marker kept for IDs, dropped for sizes.
  auto vint = [&](bool keepMarker, uint64_t* value) {
    if (at >= bytes.size()) return false;
    const uint8_t first = uint8_t(bytes[at]);
    int length = 1;
    while (length <= 8 && !(first & (0x80 >> (length - 1)))) ++length;
    if (length > 8 || at + length > bytes.size()) return false;
    *value = keepMarker ? first : first & (0xFF >> length);
    for (int i = 1; i < length; ++i) *value = (*value << 8) | uint8_t(bytes[at + i]);
    at += length;
    return true;
  };
  uint64_t id = 0, size = 0;
  if (!vint(true, &id) || !vint(false, &size)) return 0;  // the EBML header
  at += size;
  if (!vint(true, &id) || id != 0x18538067 || !vint(false, &size)) return 0;  // the Segment
  uint64_t whole = at;
  while (vint(true, &id) && vint(false, &size) && size <= bytes.size() - at) {
    at += size;
    whole = at;
  }
  return whole;
}

}  // namespace

// Every codec in AVI and Matroska at full PAL and NTSC height: a 4:3
// picture of BT.601 samples; the field order and the standard's colours
// wherever the codec or the container carries them (H.264 codes the
// fields; Matroska says them for every codec); FFV1 makes every frame a key
// frame; ffmpeg decodes each file whole, the sound too.
TEST_F(Cli, EveryCodecKeepsThePicturesShapeFieldsAndColours) {
  for (const Standard& s : kStandards) {
    for (const Codec& c : kCodecs) {
      // The AVI and the Matroska recording run side by side.
      std::vector<std::pair<std::string, pid_t>> runs;
      for (const char* container : {"avi", "mkv"}) {
        const std::string file = m_dir.File(std::string(s.name) + "-" + c.name + "." + container);
        // Two seconds: a sanitizer build's first compressed frame can take
        // more than one to reach the file.
        runs.emplace_back(file, Spawn({"record", file, "--seconds", "2", "--standard", s.name, "--size", s.size,
                                       "--codec", c.name},
                                      file + ".out"));
      }
      for (const auto& [file, pid] : runs) {
        const bool mkv = file.ends_with(".mkv");
        SCOPED_TRACE(file);
        const int status = Wait(pid);
        std::ifstream in(file + ".out");
        const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_EQ(status, 0) << out;
        auto v = StreamFields(file, "v:0",
                              "sample_aspect_ratio,display_aspect_ratio,field_order,color_space,color_primaries");
        EXPECT_EQ(v["display_aspect_ratio"], "4:3");
        EXPECT_EQ(v["sample_aspect_ratio"], s.sar);
        if (mkv || c.bitstreamSaysFields) {
          EXPECT_EQ(v["field_order"], s.fieldOrder);
        }
        if (mkv || c.bitstreamSaysMatrix) {
          EXPECT_EQ(v["color_primaries"], s.colours);
        }
        if (c.bitstreamSaysMatrix) {
          EXPECT_EQ(v["color_space"], s.colours);
        }
        EXPECT_EQ(StreamFields(file, "a:0", "codec_name")["codec_name"], "pcm_s16le");
        if (std::string(c.name) == "ffv1") {
          auto [packets, keys] = KeyPackets(file);
          EXPECT_GE(packets, kSanitized ? 6 : 12);
          EXPECT_EQ(keys, packets) << "every FFV1 frame a key frame";
        }
        auto decoded = avi_test::DecodeAll(file);
        EXPECT_EQ(decoded.status, 0);
        EXPECT_EQ(decoded.errors, "");
        EXPECT_GE(decoded.frames, kSanitized ? 6 : 12) << "most of a second, whatever a loaded machine drops";
        if (mkv) {
          // The summary is read back from the Matroska file as from an AVI one.
          cli_judge::Summary sum = cli_judge::ParseSummary(out);
          ASSERT_TRUE(sum.found) << out;
          cli_judge::VideoProbe p = cli_judge::ProbeVideo(file);
          EXPECT_EQ(sum.written, std::atol(p.f["nb_read_packets"].c_str()));
          EXPECT_EQ(std::to_string(sum.width) + "x" + std::to_string(sum.height), s.size);
          EXPECT_NEAR(sum.fps, s.name == std::string("pal") ? 25.0 : 29.97, 0.01);
        }
      }
    }
  }
}

namespace {
// "pts hash" of each frame line of a framemd5 listing.
std::vector<std::string> FrameHashes(const std::string& listing) {
  std::vector<std::string> out;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cells;
    std::istringstream row(line);
    for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell.substr(cell.find_first_not_of(' ')));
    if (cells.size() == 6) out.push_back(cells[2] + " " + cells[5]);
  }
  return out;
}
}  // namespace

// The checksums kept while recording raw and FFV1 video, in AVI and in
// Matroska, are ffmpeg's framemd5 of the finished file, hash for hash; a
// lossy codec is refused before the card opens.
TEST_F(Cli, FrameChecksumsWhileRecordingAreFfmpegs) {
  for (const char* container : {"avi", "mkv"}) {
    for (const char* codec : {"raw", "ffv1"}) {
      SCOPED_TRACE(std::string(container) + " " + codec);
      const std::string file = m_dir.File(std::string("sums-") + codec + "." + container);
      const std::string sums = m_dir.File(std::string("sums-") + codec + "-" + container + ".framemd5");
      Result r = Run({"record", file, "--seconds", "2", "--standard", "pal", "--size", "352x288", "--codec", codec,
                      "--framemd5", sums});
      ASSERT_EQ(r.status, 0) << r.out;
      std::ifstream in(sums);
      const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto ours = FrameHashes(kept);
      const auto theirs =
          FrameHashes(RunCommand("ffmpeg -nostdin -v error -i " + Quote(file) + " -map 0:v -f framemd5 -").out);
      EXPECT_GE(ours.size(), 25u) << "most of two seconds, whatever a loaded machine drops";
      EXPECT_EQ(ours, theirs);
    }
  }
  Result lossy = Run({"record", m_dir.File("lossy.mkv"), "--codec", "h264", "--framemd5", m_dir.File("lossy.md5")});
  EXPECT_EQ(lossy.status, 2) << lossy.out;
  EXPECT_NE(lossy.out.find("--framemd5 needs raw or lossless video"), std::string::npos) << lossy.out;
}

// 48 kHz stereo sound at 16 and 24 bits from the virtual card, in AVI (24
// bits as WAVE_FORMAT_EXTENSIBLE) and in Matroska: ffprobe reads the format
// and ffmpeg decodes the sound whole, as long as the pictures.
TEST_F(Cli, ArchivalSoundAt48kHz) {
  struct Case {
    const char* audio;
    const char* codec;
    bool extensible;  // AVI: WAVE_FORMAT_EXTENSIBLE (ffprobe names the subformat's tag, so the header is read)
  } cases[] = {{"48k", "pcm_s16le", false}, {"48k24", "pcm_s24le", true}};
  for (const char* container : {"avi", "mkv"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(container) + " " + c.audio);
      const std::string file = m_dir.File(std::string("sound-") + c.audio + "." + container);
      Result r = Run({"record", file, "--seconds", "2", "--audio", c.audio, "--audio-device", "virtual"});
      ASSERT_EQ(r.status, 0) << r.out;
      auto a = StreamFields(file, "a:0", "codec_name,sample_rate,channels");
      EXPECT_EQ(a["codec_name"], c.codec);
      EXPECT_EQ(a["sample_rate"], "48000");
      EXPECT_EQ(a["channels"], "2");
      if (std::string(container) == "avi") {
        std::ifstream in(file, std::ios::binary);
        std::string head(size_t(256) << 10, '\0');
        in.read(head.data(), std::streamsize(head.size()));
        // The audio 'strf': WAVEFORMATEX's tag, and for the extensible form
        // its size of 22 extra bytes and the PCM subformat.
        const size_t strf = head.find("strf", head.find("auds"));
        ASSERT_NE(strf, std::string::npos);
        const std::string wave = head.substr(strf + 8, 40);
        const std::string tag = c.extensible ? std::string("\xFE\xFF", 2) : std::string("\x01\x00", 2);
        EXPECT_EQ(wave.substr(0, 2), tag);
        if (c.extensible) {
          EXPECT_EQ(wave.substr(16, 2), std::string("\x16\x00", 2)) << "cbSize 22";
          EXPECT_EQ(wave.substr(24, 4), std::string("\x01\x00\x00\x00", 4)) << "KSDATAFORMAT_SUBTYPE_PCM";
        }
      }
      auto decoded = RunCommand("ffmpeg -nostdin -v error -i " + Quote(file) + " -map 0:a -f s32le - 2>&1 | wc -c");
      const double seconds = std::atof(decoded.out.c_str()) / (48000.0 * 2 * 4);
      EXPECT_NEAR(seconds, 2.0, 0.25);
    }
  }
}

// A recording timed to start a few seconds ahead: nothing is written
// before the time, the file appears at it, and it lasts as long as asked.
TEST_F(Cli, StartsAtTheTimeAsked) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t at = std::chrono::system_clock::to_time_t(now) + 5;
  std::tm local{};
  ::localtime_r(&at, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  const std::string file = m_dir.File("timed.avi");
  const std::string output = m_dir.File("timed.out");
  pid_t pid = Spawn({"record", file, "--seconds", "2", "--start-at", text, "--audio", "none"}, output);
  const auto start = std::chrono::system_clock::from_time_t(at);
  std::error_code ec;
  while (!(std::filesystem::exists(file, ec) && std::filesystem::file_size(file, ec) > 0) &&
         std::chrono::system_clock::now() < start + std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const double late = std::chrono::duration<double>(std::chrono::system_clock::now() - start).count();
  EXPECT_GE(late, -0.05) << "written before " << text;
  EXPECT_LE(late, 0.5) << "the card opened early, so the file starts at once";
  ASSERT_EQ(Wait(pid), 0);
  std::ifstream in(output);
  const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  cli_judge::ExpectSummaryMatchesFile(out, file);
  EXPECT_NEAR(cli_judge::ParseSummary(out).seconds, 2.0, 0.2);
  // A time of day that is not one is refused.
  EXPECT_EQ(Run({"record", m_dir.File("x.avi"), "--start-at", "25:00"}).status, 2);
}

// A Matroska recording of each codec killed (kill -9) at a random moment:
// ffmpeg reads it without an error (but for a cluster the kill cut short
// in its write), and its pictures and sound reach to
// within a second of the cut (clusters are flushed as they close). The cut
// is placed by the wall clock; a sanitizer's build runs its encoders and
// writer slowly enough to fall behind the card, so there the file may end
// further from the cut without any cluster being held back.
constexpr double kCutSlack = kSanitized ? 3.0 : 1.0;
TEST_F(Cli, KilledMatroskaPlaysToWithinASecondOfTheCut) {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> cutMs(1500, 3500);
  for (const Codec& c : kCodecs) {
    SCOPED_TRACE(c.name);
    const std::string file = m_dir.File(std::string("killed-") + c.name + ".mkv");
    pid_t pid = Spawn({"record", file, "--seconds", "60", "--standard", "pal", "--size", "704x576", "--codec", c.name});
    WaitForFirstBytes(file);
    // The header comes as the graph starts; the first cluster (half a
    // second of pictures at most) once frames flow: the stream's clock is
    // then at most half a second in.
    std::error_code ec;
    const auto header = std::filesystem::file_size(file, ec);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::filesystem::file_size(file, ec) <= header && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto first = std::chrono::steady_clock::now();
    const int cut = cutMs(random);
    std::this_thread::sleep_for(std::chrono::milliseconds(cut));
    ::kill(pid, SIGKILL);
    const double atCut = 0.5 + std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
    ASSERT_EQ(Wait(pid), -SIGKILL);
    auto decoded = avi_test::DecodeAll(file);
    EXPECT_EQ(decoded.status, 0);
    // A kill can land inside the write of a closing cluster: the element
    // cut short there is all a reader may find wrong.
    if (!decoded.errors.empty()) {
      std::ifstream in(file, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const uint64_t whole = EndOfWholeElements(bytes);
      EXPECT_GT(bytes.size(), whole) << decoded.errors;
      EXPECT_GT(whole, bytes.size() / 2);
      const std::string cut = m_dir.File(std::string("whole-") + c.name + ".mkv");
      std::ofstream(cut, std::ios::binary).write(bytes.data(), std::streamsize(whole));
      EXPECT_EQ(avi_test::DecodeAll(cut).errors, "") << "the elements written whole before the kill";
    }
    for (const char* stream : {"v:0", "a:0"}) {
      auto r = RunCommand("ffprobe -v error -select_streams " + std::string(stream) +
                          " -show_entries packet=pts_time -of csv=p=0 " + Quote(file));
      const size_t last = r.out.find_last_of('\n', r.out.size() >= 2 ? r.out.size() - 2 : 0);
      const double end = std::atof(r.out.c_str() + (last == std::string::npos ? 0 : last + 1));
      EXPECT_GE(end, atCut - kCutSlack) << stream << " cut " << cut << " ms after the first cluster";
    }
  }
}

}  // namespace recording_test
