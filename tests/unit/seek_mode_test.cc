// Seeks by mode against a brute-force answer over random indexes: PTS ascend
// within each section, the relative timeline goes on across base changes, and
// the absolute ranges of sections overlap. The sections are read back from
// the file's own bytes, so the expectations do not assume how the writer
// splits the entries.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/index_helpers.h"
#include "support/index_layout.h"
#include "support/memory_platform.h"
#include "vz_mpeg_system_index.h"

namespace vz::test {
namespace {

// Checks where seeks land by working out the answer independently and comparing it with the entry
// under the reader's cursor. In the random test, RandomEntries makes a stream, WriteIndex stores
// it under kName, and ModelOf parses the stored bytes into sections, so it has to run after the
// write. ByMode then scans entries linearly on one timeline, while ExpectedAbsolute first picks a
// run of sections with one base and hands its entries to ByMode. Two further tests use fixed
// numbers, and the remaining ones cover refused calls and status names.
const std::string kName = "mode.idx";
// Passed in place of the position hint to seek on the relative timeline. Its type is uint64_t so
// that it can stand beside uint64_t{0} in a braced list, where all elements must deduce to one
// type.
constexpr uint64_t kRelative = VZ_SEEK_RELATIVE;

struct Indexed {
  Entry entry;
  // PTS minus the base of the entry's section, which makes it comparable across base changes.
  uint64_t rel = 0;
  size_t section = 0;
};

struct Section {
  uint64_t start = 0;
  uint64_t last = 0;
  uint64_t base = 0;
  std::vector<size_t> entries;  // indexes into the stream, in order
};

struct Model {
  std::vector<Indexed> entries;
  std::vector<Section> sections;
};

// Random steps of 0 to 1.5 buckets; now and then a new base that puts the
// next stretch anywhere in the first few seconds of absolute PTS.
std::vector<Entry> RandomEntries(std::mt19937_64 &rng, size_t count) {
  std::vector<Entry> entries;
  uint64_t rel = rng() % 400000;
  uint64_t base = 0;
  for (size_t i = 0; i < count; ++i) {
    uint64_t increment = 0;
    if (i > 0 && rng() % 9 == 0) {
      const uint64_t new_base = rng() % 3000000;
      // Unsigned subtraction wraps when the new base is lower. Going from 1000 to 400 gives 2^64 -
      // 600, and adding that to 1000 modulo 2^64 yields 400 again.
      increment = new_base - base;
      base = new_base;
    }
    entries.push_back({rel + base, 1000 + 188 * i, static_cast<uint32_t>(i), increment});
    const uint64_t kind = rng() % 10;
    // One step in ten is zero, which produces entries with equal PTS and so exercises the tie
    // rules in ByMode. Such entries still differ in position and tag.
    rel += kind == 0 ? 0 : kind < 8 ? rng() % 200000 : rng() % 800000;
  }
  return entries;
}

Model ModelOf(const std::vector<Entry> &entries) {
  const std::string &bytes = FileBytes(kName);
  Model model;
  // Runs on across sections without restarting, since the sections hold the stream's entries
  // consecutively.
  size_t next = 0;
  for (uint32_t s = 0; s < 256; ++s) {
    const raw::Section record = raw::ReadSection(bytes, raw::kFirstSectionTable, s);
    // The first record not marked present ends the table; the loop bound of 256 ends it otherwise.
    if (record.present == 0) {
      break;
    }
    Section section;
    section.start = record.start;
    section.last = record.last;
    section.base = record.base;
    for (uint32_t i = 0; i < record.fine_count; ++i, ++next) {
      section.entries.push_back(next);
      // at() throws if the section records claim more entries than were written, so the unchecked
      // access beside it stays in range. The opposite mismatch, too few entries, is caught by the
      // count check after the loop.
      model.entries.push_back({entries.at(next), entries[next].pts - section.base, s});
    }
    model.sections.push_back(section);
  }
  EXPECT_EQ(next, entries.size());
  return model;
}

enum class Timeline { kRelativePts, kAbsolutePts };

// Among `indexes` (in stream order), the one the mode names for `target`,
// comparing relative or absolute PTS.
size_t ByMode(const Model &m, const std::vector<size_t> &indexes, uint64_t target, uint32_t mode,
              Timeline timeline = Timeline::kRelativePts) {
  const auto rel = [&](size_t i) {
    return timeline == Timeline::kRelativePts ? m.entries[i].rel : m.entries[i].entry.pts;
  };
  bool found = false;
  size_t best = 0;
  for (size_t i : indexes) {
    bool better = false;
    if (mode == VZ_SEEK_BEFORE) {
      // With equal PTS the later entry wins, since >= lets it replace the best so far.
      better = rel(i) <= target && (!found || rel(i) >= rel(best));
    } else if (mode == VZ_SEEK_AFTER) {
      // With equal PTS the first entry wins, since the strict < keeps the one already found.
      better = rel(i) >= target && (!found || rel(i) < rel(best));
    } else {
      const auto distance = [&](size_t j) {
        return rel(j) > target ? rel(j) - target : target - rel(j);
      };
      // Equally near: the one above the target, then the later.
      better = !found || distance(i) < distance(best) ||
               (distance(i) == distance(best) && (rel(i) > target || rel(best) <= target));
    }
    if (better) {
      found = true;
      best = i;
    }
  }
  if (!found) {
    // Reached only for the before and after modes, as the nearest mode accepts the first candidate
    // it sees. A target below everything gives the first entry, one above everything the last.
    return mode == VZ_SEEK_BEFORE ? indexes.front() : indexes.back();
  }
  return best;
}

std::vector<size_t> AllIndexes(const Model &m) {
  std::vector<size_t> all;
  for (size_t i = 0; i < m.entries.size(); ++i) {
    all.push_back(i);
  }
  return all;
}

// A stretch: consecutive sections sharing one base, with the absolute PTS of
// its first and last entries.
struct Stretch {
  std::vector<size_t> entries;
  uint64_t start = 0;
  uint64_t end = 0;
};

std::vector<Stretch> StretchesOf(const Model &m) {
  std::vector<Stretch> out;
  for (size_t s = 0; s < m.sections.size(); ++s) {
    const Section &section = m.sections[s];
    // Only neighbouring sections are joined. If a base returns after a different one, it starts a
    // new stretch, which keeps PTS ascending inside each. The s == 0 test also ensures that
    // out.back() exists below.
    if (s == 0 || section.base != m.sections[s - 1].base) {
      out.push_back({});
    }
    for (size_t i : section.entries) {
      out.back().entries.push_back(i);
    }
  }
  for (Stretch &stretch : out) {
    stretch.start = m.entries[stretch.entries.front()].entry.pts;
    stretch.end = m.entries[stretch.entries.back()].entry.pts;
  }
  return out;
}

// The stretches holding the target, the position hint among them; where none
// holds it, the nearest on the mode's side; the first or last entry when
// there is none there either.
size_t ExpectedAbsolute(const Model &m, uint64_t target, uint64_t hint, uint32_t mode) {
  const std::vector<Stretch> stretches = StretchesOf(m);
  bool found = false;
  size_t best = 0;
  uint64_t best_distance = ~uint64_t{0};
  for (const Stretch &stretch : stretches) {
    if (target < stretch.start || target > stretch.end) {
      continue;
    }
    const size_t at = ByMode(m, stretch.entries, target, mode, Timeline::kAbsolutePts);
    // Without a hint the earliest stretch in the file that holds the target decides.
    if (hint == 0) {
      return at;
    }
    const uint64_t position = m.entries[at].entry.position;
    const uint64_t distance = hint > position ? hint - position : position - hint;
    if (!found || distance < best_distance) {
      found = true;
      best = at;
      best_distance = distance;
    }
    // Positions ascend through the file, so once one lies past the hint, later stretches can only
    // be farther away.
    if (hint < position) {
      break;
    }
  }
  if (found) {
    return best;
  }
  const Stretch *below = nullptr;
  const Stretch *above = nullptr;
  for (const Stretch &stretch : stretches) {
    // On equal ends the later stretch is kept, on equal starts the earlier one, matching how
    // ByMode settles equal PTS for the before and after modes.
    if (stretch.end < target && (below == nullptr || stretch.end >= below->end)) {
      below = &stretch;
    }
    if (stretch.start > target && (above == nullptr || stretch.start < above->start)) {
      above = &stretch;
    }
  }
  const Stretch *chosen = nullptr;
  if (mode == VZ_SEEK_BEFORE) {
    chosen = below;
  } else if (mode == VZ_SEEK_AFTER) {
    chosen = above;
  } else {
    // A tie goes to the stretch above, as in ByMode. Here no stretch holds the target, so each is
    // wholly below or above it, and with at least one stretch the nearest mode finds a choice.
    chosen = below == nullptr || (above != nullptr && above->start - target <= target - below->end)
                 ? above
                 : below;
  }
  if (chosen == nullptr) {
    return mode == VZ_SEEK_BEFORE ? 0 : m.entries.size() - 1;
  }
  return ByMode(m, chosen->entries, target, mode, Timeline::kAbsolutePts);
}

class SeekModeTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetPlatform(); }

