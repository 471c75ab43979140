/*
 * Translates between the capture filter's analog TV model and V4L2: standard bits and V4L2_STD_*
 * masks through one constant table, picture controls between 0..10000 and a control's device
 * range, channel numbers to carrier frequencies, and device inputs to crossbar connectors.
 * ProcAmpToDevice and ProcAmpFromDevice do not round-trip exactly, so ProcAmpReported prefers the
 * last set value while the device still holds its result. MapConnectors applies configured
 * overrides before any name heuristics.
 */
#include "platform/devices/v4l2/analog.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

namespace platform::devices {
namespace {

// Kept in AnalogVideoStandard bit order; AnalogFromV4l2Std takes the first entry whose bits all
// match, so reordering changes how a composite V4L2 mask reads.
constexpr std::array<StandardMapping, 20> kStandards = {{
    {AnalogVideo_NTSC_M, V4L2_STD_NTSC_M, "NTSC_M"},
    {AnalogVideo_NTSC_M_J, V4L2_STD_NTSC_M_JP, "NTSC_M_J"},
    {AnalogVideo_NTSC_433, V4L2_STD_NTSC_443, "NTSC_433"},
    {AnalogVideo_PAL_B, V4L2_STD_PAL_B, "PAL_B"},
    {AnalogVideo_PAL_D, V4L2_STD_PAL_D, "PAL_D"},
    {AnalogVideo_PAL_G, V4L2_STD_PAL_G, "PAL_G"},
    {AnalogVideo_PAL_H, V4L2_STD_PAL_H, "PAL_H"},
    {AnalogVideo_PAL_I, V4L2_STD_PAL_I, "PAL_I"},
    {AnalogVideo_PAL_M, V4L2_STD_PAL_M, "PAL_M"},
    {AnalogVideo_PAL_N, V4L2_STD_PAL_N, "PAL_N"},
    {AnalogVideo_PAL_60, V4L2_STD_PAL_60, "PAL_60"},
    {AnalogVideo_SECAM_B, V4L2_STD_SECAM_B, "SECAM_B"},
    {AnalogVideo_SECAM_D, V4L2_STD_SECAM_D, "SECAM_D"},
    {AnalogVideo_SECAM_G, V4L2_STD_SECAM_G, "SECAM_G"},
    {AnalogVideo_SECAM_H, V4L2_STD_SECAM_H, "SECAM_H"},
    {AnalogVideo_SECAM_K, V4L2_STD_SECAM_K, "SECAM_K"},
    {AnalogVideo_SECAM_K1, V4L2_STD_SECAM_K1, "SECAM_K1"},
    {AnalogVideo_SECAM_L, V4L2_STD_SECAM_L, "SECAM_L"},
    {AnalogVideo_SECAM_L1, V4L2_STD_SECAM_LC, "SECAM_L1"},
    {AnalogVideo_PAL_N_COMBO, V4L2_STD_PAL_Nc, "PAL_N_COMBO"},
}};

// The unsigned char cast keeps bytes above 0x7F from reaching std::tolower as negative values.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Only the name is lowered, so every word passed in must already be lowercase.
bool NameLike(std::string_view name, std::initializer_list<std::string_view> words) {
  std::string n = Lower(name);
  for (std::string_view w : words) {
    if (n.find(w) != std::string::npos) return true;
  }
  return false;
}

bool LooksLikeSVideo(std::string_view name) { return NameLike(name, {"s-video", "svideo", "s video", "y/c"}); }
// A bare "video" also matches "S-Video", hence the exclusion; "Composite Video" still matches
// through "composite".
bool LooksLikeComposite(std::string_view name) {
  return NameLike(name, {"composite", "cvbs"}) || (NameLike(name, {"video"}) && !LooksLikeSVideo(name));
}

}  // namespace

std::span<const StandardMapping> StandardTable() { return kStandards; }

// Exact match on one table bit: a mask such as NTSC_M|PAL_B gives 0.
uint64_t V4l2StdFromAnalog(uint32_t analog) {
  for (const StandardMapping& m : kStandards) {
    if (m.analog == analog) return m.v4l2;
  }
  return 0;
}

uint32_t AnalogFromV4l2Std(uint64_t v4l2) {
  for (const StandardMapping& m : kStandards) {
    if ((v4l2 & m.v4l2) == m.v4l2) return m.analog;
  }
  return AnalogVideo_None;
}

// Any overlap counts, so a mask holding only part of an entry's bits still adds that entry.
uint32_t AnalogSetFromV4l2Std(uint64_t v4l2) {
  uint32_t set = 0;
  for (const StandardMapping& m : kStandards) {
    if (v4l2 & m.v4l2) set |= m.analog;
  }
  return set;
}

// NTSC_M gives 525 and PAL_B 625; an unknown or combined value gives 0 through V4l2StdFromAnalog.
int LinesOfStandard(uint32_t analog) {
  uint64_t v = V4l2StdFromAnalog(analog);
  if (v == 0) return 0;
  return (v & V4L2_STD_525_60) ? 525 : 625;
}

// Range 0..255 step 1: value 5000 gives k = (5000*255*2 + 10000) / 20000 = 128. Range 0..100 step
// 3: value 10000 gives k = 33, device 99, raised to 100 by the top-end rule. int64_t keeps
// value*span*2 from overflowing.
int32_t ProcAmpToDevice(int32_t value, const ControlRange& r) {
  if (r.max <= r.min) return r.min;
  value = std::clamp(value, kProcAmpMin, kProcAmpMax);
  const int64_t span = int64_t{r.max} - r.min;
  const int64_t step = r.step > 0 ? r.step : 1;
  // The grid point nearest the linear position, rounding half up.
  int64_t k = (int64_t{value} * span * 2 + kProcAmpMax * step) / (2 * kProcAmpMax * step);
  int64_t dev = r.min + k * step;
  if (value == kProcAmpMax) dev = r.max;  // the top end even off the grid
  return static_cast<int32_t>(std::clamp<int64_t>(dev, r.min, r.max));
}

// Rounded half up: on range 0..255, device 128 gives (128*10000*2 + 255) / 510 = 5020, so 5000 set
// and read back becomes 5020. Out-of-range device values are clamped first.
int32_t ProcAmpFromDevice(int32_t device, const ControlRange& r) {
  if (r.max <= r.min) return kProcAmpDefault;
  const int64_t span = int64_t{r.max} - r.min;
  int64_t d = std::clamp<int64_t>(device, r.min, r.max) - r.min;
  return static_cast<int32_t>((d * kProcAmpMax * 2 + span) / (2 * span));
}

// ControlRange's defaulted == also compares step and def, so any range change falls back to the
// mapping.
int32_t ProcAmpReported(const std::optional<ProcAmpSetting>& last, int32_t device, const ControlRange& range) {
  if (last && last->device == device && last->range == range) return last->value;
  return ProcAmpFromDevice(device, range);
}

std::optional<uint64_t> ChannelFrequency(ChannelTable table, int channel) {
  // Rounds to the nearest hertz; NTSC channel 4 is 55.25 + 12 = 67.25 MHz, giving 67250000.
  auto mhz = [](double f) { return static_cast<uint64_t>(f * 1e6 + 0.5); };
  switch (table) {
    case ChannelTable::kNtscBroadcast:
      if (channel >= 2 && channel <= 4) return mhz(55.25 + 6 * (channel - 2));
      if (channel >= 5 && channel <= 6) return mhz(77.25 + 6 * (channel - 5));
      if (channel >= 7 && channel <= 13) return mhz(175.25 + 6 * (channel - 7));
      if (channel >= 14 && channel <= 83) return mhz(471.25 + 6 * (channel - 14));
      return std::nullopt;
    // E5..E12 step by 7 MHz and E21..E69 by 8 MHz, so E69 is 471.25 + 8*48 = 855.25 MHz; E1 and
    // E13..E20 give nullopt.
    case ChannelTable::kEuropeCcir:
      if (channel == 2) return mhz(48.25);
      if (channel == 3) return mhz(55.25);
      if (channel == 4) return mhz(62.25);
      if (channel >= 5 && channel <= 12) return mhz(175.25 + 7 * (channel - 5));
      if (channel >= 21 && channel <= 69) return mhz(471.25 + 8 * (channel - 21));
      return std::nullopt;
  }
  return std::nullopt;
}

// Expects one standard bit; a combined mask matches no case and gets the European table.
ChannelTable ChannelTableForStandard(uint32_t analog) {
  switch (analog) {
    case AnalogVideo_NTSC_M:
    case AnalogVideo_NTSC_M_J:
    case AnalogVideo_NTSC_433:
    case AnalogVideo_PAL_M:
    case AnalogVideo_PAL_N:
    case AnalogVideo_PAL_N_COMBO:
      return ChannelTable::kNtscBroadcast;
    default:
      return ChannelTable::kEuropeCcir;
  }
}

const char* ConnectorName(Connector c) {
  switch (c) {
    case Connector::kSVideo: return "S-Video";
    case Connector::kTuner: return "Tuner";
    case Connector::kComposite: return "Composite";
  }
  return "?";
}

// overrides and fixed are indexed in Connector order. A connector with an override is fixed even
// when the override matches nothing, so the automatic passes leave it at -1.
ConnectorMap MapConnectors(const std::vector<InputInfo>& inputs, std::string_view svideoOverride,
                           std::string_view tunerOverride, std::string_view compositeOverride,
                           std::string* problem) {
  ConnectorMap map;
  const std::string_view overrides[kConnectorCount] = {svideoOverride, tunerOverride, compositeOverride};
  bool fixed[kConnectorCount] = {false, false, false};
  for (int c = 0; c < kConnectorCount; ++c) {
    std::string_view o = overrides[c];
    if (o.empty()) continue;
    fixed[c] = true;
    for (const InputInfo& in : inputs) {
      if (in.name == o) {
        map.input[c] = static_cast<int>(in.index);
        break;
      }
    }
    // Otherwise the override must parse fully as a decimal number that is an index the device
    // reports, so "1x" or an absent index leaves -1.
    if (map.input[c] < 0) {
      unsigned idx = 0;
      auto [end, ec] = std::from_chars(o.data(), o.data() + o.size(), idx);
      if (ec == std::errc() && end == o.data() + o.size()) {
        for (const InputInfo& in : inputs) {
          if (in.index == idx) map.input[c] = static_cast<int>(idx);
        }
      }
    }
    if (map.input[c] < 0 && problem) {
      *problem += std::string(ConnectorName(static_cast<Connector>(c))) + " is set to '" +
                  std::string(o) + "', which names no input of this device. ";
    }
  }
  // Two overrides may name the same input; only the automatic picks avoid inputs already used.
  auto taken = [&](uint32_t index) {
    for (int v : map.input) {
      if (v == static_cast<int>(index)) return true;
    }
    return false;
  };
  auto pick = [&](Connector c, auto pred) {
    int& slot = map.input[static_cast<int>(c)];
    if (fixed[static_cast<int>(c)] || slot >= 0) return;
    for (const InputInfo& in : inputs) {
      if (pred(in) && !taken(in.index)) {
        slot = static_cast<int>(in.index);
        return;
      }
    }
  };
  // Name-based passes run before either fallback, and the composite fallback before the S-Video
  // one: with two unnamed non-tuner inputs 0 and 1, composite gets 0 and S-Video 1. pick skips
  // slots already filled.
  pick(Connector::kTuner, [](const InputInfo& in) { return in.tuner; });
  pick(Connector::kSVideo, [](const InputInfo& in) { return !in.tuner && LooksLikeSVideo(in.name); });
  pick(Connector::kComposite, [](const InputInfo& in) { return !in.tuner && LooksLikeComposite(in.name); });
  pick(Connector::kComposite, [](const InputInfo& in) { return !in.tuner; });
  pick(Connector::kSVideo, [](const InputInfo& in) { return !in.tuner; });
  return map;
}

bool IsConexantDriver(std::string_view driver) {
  static constexpr std::string_view kDrivers[] = {"bttv", "cx88", "cx8800", "cx8801", "cx8802",
                                                   "cx23885", "cx18", "cx231xx"};
  for (std::string_view d : kDrivers) {
    if (driver == d) return true;
  }
  return false;
}

}  // namespace platform::devices
