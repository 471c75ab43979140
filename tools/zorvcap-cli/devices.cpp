// zorvcap-cli devices: what the platform's device enumeration finds, with
// the devices that cannot be used and why; with --formats what each one
// delivers; with --use, devices.conf made to pick a device.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tools/zorvcap-cli/cli.h"
#include "tools/zorvcap-cli/cli_host.h"
#include "tools/zorvcap-cli/probe.h"

namespace zorvcap_cli {

namespace media = platform::media;
using platform::com::ComPtr;

namespace {

// Joins the parts with ", " and gives "(none)" for an empty list; for example, {"a", "b"} becomes
// "a, b".
std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out.empty() ? "(none)" : out;
}

// Names, in table order, every standard whose bit is set in the decoder's mask; bits missing from
// the table are ignored, and a mask with none of the listed bits gives "(none)".
std::string StandardNames(long set) {
  static const struct {
    long bit;
    const char* name;
  } kNames[] = {{AnalogVideo_NTSC_M, "NTSC-M"},     {AnalogVideo_NTSC_M_J, "NTSC-M-JP"}, {AnalogVideo_NTSC_433, "NTSC-443"},
                {AnalogVideo_PAL_B, "PAL-B"},       {AnalogVideo_PAL_D, "PAL-D"},        {AnalogVideo_PAL_G, "PAL-G"},
                {AnalogVideo_PAL_H, "PAL-H"},       {AnalogVideo_PAL_I, "PAL-I"},        {AnalogVideo_PAL_M, "PAL-M"},
                {AnalogVideo_PAL_N, "PAL-N"},       {AnalogVideo_PAL_60, "PAL-60"},      {AnalogVideo_SECAM_B, "SECAM-B"},
                {AnalogVideo_SECAM_D, "SECAM-D"},   {AnalogVideo_SECAM_G, "SECAM-G"},    {AnalogVideo_SECAM_H, "SECAM-H"},
                {AnalogVideo_SECAM_K, "SECAM-K"},   {AnalogVideo_SECAM_K1, "SECAM-K1"},  {AnalogVideo_SECAM_L, "SECAM-L"},
                {AnalogVideo_SECAM_L1, "SECAM-L1"}, {AnalogVideo_PAL_N_COMBO, "PAL-Nc"}};
  std::vector<std::string> names;
  for (const auto& n : kNames)
    if (set & n.bit) names.push_back(n.name);
  return Join(names);
}

// Only the listed uncompressed subtypes get a name; any other subtype shows as "other".
std::string SubtypeName(const GUID& subtype) {
  if (subtype == MEDIASUBTYPE_RGB24) return "RGB24";
  if (subtype == MEDIASUBTYPE_RGB555) return "RGB555";
  if (subtype == MEDIASUBTYPE_RGB32) return "RGB32";
  if (subtype == MEDIASUBTYPE_RGB565) return "RGB565";
  if (subtype == MEDIASUBTYPE_ARGB32) return "ARGB32";
  if (subtype == MEDIASUBTYPE_YUY2) return "YUY2";
  if (subtype == MEDIASUBTYPE_UYVY) return "UYVY";
  return "other";
}

// The formats a pin offers, as text: video subtypes or PCM formats.
std::string PinFormats(IAMStreamConfig* config) {
  int count = 0, size = 0;
  // A null config or a failed count query prints "(none)" instead of an empty list.
  if (!config || config->GetNumberOfCapabilities(&count, &size) != S_OK) return "(none)";
  std::vector<std::string> out;
  // Reads at most 64 capabilities; a capability whose query fails or returns no media type is
  // skipped and adds no entry.
  for (int i = 0; i < count && i < 64; ++i) {
    AM_MEDIA_TYPE* mt = nullptr;
    // The caps buffer takes the size the pin reported; a negative size is clamped to an empty
    // buffer.
    std::vector<BYTE> caps(static_cast<size_t>(std::max(size, 0)));
    if (config->GetStreamCaps(i, &mt, caps.data()) != S_OK || !mt) continue;
    // Only a WAVEFORMATEX type whose format block is at least that large is read as audio. For
    // example, 48000 Hz, 16 bits and 2 channels prints "48000 Hz 16-bit stereo". Every other type
    // is named by its subtype.
    if (mt->formattype == FORMAT_WaveFormatEx && mt->cbFormat >= sizeof(WAVEFORMATEX) && mt->pbFormat) {
      const auto* w = reinterpret_cast<const WAVEFORMATEX*>(mt->pbFormat);
      out.push_back(std::to_string(w->nSamplesPerSec) + " Hz " + std::to_string(w->wBitsPerSample) + "-bit " +
                    (w->nChannels == 1 ? "mono" : w->nChannels == 2 ? "stereo" : std::to_string(w->nChannels) + " ch"));
    } else {
      out.push_back(SubtypeName(mt->subtype));
    }
    // Each media type the pin handed out is freed here, once its text has been taken.
    DeleteMediaType(mt);
  }
  return Join(out);
}

void ShowVideoFormats(const media::DeviceEntry& e) {
  ComPtr<IBaseFilter> filter;
  // A device that cannot be instantiated still gets a line under its name, so the listing keeps
  // its shape.
  if (FAILED(e.create(filter.Put())) || !filter) {
    std::printf("      (cannot be opened)\n");
    return;
  }
  // The driver facts supply the inputs and, when known, the driver's own pixel formats; these
  // print after the pin's formats as the formats they are converted from.
  const media::DriverFacts facts = media::MachineDevices()->Facts(e);
  const std::string inputs = Join(facts.inputs);
  const std::string driverFormats = facts.pixelFormats ? Join(*facts.pixelFormats) : "";
  long standards = 0;
  auto decoder = filter.As<IAMAnalogVideoDecoder>();
  // Without the analog decoder interface the standards stay 0 and print as "(none)".
  if (decoder) decoder->get_AvailableTVFormats(&standards);
  auto config = CaptureConfig(filter.Get());
  std::printf("      inputs: %s\n", inputs.c_str());
  std::printf("      standards: %s\n", standards ? StandardNames(standards).c_str() : "(none)");
  // Sizes are only probed when the capture pin has a config; an empty result reads as none of the
  // usual sizes.
  std::string sizes = config ? UsualSizesTaken(config.Get()) : "";
  std::printf("      sizes: %s\n", sizes.empty() ? "(none of the usual sizes)" : sizes.c_str());
  std::printf("      pixel formats: %s%s%s\n", PinFormats(config.Get()).c_str(),
              driverFormats.empty() ? "" : ", converted from the driver's ", driverFormats.c_str());
}

void ShowAudioFormats(const media::DeviceEntry& e) {
  ComPtr<IBaseFilter> filter;
  if (FAILED(e.create(filter.Put())) || !filter) {
    std::printf("      (cannot be opened)\n");
    return;
  }
  std::printf("      formats: %s\n", PinFormats(CaptureConfig(filter.Get()).Get()).c_str());
}

// Prints the title, then each enumerated device with its path (and its reason when it has one),
// then each problem the caller passed; "(none)" appears only when both lists are empty.
void ListCategory(const char* title, const GUID& category, const std::vector<std::string>& problems, bool formats) {
  std::printf("%s:\n", title);
  auto devices = media::EnumerateDevices(category);
  if (devices.empty() && problems.empty()) std::printf("  (none)\n");
  for (const auto& d : devices) {
    std::printf("  %s\n", DeviceName(d).c_str());
    std::printf("      %s%s%s\n", d.path.c_str(), d.why.empty() ? "" : ": ", d.why.c_str());
    // With --formats the details are chosen by category: video inputs get the video details, and
    // any other category gets the audio ones.
    if (formats) (category == CLSID_VideoInputDeviceCategory ? ShowVideoFormats : ShowAudioFormats)(d);
  }
  for (const auto& p : problems) std::printf("  (cannot be used) %s\n", p.c_str());
}

// Which sound the picked card's recordings take, and why.
void ShowPictureSound() {
  std::printf("Sound with the picture:\n%s", media::MachineDevices()->PictureSound().c_str());
}

// ---- devices --use ----------------------------------------------------------

// devices.conf as lines, with one section changed or added.
class ConfigText {
 public:
  // Splits the text on newlines; a final newline adds no empty line, and Text() ends every line
  // with one, so an unchanged file reads and writes back the same.
  explicit ConfigText(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) m_lines.push_back(line);
  }
  std::string Text() const {
    std::string out;
    for (const auto& l : m_lines) out += l + "\n";
    return out;
  }
  // Sets key = value in the section whose header is exactly `header`
  // (added at the end if missing), replacing the key's lines there.
  void Set(const std::string& header, const std::string& key, const std::string& value) {
    // Example: lines "[a]", "x = 1", "", "[b]" with Set("[a]", "x", "2"). Here begin is 0 and end
    // is 3. Erasing "x = 1" moves end to 2, and stepping back over the blank line gives 1. The
    // result is "[a]", "x = 2", "", "[b]".
    size_t begin = Find(header);
    if (begin == m_lines.size()) {
      // A new section is separated from the last line by one blank line, unless the text already
      // ends with a blank line.
      if (!m_lines.empty() && !m_lines.back().empty()) m_lines.push_back("");
      m_lines.push_back(header);
      begin = m_lines.size() - 1;
    }
    size_t end = begin + 1;
    while (end < m_lines.size() && !IsHeader(m_lines[end])) end++;
    // Walks backwards so that erasing a line leaves the indices still to visit valid; end drops
    // with each erase so it still points at the next header.
    for (size_t i = end; i-- > begin + 1;)
      if (KeyOf(m_lines[i]) == key) m_lines.erase(m_lines.begin() + static_cast<long>(i)), end--;
    size_t at = end;
    while (at > begin + 1 && m_lines[at - 1].empty()) at--;  // before the blank lines that end the section
    m_lines.insert(m_lines.begin() + static_cast<long>(at), key + " = " + value);
  }
  // "default = yes" becomes "default = no" in every video section but `keep`.
  void ClearVideoDefaults(const std::string& keep) {
    // Tracks the current trimmed header. Any default line, whatever its value, in a section
    // starting "[video" other than keep is rewritten, so an empty keep clears every video section.
    std::string section;
    for (auto& l : m_lines) {
      if (IsHeader(l)) section = Trim(l);
      else if (section.rfind("[video", 0) == 0 && section != keep && KeyOf(l) == "default") l = "default = no";
    }
  }

