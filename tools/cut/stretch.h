// Where one stretch of a cut lies in the input (its window, the byte
// positions where its audio checks apply) and the times its joins need,
// from the keyframes and the pictures of its first and last keyframe
// intervals.
#pragma once

#include <cstdint>

#include "common/stream_file.h"
#include "cut/plan.h"

namespace vz::tool {

// Byte positions in the input and 33-bit times of one stretch.
struct RangeBounds {
  uint64_t window_begin = 0;    // a packet start at or before `start`
  uint64_t start = 0;           // the keyframe's PES
  uint64_t near_start_end = 0;  // audio starting before here is checked against first_pts
  uint64_t near_end_begin = 0;  // audio starting from here on is checked against end_pts
  uint64_t end = 0;             // video stops before this byte
  uint64_t window_end = 0;      // nothing at or after this byte is looked at
  uint64_t leading_limit = 0;   // leading pictures are looked for before this byte
  bool to_file_end = false;     // `end` is the end of the input
  uint64_t first_pts = 0;       // the keyframe's PTS
  uint64_t key_dts = 0;         // its DTS, later where dropped leading pictures free the room
  uint64_t end_pts = 0;         // where the last picture's presentation ends
  uint64_t pts_offset = 0;      // added to every timestamp, modulo 2^33
  bool joined = false;          // follows another stretch in the cut
};

struct Stretch {
  RangeBounds bounds;     // pts_offset 0
  uint64_t last_dts = 0;  // the decode time of its last picture
  uint64_t frame = 0;     // one frame, in 90 kHz ticks
  uint64_t duration = 0;  // of its video, in 90 kHz ticks, across time-base breaks
};

// file_end: the input's size.
Stretch PlanStretch(StreamFile &file, const CutTimeline &timeline, const KeyframeSpan &span,
                    uint16_t video_pid, uint64_t file_end);

// The offset for `next`'s timestamps so that its keyframe is presented
// where `previous` (already moved by its own offset) ended and decodes after
// previous's last picture.
uint64_t JoinOffset(const Stretch &next, const Stretch &previous);

}  // namespace vz::tool
