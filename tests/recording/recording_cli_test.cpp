// zorvcap-cli as a user runs it: recordings in each audio quality and
// standard, drive-letter paths, plain failures, Ctrl-C, a killed process,
// a stalled process whose lost frames must not shift the timeline, and
// stills. Files judged by ffprobe/ffmpeg and Pillow. The child gets no
// display and no V4L2 devices, so the virtual card is what it records.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_fixture.h"
#include "recording_test_util.h"

namespace fs = std::filesystem;
using namespace recording_test;
using namespace std::chrono_literals;
using avi_test::Quote;
using avi_test::RunCommand;

namespace {

void ExpectStreamsEndTogether(const Probe& p) {
  int v = StreamOf(p, "video"), a = StreamOf(p, "audio");
  ASSERT_GE(v, 0);
  ASSERT_GE(a, 0);
  EXPECT_NEAR(p.extents.at(v).end, p.extents.at(a).end, 0.1);
}

}  // namespace

// Each audio quality and both frame rates, two seconds each.
TEST_F(Cli, RecordsEachQualityAndStandard) {
  struct Case {
    std::vector<std::string> options;
    std::string size, rate;  // rate: exact text, or "~" and the number
    std::string audioCodec, sampleRate, channels;
  };
  const Case cases[] = {
      {{"--audio", "radio", "--standard", "pal", "--size", "352x288"}, "352x288", "25/1", "pcm_u8", "22050", "1"},
      {{"--audio", "telephone", "--standard", "secam"}, "320x240", "25/1", "pcm_u8", "11025", "1"},
      {{"--audio", "none", "--standard", "ntsc", "--source", "svideo"}, "320x240", "30000/1001", "", "", ""},
      // Audio as master: the rate follows the audio clock, which the
      // virtual card's 29.97 matches to within a part per million.
      {{"--audio", "cd", "--standard", "ntsc", "--source", "composite"}, "320x240", "~29.97003", "pcm_s16le", "44100",
       "2"},
  };
  for (const Case& c : cases) {
    std::string file = m_dir.File("q.avi");
    std::vector<std::string> args = {"record", file, "--seconds", "2", "-y"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    SCOPED_TRACE(c.options[1] + " " + c.options[3]);
    Result r = Run(args);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Recorded "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" to " + file + " ("), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\r'), std::string::npos) << "no progress line when the output is not a terminal";

    Probe p = ProbeFile(file);
    ASSERT_EQ(p.status, 0) << p.other;
    EXPECT_EQ(p["0.codec_name"], "rawvideo");
    EXPECT_EQ(p["0.width"] + "x" + p["0.height"], c.size);
    double fps = Ratio(p["0.avg_frame_rate"]);
    if (c.rate[0] == '~')
      // With audio as master the video rate follows the audio clock: within
      // a few parts per ten thousand of 29.97, and far from 30 or 25.
      EXPECT_NEAR(fps, std::atof(c.rate.c_str() + 1), 3e-3);
    else
      EXPECT_EQ(p["0.r_frame_rate"], c.rate);
    EXPECT_NEAR(std::atoi(p["0.nb_frames"].c_str()), 2 * fps, kSanitized ? 8 : 4) << "frame times on the timeline";
    EXPECT_EQ(p["1.codec_name"], c.audioCodec);
    if (c.audioCodec.empty()) continue;
    EXPECT_EQ(p["1.sample_rate"], c.sampleRate);
    EXPECT_EQ(p["1.channels"], c.channels);
    ExpectStreamsEndTogether(p);
  }
}

TEST_F(Cli, ListsTheInputDevicesByName) {
  Result r = Run({"devices"});
  ASSERT_EQ(r.status, 0) << r.out;
  size_t video = r.out.find("Video input devices:\n"), audio = r.out.find("Audio input devices:\n");
  ASSERT_NE(video, std::string::npos) << r.out;
  ASSERT_NE(audio, std::string::npos) << r.out;
  size_t card = r.out.find("\n  Conexant Capture (virtual)\n"), tone = r.out.find("\n  Virtual Audio Input\n");
  EXPECT_TRUE(card > video && card < audio) << r.out;
  EXPECT_TRUE(tone != std::string::npos && tone > audio) << r.out;
}

// A drive-letter path lands in the folder drive C: maps to, and the program
// says where.
TEST_F(Cli, DriveLetterPath) {
  fs::create_directories(m_dir.File("clips"));
  Result r = Run({"record", "c:\\clips\\Take1.avi", "--seconds", "1", "--audio", "telephone"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::string where = m_dir.File("clips/Take1.avi");
  EXPECT_NE(r.out.find(where), std::string::npos) << r.out;
  Probe p = ProbeFile(where);
  ASSERT_EQ(p.status, 0) << p.other;
  EXPECT_EQ(p["1.sample_rate"], "11025");
}

TEST_F(Cli, FailuresExitNonZeroWithAPlainMessage) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  const Case cases[] = {
      {{"record", "/nonexistent-folder/x.avi", "--seconds", "5"}, 1, "/nonexistent-folder: No such file or directory"},
      {{"still", "/nonexistent-folder/x.bmp"}, 1, "/nonexistent-folder: No such file or directory"},
      {{"record", "x.avi", "--size", "12x12"}, 2, "bad size"},
      {{"record", "x.avi", "--size", "640x"}, 2, "bad size"},
      {{"record", "x.avi", "--standard", "mesecam"}, 2, "unknown standard"},
      {{"record", "x.avi", "--audio", "dolby"}, 2, "unknown audio quality"},
      {{"record", "x.avi", "--seconds", "-3"}, 2, "bad duration"},
      {{"record", "x.avi", "--seconds"}, 2, "--seconds needs a value"},
      {{"still", "x.bmp", "--depth", "8"}, 2, "bad depth"},
      {{"record"}, 2, "record needs a FILE"},
      {{"play", "x.avi"}, 2, "unknown command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args.back() : ""));
    Result r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    // A line of its own (libraries below may print lines of their own).
    std::string line = "zorvcap-cli: " + c.says;
    size_t at = r.out.find(line);
    EXPECT_TRUE(at != std::string::npos && (at == 0 || r.out[at - 1] == '\n')) << r.out;
  }
  EXPECT_FALSE(fs::exists(m_dir.File("x.avi")));
}

// `settings` shows the program's [Recording] section without writing, and
// sets it: a missing ZorvCap.ini is created whole with the program's
// defaults, other sections and keys of an existing one are kept, and a
// refused value leaves the file as it was. configparser judges the file.
TEST_F(Cli, SettingsShowsAndSetsTheRecordingSection) {
  const std::string ini = m_dir.File("config/ZorvCap.ini");
  auto read = [&] {
    return RunCommand("/usr/bin/python3 -c \"import configparser,sys; c=configparser.ConfigParser(); "
                      "c.optionxform=str; c.read_file(open(sys.argv[1])); "
                      "print(';'.join(s+':'+','.join(k+'='+v for k,v in c[s].items()) for s in c.sections()))\" " +
                      Quote(ini))
        .out;
  };
  Result shown = Run({"settings"});
  EXPECT_EQ(shown.status, 0) << shown.out;
  EXPECT_NE(shown.out.find("[Recording]\nCodec=raw\n"), std::string::npos) << shown.out;
  EXPECT_FALSE(fs::exists(ini)) << "showing wrote the file";

  Result set = Run({"settings", "--codec", "FFV1", "--quality", "70"});
  EXPECT_EQ(set.status, 0) << set.out;
  EXPECT_NE(set.out.find("[Recording]\nCodec=ffv1\nQuality=70\n"), std::string::npos) << set.out;
  EXPECT_EQ(read(),
            "ColorSetup:Brightness=128,Contrast=128,Saturation=128,Hue=128;SourceSelect:Source=1;"
            "VideoFormat:VideoFmt=1;Recording:Codec=ffv1,Quality=70\n");

  // An existing file: the program's other keys stay; "default" removes Quality.
  RunCommand("printf '[VideoFormat]\\nVideoFmt=0\\n[Recording]\\nCodec=mjpeg\\nQuality=40\\n' > " + Quote(ini));
  set = Run({"settings", "--quality", "default"});
  EXPECT_EQ(set.status, 0) << set.out;
  EXPECT_EQ(read(), "VideoFormat:VideoFmt=0;Recording:Codec=mjpeg\n");

  struct Refused {
    std::vector<std::string> args;
    std::string says;
  } refused[] = {
      {{"settings", "--codec", "divx"}, "unknown codec 'divx'"},
      {{"settings", "--quality", "101"}, "bad quality '101'"},
      {{"settings", "--codec", "h264", "--quality", "x"}, "bad quality 'x'"},
      {{"settings", "--container", "mp4"}, "'mp4' is no container (avi or mkv)"},
      {{"settings", "--audio", "96k"}, "'96k' is no sound format"},
      {{"settings", "--keep-rate", "maybe"}, "'maybe' is neither 0 nor 1"},
  };
  for (const Refused& r : refused) {
    Result out = Run(r.args);
    EXPECT_EQ(out.status, 2) << out.out;
    EXPECT_NE(out.out.find("zorvcap-cli: " + r.says), std::string::npos) << out.out;
    EXPECT_EQ(read(), "VideoFormat:VideoFmt=0;Recording:Codec=mjpeg\n") << r.says;
  }

  // The container, sound and keep-rate keys, written as the program reads
  // them; "default" removes one; a hand-edited value the program refuses is
  // shown with what the program does instead.
  set = Run({"settings", "--container", "MKV", "--audio", "48k24", "--keep-rate", "yes"});
  EXPECT_EQ(set.status, 0) << set.out;
  EXPECT_NE(set.out.find("Container=mkv\nAudio=48k24\nKeepRate=1\n"), std::string::npos) << set.out;
  EXPECT_EQ(read(), "VideoFormat:VideoFmt=0;Recording:Codec=mjpeg,Container=mkv,Audio=48k24,KeepRate=1\n");
  set = Run({"settings", "--audio", "default", "--keep-rate", "no"});
  EXPECT_EQ(set.status, 0) << set.out;
  EXPECT_EQ(read(), "VideoFormat:VideoFmt=0;Recording:Codec=mjpeg,Container=mkv,KeepRate=0\n");
  RunCommand("printf '[Recording]\\nContainer=mp4\\n' > " + Quote(ini));
  shown = Run({"settings"});
  EXPECT_EQ(shown.status, 0) << shown.out;
  EXPECT_NE(shown.out.find("Container: 'mp4' is no container (avi or mkv): ZorvCap records AVI"), std::string::npos)
      << shown.out;
}

// Ctrl-C ends the recording early and cleanly: exit 0 and a finished file.
TEST_F(Cli, InterruptStopsAndFinishesTheFile) {
  std::string file = m_dir.File("interrupted.avi");
  pid_t pid = Spawn({"record", file, "--seconds", "60", "--standard", "pal"});
  // 1.5 s from the file's first bytes.
  WaitForFirstBytes(file);
  std::this_thread::sleep_for(1500ms);
  ::kill(pid, SIGINT);
  ASSERT_EQ(Wait(pid), 0);
  Probe p = ProbeFile(file);
  ASSERT_EQ(p.status, 0) << p.other;
  EXPECT_GT(p.extents[0].end, 1.0);
  EXPECT_LT(p.extents[0].end, 3.0);
  EXPECT_NEAR(std::atoi(p["0.nb_frames"].c_str()) / 25.0, p.extents[0].end, 0.06)
      << "the header counts every frame: it was finished, not left at a checkpoint";
  ExpectStreamsEndTogether(p);
}

// The sound goes on to the end of the last picture, whichever way the
// recording stops: the card hands on its audio in blocks far longer than a
// frame, and at stop what was due is handed on too, so the file's tail is
// the tone, not silence put in for sound that never came (or missing sound).
TEST_F(Cli, SoundLastsToTheLastPicture) {
  for (bool interrupted : {false, true}) {
    SCOPED_TRACE(interrupted ? "Ctrl-C" : "--seconds");
    std::string file = m_dir.File("tail.avi");
    std::vector<std::string> args = {"record", file, "--seconds", interrupted ? "60" : "2", "--size", "176x144",
                                     "--standard", "pal", "--audio", "cd", "-y"};
    if (interrupted) {
      pid_t pid = Spawn(args);
      WaitForFirstBytes(file);
      std::this_thread::sleep_for(1300ms);
      ::kill(pid, SIGINT);
      ASSERT_EQ(Wait(pid), 0);
    } else {
      ASSERT_EQ(Run(args).status, 0);
    }
    Probe p = ProbeFile(file);
    ASSERT_EQ(p.status, 0) << p.other;
    // The audio is the master stream: sound short of the pictures would
    // squeeze them into its length, a faster frame rate.
    EXPECT_NEAR(Ratio(p["0.avg_frame_rate"]), 25.0, 0.05);
    const double pictures = std::atoi(p["0.nb_frames"].c_str()) / 25.0;
    // 16-bit stereo; the tone (a quarter of full scale) is exactly zero
    // only at isolated samples, inserted silence is a run of zeros.
    const std::string pcm = avi_test::DecodeAudio(file, "pcm_s16le");
    // At least half a second (a sanitizer build starts slowly); the length
    // that matters is the pictures', below.
    ASSERT_GE(pcm.size(), 44100u * 4 / 2);
    EXPECT_NEAR(double(pcm.size()) / (44100 * 4), pictures, 0.04) << "seconds of sound and of pictures, within a frame";
    size_t silentAtEnd = 0;
    for (size_t at = pcm.size() / 4; at-- > 0 && pcm.compare(at * 4, 4, std::string(4, '\0')) == 0;) ++silentAtEnd;
    EXPECT_LE(silentAtEnd, 44u) << "samples of silence at the end (1 ms is 44)";
  }
}

// Killed outright three seconds in: what was written up to about the last
// second still decodes, picture and sound.
TEST_F(Cli, KilledRecordingStillDecodes) {
  std::string file = m_dir.File("killed.avi");
  ASSERT_EQ(KillThreeSecondsIn(file, {"--size", "352x288"}), -SIGKILL);
  auto decoded = avi_test::DecodeAll(file);
  EXPECT_GE(decoded.frames, 50) << decoded.errors;
  std::string audio = avi_test::DecodeAudio(file, "pcm_s16le");
  EXPECT_GE(audio.size(), 2u * 44100 * 4);
}

// A process stalled (SIGSTOP): a short stall is absorbed by the card's
// queue of frames and loses nothing; over 1 s the card skips the frames it
// missed, they are written as empty chunks, and the picture still spans the
// recording as long as the sound does.
TEST_F(Cli, LostFramesKeepTheTimeline) {
  struct Case {
    std::chrono::milliseconds stall;
    int lostAtLeast, lostAtMost;
  } cases[] = {{200ms, 0, 0}, {1000ms, 10, 25}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stall.count());
    std::string file = m_dir.File("stalled.avi");
    pid_t pid = Spawn({"record", file, "--seconds", "4", "--standard", "pal", "-y"});
    std::this_thread::sleep_for(1500ms);
    ::kill(pid, SIGSTOP);
    std::this_thread::sleep_for(c.stall);
    ::kill(pid, SIGCONT);
    ASSERT_EQ(Wait(pid), 0);
    Probe p = ProbeFile(file);
    ASSERT_EQ(p.status, 0) << p.other;
    int chunks = std::atoi(p["0.nb_frames"].c_str());
    EXPECT_NEAR(chunks, 100, 5) << "every frame time has its chunk";
    // Empty chunks are the lost frames; ffprobe skips them.
    EXPECT_GE(chunks - p.extents[0].packets, c.lostAtLeast);
    EXPECT_LE(chunks - p.extents[0].packets, c.lostAtMost);
    EXPECT_EQ(p["0.r_frame_rate"], "25/1");
    ExpectStreamsEndTogether(p);
  }
}

// Stills at both depths, judged by Pillow: the view's size, a picture that
// is not blank.
TEST_F(Cli, StillAtBothDepths) {
  for (const char* depth : {"24", "16"}) {
    SCOPED_TRACE(depth);
    std::string file = m_dir.File(std::string("still") + depth + ".bmp");
    Result r = Run({"still", file, "--depth", depth, "--size", "352x288", "--view", "200x150", "--standard", "pal"});
    ASSERT_EQ(r.status, 0) << r.out;
    auto judged = RunCommand("/usr/bin/python3 -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
                             "print(im.format, im.size[0], im.size[1], len(set(im.convert('RGB').getdata())) > 16)\" " +
                             Quote(file) + " 2>&1");
    EXPECT_EQ(judged.out, "BMP 200 150 True\n");
  }
}

// ---- compressed recordings ----------------------------------------------------------

namespace {

// Video packets ffprobe reads, and how many of them are key frames, with
// the OpenDML indexes (use_odml 1) or the legacy 'idx1' (use_odml 0).
std::pair<int, int> KeyPackets(const std::string& file, int useOdml) {
  auto r = RunCommand("ffprobe -v error -use_odml " + std::to_string(useOdml) +
                      " -select_streams v:0 -show_entries packet=flags -of csv=p=0 " + Quote(file));
  int packets = 0, keys = 0;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    packets++;
    keys += line.find('K') != std::string::npos;
  }
  return {packets, keys};
}

// Frame checksums by presentation time, decoded to bgr24 (`ffmpeg -f framemd5`).
std::map<std::string, std::string> FrameMd5(const std::string& file) {
  auto r = RunCommand("ffmpeg -nostdin -v error -i " + Quote(file) + " -map 0:v -pix_fmt bgr24 -f framemd5 - 2>&1");
  std::map<std::string, std::string> sums;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell.substr(cell.find_first_not_of(' ')));
    if (fields.size() == 6) sums[fields[2]] = fields[5];
  }
  return sums;
}

}  // namespace