 private:
  // Strips spaces, tabs and carriage returns at both ends, so CRLF lines compare like LF ones; an
  // all-blank line trims to "".
  static std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r"), e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
  }
  // Any line whose trimmed text starts with '[' ends the current section, whatever follows it.
  static bool IsHeader(const std::string& l) { return Trim(l).rfind('[', 0) == 0; }
  // Lines starting with # or ;, and lines without '=', have no key, so Set and ClearVideoDefaults
  // never change them.
  static std::string KeyOf(const std::string& l) {
    std::string t = Trim(l);
    if (t.empty() || t[0] == '#' || t[0] == ';') return {};
    size_t eq = t.find('=');
    return eq == std::string::npos ? "" : Trim(t.substr(0, eq));
  }
  // Returns the index of the first line whose trimmed text equals header, or the line count when
  // none does; Set reads that as a missing section.
  size_t Find(const std::string& header) const {
    for (size_t i = 0; i < m_lines.size(); ++i)
      if (Trim(m_lines[i]) == header) return i;
    return m_lines.size();
  }
  std::vector<std::string> m_lines;
};

// Writes a temporary file beside path, flushes it to disk and then renames it over path, so a
// reader sees either the old file or the whole new one.
int WriteConfig(const std::string& path, const std::string& text) {
  std::string temp = path + ".XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return Fail(path + ": " + std::strerror(errno));
  // A short write, a failed fsync or a failed close all count as failure; close still runs after a
  // failed write, so the descriptor is always released.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    // errno is saved before unlink so the message reports the failed write, close or rename, not
    // the cleanup.
    int error = errno;
    ::unlink(temp.c_str());
    return Fail(path + ": " + std::strerror(error));
  }
  return 0;
}

