// Option tables, messages and the parsers the options share.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <strings.h>

#include "tools/zorvcap-cli/cli.h"

namespace zorvcap_cli {

// Prints with the program's prefix and hands back kExitFailed, so a caller can write `return
// Fail(...)`.
int Fail(const std::string& message) {
  std::fprintf(stderr, "zorvcap-cli: %s\n", message.c_str());
  return kExitFailed;
}

// The usage text carries its own trailing newline; kExitUsage tells a bad command line apart from
// a failed run.
int UsageError(const std::string& problem, const std::string& usage) {
  std::fprintf(stderr, "zorvcap-cli: %s\n%s", problem.c_str(), usage.c_str());
  return kExitUsage;
}

// Same prefix as Fail but no status: for warnings after which the run goes on.
void Note(const std::string& message) { std::fprintf(stderr, "zorvcap-cli: %s\n", message.c_str()); }

namespace {

// Walks the arguments in order and returns the first problem, or "" when all parsed; help flags
// only set *help, so an error after --help is still reported.
std::string ParseOptions(const std::vector<std::string>& args, const std::vector<Option>& table,
                         std::vector<std::string>& positional, bool* help) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      *help = true;
      continue;
    }
    // A lone "-" has fewer than two characters and so counts as positional.
    if (a.size() < 2 || a[0] != '-') {
      positional.push_back(a);
      continue;
    }
    const Option* option = nullptr;
    // With no break, a name listed twice in the table resolves to its last entry.
    for (const Option& o : table)
      if (o.name == a) option = &o;
    if (!option) return "unknown option '" + a + "'";
    std::string value;
    // The next argument is taken as the value verbatim, even when it starts with '-': "--log -y"
    // names the log "-y".
    if (!option->value.empty()) {
      if (i + 1 >= args.size()) return a + " needs a value " + option->value;
      value = args[++i];
    }
    if (std::string problem = option->take(value); !problem.empty()) return problem;
  }
  return {};
}

// Name and placeholder are padded to 34 columns; a longer left side stays on its own line, and the
// help begins on the next one, indented 34.
std::string OptionHelp(const std::vector<Option>& table) {
  std::string text = "options:\n";
  for (const Option& o : table) {
    std::string left = "  " + o.name + (o.value.empty() ? "" : " " + o.value);
    if (left.size() < 34) left.resize(34, ' ');
    else left += "\n" + std::string(34, ' ');
    text += left + o.help + "\n";
  }
  return text;
}

}  // namespace

// Returns -1 when the caller should go on, 0 after printing help, or kExitUsage; callers return on
// any status >= 0. Help is printed only when every option parsed.
int ParseCommandLine(const std::vector<std::string>& args, const std::vector<Option>& table,
                     const std::string& command, std::vector<std::string>& positional) {
  const std::string usage = CommandUsage(command);
  bool help = false;
  if (std::string problem = ParseOptions(args, table, positional, &help); !problem.empty())
    return UsageError(problem, usage);
  if (help) {
    std::printf("%s%s", usage.c_str(), OptionHelp(table).c_str());
    return 0;
  }
  return -1;
}

bool HasCardPrefix(const std::string& name) { return name.compare(0, sizeof kCardPrefix - 1, kCardPrefix) == 0; }

bool SameText(const std::string& a, const std::string& b) {
  // Equal length is checked first, so the whole strings are compared: "PAL" matches "pal", but
  // "pal" does not match "palx".
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

bool EndsWithNoCase(const std::string& text, const std::string& suffix) {
  // Case-insensitive: "CLIP.AVI" ends with ".avi".
  return text.size() >= suffix.size() &&
         strncasecmp(text.c_str() + text.size() - suffix.size(), suffix.c_str(), suffix.size()) == 0;
}

bool ParseSize(const std::string& text, int& width, int& height) {
  int w = 0, h = 0;
  char x = 0, extra = 0;
  // A trailing character fills `extra` and makes four conversions, so "320x240p" is refused;
  // "320x240" gives exactly three.
  if (std::sscanf(text.c_str(), "%d%c%d%c", &w, &x, &h, &extra) != 3 || (x != 'x' && x != 'X')) return false;
  if (w < 16 || h < 16 || w > 4096 || h > 4096) return false;
  width = w;
  height = h;
  return true;
}

bool ParseDuration(const std::string& text, double& seconds) {
  // As ffmpeg's -t: a number of seconds, or [HH:]MM:SS[.frac] with minutes
  // and seconds below 60.
  double parts[3] = {0, 0, 0};
  int count = 0;
  size_t pos = 0;
  // Splits at each ':'; an empty field ("1::2", "5:") or a fourth field fails. strtod must use up
  // the whole field, so "1.2.3" fails.
  while (true) {
    size_t colon = text.find(':', pos);
    std::string part = text.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
    if (part.empty() || count == 3 || part.find_first_not_of("0123456789.") != std::string::npos) return false;
    char* end = nullptr;
    parts[count++] = std::strtod(part.c_str(), &end);
    if (!end || *end) return false;
    if (colon == std::string::npos) break;
    pos = colon + 1;
  }
  double total = 0;
  for (int i = 0; i < count; ++i) {
    bool last = i == count - 1;
    // Only the last field may have a fraction; fields after the first stay below 60.
    if (!last && parts[i] != std::floor(parts[i])) return false;
    if (i > 0 && parts[i] >= 60) return false;
    // "1:02:03.5" gives (1*60+2)*60+3.5 = 3723.5 s; a lone field has no 60 limit, so "90" is 90 s.
    total = total * 60 + parts[i];
  }
  // Zero and anything past seven days (604800 s) are refused.
  if (!(total > 0) || total > 7 * 86400.0) return false;
  seconds = total;
  return true;
}

// Binary units: 1,572,864 bytes is 1.5 × 2^20, shown as "1.5 MB"; below 1 MiB, whole KB truncated,
// so 1023 bytes shows "0 KB".
std::string HumanSize(long long bytes) {
  char text[32];
  if (bytes >= 1LL << 30) std::snprintf(text, sizeof text, "%.2f GB", bytes / double(1LL << 30));
  else if (bytes >= 1LL << 20) std::snprintf(text, sizeof text, "%.1f MB", bytes / double(1LL << 20));
  else std::snprintf(text, sizeof text, "%lld KB", bytes >> 10);
  return text;
}

}  // namespace zorvcap_cli
