/*
 * Turns --from and --to texts into spans of keyframe indices in two steps. PairRanges matches the
 * bounds and parses them to milliseconds; PlanCut then checks those ranges against the timeline
 * and maps them onto keyframes with the two lookup functions. Times count from the first keyframe,
 * not from zero on the continuous timeline. A bad request ends in a ToolError, so no partial plan
 * is returned.
 */
#include "cut/plan.h"

#include <algorithm>

#include "common/time_text.h"
#include "common/tool_error.h"
#include "ts/ts_constants.h"

namespace vz::tool {
namespace {

uint64_t ParseOrThrow(const std::string &option, const std::string &text) {
  const std::optional<uint64_t> ms = ParseTimeMs(text);
  if (!ms) {
    throw ToolError(option + " " + text + ": not a time (" + kTimeSyntax + ")", kExitUsage);
  }
  return *ms;
}

std::string Clock(uint64_t ms) { return FormatMs(ms); }

}  // namespace

// Scans forward and stops at the first later keyframe, so the keys must rise in relative_pts. An
// empty list also gives 0, which is no valid index; PlanCut rules that out first.
size_t KeyframeAtOrBefore(const std::vector<Keyframe> &keys, uint64_t relative) {
  size_t at = 0;
  while (at + 1 < keys.size() && keys[at + 1].relative_pts <= relative) ++at;
  return at;
}

size_t KeyframeAtOrAfter(const std::vector<Keyframe> &keys, uint64_t relative) {
  size_t at = 0;
  while (at < keys.size() && keys[at].relative_pts < relative) ++at;
  return at;
}

std::vector<TimeRange> PairRanges(const std::vector<std::pair<bool, std::string>> &bounds) {
  std::vector<TimeRange> ranges;
  // Bounds must alternate, and only the end of the list may leave this true; that range keeps an
  // empty to_ms.
  bool open = false;  // the last range has no --to yet
  for (const auto &[is_to, time] : bounds) {
    if (is_to) {
      if (!open) throw ToolError("--to " + time + " has no --from before it", kExitUsage);
      ranges.back().to_ms = ParseOrThrow("--to", time);
      open = false;
      continue;
    }
    if (open) {
      throw ToolError(
          "--from " + ranges.back().from_text + ": every range but the last needs its --to",
          kExitUsage);
    }
    TimeRange range;
    range.from_ms = ParseOrThrow("--from", time);
    range.from_text = time;
    ranges.push_back(range);
    open = true;
  }
  if (ranges.empty()) throw ToolError("at least one --from is needed", kExitUsage);
  return ranges;
}

std::vector<KeyframeSpan> PlanCut(const CutTimeline &timeline,
                                  const std::vector<TimeRange> &ranges) {
  const std::vector<Keyframe> &keys = timeline.keyframes;
  if (keys.empty()) throw ToolError("the stream has no keyframe to cut at");
  const uint64_t origin = keys.front().relative_pts;
  // Whole milliseconds, rounded down; an end at or before the first keyframe gives 0 instead of
  // wrapping around.
  const uint64_t length_ms =
      timeline.end_relative > origin ? (timeline.end_relative - origin) / ts::kPtsTicksPerMs : 0;
  std::vector<KeyframeSpan> spans;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const TimeRange &range = ranges[i];
    const std::string name = "range " + std::to_string(i + 1) + " (" + Clock(range.from_ms) +
                             " to " + (range.to_ms ? Clock(*range.to_ms) : "the end") + ")";
    // The first picture is always there to start at, even when it is the
    // only one.
    if (range.from_ms >= length_ms && range.from_ms > 0) {
      throw ToolError(name + ": starts beyond the end of the recording (" + Clock(length_ms) + ")",
                      kExitUsage);
    }
    if (range.to_ms && *range.to_ms <= range.from_ms) {
      throw ToolError(name + ": --to is not after --from", kExitUsage);
    }
    if (range.to_ms && *range.to_ms > length_ms) {
      throw ToolError(name + ": ends beyond the end of the recording (" + Clock(length_ms) +
                          "); leave out the last --to to cut to the end",
                      kExitUsage);
    }
    // A range without an end reaches the end of the recording, so nothing may follow it. Testing
    // that first also keeps the dereference valid.
    if (i > 0 && (!ranges[i - 1].to_ms || range.from_ms < *ranges[i - 1].to_ms)) {
      throw ToolError(name + ": overlaps the range before it or comes before it", kExitUsage);
    }
    const uint64_t from = origin + range.from_ms * ts::kPtsTicksPerMs;
    KeyframeSpan span;
    span.first = KeyframeAtOrBefore(keys, from);
    span.end = keys.size();
    if (range.to_ms) {
      const uint64_t to = origin + *range.to_ms * ts::kPtsTicksPerMs;
      span.end = std::max(KeyframeAtOrAfter(keys, to), span.first + 1);
    }
    // With keyframes at 0, 2, 4 and 6 s, 1 to 3 s gives [0, 2) and 3.5 to 5 s gives [1, 3); as 1
    // <= 2, they merge into [0, 3).
    if (!spans.empty() && span.first <= spans.back().end) {
      spans.back().end = std::max(spans.back().end, span.end);
    } else {
      spans.push_back(span);
    }
  }
  return spans;
}

}  // namespace vz::tool
