// zorvcap-cli: a command-line front end on the capture library's exports.
// `zorvcap-cli --help` lists the commands; `zorvcap-cli COMMAND --help`
// lists a command's options.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/zorvcap-cli/captions_cli.h"
#include "tools/zorvcap-cli/cli.h"
#include "tools/zorvcap-cli/cli_host.h"

using namespace zorvcap_cli;

namespace zorvcap_cli {

namespace {
// Steady-clock reading taken as main starts, in SteadyNow's 100 ns ticks; it stays zero until main
// runs.
int64_t g_mainStarted = 0;
}  // namespace

// Steady clock counted in 100 ns ticks (ratio 1/10,000,000, so one second reads 10,000,000); it is
// monotonic, so only differences between readings mean anything.
int64_t SteadyNow() {
  return std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
int64_t MainStarted() { return g_mainStarted; }

// Built once on the first call and shared by main, UsageText and CommandUsage: main matches
// args[0] against a command's name, the usage text is printed verbatim, and run gets the arguments
// after the name.
const std::vector<Command>& Commands() {
  static const std::vector<Command> commands = {
      {"record",
       "zorvcap-cli record FILE.avi|FILE.mkv [--seconds N|HH:MM:SS] [--size WxH] [--standard ntsc|pal|secam]\n"
       "                        [--source composite|svideo] [--audio cd|radio|telephone|48k|48k24|none]\n"
       "                        [--device NAME|/dev/videoN|virtual] [--audio-device NAME|none|virtual] [-y|-n]\n"
       "                        [--captions FILE.srt|FILE.scc]... [--channel CC1|CC2|CC3|CC4]\n"
       "                        [--codec raw|ffv1|mjpeg|h264] [--quality 0-100] [--input-format FOURCC]\n"
       "                        [--log FILE] [--keep-rate] [--framemd5 FILE]\n"
       "                        [--start-at HH:MM[:SS]] [--stop-on-no-signal SECONDS]",
       Record},
      {"still",
       "zorvcap-cli still FILE.bmp|FILE.png [--depth 24|16] [--size WxH] [--view WxH]\n"
       "                       [--standard ntsc|pal|secam] [--source composite|svideo]\n"
       "                       [--device NAME|/dev/videoN|virtual] [--audio-device NAME|none|virtual] [-y|-n]\n"
       "                       [--times]",
       Still},
      {"devices", "zorvcap-cli devices [--formats] [--use DEVICE]", Devices},
      {"captions",
       "zorvcap-cli captions [--seconds N|HH:MM:SS] [--channel CC1|CC2|CC3|CC4] [--standard ntsc|pal|secam]\n"
       "                          [--source composite|svideo] [--device NAME|/dev/videoN|virtual]",
       Captions},
      {"settings", "zorvcap-cli settings [--codec raw|ffv1|mjpeg|h264] [--quality 0-100|default]\n"
       "                          [--container avi|mkv|default] [--audio 48k|48k24|default]\n"
       "                          [--keep-rate yes|no|default]",
       Settings},
  };
  return commands;
}

std::string UsageText() {
  std::string text;
  // The first line gets "usage: " and every later one seven spaces, so each command's continuation
  // lines stay aligned.
  for (const Command& c : Commands()) text += (text.empty() ? "usage: " : "       ") + c.usage + "\n";
  text += "       zorvcap-cli --version\n";
  return text;
}

// A name that matches no command falls back to the whole list rather than an empty text.
std::string CommandUsage(const std::string& name) {
  for (const Command& c : Commands())
    if (c.name == name) return "usage: " + c.usage + "\n";
  return UsageText();
}

}  // namespace zorvcap_cli

int main(int argc, char** argv) {
  // Taken before anything else so that MainStarted measures from as near the process start as
  // possible.
  g_mainStarted = SteadyNow();
  // argv[0] is dropped, so args[0] is the command.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return UsageError("no command", UsageText());
  const std::string& command = args[0];
  if (command == "--help" || command == "-h") {
    std::printf("%s", UsageText().c_str());
    return 0;
  }
  if (command == "--version") {
    std::printf("zorvcap-cli %s\n", ZORVCAP_VERSION);
    return 0;
  }
  Host();  // registered before any command reaches the library
  for (const Command& c : Commands())
    if (c.name == command) return c.run(std::vector<std::string>(args.begin() + 1, args.end()));
  return UsageError("unknown command '" + command + "'", UsageText());
}
