// Turns the continuous timeline into the PTS base increments the index
// writer takes (relative PTS = PTS - base, modulo 2^64): each entry gets the
// increment that puts its relative PTS on the timeline.
#pragma once

#include <cstdint>

namespace vz::tool {

// Chooses each entry's base increment so that the writer's relative PTS
// equals the continuous timeline, anchored so that the first entry's
// relative PTS is its own PTS (base 0, no increment).
class SectionPlanner {
 public:
  struct Plan {
    uint64_t relative_pts = 0;
    uint64_t base_increment = 0;
  };

  Plan PlanEntry(uint64_t pts, uint64_t extended_pts);
  // The writer applied plan.base_increment.
  void Commit(const Plan &plan) { base_ += plan.base_increment; }
  bool anchored() const { return anchored_; }
  uint64_t base() const { return base_; }
  // The PTS to hand the writer for a point of the continuous timeline, such
  // that PTS - base lands on it (for the stream's last PTS).
  uint64_t WriterPts(uint64_t extended_pts) const { return base_ + extended_pts + offset_; }

 private:
  bool anchored_ = false;
  uint64_t offset_ = 0;  // relative PTS minus continuous timeline
  uint64_t base_ = 0;
};

}  // namespace vz::tool
