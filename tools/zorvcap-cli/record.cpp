// zorvcap-cli record: records until the time is up or Ctrl+C, then says
// what the file holds, read back from the file itself.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <mutex>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include "capture_library/exports/Qelapi.h"
#include "platform/os/paths.h"
#include "tools/zorvcap-cli/avi_summary.h"
#include "tools/zorvcap-cli/captions_cli.h"
#include "tools/zorvcap-cli/cli.h"
#include "tools/zorvcap-cli/cli_host.h"
#include "tools/zorvcap-cli/codec_option.h"
#include "tools/zorvcap-cli/event_log.h"

namespace zorvcap_cli {

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string Fixed(double value, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// "Recorded 10.00 s to /x.avi (320x240, 25 fps, 250 frames written, 0 dropped, 57.6 MB)", with
// "; audio clock +212 ppm against the video" inside the brackets when the
// recording measured its clocks.
std::string SummaryLine(const std::string& where, const AviSummary& s, std::optional<double> clockPpm) {
  char fps[32];
  std::snprintf(fps, sizeof fps, "%.5g", s.FramesPerSecond());
  std::string clock;
  if (clockPpm) {
    char text[64];
    const double ppm = std::round(*clockPpm);
    std::snprintf(text, sizeof text, "; audio clock %+.0f ppm against the video", ppm == 0 ? 0.0 : ppm);
    clock = text;
  }
  return "Recorded " + Fixed(s.Seconds(), 2) + " s to " + where + " (" + std::to_string(s.width) + "x" +
         std::to_string(s.height) + ", " + fps + " fps, " + std::to_string(s.videoChunks - s.emptyChunks) +
         " frames written, " + std::to_string(s.emptyChunks) + " dropped, " + HumanSize(s.fileBytes) + clock + ")";
}

// The path a name ends at: a symbolic link that points nowhere yet is
// followed too (the file it names is what gets written).
std::filesystem::path Resolved(const std::string& name) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path p = fs::absolute(name, ec);
  for (int hops = 0; hops < 16 && fs::is_symlink(p, ec); ++hops) {
    fs::path target = fs::read_symlink(p, ec);
    if (ec) break;
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  return fs::weakly_canonical(p, ec);
}

// Whether two names are one file: the same inode when both exist, else the
// same place once links and dots are resolved.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  return Resolved(a) == Resolved(b);
}

// An exclusive lock on the recording's target, held until the command ends:
// another recording of ours to the same file is refused, whatever its timing.
// The lock is on the file itself (flock), so it holds whatever name reaches it.
class TargetLock {
 public:
  // A target created here and never written is not left behind.
  ~TargetLock() {
    if (m_fd < 0) return;
    struct stat st {};
    if (!m_keep && ::fstat(m_fd, &st) == 0 && st.st_size == 0) ::unlink(m_path.c_str());
    ::close(m_fd);
  }
  void Keep() { m_keep = true; }
  // Whether another recording holds the file at `where` now.
  static bool HeldElsewhere(const std::string& where) {
    const int fd = ::open(where.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
  }
  // Creates (without truncating) and locks the target; "" or the problem.
  std::string Take(const std::string& where) {
    m_fd = ::open(where.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
    if (m_fd < 0) return where + ": " + std::strerror(errno);
    if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(m_fd);
      m_fd = -1;
      return err == EWOULDBLOCK ? BusyText(where) : where + ": " + std::strerror(err);
    }
    m_path = where;
    return {};
  }
  static std::string BusyText(const std::string& where) {
    return where + " is being written by another recording; choose another file";
  }

 private:
  int m_fd = -1;
  std::string m_path;
  bool m_keep = false;
};

// Who dropped the frames the file keeps as empty ones, from what the device
// and the writer reported while it ran.
std::string DropBlame(const EventLog& events, long long empty) {
  const int64_t driver = events.Count(EventLog::Kind::kDriverDropped);
  const int64_t damaged = events.Count(EventLog::Kind::kDamaged);
  const int64_t ours = std::max<int64_t>(0, empty - driver - damaged);
  std::string parts;
  auto add = [&](int64_t n, const std::string& who) {
    if (n > 0) parts += (parts.empty() ? "" : "; ") + std::to_string(n) + " " + who;
  };
  add(driver, "skipped by the driver");
  add(damaged, "damaged (flagged so by the driver)");
  add(ours, "dropped because the disk or the system did not keep up");
  return parts;
}

// "HH:MM" or "HH:MM:SS" as the next such time of day on the wall clock:
// today, or tomorrow when it has passed.
bool ParseStartAt(const std::string& text, std::chrono::system_clock::time_point& at) {
  int h = -1, m = -1, sec = 0;
  char tail = 0;
  const int n = std::sscanf(text.c_str(), "%2d:%2d:%2d%c", &h, &m, &sec, &tail);
  const bool shortForm = n == 2 && text.size() == 5, longForm = n == 3 && text.size() == 8;
  if ((!shortForm && !longForm) || h < 0 || h > 23 || m < 0 || m > 59 || sec < 0 || sec > 59) return false;
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&t, &local);
  local.tm_hour = h;
  local.tm_min = m;
  local.tm_sec = sec;
  local.tm_isdst = -1;
  at = std::chrono::system_clock::from_time_t(std::mktime(&local));
  if (at <= now) {
    local.tm_mday += 1;
    local.tm_isdst = -1;
    at = std::chrono::system_clock::from_time_t(std::mktime(&local));
  }
  return true;
}

// Sleeps until `until` on the wall clock, or a stop signal (true then).
bool SleepUntil(std::chrono::system_clock::time_point until, const sigset_t* unblocked) {
  while (!StopRequested()) {
    const auto left = until - std::chrono::system_clock::now();
    if (left <= std::chrono::nanoseconds(0)) return false;
    // Short sleeps keep to the wall clock when it is set or the machine sleeps.
    const auto step = std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(200));
    const timespec ts{time_t(step.count() / 1000000000), long(step.count() % 1000000000)};
    ::ppoll(nullptr, 0, &ts, unblocked);
  }
  return true;
}

