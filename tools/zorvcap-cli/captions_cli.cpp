/*
 * Keeps and prints the line-21 closed captions taken from the card's graph. A Collector is handed
 * to the host's caption tap: the streaming thread pushes each sample into its queue, and a
 * consumer drains it in batches. For recordings, a FileKeeper thread feeds every CaptionFile, with
 * SRT cues built by a cue tracker and SCC lines by a line builder; for the captions command, the
 * main thread prints settled lines. The tap is set before the card's graph starts and cleared
 * afterwards, so that no later graph is joined. Finish closes the collector and joins the thread,
 * and only then closes the files and checks what arrived.
 */
#include "tools/zorvcap-cli/captions_cli.h"


#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "capture_library/exports/Qelapi.h"
#include "platform/os/paths.h"
#include "tools/zorvcap-cli/cli_host.h"
#include "tools/zorvcap-cli/event_log.h"

namespace zorvcap_cli {

namespace l21 = platform::media::line21;
using platform::media::CaptionData;

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The tap's end: samples from the streaming thread, queued for a thread of
// ours, so that no file or terminal I/O ever runs on the card's thread.
class Collector : public platform::media::CaptionTap {
 public:
  // Storing the result lets Shortfall tell "never joined" (empty) apart from "joined and failed".
  void OnJoin(HRESULT hr) override {
    std::lock_guard lock(m_mutex);
    m_joinResult = hr;
  }
  // Notifies after releasing the lock; the field-2 count lets Shortfall tell a CC3 or CC4 request
  // that got only field-1 data.
  void OnCaptionData(const CaptionData& data) override {
    {
      std::lock_guard lock(m_mutex);
      m_queue.push_back(data);
      ++m_samples;
      if (data.field2) ++m_field2Samples;
    }
    m_wake.notify_one();
  }

  // Waits up to `wait` for samples; false once closed and drained.
  bool Take(std::vector<CaptionData>& out, std::chrono::milliseconds wait) {
    std::unique_lock lock(m_mutex);
    // Wakes on the first sample, on Close, or after `wait`; the whole queue is moved out at once,
    // so one call can return many samples or none.
    m_wake.wait_for(lock, wait, [&] { return !m_queue.empty() || m_closed; });
    out.assign(m_queue.begin(), m_queue.end());
    m_queue.clear();
    // A timeout gives true with an empty batch; false comes only when the collector is closed and
    // drained, so samples queued before Close are still handed out.
    return !(m_closed && out.empty());
  }
  void Close() {
    {
      std::lock_guard lock(m_mutex);
      m_closed = true;
    }
    m_wake.notify_all();
  }

  std::optional<HRESULT> JoinResult() {
    std::lock_guard lock(m_mutex);
    return m_joinResult;
  }
  // Why the captions asked for did not come, or "".
  std::string Shortfall(int channel) {
    std::lock_guard lock(m_mutex);
    // The checks run in order and the first match wins: a join with S_OK and 500 samples, all in
    // field 1, asked for channel 3, gives the field-2 message.
    if (!m_joinResult) return "no graph of the card started to take captions from";
    if (FAILED(*m_joinResult)) {
      char text[160];
      std::snprintf(text, sizeof text, "the card offers no VBI pin to take captions from (0x%08x)",
                    static_cast<unsigned>(*m_joinResult));
      return text;
    }
    if (m_samples == 0) return "the card delivered no line-21 data";
    if (channel > 2 && m_field2Samples == 0) return "the card delivers no field-2 line-21 data (CC3, CC4)";
    return "";
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<CaptionData> m_queue;
  bool m_closed = false;
  std::optional<HRESULT> m_joinResult;
  long long m_samples = 0, m_field2Samples = 0;
};

// The pair of the field that carries `channel`, if the sample has that field.
std::optional<l21::CaptionPair> FieldPair(const CaptionData& d, int channel) {
  // CC1 and CC2 are carried in field 1, CC3 and CC4 in field 2; a sample without that field gives
  // an empty optional.
  if (channel <= 2) return d.field1;
  return d.field2;
}

// The data channel within a field: CC1 and CC3 give 1, CC2 and CC4 give 2.
int DataChannel(int channel) { return channel % 2 == 1 ? 1 : 2; }

// One caption file being written.
class CaptionFile {
 public:
  CaptionFile(std::FILE* file, std::string path, int channel)
      : m_file(file), m_path(std::move(path)), m_channel(channel), m_scc(EndsWithNoCase(m_path, ".scc")),
        m_tracker(DataChannel(channel)) {
    // An SCC file starts with its header, which is written and counted in m_bytes before any
    // sample arrives.
    if (m_scc) Write(l21::SccLineBuilder::kHeader);
  }

