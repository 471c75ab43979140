// Small helpers shared by the caption tests: building pair sequences by name,
// feeding a decoder, and running an outside tool.
#pragma once

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/media/line21/cea608.h"
#include "platform/media/line21/cea608_decoder.h"
#include "tests/support/temp_dir.h"

namespace line21_test {

using namespace platform::media::line21;

using Pairs = std::vector<CaptionPair>;

inline CaptionPair Ctl(Misc code) { return MakePair(kMiscFirstByte, static_cast<uint8_t>(code)); }
// A control code as sent: twice.
inline Pairs Twice(CaptionPair p) { return {p, p}; }
inline Pairs Twice(Misc code) { return Twice(Ctl(code)); }

// Printable ASCII two to a pair (the last one padded with a zero byte).
inline Pairs Chars(std::string_view text) {
  Pairs out;
  for (size_t i = 0; i < text.size(); i += 2) {
    out.push_back(MakePair(static_cast<uint8_t>(text[i]), i + 1 < text.size() ? static_cast<uint8_t>(text[i + 1]) : 0));
  }
  return out;
}

inline Pairs Cat(std::initializer_list<Pairs> parts) {
  Pairs out;
  for (const Pairs& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline void Feed(Cea608Decoder& d, const Pairs& pairs) {
  for (const CaptionPair& p : pairs) d.Decode(p);
}

// Output of a shell command, or nothing when it failed to run.
inline std::string RunCommand(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
  const int rc = pclose(f);
  if (status) *status = rc;
  return out;
}

// What the screen shows once each event of the demonstration script is sent.
inline const std::vector<std::vector<std::string>>& DemoScreens() {
  static const std::vector<std::vector<std::string>> screens = {
      {"ZORVCAP CLOSED CAPTIONS", "Pop-on caption line 21"},
      {"Special characters:", "\u266A \u00BD \u00AE \u2122 \u00E9\u00E8 \u00D1 \u00C9 \u00DC \u00E7 \u266A",
       "Underlined cyan"},
      {},
      {"Roll-up captions scroll"},
      {"Roll-up captions scroll", "one line at a time,"},
      {"Roll-up captions scroll", "one line at a time,", "three rows deep."},
      {"one line at a time,", "three rows deep.", "The top line rolls away."},
      {},
      {"Paint-on text appears", "character by character,"},
      {"Paint-on text appears", "rows get rewritten."},
      {"This demo repeats every 24 s."},
      {},
      {},
  };
  return screens;
}

// The captions of the demonstration loop as a viewer sees them: the screens
// above that show something, in order.
inline std::vector<std::vector<std::string>> DemoCaptions() {
  std::vector<std::vector<std::string>> out;
  for (const auto& screen : DemoScreens())
    if (!screen.empty()) out.push_back(screen);
  return out;
}

using TempDir = zorv_test::TempDir;

}  // namespace line21_test
