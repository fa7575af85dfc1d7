/*
 * Writes the closing lines for warnings that were counted but not shown, so Finish() belongs after
 * the last Count().
 */
#include "indexing/warning_limiter.h"

namespace vz::tool {
namespace {

// The return after the switch serves values outside the enum; a new kind needs a case here and a
// larger kWarningKinds.
const char *KindNoun(WarningKind kind) {
  switch (kind) {
    case WarningKind::kSync:
      return "sync warnings";
    case WarningKind::kLostPackets:
      return "continuity warnings";
    case WarningKind::kFlagged:
      return "flagged-packet warnings";
    case WarningKind::kUnreadable:
      return "unreadable-packet warnings";
    case WarningKind::kPesHeader:
      return "bad-PES-header warnings";
    case WarningKind::kScrambled:
      return "scrambling warnings";
    case WarningKind::kTimeBase:
      return "time-base warnings";
  }
  return "warnings";
}

}  // namespace

void WarningLimiter::Finish(uint64_t position) {
  // Calling an empty std::function would throw.
  if (sink_ == nullptr) return;
  for (size_t kind = 0; kind < kWarningKinds; ++kind) {
    // With a limit of 5, 8 sync warnings end as "3 more sync warnings not shown", and exactly 5
    // add no line.
    if (counts_[kind] <= kMaxWarningsPerKind) continue;
    sink_(position, std::to_string(counts_[kind] - kMaxWarningsPerKind) + " more " +
                        KindNoun(static_cast<WarningKind>(kind)) + " not shown");
  }
}

}  // namespace vz::tool
