// Where one stretch of a cut lies in the input (its window, the byte
// positions where its audio checks apply) and the times its joins need,
// from the keyframes and the pictures of its first and last keyframe
// intervals.
#pragma once

#include <cstdint>

#include "common/stream_file.h"
#include "cut/plan.h"
#include "cut/range.h"

namespace vz::tool {

struct Stretch {
  RangeBounds bounds;     // pts_offset 0
  uint64_t last_dts = 0;  // the decode time of its last picture
  uint64_t frame = 0;     // one frame, in 90 kHz ticks
};

// file_end: the input's size.
Stretch PlanStretch(StreamFile &file, const CutTimeline &timeline, const KeyframeSpan &span,
                    uint16_t video_pid, uint64_t file_end);

// The offset for `next`'s timestamps so that its keyframe is presented
// where `previous` (already moved by its own offset) ended and decodes after
// previous's last picture.
uint64_t JoinOffset(const Stretch &next, const Stretch &previous);

}  // namespace vz::tool
