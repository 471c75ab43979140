// Pure tables and mappings of the analog TV card model, usable without a
// device: analog video standards (AnalogVideoStandard bits <-> V4L2_STD_*),
// the 0..10000 picture-control scale, TV channel tables, and the choice of
// device input for each crossbar connector.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::devices {

// AnalogVideoStandard values, as the capture filter's decoder interface
// reports them.
enum AnalogVideoStandard : uint32_t {
  AnalogVideo_None = 0x00000000,
  AnalogVideo_NTSC_M = 0x00000001,
  AnalogVideo_NTSC_M_J = 0x00000002,
  AnalogVideo_NTSC_433 = 0x00000004,
  AnalogVideo_PAL_B = 0x00000010,
  AnalogVideo_PAL_D = 0x00000020,
  AnalogVideo_PAL_G = 0x00000040,
  AnalogVideo_PAL_H = 0x00000080,
  AnalogVideo_PAL_I = 0x00000100,
  AnalogVideo_PAL_M = 0x00000200,
  AnalogVideo_PAL_N = 0x00000400,
  AnalogVideo_PAL_60 = 0x00000800,
  AnalogVideo_SECAM_B = 0x00001000,
  AnalogVideo_SECAM_D = 0x00002000,
  AnalogVideo_SECAM_G = 0x00004000,
  AnalogVideo_SECAM_H = 0x00008000,
  AnalogVideo_SECAM_K = 0x00010000,
  AnalogVideo_SECAM_K1 = 0x00020000,
  AnalogVideo_SECAM_L = 0x00040000,
  AnalogVideo_SECAM_L1 = 0x00080000,
  AnalogVideo_PAL_N_COMBO = 0x00100000,
};

struct StandardMapping {
  uint32_t analog;    // one AnalogVideoStandard bit
  uint64_t v4l2;      // the V4L2_STD_* bit(s) it selects
  const char* name;   // "PAL_B"
};

// Every standard with its V4L2 bits, in AnalogVideoStandard order.
std::span<const StandardMapping> StandardTable();
// The V4L2 bits of one AnalogVideoStandard value; 0 when it is not one
// known standard bit.
uint64_t V4l2StdFromAnalog(uint32_t analog);
// The AnalogVideoStandard bit that a device's current V4L2 standard reads
// as: the table's first entry whose bits are all set in v4l2 (so the
// composite V4L2_STD_PAL_BG reads as PAL_B); AnalogVideo_None when none.
uint32_t AnalogFromV4l2Std(uint64_t v4l2);
// The union of AnalogVideoStandard bits a V4L2 standard set supports
// (an entry counts when its bits overlap v4l2).
uint32_t AnalogSetFromV4l2Std(uint64_t v4l2);
// Lines per frame (525 or 625) of an AnalogVideoStandard bit; 0 if unknown.
int LinesOfStandard(uint32_t analog);

// Picture controls in the capture filter's units: 0..10000, default 5000,
// mapped linearly onto the control's own range (min..max).
enum class ProcAmp { kBrightness = 0, kContrast = 1, kHue = 2, kSaturation = 3 };
inline constexpr int32_t kProcAmpMin = 0;
inline constexpr int32_t kProcAmpMax = 10000;
inline constexpr int32_t kProcAmpDefault = 5000;

struct ControlRange {
  int32_t min = 0;
  int32_t max = 0;
  int32_t step = 1;
  int32_t def = 0;
  bool operator==(const ControlRange&) const = default;
};
// 0..10000 (clamped) -> device value on the range's step grid (rounded to
// the nearest step; the ends map onto min and max exactly).
int32_t ProcAmpToDevice(int32_t value, const ControlRange& range);
// Device value -> 0..10000, rounded to nearest.
int32_t ProcAmpFromDevice(int32_t device, const ControlRange& range);

// What a control was last set to through us: the 0..10000 value, and the
// device value it produced on that range.
struct ProcAmpSetting {
  int32_t value = 0;
  int32_t device = 0;
  ControlRange range;
};
// The 0..10000 value a control reads as. A range of 256 steps cannot hold
// 10001 values, so mapping the device value back would move a value that
// was set (and a caller that pushes what it read would walk it down a step
// each time); while the device still holds what the last set produced, on
// the same range, the value set is the answer. Otherwise (changed by
// another program, a range changed by an input switch) the mapping.
int32_t ProcAmpReported(const std::optional<ProcAmpSetting>& last, int32_t device, const ControlRange& range);

// TV channel tables: channel number -> visual carrier frequency in Hz.
enum class ChannelTable {
  kNtscBroadcast,  // North American broadcast: 2..83
  kEuropeCcir,     // Western European broadcast (CCIR, E2..E12, E21..E69)
};
std::optional<uint64_t> ChannelFrequency(ChannelTable table, int channel);
// The table a standard's countries broadcast on: NTSC and PAL-M/N use the
// North American table, the rest the European one.
ChannelTable ChannelTableForStandard(uint32_t analog);

// Crossbar connectors, numbered as the crossbar's inputs.
enum class Connector { kSVideo = 0, kTuner = 1, kComposite = 2 };
inline constexpr int kConnectorCount = 3;
const char* ConnectorName(Connector c);

struct InputInfo {
  uint32_t index = 0;
  std::string name;   // "S-Video 0"
  bool tuner = false; // V4L2_INPUT_TYPE_TUNER
  uint64_t std = 0;   // V4L2 standards the input takes
};

// Device input index for each connector (-1: the device has none).
// An override (from the configuration) is an input name, matched exactly,
// or a decimal index; an override that matches nothing leaves -1 and says
// so in *problem. Without override: tuner = first tuner input; S-Video =
// first non-tuner input named like S-Video ("S-Video", "SVideo", "Y/C");
// Composite = first non-tuner input named like Composite ("Composite",
// "CVBS", "Video"); then Composite, and after it S-Video, take the first
// non-tuner input no other connector took (so a two-input grabber gets
// both buttons). An override that fails leaves its connector without input.
struct ConnectorMap {
  int input[kConnectorCount] = {-1, -1, -1};
  int operator[](Connector c) const { return input[static_cast<int>(c)]; }
};
ConnectorMap MapConnectors(const std::vector<InputInfo>& inputs,
                           std::string_view svideoOverride = {},
                           std::string_view tunerOverride = {},
                           std::string_view compositeOverride = {},
                           std::string* problem = nullptr);

// Drivers that serve Conexant capture chips: their devices are named
// "Conexant Capture" without any configuration.
bool IsConexantDriver(std::string_view driver);
inline constexpr const char kConexantCapturePrefix[] = "Conexant Capture";

}  // namespace platform::devices
