/*
 * Plans base increments in unsigned arithmetic, where a step back wraps modulo 2^64; Commit() each
 * plan before planning the next entry.
 */
#include "indexing/section_planner.h"

namespace vz::tool {

SectionPlanner::Plan SectionPlanner::PlanEntry(uint64_t pts, uint64_t extended_pts) {
  if (!anchored_) {
    anchored_ = true;
    offset_ = pts - extended_pts;
  }
  Plan plan;
  plan.relative_pts = extended_pts + offset_;
  // With PTS 900 at timeline 0, offset_ is 900 and the increment 0; a later PTS 50 at timeline 200
  // gives relative 1100 and base -1050.
  const uint64_t wanted_base = pts - plan.relative_pts;
  plan.base_increment = wanted_base - base_;
  return plan;
}

}  // namespace vz::tool
