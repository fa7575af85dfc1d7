// Seeking by PTS and by milliseconds: candidate sections, the two searches,
// position hints.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/index_helpers.h"
#include "support/memory_platform.h"
#include "vz_mpeg_system_index.h"

namespace vz::test {
namespace {

// Writes small indexes, opens a reader on them and checks which entry a seek leaves under the
// cursor. One table-driven suite seeks by PTS, or by relative PTS when the hint is kRelative, then
// steps once to prove the cursor; the second fixture covers milliseconds, an index without
// sections and loads that fail. On the relative timeline an entry stands at its PTS less its
// section's base, which is the sum of the increments so far. Files, faults and call counts live in
// the shared test platform, so both fixtures reset it before each test.
constexpr uint64_t T = uint64_t{1} << 19;  // one coarse bucket
constexpr uint64_t kRelative = VZ_SEEK_RELATIVE;
const std::string kName = "s.idx";

using Entries = std::vector<Entry>;

// Two buckets' worth of offsets in one bucket.
const Entries kOffsets = {{100, 1, 0, 0}, {200, 2, 0, 0}};
// Seen from a target of 3 * T, keys 2 and 4 are one bucket away on either side. The case expects
// the upper one, although 2 * T + 20 is T - 20 ticks away and 4 * T + 5 is T + 5: the choice
// counts whole buckets, and a tie goes up.
const Entries kKeys2And4 = {
    {2 * T + 10, 1, 0, 0}, {2 * T + 20, 2, 0, 0}, {4 * T + 5, 3, 0, 0}, {4 * T + 6, 4, 0, 0}};
// Here the lower bucket is one key away from 3 and the upper one two, so 3 * T goes down, to the
// last entry of bucket 2.
const Entries kKeys2And5 = {{2 * T + 10, 1, 0, 0}, {2 * T + 20, 2, 0, 0}, {5 * T + 5, 3, 0, 0}};
// Section 0 spans 1000..2000; section 1 spans 5000..6000 with its relative
// timeline going on at 2100.
const Entries kGap = {
    {1000, 10, 0, 0}, {2000, 20, 0, 0}, {5000, 50, 0, 5000 - 2100}, {6000, 60, 0, 0}};
// Section 1's base (4800) lies above part of the gap.
const Entries kHighBase = {
    {1000, 10, 0, 0}, {2000, 20, 0, 0}, {5000, 50, 0, 4800}, {5100, 51, 0, 0}};
// Two recordings joined: both sections hold PTS 2000.
const Entries kOverlap = {{1000, 100, 0, 0},  {1900, 190, 0, 0},
                          {3000, 300, 0, 0},  {1200, 1000, 0, 0 - 1900ull},
                          {2100, 1100, 0, 0}, {2800, 1200, 0, 0}};

struct SeekCase {
  const char *name;
  const Entries *index;
  uint64_t target;
  // A stream position, 0 for none, or kRelative. The position decides between sections that both
  // hold the target: in kOverlap, 2000 gives 1900 without a hint, but 2100 with 1050, which lies
  // past section 1's first position.
  uint64_t hint;
  uint64_t expected_pts;
};

class SeekTest : public ::testing::TestWithParam<SeekCase> {
 protected:
  void SetUp() override { ResetPlatform(); }
};

TEST_P(SeekTest, LandsOnTheNearestEntry) {
  const SeekCase &c = GetParam();
  WriteIndex(kName, *c.index);
  Handle reader;
  OpenReader(kName, &reader);
  ASSERT_EQ(VZMpegSystemIndex_seek(reader.get(), c.target, c.hint), VZ_OK);
  const Entry found = CurrentEntry(reader.get());
  EXPECT_EQ(found.pts, c.expected_pts);
  // The cursor is a real position: stepping from it continues in order.
  Entry next;
  const VZStatus status =
      VZMpegSystemIndex_get_next_entry(reader.get(), &next.pts, &next.position, &next.tag);
  // The landed entry is looked up in the source table to learn which one must follow it; after the
  // last, the step has to report the end instead.
  size_t i = 0;
  while (i < c.index->size() && !((*c.index)[i] == found)) {
    ++i;
  }
  ASSERT_LT(i, c.index->size());
  if (i + 1 < c.index->size()) {
    ASSERT_EQ(status, VZ_OK);
    EXPECT_EQ(next, (*c.index)[i + 1]);
  } else {
    EXPECT_EQ(status, VZ_NO_MORE_ENTRIES);
  }
}

// Two cases turn on the base. In kHighBase 4000 is nearer to 5000 than to 2000, so section 1 is
// taken, but 4000 - 4800 wraps to a huge unsigned value and the search ends on the last entry,
// 5100. In kOverlap section 1 lies at 3100, 4000 and 4700 on the relative timeline, so a relative
// 3200 finds 3100, which is PTS 1200.
INSTANTIATE_TEST_SUITE_P(
    Cases, SeekTest,
    ::testing::Values(SeekCase{"ExactOffset", &kOffsets, 100, 0, 100},
                      SeekCase{"AboveMidpointGoesUp", &kOffsets, 150, 0, 200},
                      SeekCase{"BelowMidpointGoesDown", &kOffsets, 149, 0, 100},
                      SeekCase{"BelowEverything", &kOffsets, 0, 0, 100},
                      SeekCase{"BeyondOneSection", &kOffsets, 1000000000, 0, 200},
                      SeekCase{"MissingKeyNearerAbove", &kKeys2And4, 3 * T, 0, 4 * T + 5},
                      SeekCase{"MissingKeyNearerBelow", &kKeys2And5, 3 * T, 0, 2 * T + 20},
                      SeekCase{"EqualOffsetsDistanceGoesUp", &kKeys2And4, 2 * T + 15, 0,
                               2 * T + 20},
                      SeekCase{"BelowFirstSection", &kGap, 500, 0, 1000},
                      SeekCase{"BeyondLastSection", &kGap, 7000, 0, 6000},
                      SeekCase{"GapNearerEarlier", &kGap, 3400, 0, 2000},
                      SeekCase{"GapNearerLater", &kGap, 3600, 0, 5000},
                      SeekCase{"GapMidpointGoesLater", &kGap, 3500, 0, 5000},
                      SeekCase{"InsideLaterSection", &kGap, 5600, 0, 6000},
                      SeekCase{"GapBelowTheLaterBaseWraps", &kHighBase, 4000, 0, 5100},
                      SeekCase{"OverlapWithoutHintFirstWins", &kOverlap, 2000, 0, 1900},
                      SeekCase{"OverlapHintPicksNearerSection", &kOverlap, 2000, 1050, 2100},
                      SeekCase{"OverlapHintBeforeFirstStops", &kOverlap, 2000, 150, 1900},
                      SeekCase{"OverlapHintBeyondAll", &kOverlap, 2000, 5000, 2100},
                      SeekCase{"RelativeInFirstSection", &kGap, 1500, kRelative, 2000},
                      SeekCase{"RelativeBetweenSections", &kGap, 2050, kRelative, 5000},
                      SeekCase{"RelativeBeyond", &kGap, 99999, kRelative, 6000},
                      SeekCase{"RelativeOverlap", &kOverlap, 3200, kRelative, 1200}),
    [](const ::testing::TestParamInfo<SeekCase> &param) { return std::string(param.param.name); });

class SeekMsTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetPlatform(); }
};

