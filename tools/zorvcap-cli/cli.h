// zorvcap-cli's shared pieces: the option table each subcommand parses
// with, plain messages and exit codes, the output-file rules, and the card
// a command records from.
//
// Exit status: 0 done, 1 failed (a plain message on stderr),
// 2 bad usage (including a size the card does not deliver).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zorvcap_cli {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// "zorvcap-cli: <message>" on stderr; returns 1 or 2.
int Fail(const std::string& message);
// The steady clock in 100 ns units (the graph clock's), and its reading as
// main began.
int64_t SteadyNow();
int64_t MainStarted();
int UsageError(const std::string& problem, const std::string& usage);
void Note(const std::string& message);  // a line on stderr that is no failure

// One option of a subcommand. A flag has an empty `value`; an option with a
// value gets it in `take`, which returns a problem text or "".
struct Option {
  std::string name;   // "--size"
  std::string value;  // placeholder shown in the help ("WxH"); empty: a flag
  std::string help;
  std::function<std::string(const std::string& value)> take;
};

// Parses a command's arguments against its table; the rest (FILE) go to
// `positional`. Returns -1 to go on, else the exit status: 0 after the
// help (--help, -h), 2 after a usage error ("unknown option '--x'",
// "--size needs a value WxH").
int ParseCommandLine(const std::vector<std::string>& args, const std::vector<Option>& table,
                     const std::string& command, std::vector<std::string>& positional);

// A subcommand: `usage` is its synopsis line(s); `run` gets the arguments
// after the command's name.
struct Command {
  std::string name;
  std::string usage;
  std::function<int(const std::vector<std::string>& args)> run;
};
const std::vector<Command>& Commands();
std::string UsageText();                            // every command's synopsis
std::string CommandUsage(const std::string& name);  // "usage: zorvcap-cli record ...\n"

// The library records from the first video device whose name begins so.
constexpr char kCardPrefix[] = "Conexant Capture";
bool HasCardPrefix(const std::string& name);
bool SameText(const std::string& a, const std::string& b);  // ASCII case aside
bool EndsWithNoCase(const std::string& text, const std::string& suffix);  // "x.PNG" ends with ".png"
// The first device of `list` that `wanted` names by its path (node, PCM)
// or by its name (`nameOf`), ASCII case aside; null when none does.
template <class Device, class NameOf>
const Device* FindNamedDevice(const std::vector<Device>& list, const std::string& wanted, NameOf nameOf) {
  for (const Device& d : list)
    if (d.path == wanted || SameText(nameOf(d), wanted)) return &d;
  return nullptr;
}

// Parsers shared by the options. Each returns false on a bad value.
bool ParseSize(const std::string& text, int& width, int& height);  // WxH, 16..4096
// Seconds as a number ("10", "2.5") or [HH:]MM:SS[.frac], above 0.
bool ParseDuration(const std::string& text, double& seconds);

// ---- output files ----------------------------------------------------------

enum class Overwrite { kAsk, kYes, kNo };
// -y and -n: the rows every command that writes a file adds to its table.
void AddOverwriteOptions(std::vector<Option>& table, Overwrite& overwrite);

// The folder of `where` must exist: checked before the card is opened.
// Returns 0, else 1 after the message ("/x: No such file or directory").
int CheckFolder(const std::string& where);
// An existing file goes only with -y or a "y" on the terminal. Returns 0
// when the command may write `where` (an old file already removed), else
// the exit status after its message.
int PrepareOutput(const std::string& where, Overwrite overwrite);

// ---- the card --------------------------------------------------------------

// What a command asks of the card; codes as the exports take them.
struct CardOptions {
  int width = 320, height = 240;
  int standard = 0;  // 1 NTSC, 3 PAL, 6 SECAM; 0 leaves the card's
  int source = 0;    // 3 Composite, 1 S-Video; 0 leaves the card's
  std::string device;       // --device: "", "virtual", a node or a name
  std::string audioDevice;  // --audio-device: "", "none", "virtual", a name
};
// --size, --standard, --source, --device; and --audio-device.
void AddCardOptions(std::vector<Option>& table, CardOptions& card);
void AddAudioDeviceOption(std::vector<Option>& table, CardOptions& card);

// Points the library at the chosen devices and checks that the card opens
// and delivers the size asked. Returns 0, or the exit status after its
// message: 1 when a named device fails, 2 with the accepted sizes when the
// size is not delivered.
int ChooseDevices(const CardOptions& card);
// The audio device devices.conf (or ZORV_AUDIO_DEVICE) configures, when no
// --audio-device is given: one that cannot capture is an error as a named
// one is. Returns 0, or 1 after the message.
int CheckConfiguredAudio(const CardOptions& card);

// ZORV_Init at the capture size, then standard and source, as the program
// does after each initialisation. Returns whether an audio input was found.
bool OpenCard(const CardOptions& card);

std::string HumanSize(long long bytes);
// Size of the regular file at a POSIX path, or -1.
long long FileSize(const std::string& path);

// Ctrl+C and SIGTERM ask a running command to stop, once CatchStopSignals
// has been called; StopRequested tells whether one has.
void CatchStopSignals();
bool StopRequested();

int Record(const std::vector<std::string>& args);
int Still(const std::vector<std::string>& args);
int Devices(const std::vector<std::string>& args);
int Settings(const std::vector<std::string>& args);

}  // namespace zorvcap_cli
