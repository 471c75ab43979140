// The shell benchmarks' way to the shared rows, targets and table:
//   bench_report row MEASURE RATIO_NAME FLOOR VALUE...   spread of VALUEs as one row (a VALUE
//                                                        may be A/B: a ratio of one pair)
//   bench_report spread VALUE...                         prints "median [min..max]"
//   bench_report target pass|fail TEXT
//   bench_report note TEXT
//   bench_report table FILE                              the table of a results file
//   bench_report memcpy BYTES                            CPU ms of one memcpy of BYTES
//   bench_report time COMMAND ARG...                     runs it (output discarded) and prints
//                                                        "WALL_MS CPU_MS" (CPU: user+sys from wait4)
//   bench_report stamped OUTPUT COMMAND ARG...          the same, its output kept in OUTPUT, and
//                                                        the spawn and the reap on the steady
//                                                        clock: "WALL_MS CPU_MS SPAWN_MS REAPED_MS"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_common.h"

namespace zb = zorv::bench;

namespace {

std::vector<double> Values(int argc, char** argv, int from) {
  std::vector<double> v;
  for (int i = from; i < argc; ++i) {
    char* rest = nullptr;
    double a = std::strtod(argv[i], &rest);
    v.push_back(*rest == '/' ? a / std::strtod(rest + 1, nullptr) : a);
  }
  return v;
}

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream in(line);
  std::string field;
  while (std::getline(in, field, '\t')) out.push_back(field);
  return out;
}

int Table(const char* path) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "bench_report: cannot read %s\n", path);
    return 1;
  }
  std::vector<std::vector<std::string>> rows, targets, notes;
  for (std::string line; std::getline(in, line);) {
    auto f = Split(line);
    if (f.empty()) continue;
    if (f[0] == "row" && f.size() >= 8) rows.push_back(f);
    else if (f[0] == "target" && f.size() >= 3) targets.push_back(f);
    else if (f[0] == "note" && f.size() >= 2) notes.push_back(f);
  }
  size_t mw = 7, rw = 5;
  for (const auto& r : rows) mw = std::max(mw, r[1].size()), rw = std::max(rw, r[2].size());
  std::printf("%-*s  %-*s  %7s  %7s  %7s  %3s  %s\n", int(mw), "measure", int(rw), "ratio", "median", "min", "max",
              "n", "floor");
  for (const auto& r : rows)
    std::printf("%-*s  %-*s  %7.2f  %7.2f  %7.2f  %3s  %s\n", int(mw), r[1].c_str(), int(rw), r[2].c_str(),
                std::atof(r[3].c_str()), std::atof(r[4].c_str()), std::atof(r[5].c_str()), r[6].c_str(),
                r[7].c_str());
  int failed = 0;
  if (!targets.empty()) std::printf("\ntargets\n");
  for (const auto& t : targets) {
    std::printf("  %s %s\n", t[1].c_str(), t[2].c_str());
    failed += t[1] != "PASS";
  }
  if (!notes.empty()) std::printf("\nnotes\n");
  for (const auto& n : notes) std::printf("  %s\n", n[1].c_str());
  std::printf("\n%zu targets, %d not met\n", targets.size(), failed);
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: bench_report row MEASURE RATIO_NAME FLOOR VALUE...\n"
               "       bench_report spread VALUE...\n"
               "       bench_report target pass|fail TEXT\n"
               "       bench_report note TEXT\n"
               "       bench_report table FILE\n"
               "       bench_report memcpy BYTES\n"
               "       bench_report time COMMAND ARG...\n"
               "       bench_report stamped OUTPUT COMMAND ARG...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "row" && argc >= 6) {
    zb::Row(argv[2], argv[3], zb::Summarize(Values(argc, argv, 5)), argv[4]);
    return 0;
  }
  if (mode == "spread" && argc >= 3) {
    std::printf("%s\n", zb::Text(zb::Summarize(Values(argc, argv, 2))).c_str());
    return 0;
  }
  if (mode == "target" && argc == 4) {
    zb::Target(std::strcmp(argv[2], "pass") == 0, argv[3]);
    return 0;
  }
  if (mode == "note" && argc == 3) {
    zb::Note(argv[2]);
    return 0;
  }
  if (mode == "table" && argc == 3) return Table(argv[2]);
  if (mode == "memcpy" && argc == 3) {
    std::printf("%.3f\n", zb::MemcpyMs(size_t(std::atoll(argv[2]))));
    return 0;
  }
  if (mode == "time" && argc >= 3) {
    zb::Exit e = zb::Run(std::vector<std::string>(argv + 2, argv + argc));
    if (!e.ok) {
      std::fprintf(stderr, "bench_report: %s failed\n", argv[2]);
      return 1;
    }
    std::printf("%.3f %.3f\n", e.wallMs, e.cpuMs);
    return 0;
  }
  if (mode == "stamped" && argc >= 4) {
    const zb::Child child = zb::Start(std::vector<std::string>(argv + 3, argv + argc), argv[2]);
    const zb::Exit e = zb::Wait(child);
    if (!e.ok) {
      std::fprintf(stderr, "bench_report: %s failed\n", argv[3]);
      return 1;
    }
    std::printf("%.3f %.3f %.3f %.3f\n", e.wallMs, e.cpuMs, child.startSeconds * 1e3,
                child.startSeconds * 1e3 + e.wallMs);
    return 0;
  }
  return Usage();
}
