// The user's device configuration: which V4L2 device gets which friendly
// name, how the crossbar's connectors map onto the device's inputs, and which
// video and audio device is the default.
//
// File: "devices.conf" in the user's configuration folder
// (platform::os::ConfigFolder(): $ZORV_CONFIG_DIR, else
// $XDG_CONFIG_HOME/ZorvCap, else ~/.config/ZorvCap). An example beside
// this header: devices.conf.example.
// Text lines; '#' or ';' starts a comment; "key = value" pairs belong to the
// section above them:
//
//   [video /dev/video2]             a V4L2 device by its node (or a link to it:
//                                   /dev/v4l/by-id/..., /dev/v4l/by-path/...), or
//   [video card=USB2.0 Grabber]     by the card name the driver reports, or
//   [video bus=usb-0000:00:14.0-3]  by its bus information
//   name = Conexant Capture (USB)   friendly name to present
//   svideo = S-Video 0              connector -> input name (exact) or index
//   composite = 1
//   tuner = TV 0
//   default = yes                   list this device before the others
//
//   [audio]
//   default = hw:CARD=Loopback,DEV=1   the device listed right after "default"
//   pcm = filecap                      an extra ALSA PCM to list (repeatable)
//
//   [virtual]
//   audio_clock_ppm = 200           the virtual card's sound clock runs this
//   video_clock_ppm = -50           many millionths fast (signed; default 0),
//                                   as two crystals of real hardware do
//   tone_dbfs = -12                 the tone's peak (dBFS, -120..0; default
//                                   -12.04, a quarter of full scale)
//   click_dbfs = off                the click's peak each second (dBFS, or
//                                   off; default -0.92)
//
// Environment overrides, for tests and unusual set-ups:
//   ZORV_DEVICES_CONF   path of the file to read instead of the one above
//                       (an empty value: no file at all)
//   ZORV_VIDEO_DEVICES  space-separated device nodes to enumerate instead of
//                       /dev/video*
//   ZORV_AUDIO_DEVICE   the default audio device, over the file's
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::devices {

struct VideoDeviceRule {
  enum class Match { kPath, kCard, kBus };
  Match match = Match::kPath;
  std::string key;        // node path, card name or bus information
  std::string name;       // friendly name; empty keeps the built-in rule
  std::string svideo;     // input name or index for each connector; empty:
  std::string composite;  // found by input type and name
  std::string tuner;
  bool isDefault = false;
};

struct DeviceConfig {
  std::vector<VideoDeviceRule> video;
  std::string defaultAudio;
  std::vector<std::string> extraPcms;
  // The virtual card's clocks against true time, in parts per million.
  double virtualAudioPpm = 0;
  double virtualVideoPpm = 0;
  // The virtual card's sound: the tone's and the click's peaks, as
  // fractions of full scale (a click of 0: none).
  double virtualToneLevel = 0.25;
  double virtualClickLevel = 0.9;
  // One line per thing in the file that was not understood ("devices.conf
  // line 4: unknown key 'nmae'"); the rest of the file still applies.
  std::vector<std::string> warnings;

  static DeviceConfig Parse(std::string_view text, std::string_view fileName = "devices.conf");
  // Reads the file (see above) and applies the environment overrides. A
  // missing file is an empty configuration.
  static DeviceConfig Load();

  // The first rule that matches a device, or nullptr. A rule by path
  // matches the node it names or links to.
  const VideoDeviceRule* Find(std::string_view path, std::string_view card,
                              std::string_view bus) const;
};

// How devices.conf remembers a device so that it is found again after a
// replug: its /dev/v4l/by-id link (the same on any USB port), else its
// /dev/v4l/by-path link (the same port), else "bus=" and its bus
// information, else the node itself. As a section header's argument.
std::string StableDeviceKey(const std::string& node, const std::string& bus, const std::string& devRoot = "/dev");

// Where Load() reads from: $ZORV_DEVICES_CONF when set, else devices.conf
// in the configuration folder.
std::string DeviceConfigPath();

}  // namespace platform::devices
