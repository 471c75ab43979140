/*
 * Reads the devices configuration, an INI-style text of [video ...], [audio] and [virtual]
 * sections, into a DeviceConfig, and finds which video rule applies to a device. Load picks the
 * path (environment first), reads a bounded regular file and hands it to Parse; Parse never fails
 * but collects each bad line as a warning prefixed with the file name and line number.
 * StableDeviceKey yields a /dev/v4l link, a bus= key or the node, forms that can name a device in
 * a [video ...] header.
 */
#include "platform/devices/v4l2/device_config.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/os/paths.h"
#include "platform/os/file_guards.h"

namespace platform::devices {
namespace {

// Strips carriage returns too, so files with CRLF line ends parse alike.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// "pcm = hw:1 ; spare" becomes "pcm = hw:1 ", which Trim then tidies.
std::string_view StripComment(std::string_view line) {
  // A comment starts a line or follows white space, so "hw:0#x" stays whole.
  for (size_t i = 0; i < line.size(); ++i) {
    if ((line[i] == '#' || line[i] == ';') && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
      return line.substr(0, i);
    }
  }
  return line;
}

// Exact lowercase words only; on failure *out keeps its value.
bool ParseBool(std::string_view v, bool* out) {
  if (v == "yes" || v == "true" || v == "1" || v == "on") { *out = true; return true; }
  if (v == "no" || v == "false" || v == "0" || v == "off") { *out = false; return true; }
  return false;
}

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v;
}

}  // namespace

// Keys in an unknown section are dropped without further warning, and a bad header switches to
// that state so its keys never land in the previous section. A video section opens only after its
// rule is pushed, so cfg.video.back() below always exists.
DeviceConfig DeviceConfig::Parse(std::string_view text, std::string_view fileName) {
  DeviceConfig cfg;
  enum class Section { kNone, kVideo, kAudio, kVirtual, kUnknown } section = Section::kNone;
  int lineNo = 0;
  auto warn = [&](const std::string& what) {
    cfg.warnings.push_back(std::string(fileName) + " line " + std::to_string(lineNo) + ": " + what);
  };
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    // A final line without a newline is still read; lineNo counts from 1.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++lineNo;
    std::string_view line = Trim(StripComment(raw));
    if (line.empty()) continue;
    if (line.front() == '[') {
      if (line.back() != ']') {
        warn("unclosed section header");
        section = Section::kUnknown;
        continue;
      }
      std::string_view head = Trim(line.substr(1, line.size() - 2));
      if (head == "audio") {
        section = Section::kAudio;
      } else if (head == "virtual") {
        section = Section::kVirtual;
      } else if (head.substr(0, 5) == "video" && head.size() > 5 && (head[5] == ' ' || head[5] == '\t')) {
        std::string_view what = Trim(head.substr(5));
        VideoDeviceRule rule;
        if (what.substr(0, 5) == "card=") {
          rule.match = VideoDeviceRule::Match::kCard;
          rule.key = Trim(what.substr(5));
        } else if (what.substr(0, 4) == "bus=") {
          rule.match = VideoDeviceRule::Match::kBus;
          rule.key = Trim(what.substr(4));
        } else {
          rule.key = what;
        }
        if (rule.key.empty()) {
          warn("video section names no device");
          section = Section::kUnknown;
          continue;
        }
        cfg.video.push_back(std::move(rule));
        section = Section::kVideo;
      } else {
        warn("unknown section [" + std::string(head) + "]");
        section = Section::kUnknown;
      }
      continue;
    }
    // Splits at the first '=', so a value may itself contain '='.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      warn("expected key = value");
      continue;
    }
    std::string key(Trim(line.substr(0, eq)));
    std::string value(Trim(line.substr(eq + 1)));
    if (section == Section::kVideo) {
      VideoDeviceRule& r = cfg.video.back();
      // A repeated key overwrites the earlier one; repeated pcm keys each append.
      if (key == "name") r.name = value;
      else if (key == "svideo") r.svideo = value;
      else if (key == "composite") r.composite = value;
      else if (key == "tuner") r.tuner = value;
      else if (key == "default") {
        if (!ParseBool(value, &r.isDefault)) warn("default wants yes or no, not '" + value + "'");
      } else warn("unknown key '" + key + "'");
    } else if (section == Section::kAudio) {
      if (key == "default") cfg.defaultAudio = value;
      else if (key == "pcm") {
        if (!value.empty()) cfg.extraPcms.push_back(value);
      } else warn("unknown key '" + key + "'");
    } else if (section == Section::kVirtual && (key == "tone_dbfs" || key == "click_dbfs")) {
      // dBFS becomes a linear peak, 10^(dB/20): -6 gives about 0.501, 0 gives 1.0, -120 gives
      // 1e-6. "off" is checked before parsing and only for the click; *end catches trailing text
      // and the negated range test also rejects NaN.
      double* level = key == "tone_dbfs" ? &cfg.virtualToneLevel : &cfg.virtualClickLevel;
      char* end = nullptr;
      const double db = std::strtod(value.c_str(), &end);
      if (key == "click_dbfs" && value == "off")
        *level = 0;
      else if (value.empty() || *end || !(db >= -120 && db <= 0))
        warn(key + " wants a peak in dBFS from -120 to 0" + (key == "click_dbfs" ? " or off" : "") + ", not '" +
             value + "'");
      else
        *level = std::pow(10.0, db / 20);
    } else if (section == Section::kVirtual) {
      double* ppm = key == "audio_clock_ppm" ? &cfg.virtualAudioPpm : key == "video_clock_ppm" ? &cfg.virtualVideoPpm : nullptr;
      if (!ppm) {
        warn("unknown key '" + key + "'");
        continue;
      }
      // Within a tenth of a percent is any real crystal; a hundred times
      // that still keeps the timeline's arithmetic sane.
      char* end = nullptr;
      // Same trailing-text and NaN checks as the levels above.
      const double v = std::strtod(value.c_str(), &end);
      if (value.empty() || *end || !(v >= -100000 && v <= 100000))
        warn(key + " wants parts per million from -100000 to 100000, not '" + value + "'");
      else
        *ppm = v;
    } else if (section == Section::kNone) {
      warn("'" + key + "' outside a section");
    }
  }
  return cfg;
}