  void Take(const CaptionData& d) {
    if (m_scc) {
      // SCC always reads field 1, since CaptionUsageProblem refuses SCC with CC3 or CC4; each
      // finished line is stamped with the NTSC frame at the sample's time.
      if (auto line = m_sccLines.Feed(d.field1, l21::NtscFrameAt(d.time))) WriteCounted(*line);
    } else if (auto pair = FieldPair(d, m_channel)) {
      // SRT cues are numbered from 1 in the order they are written.
      if (auto cue = m_tracker.Feed(*pair, d.time)) WriteCounted(l21::SrtCue(m_count + 1, *cue));
    }
  }

  // Ends the file at `end`; "" or what went wrong.
  std::string Close(int64_t end) {
    if (m_scc) {
      if (auto line = m_sccLines.Finish()) WriteCounted(*line);
    } else if (auto cue = m_tracker.Finish(end)) {
      WriteCounted(l21::SrtCue(m_count + 1, *cue));
    }
    // An fclose error is kept only if no earlier write failed, so the first cause is the one
    // reported.
    if (std::fclose(m_file) != 0 && m_error.empty()) m_error = std::strerror(errno);
    // Kept means on the disk whole: the file must hold every byte written.
    if (m_error.empty()) {
      // For example, 2048 bytes flushed while FileSize reports 1024 gives "it holds 1024 of the
      // 2048 bytes written"; a negative size shows as 0.
      const long long size = FileSize(m_path);
      if (size != m_bytes)
        m_error = "it holds " + std::to_string(std::max(0LL, size)) + " of the " + std::to_string(m_bytes) +
                  " bytes written";
    }
    m_kept = m_error.empty();
    return m_kept ? "" : "cannot write the captions to " + m_path + ": " + m_error;
  }
  bool Kept() const { return m_kept; }

  const std::string& Path() const { return m_path; }
  std::string Summary() const {
    const char* what = m_scc ? " caption line" : " caption";
    // Gives, for example, "1 caption to a.srt" or "3 caption lines to b.scc".
    return std::to_string(m_count) + what + (m_count == 1 ? "" : "s") + " to " + m_path;
  }

 private:
  // Each piece goes to the file at once, so that a killed recording keeps it.
  void WriteCounted(const std::string& text) {
    Write(text);
    ++m_count;
  }
  void Write(const std::string& text) {
    // After the first failure nothing more is written, and m_bytes counts only text that fwrite
    // took whole and fflush pushed out.
    if (!m_error.empty()) return;
    if (std::fwrite(text.data(), 1, text.size(), m_file) != text.size() || std::fflush(m_file) != 0)
      m_error = std::strerror(errno);
    else
      m_bytes += static_cast<long long>(text.size());
  }

  std::FILE* m_file;
  std::string m_path;
  int m_channel;
  bool m_scc;
  l21::SccLineBuilder m_sccLines;
  l21::CaptionCueTracker m_tracker;
  int m_count = 0;
  long long m_bytes = 0;  // written and flushed
  bool m_kept = false;    // closed with every byte on the disk
  std::string m_error;
};

class FileKeeper : public CaptionKeeper {
 public:
  FileKeeper(std::vector<std::unique_ptr<CaptionFile>> files, int channel)
      : m_collector(std::make_shared<Collector>()), m_files(std::move(files)), m_channel(channel) {
    // The tap is set before the thread starts; Run then waits on the collector until Finish closes
    // it.
    Host().SetCaptions(m_collector);
    m_thread = std::thread([this] { Run(); });
  }
  ~FileKeeper() override {
    // A keeper destroyed without Finish still stops its thread and closes its files, and the
    // returned message is dropped.
    if (m_thread.joinable()) Finish();
  }

  // Clearing the tap keeps later graphs from being joined; samples already queued are still
  // drained by Run.
  void Disarm() override { Host().SetCaptions(nullptr); }

  std::string Finish() override {
    Disarm();
    // Close makes Take return false once the queue is empty, which ends Run; joining before
    // touching m_files means only one thread ever writes the files.
    m_collector->Close();
    if (m_thread.joinable()) m_thread.join();
    std::string problem;
    for (auto& f : m_files) {
      // Every file is closed even after one fails, and the first failure is the one reported.
      std::string p = f->Close(m_end);
      if (problem.empty()) problem = p;
    }
    if (!problem.empty()) return problem;
    // Shortfalls in capture are reported only when every file closed whole.
    std::string shortfall = m_collector->Shortfall(m_channel);
    return shortfall.empty() ? "" : shortfall + "; no captions were kept";
  }

