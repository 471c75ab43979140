// Recordings as archives keep them, judged by ffprobe and ffmpeg: every
// codec carries the picture's shape (BT.601's sample aspect, a 4:3 frame),
// the order of the fields the virtual card weaves (top first for PAL,
// bottom first for NTSC) where the codec or the container holds it, and
// the standard's colours.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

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

}  // namespace

// Every codec in AVI and Matroska at full PAL and NTSC height: a 4:3
// picture of BT.601 samples; the field order and the standard's colours
// wherever the codec or the container carries them (H.264 codes the
// fields; Matroska says them for every codec); FFV1 makes every frame a key
// frame; ffmpeg decodes each file whole, the sound too.
TEST_F(Cli, EveryCodecKeepsThePicturesShapeFieldsAndColours) {
  for (const char* container : {"avi", "mkv"}) {
    const bool mkv = std::string(container) == "mkv";
    for (const Standard& s : kStandards) {
      for (const Codec& c : kCodecs) {
        SCOPED_TRACE(std::string(container) + " " + s.name + " " + c.name);
        const std::string file = m_dir.File(std::string(s.name) + "-" + c.name + "." + container);
        Result r = Run({"record", file, "--seconds", "1", "--standard", s.name, "--size", s.size, "--codec", c.name});
        ASSERT_EQ(r.status, 0) << r.out;
        auto v = StreamFields(file, "v:0",
                              "sample_aspect_ratio,display_aspect_ratio,field_order,color_space,color_primaries");
        EXPECT_EQ(v["display_aspect_ratio"], "4:3");
        EXPECT_EQ(v["sample_aspect_ratio"], s.sar);
        if (mkv || c.bitstreamSaysFields) EXPECT_EQ(v["field_order"], s.fieldOrder);
        if (mkv || c.bitstreamSaysMatrix) EXPECT_EQ(v["color_primaries"], s.colours);
        if (c.bitstreamSaysMatrix) EXPECT_EQ(v["color_space"], s.colours);
        EXPECT_EQ(StreamFields(file, "a:0", "codec_name")["codec_name"], "pcm_s16le");
        if (std::string(c.name) == "ffv1") {
          auto [packets, keys] = KeyPackets(file);
          EXPECT_GE(packets, 12);
          EXPECT_EQ(keys, packets) << "every FFV1 frame a key frame";
        }
        auto decoded = avi_test::DecodeAll(file);
        EXPECT_EQ(decoded.status, 0);
        EXPECT_EQ(decoded.errors, "");
        EXPECT_GE(decoded.frames, 12) << "most of a second, whatever a loaded machine drops";
        if (mkv) {
          // The summary is read back from the Matroska file as from an AVI one.
          cli_judge::Summary sum = cli_judge::ParseSummary(r.out);
          ASSERT_TRUE(sum.found) << r.out;
          cli_judge::VideoProbe p = cli_judge::ProbeVideo(file);
          EXPECT_EQ(sum.written, std::atol(p.f["nb_read_packets"].c_str()));
          EXPECT_EQ(std::to_string(sum.width) + "x" + std::to_string(sum.height), s.size);
          EXPECT_NEAR(sum.fps, s.name == std::string("pal") ? 25.0 : 29.97, 0.01);
        }
      }
    }
  }
}

}  // namespace recording_test
