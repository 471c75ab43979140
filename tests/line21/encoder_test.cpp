// The caption encoder and its demonstration stream, judged by our decoder and
// by ffmpeg's closed-caption decoder reading the stream as a Scenarist file.
#include <algorithm>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "line21_util.h"
#include "platform/media/line21/cea608_encoder.h"

namespace line21_test {
namespace {

using Lines = std::vector<std::string>;

// Renders pairs as space-separated lowercase hex words, b1 then b2, so {0x94, 0x20} reads "9420".
std::string Words(const Pairs& pairs) {
  std::string out;
  char buf[8];
  for (const CaptionPair& p : pairs) {
    std::snprintf(buf, sizeof buf, "%02x%02x", p.b1, p.b2);
    if (!out.empty()) out += ' ';
    out += buf;
  }
  return out;
}

// Each case checks the pairs of one event as four-hex-digit words, control codes doubled.
// Printable characters carry odd parity in bit 7: 'H' (0x48, two one-bits) becomes c8 while 'I'
// (0x49, three) stays 49, and a lone last character is padded with a zero byte that becomes 80.
TEST(Line21Encoder, EventsAsCaptionFileWords) {
  const CaptionStyle yellow{CaptionColour::Yellow, false, false};
  const CaptionStyle red{CaptionColour::Red, false, false};
  const CaptionStyle cyanItalic{CaptionColour::Cyan, false, true};
  // clearRowFirst shows in the expected words as a doubled code right after the row's preamble.
  // The extended É follows its plain 'E' fallback, and the backspace closes the line.
  CaptionLine edited = TextLine(14, 0, "\u266A\u00C9\b");
  edited.clearRowFirst = true;
  struct Case {
    const char* what;
    CaptionEvent event;
    std::string words;
  };
  const Case cases[] = {
      {"pop-on at row 15 column 4", CaptionEvent::PopOn(0, {TextLine(14, 4, "HI")}),
       "9420 9420 94ae 94ae 94f2 94f2 c849 942f 942f"},
      {"roll-up", CaptionEvent::RollUp(0, 2, TextLine(14, 0, "OK")), "9425 9425 94ad 94ad 9470 9470 4fcb"},
      {"paint-on with a tab offset", CaptionEvent::PaintOn(0, {TextLine(0, 6, "A")}),
       "9429 9429 9152 9152 97a2 97a2 c180"},
      {"colour in the preamble", CaptionEvent::PopOn(0, {TextLine(14, 0, "A", yellow)}),
       "9420 9420 94ae 94ae 94ea 94ea c180 942f 942f"},
      {"mid-row colour takes the space's column",
       CaptionEvent::PaintOn(0, {CaptionLine{14, 0, {{"A ", {}}, {"B", red}}}}),
       "9429 9429 9470 9470 c180 91a8 91a8 c280"},
      {"coloured italics need two mid-row codes", CaptionEvent::PaintOn(0, {TextLine(14, 0, "A", cyanItalic)}),
       "9429 9429 9470 9470 9126 9126 91ae 91ae c180"},
      {"special, extended after its fallback, backspace, delete to end", CaptionEvent::PaintOn(0, {edited}),
       "9429 9429 9470 9470 94a4 94a4 9137 9137 4580 92a1 92a1 94a1 94a1"},
      {"erase displayed", CaptionEvent::Erase(0), "942c 942c"},
      {"erase non-displayed", CaptionEvent::ClearBuffer(0), "94ae 94ae"},
      {"roll-up four rows", CaptionEvent::RollUp(0, 4, TextLine(14, 0, "")), "94a7 94a7 94ad 94ad 9470 9470"},
  };
  // EventPairs gives an event's pairs with no frame placement, so the words hold no timing;
  // scheduling is Encode's work, tested further down.
  const Cea608Encoder encoder(29.97);
  for (const Case& c : cases) EXPECT_EQ(Words(encoder.EventPairs(c.event)), c.words) << c.what;
}

TEST(Line21Encoder, EditsAndStylesDecodeAsWritten) {
  const CaptionStyle magentaU{CaptionColour::Magenta, true, false};
  CaptionLine rewrite = TextLine(5, 3, "SHORT");
  rewrite.clearRowFirst = true;
  struct Case {
    const char* what;
    std::vector<CaptionEvent> script;
    int row;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"backspaces", {CaptionEvent::PaintOn(0, {TextLine(5, 3, "HELLX\bO")})}, 5, "   HELLO"},
      {"a row rewritten shorter",
       {CaptionEvent::PaintOn(0, {TextLine(5, 3, "MUCH LONGER")}), CaptionEvent::PaintOn(1, {rewrite})}, 5,
       "   SHORT"},
      {"accents and symbols",
       {CaptionEvent::PopOn(0, {TextLine(9, 0, "\u00BFQu\u00E9? \u00A1S\u00ED! 50\u00A2 \u00A9")})}, 9,
       "\u00BFQu\u00E9? \u00A1S\u00ED! 50\u00A2 \u00A9"},
      {"characters outside the sets", {CaptionEvent::PopOn(0, {TextLine(9, 0, "a\u20ACb")})}, 9, "a?b"},
      {"style change without a space",
       {CaptionEvent::PopOn(0, {CaptionLine{9, 0, {{"ab", {}}, {"cd", magentaU}}}})}, 9, "ab cd"},
  };
  for (const Case& c : cases) {
    Cea608Decoder d;
    // At 30 fps over 3.0 s the stream is 90 pairs, enough for every script here. The row text
    // keeps the leading spaces of the start column.
    Feed(d, Cea608Encoder(30).Encode(c.script, 3.0));
    EXPECT_EQ(d.Displayed().RowText(c.row), c.text) << c.what;
  }
  // The styled run starts after the mid-row code's column.
  Cea608Decoder d;
  // 'a' and 'b' sit in columns 6 and 7, the mid-row code takes the space's column 8, and 'c' lands
  // in column 9.
  Feed(d, Cea608Encoder(30).Encode({CaptionEvent::PopOn(0, {CaptionLine{9, 6, {{"ab ", {}}, {"cd", magentaU}}}})},
                                   3.0));
  const auto& row = d.Displayed().cells[9];
  EXPECT_EQ(row[6].style, CaptionStyle{});
  EXPECT_EQ(row[9].style, magentaU);
  EXPECT_EQ(row[9].ch, U'c');
}

// At 10 fps a 3.0 s stream is 30 pairs. Each entry of ends is the frame after that event's last
// pair, in script order.
TEST(Line21Encoder, SchedulesEventsFrameByFrame) {
  const Cea608Encoder encoder(10);
  std::vector<int> ends;
  // The pop-on takes 9 pairs; the erase asked for frame 1 waits for it.
  const Pairs stream =
      encoder.Encode({CaptionEvent::PopOn(0, {TextLine(14, 0, "AB")}), CaptionEvent::Erase(0.1)}, 3.0, &ends);
  ASSERT_EQ(stream.size(), 30u);
  // Pop-on fills frames 0 to 8, so the erase asked for frame 1 goes out at frames 9 and 10; the
  // rest is null pairs.
  EXPECT_EQ(ends, (std::vector<int>{9, 11}));
  EXPECT_EQ(stream[9], Ctl(Misc::EDM));
  EXPECT_EQ(stream[10], Ctl(Misc::EDM));
  for (size_t i = 11; i < stream.size(); ++i) EXPECT_EQ(stream[i], kNullPair) << i;
  // An event starting late is cut at the end of the stream; the script order
  // need not be the time order.
  const Pairs late = encoder.Encode({CaptionEvent::Erase(2.0), CaptionEvent::PopOn(2.9, {TextLine(14, 0, "AB")})},
                                    3.0, &ends);
  ASSERT_EQ(late.size(), 30u);
  // The erase at 2.0 s starts at frame 20 and ends at 22. The pop-on at 2.9 s starts at frame 29
  // with only its first pair fitting, yet its end is still reported as 29 + 9 = 38, past the
  // stream.
  EXPECT_EQ(late[20], Ctl(Misc::EDM));
  EXPECT_EQ(late[29], Ctl(Misc::RCL));
  EXPECT_EQ(ends, (std::vector<int>{22, 38}));
}

TEST(Line21Encoder, DemoStreamDecodesToItsCaptions) {
  for (double fps : {29.97, 25.0}) {
    SCOPED_TRACE("fps " + std::to_string(fps));
    const Pairs& stream = DemoCaptionStream(fps);
    std::vector<int> ends;
    // The cached demo stream must equal a fresh encoding of the demo script, with one expected
    // screen per event.
    ASSERT_EQ(Cea608Encoder(fps).Encode(DemoCaptionScript(), kDemoLoopSeconds, &ends), stream);
    ASSERT_EQ(ends.size(), DemoScreens().size());
    // One pair per frame over a loop of 20 to 30 seconds; every event fits.
    const double seconds = static_cast<double>(stream.size()) / fps;
    EXPECT_GE(seconds, 20.0);
    EXPECT_LE(seconds, 30.0);
    EXPECT_LE(static_cast<size_t>(ends.back()), stream.size());
    // The first caption is complete within two seconds.
    EXPECT_LT(ends[0] / fps, 2.0);

    Cea608Decoder d;
    size_t next = 0;
    std::set<CaptionMode> modes;
    // Decodes up to each event's end frame before comparing, so every screen is checked as soon as
    // its event is complete.
    for (size_t i = 0; i < ends.size(); ++i) {
      for (; next < static_cast<size_t>(ends[i]); ++next) {
        d.Decode(stream[next]);
        modes.insert(d.Mode());
      }
      EXPECT_EQ(d.Displayed().Lines(), DemoScreens()[i]) << "after event " << i;
      if (i == 0) {
        // The first screen's second line starts at column 4 of row 13, so its final '1' lands in
        // column 25 and must be yellow while the 'P' stays white.
        const auto& row = d.Displayed().cells[13];
        EXPECT_EQ(row[4].ch, U'P');
        EXPECT_EQ(row[4].style.colour, CaptionColour::White);
        EXPECT_EQ(row[25].ch, U'1');
        EXPECT_EQ(row[25].style.colour, CaptionColour::Yellow);
      }
    }
    EXPECT_TRUE(modes.contains(CaptionMode::PopOn));
    EXPECT_TRUE(modes.contains(CaptionMode::RollUp));
    EXPECT_TRUE(modes.contains(CaptionMode::PaintOn));
  }
}

TEST(Line21Encoder, DemoStreamLoopsSeamlesslyWithDoubledControls) {
  const Pairs& stream = DemoCaptionStream(29.97);
  // Played twice, the second pass shows exactly what the first showed.
  Cea608Decoder d;
  std::vector<CaptionScreen> first;
  // Records the screen after every pair of the first pass. Because the decoder is not reset, the
  // second pass only matches if the loop's end leaves it in a state the start handles alike.
  for (const CaptionPair& p : stream) {
    d.Decode(p);
    first.push_back(d.Displayed());
  }
  for (size_t i = 0; i < stream.size(); ++i) {
    d.Decode(stream[i]);
    ASSERT_EQ(d.Displayed(), first[i]) << "frame " << i << " of the second pass";
  }
  // Every code of the control group goes out in identical consecutive pairs.
  for (size_t i = 0; i < stream.size();) {
    size_t j = i + 1;
    while (j < stream.size() && stream[j] == stream[i]) ++j;
    const uint8_t c1 = stream[i].b1 & 0x7F;
    if (c1 >= 0x10 && c1 < 0x20) {
      EXPECT_EQ((j - i) % 2, 0u) << "control pair at frame " << i << " sent " << (j - i) << " times";
    }
    i = j;
  }
  // A null last pair means no run of identical control pairs spans the wrap back to frame 0, which
  // the run check above does not cover.
  EXPECT_EQ(stream.back(), kNullPair);
}

// ffmpeg's closed-caption decoder reads the stream as a Scenarist caption file
// (one pair per line, each at its own frame) and reports every screen it shows.
std::vector<Lines> FfmpegScreens(const Pairs& stream, const std::filesystem::path& dir) {
  const auto scc = dir / "demo.scc";
  const auto srt = dir / "demo.srt";
  {
    std::ofstream out(scc);
    out << "Scenarist_SCC V1.0\n";
    char buf[64];
    for (size_t n = 0; n < stream.size(); ++n) {
      if (stream[n] == kNullPair) continue;
      // Timecodes assume exactly 30 frames a second: n = 1845 gives 00:01:01:15. Skipped null
      // pairs keep their gap through the timecode.
      std::snprintf(buf, sizeof buf, "\n%02zu:%02zu:%02zu:%02zu\t%02x%02x\n", n / 108000, n / 1800 % 60, n / 30 % 60,
                    n % 30, stream[n].b1, stream[n].b2);
      out << buf;
    }
  }
  int status = -1;
  RunCommand("ffmpeg -v error -y -real_time 1 -real_time_latency_msec 0 -i " + scc.string() + " " + srt.string(),
             &status);
  // EXPECT rather than ASSERT: on failure parsing still runs, and a missing output file yields no
  // screens.
  EXPECT_EQ(status, 0) << "ffmpeg (a declared test dependency) did not decode the captions";

  // Cues: a number, a timing line, text lines, a blank line.
  std::ifstream in(srt);
  std::vector<Lines> screens;
  Lines current;
  bool inText = false;
  // Closing a cue keeps it only when it gathered text, so empty cues never become screens.
  auto endCue = [&] {
    if (!current.empty()) screens.push_back(current);
    current.clear();
    inText = false;
  };
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A timing line opens a cue's text. The cue-number line before it falls through to the inText
    // check and is ignored.
    if (line.find(" --> ") != std::string::npos) {
      endCue();
      inText = true;
      continue;
    }
    if (line.empty()) {
      endCue();
      continue;
    }
    if (!inText) continue;
    // Drop <font>, <i>, <u> and {\an7} tags; \h is a hard space.
    std::string text;
    for (size_t i = 0; i < line.size(); ++i) {
      // Skips from '<' to the next '>' or from "{\" to the next '}'. An unclosed tag is kept as
      // plain text.
      if (line[i] == '<' || line.compare(i, 2, "{\\") == 0) {
        const size_t close = line.find(line[i] == '<' ? '>' : '}', i);
        if (close != std::string::npos) {
          i = close;
          continue;
        }
      }
      if (line.compare(i, 2, "\\h") == 0) {
        text += ' ';
        ++i;
        continue;
      }
      text += line[i];
    }
    // Trims surrounding spaces and drops lines that are only spaces.
    const size_t a = text.find_first_not_of(' ');
    if (a == std::string::npos) continue;
    current.push_back(text.substr(a, text.find_last_not_of(' ') - a + 1));
  }
  endCue();
  return screens;
}