int Use(const std::string& wanted) {
  const std::string path = media::MachineDevices()->ConfigPath();
  if (path.empty()) return Fail("ZORV_DEVICES_CONF is empty: there is no devices.conf to write");
  std::string old;
  {
    struct stat st {};
    // When the file does not exist, old stays empty and a fresh devices.conf is written.
    if (::stat(path.c_str(), &st) == 0) {
      // Only a regular file of a sensible size is rewritten.
      if (!S_ISREG(st.st_mode) || st.st_size > (1 << 20)) return Fail(path + ": not a regular devices.conf file");
      // A file that cannot be read whole is not replaced: its other
      // settings would be lost.
      std::ifstream in(path, std::ios::binary);
      if (!in) return Fail("cannot read " + path + ": " + std::strerror(errno) + "; it is left as it is");
      old.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      // Comparing against the stat size catches a read that stopped short without setting badbit.
      if (in.bad() || old.size() != static_cast<size_t>(st.st_size))
        return Fail("cannot read " + path + " whole; it is left as it is");
    }
  }
  ConfigText config(old);
  std::vector<media::VideoNode> videos;
  std::vector<media::DeviceEntry> audios;
  {
    // Problems found while enumerating stay off stderr only until this block ends.
    QuietDeviceReports quiet;
    videos = media::MachineDevices()->VideoNodes();
    audios = media::EnumerateDevices(CLSID_AudioInputDeviceCategory);
  }
  std::string said;
  if (wanted == "virtual") {
    // The program takes the first "Conexant Capture": real cards so named
    // get their own card name back.
    config.ClearVideoDefaults("");
    // After every video default is cleared, each node whose friendly name has the card prefix gets
    // its card name as name in its own section.
    for (const auto& v : videos)
      if (HasCardPrefix(v.friendlyName)) config.Set("[video " + v.key + "]", "name", v.card);
    said = "the virtual card";
  } else {
    // A video node matched by name or path wins; the audio devices are used only when no video
    // node matches.
    const media::VideoNode* video =
        FindNamedDevice(videos, wanted, [](const media::VideoNode& v) { return v.friendlyName; });
    // The virtual input is no ALSA device to write down.
    const media::DeviceEntry* audio = FindNamedDevice(audios, wanted, DeviceName);
    if (audio && audio->path == "virtual") audio = nullptr;
    if (video) {
      // Remembered by a name that survives a replug (another port, another
      // /dev/videoN).
      const std::string header = "[video " + video->key + "]";
      std::string name = video->friendlyName;
      // A name without the prefix is stored under it, with its own name in parentheses; for
      // example, "USB Grabber" becomes "Conexant Capture (USB Grabber)", which the library's
      // prefix match then accepts.
      if (!HasCardPrefix(name)) name = std::string(kCardPrefix) + " (" + name + ")";
      // Every other video section loses its default before this one gets name and default = yes,
      // so only this section is marked default.
      config.ClearVideoDefaults(header);
      config.Set(header, "name", name);
      config.Set(header, "default", "yes");
      said = "\"" + name + "\" (" + video->path + ")";
    } else if (audio) {
      // The audio choice is stored as the device's path under [audio], not as its name.
      config.Set("[audio]", "default", audio->path);
      said = "\"" + DeviceName(*audio) + "\" (" + audio->path + ")";
    } else {
      return Fail("no device '" + wanted + "' (zorvcap-cli devices lists them)");
    }
  }
  // The confirmation prints only after the file has been replaced.
  if (int status = WriteConfig(path, config.Text())) return status;
  std::printf("%s now picks %s\n", path.c_str(), said.c_str());
  return 0;
}

}  // namespace