// Time the disk holding `path` lasts at `bytesPerSecond`, as "1 h 05 min".
std::string DiskTimeLeft(const std::string& path, double bytesPerSecond) {
  struct statvfs fs {};
  const std::string folder = path.substr(0, path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/'));
  if (bytesPerSecond <= 0 || ::statvfs(folder.empty() ? "." : folder.c_str(), &fs) != 0) return "";
  const double seconds = double(fs.f_bavail) * double(fs.f_frsize) / bytesPerSecond;
  char text[48];
  if (seconds >= 3600) std::snprintf(text, sizeof text, "%d h %02d min", int(seconds / 3600), int(seconds / 60) % 60);
  else std::snprintf(text, sizeof text, "%d min %02d s", int(seconds / 60), int(seconds) % 60);
  return text;
}

// The sound's peaks for the progress line: "sound L -12.0 R 0.0! dBFS
// CLIP", a '!' on each channel that reached full scale; "sound --" when
// none arrived since the last line.
std::string SoundText(const std::optional<platform::media::AudioMeter::Reading>& reading) {
  if (!reading || reading->peakDbfs.empty()) return "sound --";
  const size_t n = reading->peakDbfs.size();
  std::string text = "sound";
  bool clipped = false;
  for (size_t c = 0; c < n; ++c) {
    if (n == 2) text += c == 0 ? " L" : " R";
    else if (n > 2) text += " " + std::to_string(c + 1) + ":";
    const double db = reading->peakDbfs[c];
    // A peak a hair below full scale reads 0.0, not -0.0.
    text += std::isinf(db) ? " -inf" : db > -0.05 ? " 0.0" : " " + Fixed(db, 1);
    if (reading->clipped[c]) text += "!", clipped = true;
  }
  return text + " dBFS" + (clipped ? " CLIP" : "");
}

// The terminal's width, 80 when it does not say.
int TerminalColumns() {
  winsize ws{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

// One progress line that fits `columns`: the file's name goes first, then
// the words that only explain, so the figures stay. `form` is the shortest
// form used so far, kept so the line does not jump between forms.
std::string ProgressLine(const std::string& file, int elapsed, long long size, long long dropped,
                         const std::string& diskLeft, const std::string& sound, int columns, size_t* form) {
  const std::string figures = std::to_string(elapsed) + " s, " + HumanSize(std::max(0LL, size)) + ", " +
                              std::to_string(dropped) + " dropped";
  const std::string disk = diskLeft.empty() ? "" : ", disk full in " + diskLeft;
  const std::string shortDisk = diskLeft.empty() ? "" : ", disk " + diskLeft;
  const std::string soundPart = sound.empty() ? "" : ", " + sound;
  const std::string bareSound = sound.rfind("sound ", 0) == 0 ? ", " + sound.substr(6) : soundPart;
  const std::string candidates[] = {
      "Recording " + file + ": " + figures + disk + soundPart,
      "Recording " + figures + disk + bareSound,
      "Recording " + figures + shortDisk + bareSound,
      figures + shortDisk + bareSound,
  };
  while (*form + 1 < std::size(candidates) && int(candidates[*form].size()) >= columns) ++*form;
  return candidates[*form];
}

}  // namespace

int Record(const std::vector<std::string>& args) {
  const std::string usage = CommandUsage("record");
  CardOptions card;
  std::optional<double> seconds;
  int quality = 0;
  std::string archivalAudio;  // "48k" or "48k24": 48 kHz stereo beside the described qualities
  bool withAudio = true;
  bool keepRate = false;
  Overwrite overwrite = Overwrite::kAsk;
  std::vector<Option> table = {
      {"--seconds", "N|HH:MM:SS", "length of the recording (default: until Ctrl+C)",
       [&seconds](const std::string& v) {
         double s = 0;
         if (!ParseDuration(v, s)) return "bad duration '" + v + "' (seconds, or HH:MM:SS)";
         seconds = s;
         return std::string();
       }},
      {"--audio", "cd|radio|telephone|48k|48k24|none",
       "audio quality (default cd; 48k and 48k24: 48 kHz stereo at 16 or 24 bits), or none",
       [&](const std::string& v) {
         archivalAudio.clear();
         if (v == "cd") quality = 0;
         else if (v == "radio") quality = 1;
         else if (v == "telephone") quality = 2;
         else if (v == "48k" || v == "48k24") quality = 0, archivalAudio = v;
         else if (v == "none") withAudio = false;
         else return "unknown audio quality '" + v + "' (cd, radio, telephone, 48k, 48k24 or none)";
         return std::string();
       }},
  };
  std::string logFile;
  table.push_back({"--log", "FILE",
                   "write each event as it happens (signal, drops, device lost), one line each, to FILE",
                   [&logFile](const std::string& v) {
                     logFile = v;
                     return v.empty() ? std::string("--log needs a FILE") : std::string();
                   }});
  std::optional<std::chrono::system_clock::time_point> startAt;
  std::optional<double> noSignalSeconds;
  table.push_back({"--start-at", "HH:MM[:SS]", "start at this time of day (tomorrow when it has passed)",
                   [&startAt](const std::string& v) {
                     std::chrono::system_clock::time_point at;
                     if (!ParseStartAt(v, at)) return "bad time '" + v + "' (HH:MM or HH:MM:SS)";
                     startAt = at;
                     return std::string();
                   }});
  table.push_back({"--stop-on-no-signal", "SECONDS", "end when the input has had no signal this long",
                   [&noSignalSeconds](const std::string& v) {
                     double s = 0;
                     if (!ParseDuration(v, s) || s <= 0) return "bad duration '" + v + "' (seconds, or HH:MM:SS)";
                     noSignalSeconds = s;
                     return std::string();
                   }});
  std::string framemd5;
  table.push_back({"--framemd5", "FILE", "per-frame checksums of the picture, as ffmpeg's framemd5 prints them (raw and ffv1)",
                   [&framemd5](const std::string& v) {
                     if (v.empty()) return std::string("--framemd5 needs a FILE");
                     framemd5 = v;
                     return std::string();
                   }});
  table.push_back({"--keep-rate", "", "keep the card's frame rate in the header; the sound follows the video's clock",
                   [&keepRate](const std::string&) {
                     keepRate = true;
                     return std::string();
                   }});
  AddCardOptions(table, card);
  AddAudioDeviceOption(table, card);
  AddOverwriteOptions(table, overwrite);
  CaptionOptions captions;
  AddCaptionOptions(table, captions);
  CodecChoice codec;
  AddCodecOptions(table, codec);
  std::string inputFormat;
  table.push_back({"--input-format", "FOURCC",
                   "the pixel format asked of a V4L2 card's driver (YUYV, UYVY, NV12, YU12, MJPG ...; default: chosen)",
                   [&inputFormat](const std::string& v) {
                     inputFormat = v == "MJPEG" || v == "mjpeg" ? "MJPG" : v;
                     if (inputFormat.size() != 4) return "bad pixel format '" + v + "' (four characters: YUYV, NV12 ...)";
                     return std::string();
                   }});
  std::vector<std::string> files;
  if (int status = ParseCommandLine(args, table, "record", files); status >= 0) return status;
  if (files.size() != 1) return UsageError(files.empty() ? "record needs a FILE" : "record takes one FILE", usage);
  if (card.audioDevice == "none") withAudio = false;
  if (std::string problem = CaptionUsageProblem(captions, card.standard); !problem.empty())
    return UsageError(problem, usage);

  const std::string file = files[0];
  const std::string where = platform::os::MapPath(file);
  // Side files that are the recording itself (or each other), by any name,
  // would overwrite it: refused before anything opens.
  std::vector<std::string> sides;
  for (const std::string& f : captions.files) sides.push_back(platform::os::MapPath(f));
  if (!logFile.empty()) sides.push_back(platform::os::MapPath(logFile));
  if (!framemd5.empty()) sides.push_back(platform::os::MapPath(framemd5));
  for (size_t i = 0; i < sides.size(); ++i) {
    if (SameFile(sides[i], where)) return UsageError(sides[i] + " is the recording " + where + " itself", usage);
    for (size_t j = 0; j < i; ++j)
      if (SameFile(sides[i], sides[j])) return UsageError(sides[i] + " is named twice", usage);
  }
  if (int status = CheckFolder(where)) return status;
  if (TargetLock::HeldElsewhere(where)) return Fail(TargetLock::BusyText(where));
  if (int status = ChooseDevices(card)) return status;
  if (withAudio)
    if (int status = CheckConfiguredAudio(card)) return status;
  {
    platform::media::RecordingChoices choices = Host().Recording();
    choices.inputFormat = inputFormat;
    Host().SetRecording(choices);
  }
  if (std::string problem; !ApplyCodecChoice(codec, problem)) return Fail(problem);
  if (!framemd5.empty() && !platform::media::RecordingCodecLossless(codec.codec))
    return UsageError("--framemd5 needs raw or lossless video (raw or ffv1): " + codec.codec +
                          " frames decode to pictures other than the ones recorded",
                      usage);
  const std::string framemd5Where = framemd5.empty() ? "" : platform::os::MapPath(framemd5);
  if (!framemd5Where.empty()) {
    if (framemd5Where == where) return UsageError("--framemd5 needs a file other than the recording", usage);
    if (int status = CheckFolder(framemd5Where)) return status;
  }
  const bool matroska = IsMatroskaName(where);
  {
    platform::media::RecordingChoices choices = Host().Recording();
    choices.container = matroska ? "mkv" : "avi";
    choices.framemd5Path = framemd5Where;
    choices.audioFormat = archivalAudio;
    Host().SetRecording(choices);
  }
  if (int status = PrepareOutput(where, overwrite)) return status;
  TargetLock lock;
  if (std::string problem = lock.Take(where); !problem.empty()) return Fail(problem);
  if (!framemd5Where.empty())
    if (int status = PrepareOutput(framemd5Where, overwrite)) return status;
  {
    platform::media::RecordingChoices choices = Host().Recording();
    choices.keepRate = keepRate;
    Host().SetRecording(choices);
  }
  for (const std::string& f : captions.files) {
    const std::string at = platform::os::MapPath(f);
    if (int status = CheckFolder(at)) return status;
    if (int status = PrepareOutput(at, overwrite)) return status;
  }
  EventLog events;
  if (!logFile.empty()) {
    const std::string at = platform::os::MapPath(logFile);
    if (int status = CheckFolder(at)) return status;
    if (int status = PrepareOutput(at, overwrite)) return status;
    if (std::string problem; !events.OpenFile(at, problem)) return Fail(problem);
  }
  events.HoldUntilRecording();
  events.Attach();

  // A file-size limit ends the recording through the writer's error path
  // (EFBIG), not by killing the process.
  std::signal(SIGXFSZ, SIG_IGN);
  CatchStopSignals();
  // A timed start: the card opens a few seconds early, the recording at the time.
  constexpr auto kOpenEarly = std::chrono::seconds(3);
  if (startAt) {
    sigset_t stops, open;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, &open);
    const std::time_t t = std::chrono::system_clock::to_time_t(*startAt);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", std::localtime(&t));
    Note(std::string("waiting to record at ") + when);
    const bool stop = SleepUntil(*startAt - kOpenEarly, &open);
    pthread_sigmask(SIG_SETMASK, &open, nullptr);
    if (stop) return Fail("stopped before the recording started");
  }
  // How long the input's signal has been gone, as the event log tells it.
  bool signalGone = false;
  Clock::time_point signalLostAt{};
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
  if (startAt && SleepUntil(*startAt, &unblocked)) {
    pthread_sigmask(SIG_SETMASK, &unblocked, nullptr);
    if (keeper) keeper->Finish();
    ZORV_Close();
    return Fail("stopped before the recording started");
  }
  // The sound is measured as the mux takes it in, for the progress line.
  std::shared_ptr<platform::media::AudioMeter> meter;
  if (withAudio && haveAudio && ::isatty(STDERR_FILENO) == 1) meter = std::make_shared<platform::media::AudioMeter>();
  Host().SetMeter(meter);
  events.StartRecording();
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
  size_t shownWidth = 0;
  size_t form = 0;  // how short the progress line has had to be
  // Clipping, said again at the end: the line that showed it is gone.
  int meteredLines = 0, clippedLines = 0, firstClipAt = 0;
  while (!StopRequested() && !(seconds && SecondsSince(begin) >= *seconds)) {
    auto sleep = std::chrono::duration_cast<std::chrono::nanoseconds>(kPoll);
    if (seconds)
      sleep = std::min(sleep, std::chrono::ceil<std::chrono::nanoseconds>(
                                  std::chrono::duration<double>(*seconds - SecondsSince(begin))));
    if (sleep.count() > 0) {
      const timespec ts{time_t(sleep.count() / 1000000000), long(sleep.count() % 1000000000)};
      ::ppoll(nullptr, 0, &ts, &unblocked);
      if (StopRequested()) break;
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
    if (std::string lost = events.LostText(); !lost.empty()) {
      stopped = lost;
      break;
    }
    if (!started && SecondsSince(begin) >= kStartSeconds) break;
    if (started && pollsWithoutGrowth >= kStallPolls) {
      stopped = "the card stopped delivering frames";
      break;
    }
    if (!events.SignalGone())
      signalGone = false;
    else if (!signalGone)
      signalGone = true, signalLostAt = Clock::now();
    if (noSignalSeconds) {
      if (signalGone && std::chrono::duration<double>(Clock::now() - signalLostAt).count() >= *noSignalSeconds) {
        Note("the input has had no signal for " + Fixed(*noSignalSeconds, 0) + " s; the recording ends");
        break;
      }
    }
    int elapsed = static_cast<int>(SecondsSince(begin));
    if (tty && elapsed != shown) {
      shown = elapsed;
      // Dropped frames so far, the time the disk lasts at today's rate, and
      // the sound's peaks since the line before.
      const double since = started ? SecondsSince(firstBytes) : 0;
      const std::string left = since > 1 ? DiskTimeLeft(where, double(size) / since) : "";
      const long long dropped =
          static_cast<long long>(events.Count(EventLog::Kind::kDropped) + events.Count(EventLog::Kind::kDriverDropped));
      std::string sound;
      if (meter) {
        const auto reading = meter->Take();
        meteredLines += reading.has_value();
        if (reading && std::find(reading->clipped.begin(), reading->clipped.end(), true) != reading->clipped.end()) {
          if (!clippedLines) firstClipAt = elapsed;
          ++clippedLines;
        }
        sound = SoundText(reading);
      }
      const std::string line = ProgressLine(file, elapsed, size, dropped, left, sound, TerminalColumns(), &form);
      // Spaces over what a longer line before left behind.
      std::fprintf(stderr, "\r%s%*s", line.c_str(), int(std::max<size_t>(shownWidth, line.size()) - line.size()), "");
      shownWidth = line.size();
    }
  }
  pthread_sigmask(SIG_SETMASK, &unblocked, nullptr);
  const double asked = SecondsSince(firstBytes);
  ZORV_CaptureStop();
  Host().SetMeter(nullptr);
  const std::string captionProblem = keeper ? keeper->Finish() : "";
  ZORV_Close();
  events.Detach();
  if (tty) std::fprintf(stderr, "\n");
  if (clippedLines)
    Note("the sound reached full scale (clipped) in " + std::to_string(clippedLines) + " of the " +
         std::to_string(meteredLines) + " seconds metered, first at " + std::to_string(firstClipAt) + " s");
  if (stopped.empty()) stopped = events.LostText();

  auto outcome = Host().WriterOutcome(where);
  if (outcome && outcome->error && stopped.empty()) stopped = outcome->errorText;
  if (started) lock.Keep();
  if (!started) {
    std::string why = !stopped.empty() ? stopped : where + (FileSize(where) < 0 ? " never appeared" : " stayed empty");
    return Fail("the recording did not start: " + why);
  }
  AviSummary summary = matroska ? ReadMatroskaFileSummary(where) : ReadAviSummary(where);
  if (!summary.ok)
    return Fail((stopped.empty() ? "" : "the recording ended early: " + stopped + "; ") +
                "the file cannot be read back: " + summary.problem);
  if (summary.videoChunks == 0 && stopped.empty())
    return Fail("the recording did not start: the card delivered no frames; " + where + " holds none");
  std::printf("%s\n", SummaryLine(where, summary, outcome ? outcome->audioClockPpm : std::nullopt).c_str());
  if (!logFile.empty()) std::printf("Events: %s\n", events.CountsText().c_str());
  if (const std::string delivered = Host().DeliveredFormat(); !delivered.empty())
    std::printf("The driver delivered %s\n", delivered.c_str());
  if (keeper)
    if (std::string kept = keeper->Summary(); !kept.empty()) std::printf("Kept %s\n", kept.c_str());
  std::fflush(stdout);
  if (summary.emptyChunks)
    Note(std::to_string(summary.emptyChunks) + " of " + std::to_string(summary.videoChunks) + " frames were dropped (" +
         DropBlame(events, summary.emptyChunks) + "); the file keeps their times as empty frames");
  // Time the file misses since its first bytes. The allowance covers the
  // frames in flight at start and stop; a short recording gets no more.
  if (stopped.empty() && !StopRequested() && summary.Seconds() + std::max(0.5, asked * 0.05) < asked)
    stopped = "the card delivered " + Fixed(summary.Seconds(), 2) + " s in " + Fixed(asked, 2) + " s";
  if (!stopped.empty())
    return Fail("the recording ended early: " + stopped + "; " + where + " holds " + Fixed(summary.Seconds(), 2) +
                " s (" + std::to_string(summary.videoChunks) + " frames)");
  return captionProblem.empty() ? 0 : Fail(captionProblem);
}

}  // namespace zorvcap_cli
