/*
 * Reads the [Recording] setting texts case-insensitively into RecordingChoices, storing values
 * lowercased and returning "" or a sentence quoting the text as given; it also renames ".avi"
 * files to ".mkv" for Matroska.
 */
#include "platform/media/recording_settings.h"

#include <algorithm>
#include <cctype>

#include "platform/media/host.h"

namespace platform::media {

namespace {

std::string Lower(std::string s) {
  // Each byte goes to tolower as unsigned char, so bytes above 127 are never passed as negative
  // values.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

std::string ReadContainerSetting(const std::string& text, RecordingChoices& choices) {
  const std::string value = Lower(text);
  if (value.empty() || value == "avi" || value == "mkv") {
    // Empty text stores "avi", so a read container is never empty; "MKV" is stored as "mkv".
    choices.container = value.empty() ? "avi" : value;
    return {};
  }
  return "'" + text + "' is no container (avi or mkv)";
}

std::string ReadAudioSetting(const std::string& text, RecordingChoices& choices) {
  const std::string value = Lower(text);
  if (value.empty() || value == "48k" || value == "48k24") {
    // Empty text is kept as "", which means the Capture Setup quality.
    choices.audioFormat = value;
    return {};
  }
  return "'" + text + "' is no sound format (48k or 48k24, or empty)";
}

std::string ReadKeepRateSetting(const std::string& text, RecordingChoices& choices) {
  const std::string value = Lower(text);
  if (value.empty() || value == "0" || value == "no" || value == "false" || value == "off") {
    choices.keepRate = false;
    return {};
  }
  if (value == "1" || value == "yes" || value == "true" || value == "on") {
    choices.keepRate = true;
    return {};
  }
  return "'" + text + "' is neither 0 nor 1";
}

std::string RecordingFileName(const std::string& name, const std::string& container) {
  // The container must be lowercase "mkv", as the reader stores it. A name of fewer than four
  // characters cannot hold ".avi".
  if (container != "mkv" || name.size() < 4) return name;
  const size_t dot = name.size() - 4;
  // For example, "Take1.AVI" has its dot at index 5, and "AVI" lowercases to "avi", so the result
  // is "Take1.mkv".
  if (name[dot] != '.' || Lower(name.substr(dot + 1)) != "avi") return name;
  return name.substr(0, dot) + ".mkv";
}

}  // namespace platform::media