std::string DeviceConfigPath() {
  // A set but empty variable yields an empty path, which makes Load skip the file.
  if (const char* p = Env("ZORV_DEVICES_CONF")) return p;
  return platform::os::ConfigFolder() + "/devices.conf";
}

DeviceConfig DeviceConfig::Load() {
  DeviceConfig cfg;
  std::string path = DeviceConfigPath();
  if (!path.empty()) {
    // Only a regular file of bounded size: a FIFO or /dev/zero at the name
    // must neither block nor fill memory.
    std::string problem;
    // Reading is capped at 1 MiB; a missing file (errno ENOENT) is silent, while other failures
    // become a warning and the defaults stand.
    if (auto text = platform::os::ReadRegularFile(path, 1u << 20, &problem)) cfg = Parse(*text, path);
    else if (errno != ENOENT) cfg.warnings.push_back(path + " " + problem + "; it is ignored");
  }
  // Applied after parsing, so a non-empty variable beats the file's audio default.
  if (const char* a = Env("ZORV_AUDIO_DEVICE"); a && *a) cfg.defaultAudio = a;
  return cfg;
}

// Rules are tried in file order and the first match wins. A path rule matches the same string or,
// through filesystem::equivalent, another name of the same file such as a by-id link; the
// error_code overload turns a missing file into no match.
const VideoDeviceRule* DeviceConfig::Find(std::string_view path, std::string_view card,
                                          std::string_view bus) const {
  for (const VideoDeviceRule& r : video) {
    switch (r.match) {
      case VideoDeviceRule::Match::kPath: {
        if (r.key == path) return &r;
        std::error_code ec;
        if (!path.empty() && std::filesystem::equivalent(r.key, std::string(path), ec)) return &r;
        break;
      }
      case VideoDeviceRule::Match::kCard: if (r.key == card) return &r; break;
      case VideoDeviceRule::Match::kBus: if (r.key == bus) return &r; break;
    }
  }
  return nullptr;
}

// by-id links are preferred to by-path ones, and a missing folder gives an empty iteration through
// the error_code overload. Without a link the key is "bus=" plus the bus, as in a [video bus=...]
// header, and without a bus it is the node itself.
std::string StableDeviceKey(const std::string& node, const std::string& bus, const std::string& devRoot) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const char* folder : {"/v4l/by-id", "/v4l/by-path"}) {
    std::vector<std::string> links;
    for (const auto& e : fs::directory_iterator(devRoot + folder, ec)) {
      std::error_code same;
      if (fs::equivalent(e.path(), node, same)) links.push_back(e.path().string());
    }
    // The same choice on every run when a device has several links.
    if (!links.empty()) return *std::min_element(links.begin(), links.end());
  }
  if (!bus.empty()) return "bus=" + bus;
  return node;
}

}  // namespace platform::devices
