// Captions from the command line: `record ... --captions FILE [--channel CCn]`
// keeps the card's line-21 captions beside the recording (.srt or .scc), and
// the `captions` command prints caption text live. Both reach the card's VBI
// pin through the platform's caption tap, which joins the graph that the
// library runs: the recording's own graph, on the recording's timeline.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/zorvcap-cli/cli.h"

namespace zorvcap_cli {

struct CaptionOptions {
  std::vector<std::string> files;  // .srt or .scc each (--captions may be given twice)
  int channel = 1;                 // CC1..CC4
  bool channelGiven = false;
};
// --captions FILE and --channel CCn.
void AddCaptionOptions(std::vector<Option>& table, CaptionOptions& options);
void AddChannelOption(std::vector<Option>& table, CaptionOptions& options);

// Whether the export standard code carries line-21 captions (NTSC, PAL-M).
bool StandardHasCaptions(int exportStandard);

// What is wrong with the options before the card opens ("" when nothing):
// --channel without --captions, a file that is neither .srt nor .scc, SCC
// with a field-2 channel, a standard without captions (export code, 0 when
// not given).
std::string CaptionUsageProblem(const CaptionOptions& options, int exportStandard);

// Keeps the captions of the next graph the library runs in the files.
class CaptionKeeper {
 public:
  virtual ~CaptionKeeper() = default;
  // Detaches from graphs that start later (call once the recording runs).
  virtual void Disarm() = 0;
  // Ends the files after the graph stopped. Returns "" or what the user
  // must know about files that hold less than was asked (exit 1).
  virtual std::string Finish() = 0;
  // "12 captions to FILE, ..." for the summary: the files written whole
  // (after Finish), "" when none was.
  virtual std::string Summary() const = 0;
};

// Checks the options against the open card's standard and creates the files
// (their folders checked and old files replaced before the card opened).
// Nothing and `problem` set (with `usage` telling bad usage, exit 2) when
// captions cannot be kept.
std::unique_ptr<CaptionKeeper> StartCaptionKeeper(const CaptionOptions& options, std::string& problem, bool& usage);

// zorvcap-cli captions: prints each caption line as it settles, with its time.
int Captions(const std::vector<std::string>& args);

}  // namespace zorvcap_cli
