#include "platform/media/writer_outcome.h"

#include <map>
#include <mutex>

namespace platform::media {

namespace {
std::mutex g_mutex;
std::map<std::string, WriterOutcome> g_outcomes;  // by path; guarded by g_mutex
}  // namespace

void PublishWriterOutcome(const WriterOutcome& outcome) {
  std::lock_guard lock(g_mutex);
  WriterOutcome& kept = g_outcomes[outcome.path];
  // Within one file the first error stays, whatever a later publication
  // (the close) says; a new file at the path starts afresh.
  const bool sameFile = !kept.closed && kept.error;
  const int error = sameFile ? kept.error : outcome.error;
  const std::string text = sameFile ? kept.errorText : outcome.errorText;
  kept = outcome;
  kept.error = error;
  kept.errorText = text;
}

std::optional<WriterOutcome> LastWriterOutcome(const std::string& path) {
  std::lock_guard lock(g_mutex);
  auto it = g_outcomes.find(path);
  if (it == g_outcomes.end()) return std::nullopt;
  return it->second;
}

}  // namespace platform::media
