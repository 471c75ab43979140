// zorvcap-cli record: records until the time is up or Ctrl+C, then says
// what the file holds, read back from the file itself.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>

#include "capture_library/exports/Qelapi.h"
#include "platform/os/paths.h"
#include "tools/zorvcap-cli/avi_summary.h"
#include "tools/zorvcap-cli/captions_cli.h"
#include "tools/zorvcap-cli/cli.h"
#include "tools/zorvcap-cli/cli_host.h"
#include "tools/zorvcap-cli/codec_option.h"

namespace zorvcap_cli {

namespace {

volatile std::sig_atomic_t g_stopRequested = 0;
void OnStopSignal(int) { g_stopRequested = 1; }

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string Fixed(double value, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// "Recorded 10.00 s to /x.avi (320x240, 25 fps, 250 frames written, 0 dropped, 57.6 MB)"
std::string SummaryLine(const std::string& where, const AviSummary& s) {
  char fps[32];
  std::snprintf(fps, sizeof fps, "%.5g", s.FramesPerSecond());
  return "Recorded " + Fixed(s.Seconds(), 2) + " s to " + where + " (" + std::to_string(s.width) + "x" +
         std::to_string(s.height) + ", " + fps + " fps, " + std::to_string(s.videoChunks - s.emptyChunks) +
         " frames written, " + std::to_string(s.emptyChunks) + " dropped, " + HumanSize(s.fileBytes) + ")";
}

}  // namespace

int Record(const std::vector<std::string>& args) {
  const std::string usage = CommandUsage("record");
  CardOptions card;
  std::optional<double> seconds;
  int quality = 0;
  bool withAudio = true;
  Overwrite overwrite = Overwrite::kAsk;
  std::vector<Option> table = {
      {"--seconds", "N|HH:MM:SS", "length of the recording (default: until Ctrl+C)",
       [&seconds](const std::string& v) {
         double s = 0;
         if (!ParseDuration(v, s)) return "bad duration '" + v + "' (seconds, or HH:MM:SS)";
         seconds = s;
         return std::string();
       }},
      {"--audio", "cd|radio|telephone|none", "audio quality (default cd), or none", [&](const std::string& v) {
         if (v == "cd") quality = 0;
         else if (v == "radio") quality = 1;
         else if (v == "telephone") quality = 2;
         else if (v == "none") withAudio = false;
         else return "unknown audio quality '" + v + "' (cd, radio, telephone or none)";
         return std::string();
       }},
  };
  AddCardOptions(table, card);
  AddAudioDeviceOption(table, card);
  AddOverwriteOptions(table, overwrite);
  CaptionOptions captions;
  AddCaptionOptions(table, captions);
  CodecChoice codec;
  AddCodecOptions(table, codec);
  std::vector<std::string> files;
  if (int status = ParseCommandLine(args, table, "record", files); status >= 0) return status;
  if (files.size() != 1) return UsageError(files.empty() ? "record needs a FILE" : "record takes one FILE", usage);
  if (card.audioDevice == "none") withAudio = false;
  if (std::string problem = CaptionUsageProblem(captions, card.standard); !problem.empty())
    return UsageError(problem, usage);

  const std::string file = files[0];
  const std::string where = platform::os::MapPath(file);
  if (int status = CheckFolder(where)) return status;
  if (int status = ChooseDevices(card)) return status;
  if (std::string problem; !ApplyCodecChoice(codec, problem)) return Fail(problem);
  if (int status = PrepareOutput(where, overwrite)) return status;
  for (const std::string& f : captions.files) {
    const std::string at = platform::os::MapPath(f);
    if (int status = CheckFolder(at)) return status;
    if (int status = PrepareOutput(at, overwrite)) return status;
  }

  // A file-size limit ends the recording through the writer's error path
  // (EFBIG), not by killing the process.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
  bool haveAudio = OpenCard(card);
  std::unique_ptr<CaptionKeeper> keeper;
  if (!captions.files.empty()) {
    std::string problem;
    bool usageProblem = false;
    keeper = StartCaptionKeeper(captions, problem, usageProblem);
    if (!keeper) {
      ZORV_Close();
      return usageProblem ? UsageError(problem, usage) : Fail(problem);
    }
  }
  if (withAudio && !haveAudio) Note("no audio input device found; recording video only");
  // The stop signals wait for this thread's sleep between polls (ppoll below
  // lets them in), and the recording's threads start with them blocked: a
  // stop wakes the loop at once, however long its polls.
  sigset_t stopSignals, unblocked;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, &unblocked);
  ZORV_CaptureVideo(file.c_str(), quality, withAudio ? 1 : 0);
  if (keeper) keeper->Disarm();