  // The seek runs while the arguments are evaluated, so the cursor read here is the one it left.
  // The whole entry is compared, because position and tag tell apart entries with equal PTS. A
  // failed ASSERT leaves only this helper, and the calling loop goes on.
  void ExpectLandsOn(const Model &m, VZStatus status, size_t expected, const std::string &what) {
    ASSERT_EQ(status, VZ_OK) << what;
    EXPECT_EQ(CurrentEntry(reader_.get()), m.entries[expected].entry) << what;
  }

  Handle reader_;
};

TEST_F(SeekModeTest, EveryModeLandsWhereABruteForceSearchDoes) {
  // The fixed seed and plain rng() % n give the same sequence with any standard library, so the
  // round in a failure message can be reproduced. Adding or removing a draw changes everything
  // after it.
  std::mt19937_64 rng(20261224);
  const uint32_t modes[] = {VZ_SEEK_NEAREST, VZ_SEEK_BEFORE, VZ_SEEK_AFTER};
  for (int round = 0; round < 60; ++round) {
    reader_.Reset();
    ResetPlatform();
    const std::vector<Entry> entries = RandomEntries(rng, 2 + rng() % 250);
    WriteIndex(kName, entries);
    const Model m = ModelOf(entries);
    ASSERT_FALSE(m.sections.empty());
    OpenReader(kName, &reader_);
    const std::vector<size_t> all = AllIndexes(m);
    const uint64_t first_rel = entries[0].pts - m.sections[0].base;
    // Reaches past the last entry, so some random targets have nothing after them.
    const uint64_t span = m.entries.back().rel + 600000;
    for (int probe = 0; probe < 40; ++probe) {
      // Targets on entries, beside them and anywhere, below and above all.
      const Indexed &near = m.entries[rng() % m.entries.size()];
      // ~uint64_t{0} acts as -1 and the last offset as a random step back. For an entry near zero
      // the sum may wrap to almost 2^64, which serves as a target above everything.
      const uint64_t offsets[] = {0, 1, ~uint64_t{0}, rng() % 300000, 0 - rng() % 300000};
      const uint64_t rel = probe % 4 == 0 ? rng() % span : near.rel + offsets[rng() % 5];
      const uint64_t absolute =
          probe % 4 == 1 ? rng() % 6000000 : near.entry.pts + offsets[probe % 5];
      // About a third of the probes have no hint. The others range from the first entry's
      // position, 1000, to beyond the last one.
      const uint64_t hint = rng() % 3 == 0 ? 0 : 1000 + rng() % (188 * entries.size() + 2000);
      for (uint32_t mode : modes) {
        const std::string what = "round " + std::to_string(round) + " mode " +
                                 std::to_string(mode) + " rel " + std::to_string(rel) + " abs " +
                                 std::to_string(absolute) + " hint " + std::to_string(hint);
        ExpectLandsOn(m, VZMpegSystemIndex_seek_with_mode(reader_.get(), rel, kRelative, mode),
                      ByMode(m, all, rel, mode), "relative " + what);
        ExpectLandsOn(m, VZMpegSystemIndex_seek_with_mode(reader_.get(), absolute, hint, mode),
                      ExpectedAbsolute(m, absolute, hint, mode), "absolute " + what);
        const uint64_t ms = rel / 90;
        // Milliseconds count from the first entry, hence first_rel, at 90 ticks each. The division
        // above drops the remainder: rel 1000 gives 11 ms, which is 990 ticks, so the expectation
        // is built from ms and not from rel.
        const uint64_t ms_target = ms * 90000 / 1000 + first_rel;
        ExpectLandsOn(m, VZMpegSystemIndex_seek_ms_with_mode(reader_.get(), ms, mode),
                      ByMode(m, all, ms_target, mode), "ms " + what);
        // The cursor is a real position: the next step reports the entry after it.
        const size_t at = ByMode(m, all, ms_target, mode);
        Entry next;
        const VZStatus step =
            VZMpegSystemIndex_get_next_entry(reader_.get(), &next.pts, &next.position, &next.tag);
        if (at + 1 < m.entries.size()) {
          ASSERT_EQ(step, VZ_OK) << what;
          EXPECT_EQ(next, m.entries[at + 1].entry) << what;
        } else {
          EXPECT_EQ(step, VZ_NO_MORE_ENTRIES) << what;
        }
      }
    }
  }
}

