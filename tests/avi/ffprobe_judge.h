// Runs ffprobe/ffmpeg on a file and returns what they report, so that the
// AVI files are judged by a reader nobody here wrote.
#pragma once

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

namespace avi_test {

struct CommandResult {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string out;
};

inline CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
  int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

inline std::string Quote(const std::string& path) { return "'" + path + "'"; }

// What ffprobe reads from a file: its stream fields keyed "INDEX.FIELD"
// ("0.codec_name") and the container's duration as "format.duration", as the
// headers give them; then, from a full read of the packets, per stream the
// packets read and the end time of the last one (by presentation time, or
// decoding time where the file gives none). Anything else ffprobe prints
// (complaints) is in `other`.
struct Extent {
  int packets = 0;
  double end = 0;
};
struct Probe {
  int status = -1;
  std::map<std::string, std::string> fields;
  std::map<int, Extent> extents;
  std::string other;
  std::string operator[](const std::string& key) const {
    auto it = fields.find(key);
    return it == fields.end() ? "" : it->second;
  }
};
inline Probe ProbeFile(const std::string& path) {
  CommandResult r = RunCommand(
      "ffprobe -v error -show_entries "
      "stream=index,codec_type,codec_name,codec_tag_string,pix_fmt,width,height,r_frame_rate,avg_frame_rate,nb_frames,"
      "duration,sample_rate,channels,sample_fmt:format=duration:packet=stream_index,pts_time,dts_time,duration_time "
      "-of flat " +
      Quote(path) + " 2>&1");
  Probe probe;
  probe.status = r.status;
  std::map<std::string, std::map<std::string, std::string>> packets;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    size_t eq = line.find('=');
    std::string key = line.substr(0, eq), value = eq == std::string::npos ? "" : line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
    if (eq == std::string::npos) {
      probe.other += line + "\n";
    } else if (key.rfind("streams.stream.", 0) == 0) {
      probe.fields[key.substr(15)] = value;
    } else if (key.rfind("format.", 0) == 0) {
      probe.fields[key] = value;
    } else if (key.rfind("packets.packet.", 0) == 0) {
      size_t dot = key.find('.', 15);
      packets[key.substr(15, dot - 15)][key.substr(dot + 1)] = value;
    } else {
      probe.other += line + "\n";
    }
  }
  for (auto& [index, packet] : packets) {
    Extent& e = probe.extents[std::atoi(packet["stream_index"].c_str())];
    e.packets++;
    // Video that may reorder frames (H.264) has no presentation time in AVI.
    const std::string& time = packet["pts_time"] == "N/A" ? packet["dts_time"] : packet["pts_time"];
    e.end = std::max(e.end, std::atof(time.c_str()) + std::atof(packet["duration_time"].c_str()));
  }
  return probe;
}

inline double Num(const Probe& probe, const std::string& key) {
  auto it = probe.fields.find(key);
  return it == probe.fields.end() ? -1 : std::atof(it->second.c_str());
}

// `ffmpeg -i FILE -f null -`: the exit status, what it printed at level
// error, and the number of video frames it decoded.
struct Decode {
  int status = -1;
  std::string errors;
  long frames = -1;
};
inline Decode DecodeAll(const std::string& path) {
  CommandResult r = RunCommand("ffmpeg -nostdin -v error -nostats -progress pipe:1 -i " + Quote(path) +
                               " -f null - 2>&1");
  Decode d;
  d.status = r.status;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("frame=", 0) == 0)
      d.frames = std::stol(line.substr(6));
    else if (line.find('=') == std::string::npos || line.rfind("[", 0) == 0)
      d.errors += line + "\n";
  }
  return d;
}

// The first `count` video frames decoded to top-down bgr24, unpadded.
inline std::string DecodeFrames(const std::string& path, int count) {
  return RunCommand("ffmpeg -nostdin -v error -i " + Quote(path) + " -frames:v " + std::to_string(count) +
                    " -f rawvideo -pix_fmt bgr24 - 2>/dev/null")
      .out;
}

// The audio stream decoded by `codec` (pcm_s16le, pcm_u8) and written out
// in the same raw format.
inline std::string DecodeAudio(const std::string& path, const std::string& codec) {
  std::string raw = codec.substr(4);  // "pcm_u8" -> "u8"
  return RunCommand("ffmpeg -nostdin -v error -i " + Quote(path) + " -map 0:a -c:a " + codec + " -f " + raw +
                    " - 2>/dev/null")
      .out;
}

}  // namespace avi_test