  std::string Summary() const override {
    std::string out;
    for (const auto& f : m_files)
      if (f->Kept()) out += (out.empty() ? "" : ", ") + f->Summary();
    return out;
  }

 private:
  // The keeper's thread; Finish reads m_end after joining it.
  void Run() {
    std::vector<CaptionData> batch;
    // A 500 ms timeout yields an empty batch and the loop waits again; the loop ends only when
    // Take returns false.
    while (m_collector->Take(batch, std::chrono::milliseconds(500))) {
      for (const CaptionData& d : batch) {
        m_end = d.time + 333667;  // a pair covers its frame; the last one ends the stream
        for (auto& f : m_files) f->Take(d);
      }
    }
  }

  std::shared_ptr<Collector> m_collector;
  std::vector<std::unique_ptr<CaptionFile>> m_files;
  int m_channel;
  int64_t m_end = 0;
  std::thread m_thread;
};

}  // namespace

void AddCaptionOptions(std::vector<Option>& table, CaptionOptions& options) {
  table.push_back({"--captions", "FILE.srt|FILE.scc",
                   "keep the card's closed captions beside the recording (may be given twice)",
                   [&options](const std::string& v) {
                     // Each --captions adds one more file, so the option can repeat.
                     options.files.push_back(v);
                     return std::string();
                   }});
  AddChannelOption(table, options);
}

void AddChannelOption(std::vector<Option>& table, CaptionOptions& options) {
  table.push_back({"--channel", "CC1|CC2|CC3|CC4", "caption service (default CC1; CC3 and CC4 are in field 2)",
                   [&options](const std::string& v) {
                     const std::string low = Lower(v);
                     // Case is ignored, so "Cc3" gives channel 3; anything other than three
                     // characters made of "cc" and a digit from 1 to 4 is refused.
                     if (low.size() != 3 || low.compare(0, 2, "cc") != 0 || low[2] < '1' || low[2] > '4')
                       return "unknown caption channel '" + v + "' (CC1, CC2, CC3 or CC4)";
                     options.channel = low[2] - '0';
                     // channelGiven lets CaptionUsageProblem refuse --channel when no --captions
                     // was given.
                     options.channelGiven = true;
                     return std::string();
                   }});
}

bool StandardHasCaptions(int exportStandard) {
  // 1 NTSC-M, 2 NTSC-M-J, 4 PAL-M: the 525-line standards that carry line 21.
  return exportStandard == 1 || exportStandard == 2 || exportStandard == 4;
}

namespace {
std::string NoCaptionsOn(int exportStandard) {
  static const char* const kNames[] = {"", "NTSC", "NTSC-J", "PAL", "PAL-M", "PAL-N", "SECAM"};
  // Codes 1 to 6 index the table, and any other code reads "this standard"; entry 0 is never used.
  const char* name = exportStandard >= 1 && exportStandard <= 6 ? kNames[exportStandard] : "this standard";
  return std::string("captions need an NTSC or PAL-M source; ") + name + " carries no line-21 captions";
}
}  // namespace

std::string CaptionUsageProblem(const CaptionOptions& options, int exportStandard) {
  // With no files, only a --channel given on its own is a problem; after that, the first bad file
  // is reported before the standard is checked.
  if (options.files.empty()) return options.channelGiven ? "--channel needs --captions FILE" : "";
  for (const std::string& file : options.files) {
    if (!EndsWithNoCase(file, ".srt") && !EndsWithNoCase(file, ".scc"))
      return "caption file '" + file + "' must end in .srt or .scc";
    if (EndsWithNoCase(file, ".scc") && options.channel > 2)
      return "SCC files hold field 1 (CC1, CC2); keep CC3 or CC4 in an .srt file";
  }
  // A code of 0 means the standard is not known, so the check is skipped.
  if (exportStandard != 0 && !StandardHasCaptions(exportStandard)) return NoCaptionsOn(exportStandard);
  return "";
}

std::unique_ptr<CaptionKeeper> StartCaptionKeeper(const CaptionOptions& options, std::string& problem, bool& usage) {
  usage = false;
  // ZORV_GetVideoFormat gives the standard of the card as it is now, so this check belongs after
  // the card opens; a problem found here marks bad usage.
  if (std::string p = CaptionUsageProblem(options, ZORV_GetVideoFormat()); !p.empty()) {
    problem = p;
    usage = true;
    return nullptr;
  }
  std::vector<std::unique_ptr<CaptionFile>> files;
  for (const std::string& name : options.files) {
    const std::string path = platform::os::MapPath(name);
    // "wb" replaces an existing file. If one file cannot be created, those already opened are
    // closed and nothing is kept.
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
      problem = "cannot create " + path + ": " + std::strerror(errno);
      // Close(0) ends files that were fed nothing, so an SCC file keeps only its header.
      for (auto& f : files) f->Close(0);
      return nullptr;
    }
    files.push_back(std::make_unique<CaptionFile>(file, path, options.channel));
  }
  return std::make_unique<FileKeeper>(std::move(files), options.channel);
}

