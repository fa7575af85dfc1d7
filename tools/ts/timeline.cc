/*
 * Extends 33-bit timestamps to 64 bits by adding the signed difference between consecutive decode
 * timestamps to a running total. Advance must be called in decode order; Extend then places a PTS
 * relative to the last timestamp advanced to, without changing any state.
 */
#include "ts/timeline.h"

namespace vz::ts {

int64_t PtsDelta(uint64_t later, uint64_t earlier) {
  constexpr uint64_t kHalfRange = kPtsModulus / 2;
  const uint64_t delta = (later - earlier) & kPtsMask;
  // With earlier at 2^33 - 20 and later at 10 the masked difference is 30. Swapped, it is 2^33 -
  // 30, above half the range, and becomes -30.
  return delta > kHalfRange ? static_cast<int64_t>(delta) - static_cast<int64_t>(kPtsModulus)
                            : static_cast<int64_t>(delta);
}

Timeline::Step Timeline::Advance(uint64_t decode_ts, bool discontinuity) {
  decode_ts &= kPtsMask;
  Step step;
  if (!started_) {
    started_ = true;
    last_ts_ = decode_ts;
    last_extended_ = decode_ts;
    step.extended = decode_ts;
    return step;
  }
  const int64_t delta = PtsDelta(decode_ts, last_ts_);
  const bool in_range = delta <= static_cast<int64_t>(kMaxForwardStep) &&
                        delta >= -static_cast<int64_t>(kMaxBackwardStep);
  if (discontinuity || !in_range) {
    // The new time base says nothing about the time between: assume one frame.
    step.broke = true;
    last_extended_ += frame_duration_;
  } else {
    step.wrapped = decode_ts < last_ts_ && delta > 0;
    last_extended_ += static_cast<uint64_t>(delta);
    // Zero and backward steps do not count as a frame's length, so a later break still adds a
    // positive one.
    if (delta > 0) frame_duration_ = static_cast<uint64_t>(delta);
  }
  last_ts_ = decode_ts;
  step.extended = last_extended_;
  return step;
}

uint64_t Timeline::Extend(uint64_t pts) const {
  return last_extended_ + static_cast<uint64_t>(PtsDelta(pts, last_ts_));
}

}  // namespace vz::ts