TEST(Line21Encoder, FfmpegShowsTheDemoCaptions) {
  TempDir dir;
  const std::vector<Lines> screens = FfmpegScreens(DemoCaptionStream(29.97), dir.Path());
  ASSERT_FALSE(screens.empty());
  // Each non-empty expected screen, roll-up steps included, must match some ffmpeg screen line for
  // line. Order and extra screens are not checked.
  for (const Lines& expected : DemoScreens()) {
    if (expected.empty()) continue;
    EXPECT_NE(std::find(screens.begin(), screens.end(), expected), screens.end())
        << "ffmpeg never showed: " << ::testing::PrintToString(expected);
  }
}

}  // namespace
}  // namespace line21_test

namespace line21_test {
namespace {

// Every special and extended character, sent by the encoder and shown by
// ffmpeg's decoder and ours. ffmpeg substitutes nearby punctuation for four
// of them; those are mapped before comparing.
TEST(Line21Encoder, FfmpegAgreesOnTheCharacterSets) {
  std::u32string special, extended12, extended13;
  for (uint8_t c = 0x30; c < 0x40; ++c) {
    // Codes 0x30 to 0x3F, leaving fifteen characters for row 1.
    if (c != 0x39) special += SpecialChar(c);  // the transparent space has no mark
  }
  // Thirty-two characters per first byte, split into two rows of sixteen.
  for (uint8_t c = 0x20; c < 0x40; ++c) {
    extended12 += ExtendedChar(0x12, c);
    extended13 += ExtendedChar(0x13, c);
  }
  const std::vector<CaptionLine> lines = {
      TextLine(1, 0, EncodeUtf8(special)),
      TextLine(3, 0, EncodeUtf8(extended12.substr(0, 16))),
      TextLine(4, 0, EncodeUtf8(extended12.substr(16))),
      TextLine(6, 0, EncodeUtf8(extended13.substr(0, 16))),
      TextLine(7, 0, EncodeUtf8(extended13.substr(16))),
  };
  std::vector<int> ends;
  const Pairs stream =
      Cea608Encoder(29.97).Encode({CaptionEvent::PopOn(0.1, lines), CaptionEvent::Erase(12)}, 13, &ends);
  // The pop-on must be complete before the erase at frame 12 × 29.97 ≈ 359, or the screen compared
  // would be partial.
  ASSERT_LT(ends[0], 12 * 29.97);
  Cea608Decoder d;
  // Decodes only up to the pop-on's end, giving the screen ffmpeg shows before the erase.
  Feed(d, Pairs(stream.begin(), stream.begin() + ends[0]));
  Lines ours = d.Displayed().Lines();
  ASSERT_EQ(ours.size(), 5u);
  // Order matters: ‘ becomes ´ before ’ becomes ‘, so the second mapping's output is not mapped
  // again. Advancing past each insertion keeps a mapping from rescanning its own result.
  const std::pair<const char*, const char*> ffmpegSubstitutes[] = {
      {"\u2018", "\u00B4"}, {"\u2019", "\u2018"}, {"\u2014", "-"}, {"\u2022", "\u00B7"}};
  for (std::string& line : ours) {
    for (const auto& [mine, theirs] : ffmpegSubstitutes) {
      for (size_t at = line.find(mine); at != std::string::npos; at = line.find(mine, at)) {
        line.replace(at, std::string_view(mine).size(), theirs);
        at += std::string_view(theirs).size();
      }
    }
  }
  TempDir dir;
  // Our five mapped lines must equal one of ffmpeg's screens exactly.
  const std::vector<Lines> screens = FfmpegScreens(stream, dir.Path());
  EXPECT_NE(std::find(screens.begin(), screens.end(), ours), screens.end())
      << "ours: " << ::testing::PrintToString(ours) << "\nffmpeg: " << ::testing::PrintToString(screens);
}

}  // namespace
}  // namespace line21_test
