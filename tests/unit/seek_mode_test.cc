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

const std::string kName = "mode.idx";
constexpr uint64_t kRelative = VZ_SEEK_RELATIVE;

struct Indexed {
  Entry entry;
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
      increment = new_base - base;
      base = new_base;
    }
    entries.push_back({rel + base, 1000 + 188 * i, static_cast<uint32_t>(i), increment});
    const uint64_t kind = rng() % 10;
    rel += kind == 0 ? 0 : kind < 8 ? rng() % 200000 : rng() % 800000;
  }
  return entries;
}

Model ModelOf(const std::vector<Entry> &entries) {
  const std::string &bytes = FileBytes(kName);
  Model model;
  size_t next = 0;
  for (uint32_t s = 0; s < 256; ++s) {
    const raw::Section record = raw::ReadSection(bytes, raw::kFirstSectionTable, s);
    if (record.present == 0) {
      break;
    }
    Section section;
    section.start = record.start;
    section.last = record.last;
    section.base = record.base;
    for (uint32_t i = 0; i < record.fine_count; ++i, ++next) {
      section.entries.push_back(next);
      model.entries.push_back({entries.at(next), entries[next].pts - section.base, s});
    }
    model.sections.push_back(section);
  }
  EXPECT_EQ(next, entries.size());
  return model;
}

// Among `indexes` (in stream order), the one the mode names for `target`.
size_t ByMode(const Model &m, const std::vector<size_t> &indexes, uint64_t target, uint32_t mode) {
  const auto rel = [&](size_t i) { return m.entries[i].rel; };
  bool found = false;
  size_t best = 0;
  for (size_t i : indexes) {
    bool better = false;
    if (mode == VZ_SEEK_BEFORE) {
      better = rel(i) <= target && (!found || rel(i) >= rel(best));
    } else if (mode == VZ_SEEK_AFTER) {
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

// The sections a plain seek considers for an absolute target, in order.
std::vector<size_t> Candidates(const Model &m, uint64_t target) {
  std::vector<size_t> out;
  const size_t n = m.sections.size();
  const auto start = [&](size_t j) { return m.sections[j].base + m.sections[j].start; };
  const auto end = [&](size_t j) { return m.sections[j].base + m.sections[j].last; };
  for (size_t j = 0; j < n; ++j) {
    if (j == 0 && target <= start(0)) {
      out.push_back(0);
    } else if (j == n - 1 && target > end(n - 1)) {
      out.push_back(n - 1);
    } else if (start(j) <= target && target <= end(j)) {
      out.push_back(j);
    } else if (j > 0 && end(j - 1) < target && target < start(j)) {
      out.push_back(target - end(j - 1) < start(j) - target ? j - 1 : j);
    }
  }
  return out;
}

size_t ExpectedAbsolute(const Model &m, uint64_t target, uint64_t hint, uint32_t mode) {
  const std::vector<size_t> candidates = Candidates(m, target);
  size_t best = 0;
  uint64_t best_distance = ~uint64_t{0};
  for (size_t k = 0; k < candidates.size(); ++k) {
    const Section &section = m.sections[candidates[k]];
    const size_t found = ByMode(m, section.entries, target - section.base, mode);
    if (hint == 0) {
      return found;
    }
    const uint64_t position = m.entries[found].entry.position;
    const uint64_t distance = hint > position ? hint - position : position - hint;
    if (k == 0 || distance < best_distance) {
      best = found;
      best_distance = distance;
    }
    if (hint < position) {
      break;
    }
  }
  return best;
}

class SeekModeTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetPlatform(); }

  void ExpectLandsOn(const Model &m, VZStatus status, size_t expected, const std::string &what) {
    ASSERT_EQ(status, VZ_OK) << what;
    EXPECT_EQ(CurrentEntry(reader_.get()), m.entries[expected].entry) << what;
  }

  Handle reader_;
};

TEST_F(SeekModeTest, EveryModeLandsWhereABruteForceSearchDoes) {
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
    const uint64_t span = m.entries.back().rel + 600000;
    for (int probe = 0; probe < 40; ++probe) {
      // Targets on entries, beside them and anywhere, below and above all.
      const Indexed &near = m.entries[rng() % m.entries.size()];
      const uint64_t offsets[] = {0, 1, ~uint64_t{0}, rng() % 300000, 0 - rng() % 300000};
      const uint64_t rel = probe % 4 == 0 ? rng() % span : near.rel + offsets[rng() % 5];
      const uint64_t absolute =
          probe % 4 == 1 ? rng() % 6000000 : near.entry.pts + offsets[probe % 5];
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

// The header's own example: a plain seek stays in the target's bucket, the
// nearest mode does not.
TEST_F(SeekModeTest, NearestCrossesIntoANeighbouringBucketWhereAPlainSeekDoesNot) {
  WriteIndex(kName, {{500000, 1, 1, 0}, {600000, 2, 2, 0}});
  OpenReader(kName, &reader_);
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
  ASSERT_EQ(VZMpegSystemIndex_seek_with_mode(reader_.get(), 600000, 0, VZ_SEEK_BEFORE), VZ_OK);
  for (const uint32_t mode : {0u, 4u, 0xFFFFFFFFu}) {
    EXPECT_EQ(VZMpegSystemIndex_seek_with_mode(reader_.get(), 500000, 0, mode), VZ_ERROR);
    EXPECT_EQ(VZMpegSystemIndex_seek_ms_with_mode(reader_.get(), 0, mode), VZ_ERROR);
    EXPECT_EQ(CurrentEntry(reader_.get()).pts, 600000u) << "the cursor stays";
  }
  EXPECT_EQ(VZMpegSystemIndex_seek_with_mode(nullptr, 0, 0, VZ_SEEK_AFTER), VZ_INVALID_POINTER);
  EXPECT_EQ(VZMpegSystemIndex_seek_ms_with_mode(nullptr, 0, VZ_SEEK_AFTER), VZ_INVALID_POINTER);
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
  for (const VZStatus other : {0, 1, 5, 8, 10, 41, 50, -1, kTestIoError}) {
    const char *name = "untouched";
    EXPECT_EQ(VZMpegSystemIndex_get_status_name(other, &name), VZ_ERROR) << other;
    EXPECT_STREQ(name, "untouched");
  }
  EXPECT_EQ(VZMpegSystemIndex_get_status_name(VZ_OK, nullptr), VZ_INVALID_POINTER);
}

}  // namespace
}  // namespace vz::test
