// The program's own [Recording] keys beyond the codec and quality, read from
// the text its settings file holds. The program and `zorvcap-cli settings`
// read them alike, so what one refuses the other names.
//
//   Container=avi|mkv     AVI (the default) or Matroska
//   Audio=48k|48k24       48 kHz stereo at 16 or 24 bits in place of the
//                         quality chosen in Capture Setup; empty: that quality
//   KeepRate=0|1          1: the header keeps the card's frame rate and the
//                         sound follows the video's clock; 0 (the default):
//                         the sound is the master stream
//
// Values compare without regard to case; KeepRate also takes yes/no,
// true/false and on/off.
#pragma once

#include <string>

namespace platform::media {

struct RecordingChoices;

// Each reads one key's text into `choices`; an empty text keeps the
// default. Text that is no value leaves `choices` as it was and returns a
// plain sentence naming the text and what it may be ("'mp4' is no container
// (avi or mkv)"); "" when it was read.
std::string ReadContainerSetting(const std::string& text, RecordingChoices& choices);
std::string ReadAudioSetting(const std::string& text, RecordingChoices& choices);
std::string ReadKeepRateSetting(const std::string& text, RecordingChoices& choices);

// The name a recording of `container` is written under, for a front end
// whose file names were made for AVI: Matroska replaces an ".avi" extension
// (any case) with ".mkv", so no file claims to be AVI when it is not. Every
// other name, and every AVI recording's, stays as it is.
std::string RecordingFileName(const std::string& name, const std::string& container);

}  // namespace platform::media