// Absolute targets where sections meet or bases change: the mode holds over
// the whole stretch of one base, and PTS compare as absolute values.
TEST_F(SeekModeTest, OnTheAbsoluteTimelineTheModeHoldsAcrossSectionsOfOneBase) {
  const auto every = [](uint64_t count, uint64_t step) {
    std::vector<Entry> entries;
    for (uint64_t i = 0; i < count; ++i) {
      entries.push_back({i * step, 188 * i, static_cast<uint32_t>(i), 0});
    }
    return entries;
  };
  // In the first case 93.6 s is 8424000 ticks. Entry 93 at 8370000 is expected although the
  // boundary 16 * 2^19 = 8388608 lies between it and the target. In the third, 1500 is past the
  // only entry of the first base, so the search moves on to the stretch starting at 1002000.
  const struct {
    const char *what;
    std::vector<Entry> entries;
    uint32_t mode;
    uint64_t target;
    uint64_t expected;
  } cases[] = {
      {"one a second, 93.6 s", every(200, 90000), VZ_SEEK_BEFORE, 8424000, 93 * 90000},
      {"one a bucket, past the 16th", every(17, uint64_t{1} << 19), VZ_SEEK_BEFORE, 8126564,
       15 * (uint64_t{1} << 19)},
      {"after, between two bases",
       {{1000, 0, 0, 0}, {1002000, 188, 1, 1000000}},
       VZ_SEEK_AFTER,
       1500,
       1002000},
      {"nearest, below a base",
       {{1000005, 0, 0, 1000000}, {1000009, 188, 1, 0}},
       VZ_SEEK_NEAREST,
       0,
       1000005},
  };
  for (const auto &c : cases) {
    reader_.Reset();
    ResetPlatform();
    WriteIndex(kName, c.entries);
    const Model m = ModelOf(c.entries);
    OpenReader(kName, &reader_);
    // Holds the brute-force model itself to the handwritten number, so an error shared by the
    // model and the library would still show.
    EXPECT_EQ(m.entries[ExpectedAbsolute(m, c.target, 0, c.mode)].entry.pts, c.expected) << c.what;
    ASSERT_EQ(VZMpegSystemIndex_seek_with_mode(reader_.get(), c.target, 0, c.mode), VZ_OK)
        << c.what;
    EXPECT_EQ(CurrentEntry(reader_.get()).pts, c.expected) << c.what;
  }
}

