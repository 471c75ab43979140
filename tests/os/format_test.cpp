// Formatting: the C library's snprintf judges every conversion the two
// share; the Windows-only rules are checked on their own.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/os/win32.h"

namespace {

// Formats into a string that runs 16 '#' bytes past `size`, so that any write beyond the limit
// shows up as a changed guard byte. The function returns only the text that was written.
std::string Bounded(size_t size, const char* format, ...) {
  std::string out(size + 16, '#');
  va_list args;
  va_start(args, format);
  const int n = FormatBounded(out.data(), size, format, args);
  va_end(args);
  // Nothing past the buffer is ever touched.
  EXPECT_EQ(out.substr(size), std::string(16, '#')) << format;
  // With a size of 0 nothing is written, so there is no terminator to measure. The returned count
  // comes back as a marker instead, and the case table expects "<untouched:0>".
  if (size == 0) return "<untouched:" + std::to_string(n) + ">";
  // The count is the length actually written, not the length the full text would need. For
  // example, size 5 with "%d %s", -1234567, "ok" gives "-123" and n = 4.
  EXPECT_EQ(static_cast<size_t>(n), std::strlen(out.c_str())) << format;
  return out.substr(0, static_cast<size_t>(n));
}

// Each format in each table is run through snprintf for the expected text and through wsprintfA
// for the actual text, and the two must match character for character.
TEST(Format, AgreesWithTheCLibraryOnSharedConversions) {
  const char* numberFormats[] = {"%d",  "%i",    "%u",   "%x",    "%X",   "%5d",  "%-5d|", "%05d", "%05x", "%-08X|",
                                 "%.3d", "%8.3d", "%#x",  "%#X",   "%#10x", "%-#10x|", "%0.0d", "%1d",  "%012u", "%-1x"};
  const int numbers[] = {0, 1, -1, 7, -42, 255, 4096, 0x7FFFFFFF, INT_MIN, static_cast<int>(0x80004005u),
                         static_cast<int>(0x8004025Fu)};
  for (const char* format : numberFormats) {
    for (int value : numbers) {
      char expected[128];
      const std::string f = format;
      // The reference call must get the argument type its conversion reads. "%-5d|" ends in '|',
      // so it is caught by "d|". "%-08X|" and "%-#10x|" contain "X|" and "x|", so they are
      // formatted as unsigned.
      const bool isSigned = f.back() == 'd' || f.back() == 'i' || f.find("d|") != std::string::npos;
      if (isSigned) std::snprintf(expected, sizeof expected, format, value);
      else std::snprintf(expected, sizeof expected, format, static_cast<unsigned>(value));
      char out[1024];
      // wsprintfA gets the int unchanged for every format; the cast above applies only to the
      // snprintf reference.
      wsprintfA(out, format, value);
      EXPECT_STREQ(out, expected) << "format " << format << " value " << value;
    }
  }
  const char* stringFormats[] = {"%s", "%10s|", "%-10s|", "%.3s", "%8.2s|", "%-8.2s|", "%.0s|", "[%s]"};
  // The empty string checks width padding around no text, and the two path-like strings check
  // precision cuts on longer text.
  const char* strings[] = {"", "a", "Conexant Capture", "c:\\QelTmp.Tmp"};
  for (const char* format : stringFormats) {
    for (const char* value : strings) {
      char expected[128], out[1024];
      std::snprintf(expected, sizeof expected, format, value);
      wsprintfA(out, format, value);
      EXPECT_STREQ(out, expected) << "format " << format << " value " << value;
    }
  }
  for (const char* format : {"%c", "%3c|", "%-3c|"}) {
    char expected[32], out[32];
    std::snprintf(expected, sizeof expected, format, 'Z');
    wsprintfA(out, format, 'Z');
    EXPECT_STREQ(out, expected) << format;
  }
}

TEST(Format, RulesOfTheWindowsCall) {
  struct Case {
    std::string got, expected;
  };
  char out[1024];
  // Each call overwrites the shared `out` buffer, so the lambda copies the result into a string at
  // once. The array initializer below then keeps every case's text, because the elements are
  // evaluated in order.
  auto f = [&out](const char* format, auto... args) {
    wsprintfA(out, format, args...);
    return std::string(out);
  };
  const Case cases[] = {
      {f("Connect failed: %x", static_cast<int32_t>(0x80004005u)), "Connect failed: 80004005"},
      {f("%X", static_cast<int32_t>(0x80004005u)), "80004005"},
      {f("%x", 0), "0"},
      // 'l' is a 32-bit LONG or DWORD.
      {f("%ld %li %lu %lx %lX", int32_t{-5}, int32_t{-6}, uint32_t{4000000000u}, uint32_t{0xabcdu},
         uint32_t{0xabcdu}),
       "-5 -6 4000000000 abcd ABCD"},
      {f("%u", -1), "4294967295"},
      {f("%d", INT_MIN), "-2147483648"},
      {f("%05d", -42), "-0042"},
      {f("Captured %d Second. Press [ESC] Stop Capture Video.", 9),
       "Captured 9 Second. Press [ESC] Stop Capture Video."},
      {f("%s|%5s|", static_cast<const char*>(nullptr), static_cast<const char*>(nullptr)), "(null)|(null)|"},
      {f("100%%"), "100%"},
      {f("%q%d", 3), "q3"},  // unknown: its letter, no argument taken
      {f("end%"), "end"},
      {f("%i", 2147483647), "2147483647"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(Format, OutputStopsAtTheLimit) {
  const std::string longText(3000, 'a');
  std::string out(1100, '#');
  // The formatted text would be 3002 characters, but it stops at 1023 characters plus a
  // terminator. The count returned is 1023, not 3002.
  const int n = wsprintfA(out.data(), "<%s>", longText.c_str());
  EXPECT_EQ(n, 1023);
  EXPECT_EQ(out[0], '<');
  // The '<' and 1022 'a' characters fill the limit, so the closing '>' never appears.
  EXPECT_EQ(out.substr(1, 1022), std::string(1022, 'a'));
  EXPECT_EQ(out[1023], '\0');
  // The 76 guard bytes from index 1024 to 1099 must still be '#'.
  EXPECT_EQ(out.substr(1024), std::string(76, '#'));

  // A huge width or precision is bounded by the output, not by the format.
  EXPECT_EQ(wsprintfA(out.data(), "%99999999999d|%.99999999999s", 5, "x"), 1023);
  // Even though the width and precision overflow any int, the output is still cut at 1023
  // characters and the guard bytes stay untouched.
  EXPECT_EQ(out.substr(1024), std::string(76, '#'));

  struct Case {
    size_t size;
    std::string expected;
  };
  // Size 1 leaves room only for the terminator, so the result is "". Size 2 gives "-", and size 64
  // holds the whole "-1234567 ok".
  for (const Case& c : {Case{0, "<untouched:0>"}, Case{1, ""}, Case{2, "-"}, Case{5, "-123"}, Case{6, "-1234"},
                        Case{7, "-12345"}, Case{64, "-1234567 ok"}})
    EXPECT_EQ(Bounded(c.size, "%d %s", -1234567, "ok"), c.expected) << c.size;
}

}  // namespace