// Each codec, two seconds of PAL with CD audio: ffprobe names the codec and
// its FourCC, size, rate and frame count; both indexes mark the key frames
// the codec made (every frame of MJPEG and FFV1, one every two
// seconds of H.264); ffmpeg decodes every frame without a complaint; the
// picture's flashes meet the sound's clicks.
TEST_F(Cli, EachCodecIsReadAndDecodedByFfmpeg) {
  struct Case {
    const char* codec;
    const char* codecName;
    const char* tag;
    int framesPerKey;  // 1: every frame
  };
  const Case cases[] = {{"raw", "rawvideo", "[0][0][0][0]", 1},
                        {"ffv1", "ffv1", "FFV1", 1},
                        {"mjpeg", "mjpeg", "MJPG", 1},
                        {"h264", "h264", "H264", 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec);
    std::string file = m_dir.File(std::string(c.codec) + ".avi");
    Result r = Run({"record", file, "--seconds", "2", "--standard", "pal", "--size", "352x288", "--codec", c.codec});
    ASSERT_EQ(r.status, 0) << r.out;
    Probe p = ProbeFile(file);
    ASSERT_EQ(p.status, 0) << p.other;
    EXPECT_EQ(p["0.codec_name"], c.codecName);
    EXPECT_EQ(p["0.codec_tag_string"], c.tag);
    EXPECT_EQ(p["0.width"], "352");
    EXPECT_EQ(p["0.height"], "288");
    EXPECT_EQ(p["0.r_frame_rate"], "25/1");
    int frames = std::atoi(p["0.nb_frames"].c_str());
    EXPECT_NEAR(frames, 50, 6);
    EXPECT_EQ(p["1.codec_name"], "pcm_s16le");
    ExpectStreamsEndTogether(p);
    for (int odml : {1, 0}) {
      SCOPED_TRACE(odml ? "OpenDML index" : "idx1");
      auto [packets, keys] = KeyPackets(file, odml);
      EXPECT_EQ(packets, p.extents[0].packets);
      EXPECT_EQ(keys, (packets + c.framesPerKey - 1) / c.framesPerKey);
    }
    auto decoded = avi_test::DecodeAll(file);
    EXPECT_EQ(decoded.status, 0);
    EXPECT_EQ(decoded.errors, "");
    EXPECT_GE(decoded.frames, p.extents[0].packets);
    std::string marks = std::string(std::getenv("ZORV_BINARY_DIR") ? std::getenv("ZORV_BINARY_DIR") : ".") +
                        "/tests/zorv_sync_marks";
    auto sync = RunCommand(Quote(marks) + " " + Quote(file) + " | grep offsets");
    int paired = 0;
    double mean = 1, max = 1;
    ASSERT_EQ(std::sscanf(sync.out.c_str(), "offsets %d mean %lf max %lf", &paired, &mean, &max), 3) << sync.out;
    EXPECT_GE(paired, 1);
    EXPECT_LE(std::abs(max), 0.04) << "within a frame";
  }
}