// The header's own example: a plain seek stays in the target's bucket, the
// nearest mode does not.
TEST_F(SeekModeTest, NearestCrossesIntoANeighbouringBucketWhereAPlainSeekDoesNot) {
  WriteIndex(kName, {{500000, 1, 1, 0}, {600000, 2, 2, 0}});
  OpenReader(kName, &reader_);
  // 2^19 is 524288, so the target shares a bucket with 600000, although 500000 is only 24300 away
  // against 75700.
  ASSERT_EQ(VZMpegSystemIndex_seek(reader_.get(), 524300, 0), VZ_OK);
  EXPECT_EQ(CurrentEntry(reader_.get()).pts, 600000u);
  const struct {
    uint32_t mode;
    uint64_t target;
    uint64_t expected;
  } cases[] = {
      {VZ_SEEK_NEAREST, 524300, 500000}, {VZ_SEEK_NEAREST, 550000, 600000},  // tie: the later
      {VZ_SEEK_NEAREST, 549999, 500000}, {VZ_SEEK_BEFORE, 599999, 500000},
      {VZ_SEEK_BEFORE, 600000, 600000},  {VZ_SEEK_BEFORE, 100, 500000},  // nothing before: first
      {VZ_SEEK_AFTER, 500001, 600000},   {VZ_SEEK_AFTER, 500000, 500000},
      {VZ_SEEK_AFTER, 700000, 600000},  // nothing after: last
  };
  for (const auto &c : cases) {
    // No entry changes the base, so relative and absolute PTS coincide and both timelines must
    // give the same answers.
    for (const uint64_t hint : {uint64_t{0}, kRelative}) {
      ASSERT_EQ(VZMpegSystemIndex_seek_with_mode(reader_.get(), c.target, hint, c.mode), VZ_OK);
      EXPECT_EQ(CurrentEntry(reader_.get()).pts, c.expected)
          << "mode " << c.mode << " target " << c.target << " hint " << hint;
    }
  }
}

