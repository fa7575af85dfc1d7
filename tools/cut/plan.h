// Turns the time ranges asked of `mpegidx cut` into stretches of the
// recording between keyframes: each starts at the keyframe at or before its
// start time and stops before the first keyframe at or after its end time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vz::tool {

// A random-access point of the indexed stream, as the index holds it.
struct Keyframe {
  uint64_t pts = 0;           // 33 bits, as in the stream
  uint64_t relative_pts = 0;  // on the continuous timeline
  uint64_t position = 0;      // first packet of its PES
};

// What the cut reads the times against.
struct CutTimeline {
  std::vector<Keyframe> keyframes;  // in stream order
  uint64_t end_relative = 0;        // the latest presentation time seen
};

struct TimeRange {
  uint64_t from_ms = 0;
  std::optional<uint64_t> to_ms;  // nullopt: to the end
  std::string from_text;          // as given, for messages
};

// A stretch of keyframes: [first, end), end == keyframes.size() for the end
// of the recording.
struct KeyframeSpan {
  size_t first = 0;
  size_t end = 0;
};

// The last keyframe at or before `relative`, or the first.
size_t KeyframeAtOrBefore(const std::vector<Keyframe> &keys, uint64_t relative);
// The first keyframe at or after `relative`; keys.size() when none.
size_t KeyframeAtOrAfter(const std::vector<Keyframe> &keys, uint64_t relative);

// Pairs --from and --to values given in command-line order (is_to, time, as
// ParseTimeMs takes it);
// the last --to may be missing. Throws ToolError (usage) when they do not
// pair or do not parse.
std::vector<TimeRange> PairRanges(const std::vector<std::pair<bool, std::string>> &bounds);

// Throws ToolError for ranges beyond the end, empty, overlapping or out of
// order. Ranges that meet or share a keyframe interval become one stretch,
// so nothing is written twice.
std::vector<KeyframeSpan> PlanCut(const CutTimeline &timeline,
                                  const std::vector<TimeRange> &ranges);

}  // namespace vz::tool
