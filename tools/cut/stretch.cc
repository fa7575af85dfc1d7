#include "cut/stretch.h"

#include <algorithm>
#include <vector>

#include "cut/window.h"
#include "ts/timeline.h"
#include "ts/ts_constants.h"

namespace vz::tool {
namespace {

// Audio and subtitles are multiplexed at most this far (in presentation
// time) ahead of or behind the video they go with.
constexpr uint64_t kMuxSpread = 2 * ts::kPtsClockHz;

// Two times of pictures close in the stream lie this close on one clock.
bool SameClock(uint64_t a, uint64_t b) {
  const int64_t delta = ts::PtsDelta(a, b);
  return delta < static_cast<int64_t>(kMuxSpread) && delta > -static_cast<int64_t>(kMuxSpread);
}

RangeBounds BoundsOf(const CutTimeline &timeline, const KeyframeSpan &span, uint64_t file_end) {
  const std::vector<Keyframe> &keys = timeline.keyframes;
  const Keyframe &first = keys[span.first];
  const bool to_end = span.end >= keys.size();
  const uint64_t end_relative = to_end ? timeline.end_relative : keys[span.end].relative_pts;
  RangeBounds bounds;
  bounds.start = first.position;
  bounds.end = to_end ? file_end : keys[span.end].position;
  bounds.to_file_end = to_end;
  bounds.first_pts = first.pts;
  bounds.leading_limit = span.first + 1 < keys.size() ? keys[span.first + 1].position : file_end;
  // Before the first keyframe the window opens at the start of the file.
  bounds.window_begin = 0;
  if (first.relative_pts >= keys.front().relative_pts + kMuxSpread) {
    bounds.window_begin = keys[KeyframeAtOrBefore(keys, first.relative_pts - kMuxSpread)].position;
  }
  const size_t after_start = KeyframeAtOrAfter(keys, first.relative_pts + kMuxSpread);
  bounds.near_start_end =
      after_start < keys.size() ? std::min(keys[after_start].position, bounds.end) : bounds.end;
  const size_t before_end =
      end_relative >= kMuxSpread ? KeyframeAtOrBefore(keys, end_relative - kMuxSpread) : 0;
  bounds.near_end_begin = std::max(keys[before_end].position, bounds.start);
  const size_t after_end = KeyframeAtOrAfter(keys, end_relative + kMuxSpread);
  bounds.window_end = after_end < keys.size() ? keys[after_end].position : file_end;
  return bounds;
}

// The times of a stretch that its joins need, from the pictures of its first
// and last keyframe intervals (in decode order).
struct StretchTimes {
  uint64_t key_dts = 0;  // the keyframe's DTS once its leading pictures are gone
  uint64_t end_pts = 0;  // where the last picture's presentation ends
  uint64_t last_dts = 0;
  uint64_t frame = ts::kDefaultFrameDuration;
};

uint64_t SmallestStep(const std::vector<PictureTime> &times, uint64_t smallest) {
  for (size_t i = 1; i < times.size(); ++i) {
    const int64_t step = ts::PtsDelta(times[i].decode, times[i - 1].decode);
    if (step > 0 && (smallest == 0 || static_cast<uint64_t>(step) < smallest)) smallest = step;
  }
  return smallest;
}

StretchTimes TimesOf(const std::vector<PictureTime> &first, const std::vector<PictureTime> &last,
                     uint64_t key_pts) {
  StretchTimes times;
  const uint64_t step = SmallestStep(last, SmallestStep(first, 0));
  if (step != 0) times.frame = step;
  times.key_dts = first.empty() ? key_pts : first.front().decode;
  for (size_t i = 1; i < first.size(); ++i) {
    if (ts::PtsDelta(first[i].pts, key_pts) < 0) continue;
    // Dropped leading pictures leave their decode slots to the keyframe.
    if (i > 1) {
      const uint64_t later = (first[i].decode - times.frame) & ts::kPtsMask;
      times.key_dts = ts::PtsDelta(key_pts, later) >= 0 ? later : key_pts;
    }
    break;
  }
  const std::vector<PictureTime> &tail = last.empty() ? first : last;
  if (tail.empty()) {
    times.end_pts = (key_pts + times.frame) & ts::kPtsMask;
    times.last_dts = times.key_dts;
    return times;
  }
  // The end is on the clock of the last picture: a time-base break in the
  // last interval leaves the pictures before it out.
  size_t clock_start = tail.size() - 1;
  while (clock_start > 0 && SameClock(tail[clock_start - 1].decode, tail[clock_start].decode)) {
    --clock_start;
  }
  const uint64_t base = tail[clock_start].pts;
  int64_t ahead = 0;
  for (size_t i = clock_start; i < tail.size(); ++i) {
    ahead = std::max(ahead, ts::PtsDelta(tail[i].pts, base));
  }
  times.end_pts = (base + static_cast<uint64_t>(ahead) + times.frame) & ts::kPtsMask;
  times.last_dts = tail.back().decode;
  return times;
}

}  // namespace

Stretch PlanStretch(StreamFile &file, const CutTimeline &timeline, const KeyframeSpan &span,
                    uint16_t video_pid, uint64_t file_end) {
  Stretch stretch;
  stretch.bounds = BoundsOf(timeline, span, file_end);
  RangeBounds &bounds = stretch.bounds;
  const uint64_t last_interval = timeline.keyframes[span.end - 1].position;
  const StretchTimes times =
      TimesOf(ScanPictureTimes(file, video_pid, bounds.start, bounds.leading_limit),
              ScanPictureTimes(file, video_pid, last_interval, bounds.end), bounds.first_pts);
  bounds.end_pts = times.end_pts;
  bounds.key_dts = times.key_dts;
  stretch.last_dts = times.last_dts;
  stretch.frame = times.frame;
  // Across a time-base break the timestamps say nothing of the length: the
  // continuous timeline does.
  const std::vector<Keyframe> &keys = timeline.keyframes;
  const uint64_t end_relative =
      span.end >= keys.size() ? timeline.end_relative + times.frame : keys[span.end].relative_pts;
  const uint64_t first_relative = keys[span.first].relative_pts;
  const uint64_t relative = end_relative > first_relative ? end_relative - first_relative : 0;
  const int64_t by_pts = ts::PtsDelta(bounds.end_pts, bounds.first_pts);
  stretch.duration = by_pts >= 0 && SameClock(static_cast<uint64_t>(by_pts), relative)
                         ? static_cast<uint64_t>(by_pts)
                         : relative;
  return stretch;
}

uint64_t JoinOffset(const Stretch &next, const Stretch &previous) {
  const uint64_t shift = previous.bounds.pts_offset;
  const uint64_t previous_end = (previous.bounds.end_pts + shift) & ts::kPtsMask;
  const uint64_t previous_dts = (previous.last_dts + shift) & ts::kPtsMask;
  uint64_t offset = (previous_end - next.bounds.first_pts) & ts::kPtsMask;
  const int64_t room = ts::PtsDelta((next.bounds.key_dts + offset) & ts::kPtsMask, previous_dts);
  if (room < static_cast<int64_t>(next.frame)) {
    offset = (offset + next.frame - static_cast<uint64_t>(room)) & ts::kPtsMask;
  }
  return offset;
}

}  // namespace vz::tool