TEST_F(SeekModeTest, RefusesWhatSeekRefusesAndAnUnknownMode) {
  WriteIndex(kName, {{500000, 1, 1, 0}, {600000, 2, 2, 0}});
  OpenReader(kName, &reader_);
  // Puts the cursor on the second entry, so that a refused seek towards 500000 would be noticed if
  // it moved the cursor.
  ASSERT_EQ(VZMpegSystemIndex_seek_with_mode(reader_.get(), 600000, 0, VZ_SEEK_BEFORE), VZ_OK);
  for (const uint32_t mode : {0u, 4u, 0xFFFFFFFFu}) {
    EXPECT_EQ(VZMpegSystemIndex_seek_with_mode(reader_.get(), 500000, 0, mode), VZ_ERROR);
    EXPECT_EQ(VZMpegSystemIndex_seek_ms_with_mode(reader_.get(), 0, mode), VZ_ERROR);
    EXPECT_EQ(CurrentEntry(reader_.get()).pts, 600000u) << "the cursor stays";
  }
  EXPECT_EQ(VZMpegSystemIndex_seek_with_mode(nullptr, 0, 0, VZ_SEEK_AFTER), VZ_INVALID_POINTER);
  EXPECT_EQ(VZMpegSystemIndex_seek_ms_with_mode(nullptr, 0, VZ_SEEK_AFTER), VZ_INVALID_POINTER);
  // This handle has loaded the file but selected no stream, which is an error and not an invalid
  // pointer.
  Handle loaded;
  ASSERT_EQ(VZMpegSystemIndex_load_file(loaded.out(), kName.c_str()), VZ_OK);
  EXPECT_EQ(VZMpegSystemIndex_seek_with_mode(loaded.get(), 0, 0, VZ_SEEK_AFTER), VZ_ERROR);
  EXPECT_EQ(VZMpegSystemIndex_seek_ms_with_mode(loaded.get(), 0, VZ_SEEK_AFTER), VZ_ERROR);
  // A stream without entries has nothing to land on.
  WriteIndex("empty.idx", {});
  Handle empty;
  OpenReader("empty.idx", &empty);
  EXPECT_EQ(VZMpegSystemIndex_seek_with_mode(empty.get(), 0, 0, VZ_SEEK_NEAREST), VZ_ERROR);
  EXPECT_EQ(VZMpegSystemIndex_seek_ms_with_mode(empty.get(), 0, VZ_SEEK_NEAREST), VZ_ERROR);
}

TEST(StatusName, NamesTheLibrarysCodesAndNothingElse) {
  const struct {
    VZStatus status;
    const char *name;
  } codes[] = {{VZ_OK, "VZ_OK"},
               {VZ_PENDING, "VZ_PENDING"},
               {VZ_ERROR, "VZ_ERROR"},
               {VZ_INVALID_POINTER, "VZ_INVALID_POINTER"},
               {VZ_NO_MEMORY, "VZ_NO_MEMORY"},
               {VZ_OPEN_FAILED, "VZ_OPEN_FAILED"},
               {VZ_NO_MORE_ENTRIES, "VZ_NO_MORE_ENTRIES"}};
  for (const auto &c : codes) {
    const char *name = nullptr;
    ASSERT_EQ(VZMpegSystemIndex_get_status_name(c.status, &name), VZ_OK);
    EXPECT_STREQ(name, c.name);
  }
  // Values between and around the real codes, a negative one and the test platform's own error.
  // The name pointer has to keep its earlier value when the lookup fails.
  for (const VZStatus other : {0, 1, 5, 8, 10, 41, 50, -1, kTestIoError}) {
    const char *name = "untouched";
    EXPECT_EQ(VZMpegSystemIndex_get_status_name(other, &name), VZ_ERROR) << other;
    EXPECT_STREQ(name, "untouched");
  }
  EXPECT_EQ(VZMpegSystemIndex_get_status_name(VZ_OK, nullptr), VZ_INVALID_POINTER);
}

}  // namespace
}  // namespace vz::test