// The virtual card's picture depends only on the frame number, so an FFV1
// recording decodes to exactly the frames of a raw one, time by time.
TEST_F(Cli, Ffv1IsLossless) {
  std::map<std::string, std::string> sums[2];
  const char* codecs[] = {"raw", "ffv1"};
  for (int i = 0; i < 2; ++i) {
    std::string file = m_dir.File(std::string("lossless-") + codecs[i] + ".avi");
    Result r = Run({"record", file, "--seconds", "3", "--standard", "pal", "--size", "352x288", "--audio", "none",
                    "--codec", codecs[i]});
    ASSERT_EQ(r.status, 0) << r.out;
    sums[i] = FrameMd5(file);
  }
  int compared = 0;
  for (const auto& [pts, sum] : sums[1]) {
    auto raw = sums[0].find(pts);
    if (raw == sums[0].end()) continue;
    compared++;
    EXPECT_EQ(sum, raw->second) << "frame at " << pts;
  }
  EXPECT_GE(compared, 40);
}

// Killed three seconds into a compressed recording: ffmpeg decodes at least
// two seconds of it without an error.
TEST_F(Cli, KilledCompressedRecordingStillDecodes) {
  for (const char* codec : {"h264", "ffv1"}) {
    SCOPED_TRACE(codec);
    std::string file = m_dir.File(std::string("killed-") + codec + ".avi");
    ASSERT_EQ(KillThreeSecondsIn(file, {"--size", "704x576", "--codec", codec}), -SIGKILL);
    auto decoded = avi_test::DecodeAll(file);
    EXPECT_EQ(decoded.status, 0);
    EXPECT_EQ(decoded.errors, "");
    EXPECT_GE(decoded.frames, 50);
    EXPECT_GE(avi_test::DecodeAudio(file, "pcm_s16le").size(), 2u * 44100 * 4);
  }
}
