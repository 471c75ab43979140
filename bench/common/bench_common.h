// Shared by the benchmarks: ours and a peer run in alternating pairs, each
// figure is given as median with min and max, and every ratio and target is
// both printed and appended to the results file ($ZORV_BENCH_RESULTS) from
// which bench/run.sh prints one table at the end.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zorv::bench {

struct Spread {
  double median = 0, min = 0, max = 0;
  size_t count = 0;
};
Spread Summarize(std::vector<double> values);
// "1.23 [1.10..1.40]" with the given printf format for each number.
std::string Text(const Spread& s, const char* format = "%.2f");

// BENCH_QUICK=1: fewer pairs, shorter runs.
bool Quick();
// An integer from the environment, or `fallback`.
int EnvInt(const char* name, int fallback);

// `n` rounds in which every side runs once, the order rotated every round so
// that none always runs first (warm caches, dirty pages, a busy neighbour).
// Each side returns its measure for that round (NaN when it failed); the
// result holds one list per side.
std::vector<std::vector<double>> Rounds(int n, const std::vector<std::function<double()>>& sides);
// a[i] / b[i] for each round.
std::vector<double> Ratios(const std::vector<double>& a, const std::vector<double>& b);

// A child process measured from outside: wall time and the CPU time of all
// its threads (wait4's rusage).
struct Child {
  pid_t pid = -1;
  double startSeconds = 0;  // monotonic clock at spawn
};
struct Exit {
  bool ok = false;  // exited with status 0
  double wallMs = 0, cpuMs = 0;
};
// stdout and stderr go to `output` (default /dev/null); `env` adds or
// replaces variables of this process's environment.
Child Start(const std::vector<std::string>& argv, const std::string& output = "/dev/null",
            const std::map<std::string, std::string>& env = {});
Exit Wait(const Child& child);
Exit Run(const std::vector<std::string>& argv, const std::string& output = "/dev/null",
         const std::map<std::string, std::string>& env = {});
// CPU time so far of a running child's live threads (/proc, nanoseconds
// where the kernel keeps schedstat, else clock ticks).
double CpuMsSoFar(pid_t pid);
double Now();  // monotonic seconds

// CPU milliseconds of one memcpy of `bytes` (median of a few rounds).
double MemcpyMs(size_t bytes);

// One row of the final table: a ratio (ours / peer unless `ratioName` says
// otherwise) with its spread, and the floor that measure is held against.
void Row(const std::string& measure, const std::string& ratioName, const Spread& ratio, const std::string& floor);
// A target line: "PASS text" or "FAIL text"; returns `pass`.
bool Target(bool pass, const std::string& text);
// A line kept for the table's notes (an unmet precondition, a skipped part).
void Note(const std::string& text);

}  // namespace zorv::bench
