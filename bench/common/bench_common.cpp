/*
 * Helpers shared by the benchmarks, covering statistics, timing, child processes and the results
 * file. Summarize and Text turn one list of measures into a median with its range. Rounds runs the
 * competing sides in rotated order, and Ratios pairs their results round by round. Start spawns a
 * child and stamps its start time, which Wait (or Run, which does both) needs for the wall time.
 * Row, Target and Note print a line and also append it, tab-separated, to $ZORV_BENCH_RESULTS when
 * that is set.
 */
#include "bench_common.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace zorv::bench {

Spread Summarize(std::vector<double> values) {
  // NaN marks a failed round; it is dropped before sorting, so count covers only real measures.
  values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }), values.end());
  Spread s;
  s.count = values.size();
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  // For {1,3,4,9} the median is (3+4)/2 = 3.5; for {1,3,9} it is 3.
  s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  s.min = values.front();
  s.max = values.back();
  return s;
}

std::string Text(const Spread& s, const char* format) {
  // An empty spread prints "n/a" instead of zeros.
  if (!s.count) return "n/a";
  char a[32], b[32], c[32];
  std::snprintf(a, sizeof a, format, s.median);
  std::snprintf(b, sizeof b, format, s.min);
  std::snprintf(c, sizeof c, format, s.max);
  return std::string(a) + " [" + b + ".." + c + "]";
}

bool Quick() {
  const char* q = std::getenv("BENCH_QUICK");
  // Any non-empty value other than "0" counts, "yes" included.
  return q && *q && std::strcmp(q, "0") != 0;
}

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  // A set but non-numeric value gives atoi's 0, not the fallback.
  return v && *v ? std::atoi(v) : fallback;
}

std::vector<std::vector<double>> Rounds(int n, const std::vector<std::function<double()>>& sides) {
  std::vector<std::vector<double>> out(sides.size());
  for (int i = 0; i < n; ++i)
    for (size_t k = 0; k < sides.size(); ++k) {
      // With two sides, round 0 runs side 0 then side 1 and round 1 runs side 1 then side 0;
      // results stay indexed by side, not by run order.
      size_t side = (size_t(i) + k) % sides.size();
      out[side].push_back(sides[side]());
    }
  return out;
}

std::vector<double> Ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  // Pairs go by round index and stop at the shorter list; a NaN on either side yields NaN, which
  // Summarize later drops.
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(a[i] / b[i]);
  return r;
}

double Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

Child Start(const std::vector<std::string>& argv, const std::string& output,
            const std::map<std::string, std::string>& env) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // An inherited variable is skipped when env names it, so each key appears once, with env's
    // value.
    if (!env.count(kv.substr(0, kv.find('=')))) envText.push_back(kv);
  }
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& kv : envText) envp.push_back(kv.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // This must follow the open of fd 1 so that stderr shares the output file.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  Child c;
  // The stamp is taken before the spawn, so the wall time includes the spawn itself.
  c.startSeconds = Now();
  // On failure pid stays -1, and Wait then reports a failed exit with zero times.
  if (posix_spawnp(&c.pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return c;
}

Exit Wait(const Child& child) {
  Exit e;
  if (child.pid <= 0) return e;
  int status = 0;
  rusage ru{};
  // A wait interrupted by a signal is retried; any other error leaves status 0 and empty rusage.
  while (::wait4(child.pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  e.wallMs = (Now() - child.startSeconds) * 1e3;
  auto ms = [](timeval t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
  e.cpuMs = ms(ru.ru_utime) + ms(ru.ru_stime);
  // A child killed by a signal is not ok.
  e.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return e;
}

Exit Run(const std::vector<std::string>& argv, const std::string& output,
         const std::map<std::string, std::string>& env) {
  return Wait(Start(argv, output, env));
}

double CpuMsSoFar(pid_t pid) {
  // Every live thread's time on a CPU, in nanoseconds (schedstat), so that a
  // start-up of a few milliseconds is not lost in clock ticks.
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  double ns = 0;
  bool any = false;
  if (DIR* d = ::opendir(tasks.c_str())) {
    while (dirent* e = ::readdir(d)) {
      // Skips "." and "..".
      if (e->d_name[0] == '.') continue;
      std::ifstream in(tasks + "/" + e->d_name + "/schedstat");
      double onCpu = 0;
      if (in >> onCpu) ns += onCpu, any = true;
    }
    ::closedir(d);
  }
  if (any) return ns / 1e6;
  // Without schedstat: utime and stime (fields 14 and 15) in clock ticks.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in field 2 may contain spaces or ')', so parsing starts after the last ')';
  // field 3 follows ") ".
  size_t close = text.rfind(')');
  // NaN when the process is gone and the file reads empty.
  if (close == std::string::npos) return NAN;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::atof(f.c_str());
    if (i == 15) stime = std::atof(f.c_str());
  }
  // For example, 250 ticks at 100 ticks per second give 2500 ms.
  return (utime + stime) * 1e3 / double(::sysconf(_SC_CLK_TCK));
}

double MemcpyMs(size_t bytes) {
  std::vector<unsigned char> a(bytes), b(bytes);
  for (size_t i = 0; i < bytes; ++i) a[i] = static_cast<unsigned char>(i * 7);
  std::vector<double> rounds;
  for (int r = 0; r < 7; ++r) {
    timespec t0{}, t1{};
    const int count = 20;
    // Thread CPU time leaves out time spent off the CPU; each round's figure is divided by its 20
    // copies.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
    for (int i = 0; i < count; ++i) {
      a[0] = static_cast<unsigned char>(i);
      std::memcpy(b.data(), a.data(), bytes);
      asm volatile("" : : "r"(b.data()) : "memory");  // keep the copy
    }
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
    rounds.push_back(((t1.tv_sec - t0.tv_sec) * 1e3 + (t1.tv_nsec - t0.tv_nsec) / 1e6) / count);
  }
  return Summarize(rounds).median;
}

namespace {

void Append(const std::string& line) {
  // Nothing is written when the variable is unset or empty; the file is opened for each line.
  if (const char* path = std::getenv("ZORV_BENCH_RESULTS"); path && *path) {
    if (FILE* f = std::fopen(path, "a")) {
      std::fprintf(f, "%s\n", line.c_str());
      std::fclose(f);
    }
  }
}

}  // namespace

void Row(const std::string& measure, const std::string& ratioName, const Spread& ratio, const std::string& floor) {
  char nums[96];
  std::snprintf(nums, sizeof nums, "%.3f\t%.3f\t%.3f\t%zu", ratio.median, ratio.min, ratio.max, ratio.count);
  std::printf("  %s: %s %s (n=%zu); floor: %s\n", measure.c_str(), ratioName.c_str(), Text(ratio).c_str(),
              ratio.count, floor.c_str());
  // Eight tab-separated fields, which the table reader requires; a measure or floor holding a tab
  // would shift them.
  Append("row\t" + measure + "\t" + ratioName + "\t" + nums + "\t" + floor);
}

bool Target(bool pass, const std::string& text) {
  std::printf("%s %s\n", pass ? "PASS" : "FAIL", text.c_str());
  Append(std::string("target\t") + (pass ? "PASS" : "FAIL") + "\t" + text);
  return pass;
}

void Note(const std::string& text) {
  std::printf("NOTE %s\n", text.c_str());
  Append("note\t" + text);
}

}  // namespace zorv::bench