  const bool tty = ::isatty(STDERR_FILENO) == 1;
  const auto begin = Clock::now();
  // The exports do not report a failed start; the file is the witness: it
  // must appear and grow. A file that stops growing means the card stopped
  // delivering.
  constexpr double kStartSeconds = 5;
  // Counted in polls, not by the clock, so that a process stopped for a
  // while (SIGSTOP, a suspended laptop) is not taken for a stalled card.
  // Polls are few: the end of the time asked for and a stop signal each
  // end the sleep themselves.
  constexpr auto kPoll = std::chrono::milliseconds(500);
  constexpr int kStallPolls = 6;
  bool started = false;
  std::string stopped;  // why the recording ended before it was asked to
  long long lastSize = 0;
  int pollsWithoutGrowth = 0;
  auto firstBytes = begin;
  int shown = -1;
  while (!g_stopRequested && !(seconds && SecondsSince(begin) >= *seconds)) {
    auto sleep = std::chrono::duration_cast<std::chrono::nanoseconds>(kPoll);
    if (seconds)
      sleep = std::min(sleep, std::chrono::ceil<std::chrono::nanoseconds>(
                                  std::chrono::duration<double>(*seconds - SecondsSince(begin))));
    if (sleep.count() > 0) {
      const timespec ts{time_t(sleep.count() / 1000000000), long(sleep.count() % 1000000000)};
      ::ppoll(nullptr, 0, &ts, &unblocked);
      if (g_stopRequested) break;
    }
    long long size = FileSize(where);
    pollsWithoutGrowth = size > lastSize ? 0 : pollsWithoutGrowth + 1;
    lastSize = std::max(lastSize, size);
    if (!started && size > 0) firstBytes = Clock::now();
    started = started || size > 0;
    if (auto outcome = Host().WriterOutcome(where); outcome && outcome->error) {
      stopped = outcome->errorText;
      break;
    }
    if (!started && SecondsSince(begin) >= kStartSeconds) break;
    if (started && pollsWithoutGrowth >= kStallPolls) {
      stopped = "the card stopped delivering frames";
      break;
    }
    int elapsed = static_cast<int>(SecondsSince(begin));
    if (tty && elapsed != shown) {
      shown = elapsed;
      std::fprintf(stderr, "\rRecording %s: %d s, %s   ", file.c_str(), elapsed, HumanSize(std::max(0LL, size)).c_str());
    }
  }
  pthread_sigmask(SIG_SETMASK, &unblocked, nullptr);
  const double asked = SecondsSince(firstBytes);
  ZORV_CaptureStop();
  const std::string captionProblem = keeper ? keeper->Finish() : "";
  ZORV_Close();
  if (tty) std::fprintf(stderr, "\n");

  auto outcome = Host().WriterOutcome(where);
  if (outcome && outcome->error && stopped.empty()) stopped = outcome->errorText;
  if (!started) {
    std::string why = !stopped.empty() ? stopped : where + (FileSize(where) < 0 ? " never appeared" : " stayed empty");
    return Fail("the recording did not start: " + why);
  }
  AviSummary summary = ReadAviSummary(where);
  if (!summary.ok)
    return Fail((stopped.empty() ? "" : "the recording ended early: " + stopped + "; ") +
                "the file cannot be read back: " + summary.problem);
  if (summary.videoChunks == 0 && stopped.empty())
    return Fail("the recording did not start: the card delivered no frames; " + where + " holds none");
  std::printf("%s\n", SummaryLine(where, summary).c_str());
  if (keeper) std::printf("Kept %s\n", keeper->Summary().c_str());
  std::fflush(stdout);
  if (summary.emptyChunks)
    Note(std::to_string(summary.emptyChunks) + " of " + std::to_string(summary.videoChunks) +
         " frames were dropped (the disk or the system did not keep up); the file keeps their times as empty frames");
  // Time the file misses since its first bytes. The allowance covers the
  // frames in flight at start and stop; a short recording gets no more.
  if (stopped.empty() && !g_stopRequested && summary.Seconds() + std::max(0.5, asked * 0.05) < asked)
    stopped = "the card delivered " + Fixed(summary.Seconds(), 2) + " s in " + Fixed(asked, 2) + " s";
  if (!stopped.empty())
    return Fail("the recording ended early: " + stopped + "; " + where + " holds " + Fixed(summary.Seconds(), 2) +
                " s (" + std::to_string(summary.videoChunks) + " frames)");
  return captionProblem.empty() ? 0 : Fail(captionProblem);
}

}  // namespace zorvcap_cli
