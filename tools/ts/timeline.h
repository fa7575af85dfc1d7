// Keeps a stream's timestamps on one continuous timeline across 33-bit wraps
// and time-base breaks.
#pragma once

#include <cstdint>

#include "ts/ts_constants.h"

namespace vz::ts {

// Steps between consecutive decode timestamps beyond these are breaks.
inline constexpr uint64_t kMaxForwardStep = 5 * kPtsClockHz;
inline constexpr uint64_t kMaxBackwardStep = 1 * kPtsClockHz;
// The step assumed across a break until a real one was seen (25 Hz).
inline constexpr uint64_t kDefaultFrameDuration = kPtsClockHz / 25;

// later - earlier modulo 2^33, as a signed number in (-2^32, 2^32].
int64_t PtsDelta(uint64_t later, uint64_t earlier);

class Timeline {
 public:
  struct Step {
    uint64_t extended = 0;  // the decode timestamp on the continuous timeline
    bool wrapped = false;   // continuous, but the 33-bit value wrapped
    bool broke = false;     // a new time base started here
  };

  // decode_ts: 33-bit DTS, or PTS when there is no DTS, in decode order.
  // discontinuity: the stream announced a new time base before it.
  Step Advance(uint64_t decode_ts, bool discontinuity);
  // A PTS of the access unit last advanced to, on the continuous timeline.
  uint64_t Extend(uint64_t pts) const;
  uint64_t frame_duration() const { return frame_duration_; }

 private:
  bool started_ = false;
  uint64_t last_ts_ = 0;
  uint64_t last_extended_ = 0;
  uint64_t frame_duration_ = kDefaultFrameDuration;
};

}  // namespace vz::ts
