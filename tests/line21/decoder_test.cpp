// The channel-1 caption decoder, fed byte pairs as an encoder sends them.
#include <bit>

#include <gtest/gtest.h>

#include "line21_util.h"

namespace line21_test {
namespace {

using Lines = std::vector<std::string>;

// Only a name for readability: a preamble address code is built like any other pair, with odd
// parity added to both bytes.
CaptionPair Pac(uint8_t b1, uint8_t b2) { return MakePair(b1, b2); }
// Flipping bit 7 of a byte that had odd parity leaves an even count of set bits. HasOddParity then
// rejects that byte, while its low seven bits are unchanged.
CaptionPair Corrupt(CaptionPair p, bool first) {
  (first ? p.b1 : p.b2) ^= 0x80;  // flips the parity bit only
  return p;
}

TEST(Line21Parity, KnownWordsAndEveryValue) {
  // Words as they appear in caption files (first byte, second byte).
  struct Case {
    uint8_t b1, b2;
    uint16_t word;
  };
  // Each word is the two bytes after odd parity is added. For example, 0x14 has two set bits, so
  // bit 7 is added and it becomes 0x94. 0x20 has one set bit and stays 0x20, giving 0x9420. 0x2E
  // has four set bits and becomes 0xAE. 'H' (0x48) becomes 0xC8, and 0x00 becomes 0x80.
  const Case cases[] = {
      {0x14, 0x20, 0x9420},  // RCL
      {0x14, 0x2C, 0x942C},  // EDM
      {0x14, 0x2E, 0x94AE},  // ENM
      {0x14, 0x2F, 0x942F},  // EOC
      {0x14, 0x2D, 0x94AD},  // CR
      {0x14, 0x27, 0x94A7},  // RU4
      {0x17, 0x22, 0x97A2},  // TO2
      {0x13, 0x50, 0x13D0},  // row 13, column 0
      {'H', 'E', 0xC845},
      {0x00, 0x00, 0x8080},
  };
  for (const Case& c : cases) {
    const CaptionPair p = MakePair(c.b1, c.b2);
    EXPECT_EQ((p.b1 << 8) | p.b2, c.word) << std::hex << int(c.b1) << " " << int(c.b2);
  }
  // For all 128 seven-bit values, AddOddParity keeps the low seven bits and makes the number of
  // set bits odd, and flipping bit 7 breaks that.
  for (int v = 0; v < 128; ++v) {
    const uint8_t b = AddOddParity(static_cast<uint8_t>(v));
    EXPECT_EQ(b & 0x7F, v);
    EXPECT_EQ(std::popcount(static_cast<unsigned>(b)) % 2, 1) << v;
    EXPECT_TRUE(HasOddParity(b));
    EXPECT_FALSE(HasOddParity(b ^ 0x80));
  }
}

// A pop-on caption "HELLO" on row 15 at column 4, with one pair of it corrupted.
TEST(Line21Decoder, ParityErrorsDropControlsAndBlockCharacters) {
  const Pairs hello = Chars("HELLO");
  struct Case {
    const char* what;
    int index;  // pair of the sequence to corrupt (-1: none), then a second one
    bool firstByte;
    int index2;
    std::string expected;  // row 14 after the whole sequence
  };
  // Sequence: RCL RCL PAC PAC "HE" "LL" "O" EOC EOC
  const Case cases[] = {
      {"clean", -1, true, -1, "    HELLO"},
      {"both EOCs lost: caption stays hidden", 7, true, 8, ""},
      {"first EOC lost, its repeat acts", 7, false, -1, "    HELLO"},
      {"both RCLs lost: no caption mode, characters ignored", 0, true, 1, ""},
      {"first PAC lost, its repeat places the text", 2, true, -1, "    HELLO"},
      {"both PACs lost", 2, false, 3, "HELLO"},
      {"bad first character byte", 4, true, -1, "    \u2588ELLO"},
      {"bad second character byte", 5, false, -1, "    HEL\u2588O"},
  };
  for (const Case& c : cases) {
    Pairs seq = Cat({Twice(Misc::RCL), Twice(Pac(0x14, 0x72)), hello, Twice(Misc::EOC)});
    if (c.index >= 0) seq[c.index] = Corrupt(seq[c.index], c.firstByte);
    if (c.index2 >= 0) seq[c.index2] = Corrupt(seq[c.index2], c.firstByte);
    // A fresh decoder per case, so no state from an earlier case reaches the next.
    Cea608Decoder d;
    Feed(d, seq);
    EXPECT_EQ(d.Displayed().RowText(14), c.expected) << c.what;
  }
}

TEST(Line21Decoder, NullAndEmptyPairsChangeNothing) {
  Cea608Decoder d;
  Feed(d, Cat({Twice(Misc::RDC), Twice(Pac(0x14, 0x70)), Chars("AB")}));
  const CaptionScreen before = d.Displayed();
  const int column = d.CursorColumn();
  // Decode returns false when the pair changed nothing. The parity-marked null pair and the raw
  // zero pair (which fails parity) both leave the screen and the cursor column untouched.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(d.Decode(kNullPair));
  // Zero bytes without parity: a line that carried nothing.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(d.Decode(0x00, 0x00));
  EXPECT_EQ(d.Displayed(), before);
  EXPECT_EQ(d.CursorColumn(), column);
}

TEST(Line21Decoder, RepeatedControlCodeActsOnce) {
  const CaptionPair bs = Ctl(Misc::BS);
  const CaptionPair note = MakePair(0x11, 0x37);
  struct Case {
    const char* what;
    Pairs tail;
    std::string expected;
  };
  // A control pair equal to the pair just before it is taken as the transmitted repeat and
  // skipped. The third of three identical pairs therefore acts again. Any pair between two copies
  // (null or characters) makes both act. With "X" between, the first backspace leaves "ABC", X
  // fills column 3, and the second backspace removes it. A damaged first copy is dropped and its
  // clean repeat acts. Special characters follow the same rule.
  const Case cases[] = {
      {"doubled backspace", {bs, bs}, "ABC"},
      {"three in a row: the third is new", {bs, bs, bs}, "AB"},
      {"two doubled", {bs, bs, bs, bs}, "AB"},
      {"null pair between: both act", {bs, kNullPair, bs}, "AB"},
      {"characters between: both act", Cat({{bs}, Chars("X"), {bs}}), "ABC"},
      {"first copy damaged: the repeat acts", {Corrupt(bs, false), bs}, "ABC"},
      {"doubled special character", {note, note}, "ABCD\u266A"},
      {"special character sent twice, doubled", {note, note, note, note}, "ABCD\u266A\u266A"},
  };
  for (const Case& c : cases) {
    Cea608Decoder d;
    Feed(d, Cat({Twice(Misc::RDC), Twice(Pac(0x14, 0x70)), Chars("ABCD"), c.tail}));
    EXPECT_EQ(d.Displayed().RowText(14), c.expected) << c.what;
  }
}

TEST(Line21Decoder, PopOnLoadsHiddenAndSwapsOnEndOfCaption) {
  struct Step {
    const char* what;
    Pairs pairs;
    Lines displayed;
    Lines hidden;
    bool changed;
  };
  // EOC swaps the two memories: after the second swap the old caption is back in hidden memory.
  // ENM erases the hidden memory without counting as a change. EDM counts only when something was
  // shown.
  const Step steps[] = {
      {"load two rows", Cat({Twice(Misc::RCL), Twice(Pac(0x11, 0x40)), Chars("TOP"), Twice(Pac(0x14, 0x60)), Chars("BOTTOM")}),
       {}, {"TOP", "BOTTOM"}, false},
      {"end of caption shows them", Twice(Misc::EOC), {"TOP", "BOTTOM"}, {}, true},
      {"next caption loads behind", Cat({Twice(Misc::RCL), Twice(Pac(0x16, 0x40)), Chars("NEXT")}),
       {"TOP", "BOTTOM"}, {"NEXT"}, false},
      {"swap", Twice(Misc::EOC), {"NEXT"}, {"TOP", "BOTTOM"}, true},
      {"erase hidden", Twice(Misc::ENM), {"NEXT"}, {}, false},
      {"erase shown", Twice(Misc::EDM), {}, {}, true},
      {"erase shown again: no change", Twice(Misc::EDM), {}, {}, false},
  };
  // One decoder runs through every step. ClearChanged before each step makes Changed report only
  // that step's effect on the displayed memory.
  Cea608Decoder d;
  for (const Step& s : steps) {
    d.ClearChanged();
    Feed(d, s.pairs);
    EXPECT_EQ(d.Displayed().Lines(), s.displayed) << s.what;
    EXPECT_EQ(d.NonDisplayed().Lines(), s.hidden) << s.what;
    EXPECT_EQ(d.Changed(), s.changed) << s.what;
  }
  // Rows are where the preambles put them.
  Feed(d, Cat({Twice(Misc::RCL), Twice(Pac(0x11, 0x40)), Chars("TOP"), Twice(Misc::EOC)}));
  // Preamble 0x11 0x40 addresses row 0, so the caption lands on the top row.
  EXPECT_EQ(d.Displayed().RowText(0), "TOP");
}

TEST(Line21Decoder, RollUpScrollsWithinItsDepth) {
  for (int depth : {2, 3, 4}) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    const Misc ru = depth == 2 ? Misc::RU2 : depth == 3 ? Misc::RU3 : Misc::RU4;
    Cea608Decoder d;
    for (int i = 1; i <= 6; ++i) {
      // Each line is a roll-up code, a carriage return that scrolls, a preamble for row 14 column
      // 0, and the text. Repeating the current roll-up code keeps the rows already shown.
      Feed(d, Cat({Twice(ru), Twice(Misc::CR), Twice(Pac(0x14, 0x70)), Chars("L" + std::to_string(i))}));
      Lines expected;
      for (int k = std::max(1, i - depth + 1); k <= i; ++k) expected.push_back("L" + std::to_string(k));
      ASSERT_EQ(d.Displayed().Lines(), expected) << "after line " << i;
      EXPECT_EQ(d.Displayed().RowText(14), "L" + std::to_string(i));
      EXPECT_EQ(d.Displayed().RowText(14 - depth), "");
    }
  }
}

TEST(Line21Decoder, RollUpWindowMovesShrinksAndStartsClean) {
  Cea608Decoder d;
  // A pop-on caption on screen, inside the roll-up window, and one loaded
  // behind it are erased by the switch to roll-up.
  Feed(d, Cat({Twice(Misc::RCL), Twice(Pac(0x14, 0x70)), Chars("POP"), Twice(Misc::EOC), Twice(Pac(0x14, 0x50)),
               Chars("NEXT")}));
  ASSERT_EQ(d.Displayed().Lines(), Lines{"POP"});
  Feed(d, Twice(Misc::RU4));
  EXPECT_TRUE(d.Displayed().Empty());
  EXPECT_TRUE(d.NonDisplayed().Empty());
  for (const char* line : {"A1", "A2", "A3", "A4"}) {
    Feed(d, Cat({Twice(Misc::CR), Twice(Pac(0x14, 0x70)), Chars(line)}));
  }
  EXPECT_EQ(d.Displayed().Lines(), (Lines{"A1", "A2", "A3", "A4"}));
  // Fewer rows: the top ones go.
  Feed(d, Twice(Misc::RU2));
  EXPECT_EQ(d.Displayed().Lines(), (Lines{"A3", "A4"}));
  // A preamble for row 5 moves the window there, base row included.
  Feed(d, Twice(Pac(0x15, 0x40)));
  EXPECT_EQ(d.Displayed().RowText(3), "A3");
  EXPECT_EQ(d.Displayed().RowText(4), "A4");
  // The carriage return scrolls within the moved window, and A5 starts at column 0 of its base row
  // without a new preamble.
  Feed(d, Cat({Twice(Misc::CR), Chars("A5")}));
  EXPECT_EQ(d.Displayed().RowText(3), "A4");
  EXPECT_EQ(d.Displayed().RowText(4), "A5");
  EXPECT_EQ(d.Displayed().Lines(), (Lines{"A4", "A5"}));
}

TEST(Line21Decoder, PaintOnDrawsAtOnceAndEdits) {
  Cea608Decoder d;
  // Preamble 0x12 0x52 is row 2 with an indent of 4 columns, so text starts at column 4, and
  // Decode reports a change for every character pair.
  Feed(d, Cat({Twice(Misc::RDC), Twice(Pac(0x12, 0x52))}));  // row 3, column 4
  for (const CaptionPair& p : Chars("PAINTED")) EXPECT_TRUE(d.Decode(p)) << "every pair shows at once";
  EXPECT_EQ(d.Displayed().RowText(2), "    PAINTED");
  struct Case {
    const char* what;
    Pairs edit;
    std::string expected;
  };
  // Delete to end: the preamble returns to column 4, tab offset 2 moves to column 6, and DER
  // clears from there. Overwrite: "FA" replaces "PA" at columns 4 and 5.
  const Case cases[] = {
      {"backspace twice", Cat({Twice(Misc::BS), Twice(Misc::BS)}), "    PAINT"},
      {"delete to end from column 6", Cat({Twice(Pac(0x12, 0x52)), Twice(MakePair(0x17, 0x22)), Twice(Misc::DER)}),
       "    PA"},
      {"overwrite in place", Cat({Twice(Pac(0x12, 0x52)), Chars("FA")}), "    FAINTED"},
      {"carriage return does not scroll paint-on", Twice(Misc::CR), "    PAINTED"},
  };
  for (const Case& c : cases) {
    // Each edit works on a copy of the decoder, so every case starts from "    PAINTED" with the
    // cursor at column 11.
    Cea608Decoder e = d;
    Feed(e, c.edit);
    EXPECT_EQ(e.Displayed().RowText(2), c.expected) << c.what;
  }
}

TEST(Line21Decoder, PreambleAddressCodes) {
  struct Case {
    uint8_t b1, b2;
    int row, column;
    CaptionStyle style;
  };
  const CaptionStyle white{};
  // The first byte picks a pair of rows, and bit 0x20 of the second byte picks the lower row of
  // that pair. Codes 0x40 to 0x4F set a colour (0x4E and 0x4F set italics), and bit 0 adds
  // underline. Codes 0x50 to 0x5F indent by twice (b2 & 0x0E) columns in white: 0x52 gives 4, 0x58
  // gives 16, and 0x7E gives 14 times 2, which is 28.
  const Case cases[] = {
      {0x11, 0x40, 0, 0, white},  {0x11, 0x60, 1, 0, white},  {0x12, 0x40, 2, 0, white},
      {0x12, 0x60, 3, 0, white},  {0x15, 0x40, 4, 0, white},  {0x15, 0x60, 5, 0, white},
      {0x16, 0x40, 6, 0, white},  {0x16, 0x60, 7, 0, white},  {0x17, 0x40, 8, 0, white},
      {0x17, 0x60, 9, 0, white},  {0x10, 0x40, 10, 0, white}, {0x13, 0x40, 11, 0, white},
      {0x13, 0x60, 12, 0, white}, {0x14, 0x40, 13, 0, white}, {0x14, 0x60, 14, 0, white},
      {0x14, 0x41, 13, 0, {CaptionColour::White, true, false}},
      {0x14, 0x42, 13, 0, {CaptionColour::Green, false, false}},
      {0x14, 0x45, 13, 0, {CaptionColour::Blue, true, false}},
      {0x14, 0x46, 13, 0, {CaptionColour::Cyan, false, false}},
      {0x14, 0x48, 13, 0, {CaptionColour::Red, false, false}},
      {0x14, 0x4A, 13, 0, {CaptionColour::Yellow, false, false}},
      {0x14, 0x6C, 14, 0, {CaptionColour::Magenta, false, false}},
      {0x14, 0x4E, 13, 0, {CaptionColour::White, false, true}},
      {0x14, 0x4F, 13, 0, {CaptionColour::White, true, true}},
      {0x14, 0x52, 13, 4, white},
      {0x14, 0x53, 13, 4, {CaptionColour::White, true, false}},
      {0x11, 0x58, 0, 16, white},
      {0x14, 0x7E, 14, 28, white},
  };
  for (const Case& c : cases) {
    Cea608Decoder d;
    Feed(d, Cat({Twice(Misc::RDC), Twice(Pac(c.b1, c.b2)), Chars("X")}));
    // cells[row][column]. Lines lists only rows that hold text, so exactly one line "X" must come
    // out.
    const CaptionCell& cell = d.Displayed().cells[c.row][c.column];
    EXPECT_EQ(cell.ch, U'X') << std::hex << int(c.b1) << " " << int(c.b2);
    EXPECT_EQ(cell.style, c.style) << std::hex << int(c.b1) << " " << int(c.b2);
    EXPECT_EQ(d.Displayed().Lines(), Lines{"X"});
  }
  // 0x10 has no second row: the code is ignored and the cursor stays.
  Cea608Decoder d;
  // The 0x10 0x60 preamble is ignored, so "Y" goes to row 0, column 0, where the 0x11 0x40
  // preamble left the cursor.
  Feed(d, Cat({Twice(Misc::RDC), Twice(Pac(0x11, 0x40)), Twice(Pac(0x10, 0x60)), Chars("Y")}));
  EXPECT_EQ(d.Displayed().RowText(0), "Y");
}

TEST(Line21Decoder, MidRowCodesTakeAColumnAndSetTheStyle) {
  struct Case {
    uint8_t code;
    CaptionStyle style;
  };
  const Case cases[] = {
      {0x20, {CaptionColour::White, false, false}}, {0x21, {CaptionColour::White, true, false}},
      {0x22, {CaptionColour::Green, false, false}}, {0x25, {CaptionColour::Blue, true, false}},
      {0x26, {CaptionColour::Cyan, false, false}},  {0x28, {CaptionColour::Red, false, false}},
      {0x2A, {CaptionColour::Yellow, false, false}}, {0x2D, {CaptionColour::Magenta, true, false}},
      {0x2E, {CaptionColour::White, false, true}},  {0x2F, {CaptionColour::White, true, true}},
  };
  for (const Case& c : cases) {
    Cea608Decoder d;
    // Cells are "A" at column 0, the mid-row code at column 1, and "B" at column 2. The code's
    // column shows as an opaque space, and only what follows it takes the new style.
    Feed(d, Cat({Twice(Misc::RDC), Twice(Pac(0x14, 0x70)), Chars("A"), Twice(MakePair(0x11, c.code)), Chars("B")}));
    const auto& row = d.Displayed().cells[14];
    EXPECT_EQ(d.Displayed().RowText(14), "A B") << std::hex << int(c.code);
    EXPECT_EQ(row[0].style, CaptionStyle{}) << std::hex << int(c.code);
    EXPECT_TRUE(row[1].opaque);
    EXPECT_EQ(row[2].style, c.style) << std::hex << int(c.code);
  }
  // Italics keep the colour; a colour code ends italics.
  Cea608Decoder d;
  Feed(d, Cat({Twice(Misc::RDC), Twice(Pac(0x14, 0x62)), Chars("G"), Twice(MakePair(0x11, 0x2E)), Chars("I"),
               Twice(MakePair(0x11, 0x28)), Chars("R")}));
  const auto& row = d.Displayed().cells[14];
  EXPECT_EQ(row[0].style, (CaptionStyle{CaptionColour::Green, false, false}));
  EXPECT_EQ(row[2].style, (CaptionStyle{CaptionColour::Green, false, true}));
  EXPECT_EQ(row[4].style, (CaptionStyle{CaptionColour::Red, false, false}));
  // A carriage return in roll-up starts the next row in the default style.
  Feed(d, Cat({Twice(Misc::RU2), Twice(Pac(0x14, 0x62)), Chars("G"), Twice(Misc::CR), Chars("W")}));
  EXPECT_EQ(d.Displayed().cells[14][0].style, CaptionStyle{});
}

TEST(Line21Decoder, SpecialExtendedAndStandardExceptions) {
  struct Case {
    const char* what;
    Pairs pairs;
    std::string expected;
  };
  // Special characters (0x11 0x30 to 0x3F) take a column of their own. Extended characters (0x12
  // and 0x13) overwrite the character before them, so "E" becomes É and "o" becomes ö. Nine
  // printable codes of the standard set show accented letters instead of their ASCII symbols, and
  // 0x7F shows as the solid block.
  const Case cases[] = {
      {"special characters advance", Cat({Chars("A"), Twice(MakePair(0x11, 0x37)), Chars("B")}), "A\u266AB"},
      {"extended replaces the fallback", Cat({Chars("E"), Twice(MakePair(0x12, 0x21)), Chars("T")}), "\u00C9T"},
      {"extended from the second set", Cat({Chars("Ao"), Twice(MakePair(0x13, 0x33))}), "A\u00F6"},
      {"standard set differs from ASCII", Chars("*\\^_`{|}~"),
       "\u00E1\u00E9\u00ED\u00F3\u00FA\u00E7\u00F7\u00D1\u00F1"},
      {"solid block", Chars("\x7f"), "\u2588"},
  };
  for (const Case& c : cases) {
    Cea608Decoder d;
    Feed(d, Cat({Twice(Misc::RDC), Twice(Pac(0x14, 0x70)), c.pairs}));
    EXPECT_EQ(d.Displayed().RowText(14), c.expected) << c.what;
  }
  // The transparent space holds its column without a box; a standard space
  // has one.
  Cea608Decoder d;
  // Row 14 holds "A" at column 0, a standard space at column 1, the transparent space (0x11 0x39)
  // at column 2, and "B" at column 3.
  Feed(d, Cat({Twice(Misc::RDC), Twice(Pac(0x14, 0x70)), Chars("A "), Twice(MakePair(0x11, 0x39)), Chars("B")}));
  const auto& row = d.Displayed().cells[14];
  EXPECT_EQ(d.Displayed().RowText(14), "A  B");
  EXPECT_TRUE(row[1].opaque);
  EXPECT_FALSE(row[2].opaque);
  EXPECT_TRUE(row[3].opaque);
}

TEST(Line21Decoder, CursorLimitsAndTabs) {
  Cea608Decoder d;
  // Forty characters, but only columns 0 to 31 exist: the first 31 land in place and the last nine
  // overwrite column 31, leaving its final "9". The backspace then clears column 31, leaving 31
  // characters.
  Feed(d, Cat({Twice(Misc::RDC), Twice(Pac(0x14, 0x70)), Chars("0123456789012345678901234567890123456789")}));
  // Past column 32 every character lands in the last cell.
  EXPECT_EQ(d.Displayed().RowText(14), "01234567890123456789012345678909");
  Feed(d, Twice(Misc::BS));
  EXPECT_EQ(d.Displayed().RowText(14), "0123456789012345678901234567890");
  // Tab offsets move right without writing; never past the last column.
  Feed(d, Cat({Twice(Pac(0x13, 0x40)), Chars("A"), Twice(MakePair(0x17, 0x23)), Chars("B"),
               Twice(MakePair(0x17, 0x21)), Chars("C")}));
  EXPECT_EQ(d.Displayed().RowText(11), "A   B C");
  EXPECT_FALSE(d.Displayed().cells[11][1].opaque);
  // From column 28, two tab offsets of 3 would reach column 34, so the cursor stops at column 31,
  // the last one.
  Feed(d, Cat({Twice(Pac(0x14, 0x7E)), Twice(MakePair(0x17, 0x23)), Twice(MakePair(0x17, 0x23)), Chars("Z")}));
  EXPECT_EQ(d.Displayed().cells[14][31].ch, U'Z');
}

TEST(Line21Decoder, OtherChannelAndTextModeAreIgnored) {
  Cea608Decoder d;
  Feed(d, Cat({Twice(Misc::RDC), Twice(Pac(0x14, 0x70)), Chars("ONE")}));
  // Channel 2 (first byte 0x1C): its commands and the characters after them.
  Feed(d, Cat({Twice(MakePair(0x1C, 0x21)), Chars("TWO"), Twice(MakePair(0x1C, 0x2C))}));
  EXPECT_EQ(d.Displayed().RowText(14), "ONE");
  // Back on channel 1.
  Feed(d, Cat({Twice(Pac(0x14, 0x70)), Chars("1")}));
  // A channel-1 preamble resumes decoding at column 0, so "1" overwrites the "O".
  EXPECT_EQ(d.Displayed().RowText(14), "1NE");
  // Text mode data never reaches the caption screen.
  Feed(d, Cat({Twice(Misc::TR), Chars("TEXT"), Twice(Misc::RDC), Chars("X")}));
  EXPECT_EQ(d.Displayed().RowText(14), "1XE");
}

}  // namespace
}  // namespace line21_test
