// Caption keeping: the decoder's channels and fields, cues for SRT files,
// settled lines for the live printout, SCC lines and their time codes.
#include <gtest/gtest.h>

#include "line21_util.h"
#include "platform/media/line21/caption_files.h"
#include "platform/media/line21/cea608_encoder.h"

namespace line21_test {
namespace {

using Lines = std::vector<std::string>;

// Channel 2's codes: channel 1's with bit 3 of the first byte set.
CaptionPair OnChannel2(CaptionPair p) { return MakePair(static_cast<uint8_t>((p.b1 & 0x7F) | 0x08), p.b2 & 0x7F); }
Pairs OnChannel2(const Pairs& pairs) {
  Pairs out;
  for (const CaptionPair& p : pairs) out.push_back((p.b1 & 0x7F) >= 0x10 && (p.b1 & 0x7F) < 0x20 ? OnChannel2(p) : p);
  return out;
}
Pairs PopOn(const std::string& text) {
  return Cat({Twice(Misc::RCL), Twice(MakePair(0x14, 0x70)), Chars(text), Twice(Misc::EOC)});
}

TEST(CaptionChannels, EachDecoderShowsItsChannelOnly) {
  // CC1 and CC2 take turns in one field; an XDS packet (as field 2 carries
  // between CC3 captions) interrupts the text of the next caption.
  const Pairs xds = {MakePair(0x01, 0x03), Chars("PROGRAM")[0], Chars("PROGRAM")[1], MakePair(0x0F, 0x1D)};
  const Pairs stream = Cat({PopOn("FIRST"), OnChannel2(PopOn("SECOND")),
                            Twice(Misc::RCL), Twice(MakePair(0x14, 0x70)), Chars("TH"), xds,
                            Chars("IRD"), Twice(Misc::EOC)});
  const struct {
    int channel;
    Lines shown;
  } cases[] = {{1, {"THIRD"}}, {2, {"SECOND"}}};
  for (const auto& c : cases) {
    Cea608Decoder d(c.channel);
    Feed(d, stream);
    EXPECT_EQ(d.Displayed().Lines(), c.shown) << "channel " << c.channel;
  }
}

std::vector<CaptionCue> DemoCues(double fps, int64_t frameTime, int loops = 1) {
  CaptionCueTracker tracker;
  std::vector<CaptionCue> cues;
  const auto& stream = DemoCaptionStream(fps);
  int64_t frame = 0;
  for (int loop = 0; loop < loops; ++loop) {
    for (const CaptionPair& p : stream) {
      if (auto cue = tracker.Feed(p, frame * frameTime)) cues.push_back(*cue);
      ++frame;
    }
  }
  if (auto cue = tracker.Finish(frame * frameTime)) cues.push_back(*cue);
  return cues;
}

TEST(CaptionCues, DemoLoopGivesEveryCaptionAsItStoodOnScreen) {
  const std::vector<Lines> expected = DemoCaptions();
  const int64_t frameTime = 333667;
  std::vector<CaptionCue> cues = DemoCues(29.97, frameTime, 2);
  ASSERT_EQ(cues.size(), 2 * expected.size());
  for (size_t i = 0; i < cues.size(); ++i) {
    EXPECT_EQ(cues[i].lines, expected[i % expected.size()]) << "cue " << i;
    EXPECT_LT(cues[i].start, cues[i].end) << "cue " << i;
    if (i > 0) {
      EXPECT_LE(cues[i - 1].end, cues[i].start) << "cue " << i;
    }
  }
  // Pop-on captions show from the frame of the first end-of-caption code to
  // the one that replaces them; the encoder's schedule says which frames.
  std::vector<int> ends;
  Cea608Encoder(29.97).Encode(DemoCaptionScript(), kDemoLoopSeconds, &ends);
  EXPECT_EQ(cues[0].start, (ends[0] - 2) * frameTime);
  EXPECT_EQ(cues[0].end, (ends[1] - 2) * frameTime);
  // The second loop runs on the same timeline.
  const int64_t loopFrames = static_cast<int64_t>(DemoCaptionStream(29.97).size());
  EXPECT_EQ(cues[expected.size()].start, cues[0].start + loopFrames * frameTime);
}

TEST(CaptionCues, ChangesWithinACaptionAreNotCues) {
  CaptionCueTracker t;
  int64_t time = 0;
  std::vector<CaptionCue> cues;
  auto feed = [&](const Pairs& pairs) {
    for (const CaptionPair& p : pairs)
      if (auto cue = t.Feed(p, time++)) cues.push_back(*cue);
  };
  // Paint-on text added to, and its style changed, then one cell rewritten.
  feed(Cat({Twice(Misc::RDC), Twice(MakePair(0x14, 0x70)), Chars("AB"), Twice(MakePair(0x11, 0x2E)), Chars("C")}));
  EXPECT_TRUE(cues.empty());
  feed(Cat({Twice(MakePair(0x14, 0x70)), Chars("X")}));
  ASSERT_EQ(cues.size(), 1u);
  EXPECT_EQ(cues[0].lines, Lines{"AB C"});
  EXPECT_EQ(cues[0].start, 4);  // the first character's pair
  auto last = t.Finish(100);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->lines, Lines{"XB C"});
  EXPECT_EQ(last->start, cues[0].end);
  EXPECT_FALSE(t.Finish(200));
}

TEST(CaptionCues, LiveLinesComeOnceAsTheySettle) {
  SettledLines live;
  Lines printed;
  for (const CaptionPair& p : DemoCaptionStream(29.97))
    for (const std::string& line : live.Feed(p)) printed.push_back(line);
  const Lines expected = {"ZORVCAP CLOSED CAPTIONS", "Pop-on caption line 21", "Special characters:",
                          "\u266A \u00BD \u00AE \u2122 \u00E9\u00E8 \u00D1 \u00C9 \u00DC \u00E7 \u266A",
                          "Underlined cyan", "Roll-up captions scroll", "one line at a time,", "three rows deep.",
                          "The top line rolls away.", "Paint-on text appears", "character by character,",
                          "rows get rewritten.", "This demo repeats every 24 s."};
  EXPECT_EQ(printed, expected);
}

TEST(CaptionFileTimes, SrtAndDropFrameTimeCodes) {
  const struct {
    int64_t time;
    const char* srt;
  } srt[] = {{-5, "00:00:00,000"}, {0, "00:00:00,000"}, {13346680, "00:00:01,335"},
             {36'000'000'000 + 599'994, "01:00:00,060"}, {(99LL * 3600 + 59 * 60 + 59) * 10'000'000, "99:59:59,000"}};
  for (const auto& c : srt) EXPECT_EQ(SrtTime(c.time), c.srt) << c.time;
  const struct {
    int64_t frame;
    const char* code;
  } df[] = {{0, "00:00:00;00"},     {29, "00:00:00;29"},     {1799, "00:00:59;29"}, {1800, "00:01:00;02"},
            {3597, "00:01:59;29"},  {3598, "00:02:00;02"},   {17981, "00:09:59;29"}, {17982, "00:10:00;00"},
            {17984, "00:10:00;02"}, {107892, "01:00:00;00"}};
  for (const auto& c : df) EXPECT_EQ(DropFrameTimecode(c.frame), c.code) << c.frame;
  // A frame's stream time (whole 100 ns units) maps back to that frame.
  for (int64_t f : {0LL, 1LL, 29LL, 1800LL, 107892LL}) EXPECT_EQ(NtscFrameAt(f * 333667), f) << f;
}

TEST(CaptionFileTimes, SccLinesAreRunsOfConsecutiveFrames) {
  SccLineBuilder b;
  std::vector<std::string> lines;
  auto feed = [&](CaptionPair p, int64_t frame) {
    if (auto line = b.Feed(p, frame)) lines.push_back(*line);
  };
  feed(kNullPair, 0);
  feed(Ctl(Misc::RCL), 40);
  feed(Ctl(Misc::RCL), 41);
  feed(MakePair('H', 'i'), 42);
  feed(kNullPair, 43);  // ends the run
  feed(Ctl(Misc::EOC), 50);
  feed(Ctl(Misc::EOC), 52);  // a frame missing: a new line at its own time
  EXPECT_EQ(lines, (std::vector<std::string>{"00:00:01;10\t9420 9420 c8e9\n\n", "00:00:01;20\t942f\n\n"}));
  EXPECT_EQ(b.Finish(), std::optional<std::string>("00:00:01;22\t942f\n\n"));
  EXPECT_FALSE(b.Finish());
}

}  // namespace
}  // namespace line21_test