int Captions(const std::vector<std::string>& args) {
  const std::string usage = CommandUsage("captions");
  CardOptions card;
  CaptionOptions options;
  std::optional<double> seconds;
  std::vector<Option> table = {
      {"--seconds", "N|HH:MM:SS", "how long to print (default: until Ctrl+C)", [&seconds](const std::string& v) {
         double s = 0;
         if (!ParseDuration(v, s)) return "bad duration '" + v + "' (seconds, or HH:MM:SS)";
         seconds = s;
         return std::string();
       }},
  };
  AddChannelOption(table, options);
  AddCardOptions(table, card);
  std::vector<std::string> positional;
  // A status of 0 or more is returned as the exit code; a negative status goes on.
  if (int status = ParseCommandLine(args, table, "captions", positional); status >= 0) return status;
  if (!positional.empty()) return UsageError("captions takes no FILE (record keeps caption files)", usage);
  // A standard given on the command line is refused before the card opens; the card's own standard
  // is checked again after it opens.
  if (card.standard && !StandardHasCaptions(card.standard)) return UsageError(NoCaptionsOn(card.standard), usage);
  if (int status = ChooseDevices(card)) return status;

  CatchStopSignals();
  auto collector = std::make_shared<Collector>();
  EventLog events;
  events.Attach();
  // The tap is in place only while the card opens; clearing it right after keeps graphs started
  // later from being joined.
  Host().SetCaptions(collector);
  OpenCard(card);
  Host().SetCaptions(nullptr);
  const int standard = ZORV_GetVideoFormat();
  if (!StandardHasCaptions(standard)) {
    ZORV_Close();
    return UsageError(NoCaptionsOn(standard), usage);
  }
  const int field = options.channel <= 2 ? 1 : 2;
  l21::SettledLines lines(DataChannel(options.channel));
  const auto begin = std::chrono::steady_clock::now();
  std::vector<CaptionData> batch;
  // A card that stops (lost, or its stream failed) ends the command with an
  // error; so does line-21 data that stops coming once it came.
  constexpr double kStallSeconds = 3;
  auto lastData = begin;
  bool hadData = false;
  std::string stopped;
  // Ends on a stop signal or once --seconds have passed; without --seconds, only a signal, a lost
  // card or a stall ends the loop.
  while (!StopRequested() &&
         !(seconds && std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count() >= *seconds)) {
    // Waits at most 100 ms, so stops and stalls are noticed that often even while no data comes.
    collector->Take(batch, std::chrono::milliseconds(100));
    const auto now = std::chrono::steady_clock::now();
    if (!batch.empty()) {
      lastData = now;
      hadData = true;
    }
    if (stopped = events.LostText(); !stopped.empty()) break;
    // The stall clock starts only with the first sample, so a card that never sends line-21 data
    // runs on and Shortfall reports it at the end; data last seen at 10.0 s ends the loop at about
    // 13.0 s.
    if (hadData && std::chrono::duration<double>(now - lastData).count() >= kStallSeconds) {
      stopped = "the card stopped delivering line-21 data";
      break;
    }
    for (const CaptionData& d : batch) {
      std::optional<l21::CaptionPair> pair = field == 1 ? std::optional(d.field1) : d.field2;
      if (!pair) continue;
      // Feed returns only lines that have settled, so many samples may pass before it returns any.
      for (const std::string& line : lines.Feed(*pair)) {
        std::string time = l21::SrtTime(d.time);
        // The character at index 8 of the SRT time becomes a dot, so printed times read like
        // 00:01:02.345.
        time[8] = '.';
        std::printf("[%s] %s\n", time.c_str(), line.c_str());
      }
    }
    // Flushing on each turn shows lines at once even when stdout is a pipe.
    std::fflush(stdout);
  }
  ZORV_Close();
  events.Detach();
  // A loss that is reported only after the card closed is still an error.
  if (stopped.empty()) stopped = events.LostText();
  if (!stopped.empty()) return Fail(stopped);
  // Exit 0 needs the tap to have joined and delivered data for the chosen field.
  if (std::string shortfall = collector->Shortfall(options.channel); !shortfall.empty()) return Fail(shortfall);
  return 0;
}

}  // namespace zorvcap_cli