// With --use, devices.conf is rewritten and nothing is listed. Otherwise the video inputs, the
// audio inputs, the picture's sound and the video compressors print in that order.
int Devices(const std::vector<std::string>& args) {
  const std::string usage = CommandUsage("devices");
  bool formats = false;
  std::string use;
  std::vector<Option> table = {
      {"--formats", "", "inputs, standards, sizes and pixel formats of each video device; formats of each audio device",
       [&formats](const std::string&) {
         formats = true;
         return std::string();
       }},
      {"--use", "DEVICE", "write devices.conf so that ZorvCap and zorvcap-cli use DEVICE (a name, a node, virtual)",
       [&use](const std::string& v) {
         use = v;
         // An empty value is refused here, so that use.empty() further on means --use was not
         // given.
         return v.empty() ? std::string("--use needs a device") : std::string();
       }},
  };
  std::vector<std::string> rest;
  // ParseCommandLine returns -1 to continue; 0 after the help and 2 after a usage error both end
  // the command.
  if (int status = ParseCommandLine(args, table, "devices", rest); status >= 0) return status;
  if (!rest.empty()) return UsageError("devices takes no arguments", usage);
  if (!use.empty()) return Use(use);

  // The problems are listed here, beside the devices, not on stderr.
  QuietDeviceReports quiet;
  // Both problem lists are fetched while reports are quiet, and each prints as "(cannot be used)"
  // under its own category.
  const std::vector<std::string> video = media::MachineDevices()->VideoProblems();
  const std::vector<std::string> audio = media::MachineDevices()->AudioProblems();
  ListCategory("Video input devices", CLSID_VideoInputDeviceCategory, video, formats);
  ListCategory("Audio input devices", CLSID_AudioInputDeviceCategory, audio, formats);
  ShowPictureSound();
  // Compressors get no problem list and no format details, even with --formats.
  ListCategory("Video compressors", CLSID_VideoCompressorCategory, {}, false);
  return 0;
}

}  // namespace zorvcap_cli
