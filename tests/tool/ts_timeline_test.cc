// Timeline: wraps and breaks become base increments that keep
// relative PTS = PTS - base (modulo 2^64) continuous.
#include <gtest/gtest.h>

#include <vector>

#include "indexing/section_planner.h"
#include "ts/timeline.h"

namespace vz::ts {
namespace {

// Feeds short PTS sequences through the timeline and the section planner and checks that the
// relative PTS runs on smoothly across wraps and breaks. RunPoints plays both the indexer and the
// writer, and the tests compare the relative values and base increments it collects. The last two
// tests call Timeline and PtsDelta directly, without a planner or a base.
constexpr uint64_t kFrame = 3600;
constexpr uint64_t kWrap = uint64_t{1} << 33;

struct Point {
  uint64_t pts;
  bool discontinuity = false;
};

struct Result {
  std::vector<uint64_t> relative;
  std::vector<uint64_t> increments;
};

// Runs PTS-only access units (decode order = presentation order) through
// the timeline and the planner as the indexer does, the writer applying
// every increment; checks the writer's view: relative = pts - base.
Result RunPoints(const std::vector<Point> &points) {
  Timeline timeline;
  tool::SectionPlanner planner;
  uint64_t writer_base = 0;
  Result result;
  for (const Point &point : points) {
    // Advance comes before Extend, so the PTS is extended on a timeline that has already moved to
    // this point.
    timeline.Advance(point.pts, point.discontinuity);
    const tool::SectionPlanner::Plan plan =
        planner.PlanEntry(point.pts, timeline.Extend(point.pts));
    // The sum is taken modulo 2^64, so a huge increment lowers the base: adding 2^64 - 2^33
    // subtracts 2^33.
    writer_base += plan.base_increment;
    EXPECT_EQ(point.pts - writer_base, plan.relative_pts);
    planner.Commit(plan);
    result.relative.push_back(plan.relative_pts);
    result.increments.push_back(plan.base_increment);
  }
  return result;
}

TEST(TimelineTest, StartsAtTheFirstPtsWithoutIncrement) {
  const Result r = RunPoints({{1000}, {1000 + kFrame}, {1000 + 2 * kFrame}});
  EXPECT_EQ(r.relative, (std::vector<uint64_t>{1000, 1000 + kFrame, 1000 + 2 * kFrame}));
  EXPECT_EQ(r.increments, (std::vector<uint64_t>{0, 0, 0}));
}

TEST(TimelineTest, WrapLowersTheBaseBy2To33) {
  const uint64_t before = kWrap - kFrame;
  // The third PTS is 0. With the base lowered to -2^33 its relative PTS is 2^33, one frame after
  // the second. The base stays there, so the fourth point needs no further increment.
  const Result r = RunPoints({{before - kFrame}, {before}, {before + kFrame - kWrap}, {kFrame}});
  EXPECT_EQ(r.relative, (std::vector<uint64_t>{before - kFrame, before, kWrap, kWrap + kFrame}));
  EXPECT_EQ(r.increments[2], uint64_t{0} - kWrap);  // 2^64 - 2^33
  EXPECT_EQ(r.increments[3], 0u);
}

struct BreakCase {
  const char *name;
  uint64_t next_pts;
  bool discontinuity;
  bool breaks;
};

class BreakTest : public ::testing::TestWithParam<BreakCase> {};

TEST_P(BreakTest, ContinuesOneFrameAfterABreak) {
  const BreakCase &c = GetParam();
  const uint64_t start = 50 * kPtsClockHz;
  const Result r = RunPoints({{start}, {start + kFrame}, {c.next_pts, c.discontinuity}});
  // After a break the new point lands one frame after the last, whatever its PTS: "announced"
  // jumps to start + 10 frames, is placed at start + 2, and so takes an increment of 8 frames.
  // Without a break the true distance counts: "small_step_back" has a delta of -2 frames and ends
  // at start - 1 frame. The cast of a negative delta works because the addition wraps too.
  const uint64_t expected =
      c.breaks ? start + 2 * kFrame
               : start + kFrame + static_cast<uint64_t>(PtsDelta(c.next_pts, start + kFrame));
  EXPECT_EQ(r.relative[2], expected);
  EXPECT_EQ(r.increments[2] != 0, c.breaks);
}

// "far_ahead" is one tick more than kMaxForwardStep after the previous point, which is at start +
// kFrame.
INSTANTIATE_TEST_SUITE_P(
    Cases, BreakTest,
    ::testing::Values(
        BreakCase{"back_to_an_earlier_recording", 90000, false, true},
        BreakCase{"far_ahead", 50 * kPtsClockHz + kMaxForwardStep + kFrame + 1, false, true},
        BreakCase{"announced", 50 * kPtsClockHz + 10 * kFrame, true, true},
        BreakCase{"gap_within_reach", 50 * kPtsClockHz + 3 * kPtsClockHz, false, false},
        BreakCase{"small_step_back", 50 * kPtsClockHz - kFrame, false, false}),
    [](const auto &test_info) { return std::string(test_info.param.name); });

TEST(TimelineTest, PresentationOrderAroundDecodeOrderNeedsNoSection) {
  // B-frames: decode timestamps rise, PTS jumps around them.
  Timeline timeline;
  const uint64_t base = kWrap - 2 * kFrame;  // wraps within the group
  const uint64_t dts[] = {base, base + kFrame, base + 2 * kFrame, base + 3 * kFrame};
  // The second PTS is already past the wrap (2^33 + 2 frames, passed in as 7200) while its decode
  // time is still one frame before it. Extend has to place it ahead of the decode time, not almost
  // 2^33 behind.
  const uint64_t pts[] = {base + kFrame, base + 4 * kFrame, base + 2 * kFrame, base + 3 * kFrame};
  for (int i = 0; i < 4; ++i) {
    const Timeline::Step step = timeline.Advance(dts[i] % kWrap, false);
    EXPECT_FALSE(step.broke);
    EXPECT_EQ(timeline.Extend(pts[i] % kWrap), pts[i]);
  }
}

TEST(PtsDeltaTest, IsSignedModulo2To33) {
  EXPECT_EQ(PtsDelta(5, kWrap - 5), 10);
  EXPECT_EQ(PtsDelta(kWrap - 5, 5), -10);
  EXPECT_EQ(PtsDelta(7, 7), 0);
}

}  // namespace
}  // namespace vz::ts