TEST_F(SeekMsTest, CountsFromTheFirstEntryOnTheRelativeTimeline) {
  WriteIndex(kName, kGap);
  Handle reader;
  OpenReader(kName, &reader);
  const struct {
    uint64_t ms;
    uint64_t pts;
  } cases[] = {{0, 1000}, {5, 1000}, {6, 2000}, {12, 5000}, {35, 6000}, {100000, 6000}};
  for (const auto &c : cases) {
    ASSERT_EQ(VZMpegSystemIndex_seek_ms(reader.get(), c.ms), VZ_OK);
    EXPECT_EQ(CurrentEntry(reader.get()).pts, c.pts) << c.ms << " ms";
  }
}

TEST_F(SeekMsTest, StreamWithoutSectionsFailsAndKeepsTheCursor) {
  WriteIndex(kName, {});
  Handle reader;
  OpenReader(kName, &reader);
  EXPECT_EQ(VZMpegSystemIndex_seek(reader.get(), 0, 0), VZ_ERROR);
  EXPECT_EQ(VZMpegSystemIndex_seek_ms(reader.get(), 0), VZ_ERROR);
  uint64_t pts = 0, position = 0;
  uint32_t tag = 0;
  // With no section to land in, neither seek may leave a cursor behind, so there is still no
  // current entry.
  EXPECT_EQ(VZMpegSystemIndex_get_current_entry(reader.get(), &pts, &position, &tag), VZ_ERROR);
}

TEST_F(SeekMsTest, FailedLoadIsAnErrorAndTheNextSeekRecovers) {
  WriteIndex(kName, kGap);
  // Every read the seek makes (the section table, then section 1's records),
  // and the allocation of its fine records.
  std::vector<Fault> faults = {Fault{Op::kMalloc, 1, FaultKind::kFail}};
  for (uint64_t nth = 1; nth <= 2; ++nth) {
    faults.push_back(Fault{Op::kRead, nth, FaultKind::kFail, kTestIoError});
  }
  for (const Fault &fault : faults) {
    // A fresh reader for each fault makes the seek load everything again; the retry then uses the
    // same handle, which must not have kept a half-loaded section.
    Handle reader;
    OpenReader(kName, &reader);
    ArmFault(fault);
    EXPECT_NE(VZMpegSystemIndex_seek(reader.get(), 5600, 0), VZ_OK) << "read " << fault.nth;
    EXPECT_TRUE(FaultFired()) << "read " << fault.nth;
    ClearFault();
    ASSERT_EQ(VZMpegSystemIndex_seek(reader.get(), 5600, 0), VZ_OK);
    EXPECT_EQ(CurrentEntry(reader.get()).pts, 6000u);
  }
}

}  // namespace
}  // namespace vz::test
