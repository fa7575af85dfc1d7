// Recreating an index by name while keeping the entries of the one it replaces.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/index_helpers.h"
#include "support/index_layout.h"
#include "support/memory_platform.h"
#include "vz_mpeg_system_index.h"
#include "vz_platform.h"

namespace vz::test {
namespace {

// Recreates an index under the name of an existing one and checks which old entries the new one
// takes over. The order of calls decides: create_file, prepare_stream_pid, load_partial_index, and
// only then new entries. The tests go through that order, calls made too early or too late, old
// files that are damaged or cut short, and base changes within the carried entries. A last sweep
// makes platform calls fail one at a time. Results are read back with a reader or straight from
// the file bytes.
constexpr uint64_t T = uint64_t{1} << 19;
const std::string kName = "c.idx";

class CarryTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetPlatform(); }
  void TearDown() override {
    // Closes a writer that a test left open, as it would otherwise count as a leak below.
    writer_.Reset();
    EXPECT_EQ(LiveAllocationCount(), 0u);
    EXPECT_EQ(OpenHandleCount(), 0u);
  }
  // A failing ASSERT leaves only this helper, not the test that called it.
  void Recreate() {
    ASSERT_EQ(VZMpegSystemIndex_create_file(writer_.out(), kName.c_str(), 0), VZ_OK);
    ASSERT_EQ(VZMpegSystemIndex_prepare_stream_pid(writer_.get(), 0x100), VZ_OK);
  }
  uint64_t Carry() {
    // A value no test expects, so a call that returns VZ_OK without storing an offset is noticed.
    // EXPECT is used because ASSERT works only in functions returning void.
    uint64_t offset = 12345;
    EXPECT_EQ(VZMpegSystemIndex_load_partial_index(writer_.get(), &offset), VZ_OK);
    return offset;
  }
  // Returns the status unchecked, since some tests expect an entry to be refused.
  VZStatus Add(uint64_t pts, uint64_t position, uint32_t tag, uint64_t increment = 0) {
    return VZMpegSystemIndex_add_next_entry(writer_.get(), pts, position, tag, increment);
  }
  void Close() { ASSERT_EQ(VZMpegSystemIndex_close(writer_.release()), VZ_OK); }
  Handle writer_;
};

TEST_F(CarryTest, MissingIndexCarriesNothing) {
  Recreate();
  // On failure the offset must stay as it was, and the writer must still take entries as a fresh
  // index.
  uint64_t offset = 777;
  EXPECT_EQ(VZMpegSystemIndex_load_partial_index(writer_.get(), &offset), VZ_ERROR);
  EXPECT_EQ(offset, 777u);
  ASSERT_EQ(Add(10, 20, 30), VZ_OK);
  Close();
  EXPECT_EQ(ReadAllEntries(kName), (std::vector<Entry>{{10, 20, 30}}));
}

TEST_F(CarryTest, OneSectionIsCarriedWithoutBaseChangesAndPositionsGoOn) {
  // Gaps above the continuity threshold do not matter when the base is 0.
  const std::vector<Entry> old = {{1000, 100, 1}, {1000 + 0x30000, 200, 2}, {5 * T, 300, 3}};
  WriteIndex(kName, old);
  Recreate();
  // The offset is the last carried position plus 1, here 300 + 1. The writer adds it to later
  // positions itself, so 40 is stored as 341 and callers go on counting from their own start.
  EXPECT_EQ(Carry(), 301u);
  ASSERT_EQ(Add(6 * T, 40, 4), VZ_OK);
  // With 0 as the last argument the call stores the last PTS and leaves the first one alone; with
  // 1 it stores the first.
  ASSERT_EQ(VZMpegSystemIndex_set_first_last_pts(writer_.get(), 0, 6 * T, 0), VZ_OK);
  Close();
  std::vector<Entry> expected = old;
  expected.push_back({6 * T, 40 + 301, 4});
  EXPECT_EQ(ReadAllEntries(kName), expected);
  const std::string &bytes = FileBytes(kName);
  EXPECT_EQ(raw::ReadStream(bytes, 0).first_pts, 1000u);                      // stored by the carry
  EXPECT_EQ(raw::ReadSection(bytes, raw::kFirstSectionTable, 1).present, 0);  // still one section
}

TEST_F(CarryTest, ASectionWithItsOwnBaseReopensAtTheSameEntry) {
  const uint64_t base = 0 - 3 * T;  // second recording restarts its PTS
  // The third entry restarts at 500 with a base of -3T, so its relative PTS is 3T + 500 and
  // follows the 2T before it.
  const std::vector<Entry> old = {{1000, 1, 1}, {2 * T, 2, 2}, {500, 3, 3, base}, {600, 4, 4}};
  WriteIndex(kName, old);
  Recreate();
  Carry();
  Close();
  EXPECT_EQ(ReadAllEntries(kName), old);
  Handle reader;
  OpenReader(kName, &reader);
  // The walk is needed for what follows: it leaves the cursor on the last entry, whose extended
  // data is read next.
  ASSERT_EQ(ReadForward(reader.get()).size(), 4u);
  VZMpegSystemIndexEntry last = {};
  ASSERT_EQ(VZMpegSystemIndex_get_current_entry_extended(reader.get(), &last), VZ_OK);
  EXPECT_EQ(last.relative_pts, 600 - base);
  EXPECT_EQ(raw::ReadSection(FileBytes(kName), raw::kFirstSectionTable, 1).base, base);
}

// The relative PTS of every entry of an index, as a reader reports them.
std::vector<uint64_t> RelativePts(const std::string &name) {
  Handle reader;
  OpenReader(name, &reader);
  std::vector<uint64_t> out;
  Entry e;
  while (VZMpegSystemIndex_get_next_entry(reader.get(), &e.pts, &e.position, &e.tag) == VZ_OK) {
    VZMpegSystemIndexEntry extended = {};
    EXPECT_EQ(VZMpegSystemIndex_get_current_entry_extended(reader.get(), &extended), VZ_OK);
    out.push_back(extended.relative_pts);
  }
  return out;
}

// A first entry within reach of 0 modulo 2^64 would count as continuing from
// base 0, where its relative PTS does not fit: it keeps its own base.
TEST_F(CarryTest, AFirstEntryJustBelowTwoToTheSixtyFourKeepsItsBase) {
  const uint64_t base = 0 - uint64_t{2000};
  // With the base at -2000 the first three entries get 1000, 1500 and 2300. The fourth raises the
  // base to 3998000, and 5000000 - 3998000 gives 1002000.
  const std::vector<Entry> old = {{0 - uint64_t{1000}, 1, 1, base},
                                  {0 - uint64_t{500}, 2, 2},
                                  {300, 3, 3},
                                  {5000000, 4, 4, 4000000}};
  WriteIndex(kName, old);
  const std::vector<uint64_t> relative = RelativePts(kName);
  ASSERT_EQ(relative, (std::vector<uint64_t>{1000, 1500, 2300, 1002000}));
  Recreate();
  EXPECT_EQ(Carry(), 5u);
  // No increment is passed, so the entry uses the base the carry arrived at: 5090000 - 3998000 =
  // 1092000. Its position 10 is shifted by the offset 5 to 15.
  ASSERT_EQ(Add(5090000, 10, 5), VZ_OK);
  ASSERT_EQ(VZMpegSystemIndex_set_first_last_pts(writer_.get(), 0, 5090000, 0), VZ_OK);
  Close();
  std::vector<Entry> expected = old;
  expected.push_back({5090000, 15, 5});
  EXPECT_EQ(ReadAllEntries(kName), expected);
  EXPECT_EQ(RelativePts(kName), (std::vector<uint64_t>{1000, 1500, 2300, 1002000, 1092000}));
  Handle reader;
  OpenReader(kName, &reader);
  VZMpegSystemIndexInfo info = {};
  ASSERT_EQ(VZMpegSystemIndex_get_info(reader.get(), &info), VZ_OK);
  // The two ends are reported differently: first_pts is the PTS as written, while last_pts is the
  // relative one, 1092000 for the 5090000 passed in.
  EXPECT_EQ(info.first_pts, old[0].pts);
  EXPECT_EQ(info.last_pts, 1092000u);
  ASSERT_EQ(VZMpegSystemIndex_seek_ms(reader.get(), 0), VZ_OK);
  EXPECT_EQ(CurrentEntry(reader.get()), old[0]);
}

// A carry that appends nothing leaves none of the earlier timeline in the new
// index, so it takes none of its base increments either.
TEST_F(CarryTest, ACarryThatAppendsNothingTakesNoBaseIncrement) {
  const uint64_t base = 0 - 3 * T;
  WriteIndex(kName, {{1000, 1, 1}, {2 * T, 2, 2}, {500, 3, 3, base}, {600, 4, 4}});
  Recreate();
  // Armed only after Recreate, so the failure hits the writes of the carry and not those that set
  // up the new index.
  ArmFault({Op::kWrite, 1, FaultKind::kFail, kTestIoError, 0, true});
  uint64_t offset = 9;
  // A carry that could not write anything is still VZ_OK; only the offset of 0 tells the caller
  // that nothing was taken over.
  EXPECT_EQ(VZMpegSystemIndex_load_partial_index(writer_.get(), &offset), VZ_OK);
  ClearFault();
  EXPECT_EQ(offset, 0u);
  uint64_t pts_base = 1;
  // If the old base of -3T were still in force, the 10000 added below would read back as 10000 +
  // 3T.
  ASSERT_EQ(VZMpegSystemIndex_get_pts_base(writer_.get(), &pts_base), VZ_OK);
  EXPECT_EQ(pts_base, 0u);
  ASSERT_EQ(Add(10000, 7, 8), VZ_OK);
  ASSERT_EQ(VZMpegSystemIndex_set_first_last_pts(writer_.get(), 10000, 0, 1), VZ_OK);
  ASSERT_EQ(VZMpegSystemIndex_set_first_last_pts(writer_.get(), 0, 55000, 0), VZ_OK);
  Close();
  EXPECT_EQ(ReadAllEntries(kName), (std::vector<Entry>{{10000, 7, 8}}));
  EXPECT_EQ(RelativePts(kName), (std::vector<uint64_t>{10000}));
  EXPECT_EQ(raw::ReadStream(FileBytes(kName), 0).last_pts, 55000u)
      << "the last PTS on the new timeline";
}

TEST_F(CarryTest, LastPtsIsNeverBelowTheLastCarriedPts) {
  WriteIndex(kName, {{1000, 1, 1}, {9000, 2, 2}});
  Recreate();
  Carry();
  // 5000 is below the 9000 already carried, so the stored value stays; 12000 is above it and
  // replaces it. Both are read from the file while the writer is open, so the call itself writes
  // them.
  ASSERT_EQ(VZMpegSystemIndex_set_first_last_pts(writer_.get(), 0, 5000, 0), VZ_OK);
  EXPECT_EQ(raw::ReadStream(FileBytes(kName), 0).last_pts, 9000u);
  ASSERT_EQ(VZMpegSystemIndex_set_first_last_pts(writer_.get(), 0, 12000, 0), VZ_OK);
  EXPECT_EQ(raw::ReadStream(FileBytes(kName), 0).last_pts, 12000u);
}

TEST_F(CarryTest, StoringAFirstPtsWithoutCarryingDropsTheCarriedEntries) {
  WriteIndex(kName, {{1000, 1, 1}});
  Recreate();
  ASSERT_EQ(Add(50, 5, 5), VZ_OK);
  ASSERT_EQ(VZMpegSystemIndex_set_first_last_pts(writer_.get(), 50, 0, 1), VZ_OK);
  uint64_t offset = 9;
  // The old entries are gone for good by now, and the refused call leaves the offset at 9.
  EXPECT_EQ(VZMpegSystemIndex_load_partial_index(writer_.get(), &offset), VZ_ERROR);
  EXPECT_EQ(offset, 9u);
  Close();
  EXPECT_EQ(ReadAllEntries(kName), (std::vector<Entry>{{50, 5, 5}}));
}

TEST_F(CarryTest, CarryAfterAnEntryIsRefusedAndChangesNothing) {
  WriteIndex(kName, {{1000, 1, 1}, {2000, 2, 2}});
  Recreate();
  ASSERT_EQ(Add(50, 5, 5), VZ_OK);
  // A copy, not a reference: it has to keep the bytes from before the refused call for the
  // comparison.
  const std::string before = FileBytes(kName);
  uint64_t offset = 9;
  EXPECT_EQ(VZMpegSystemIndex_load_partial_index(writer_.get(), &offset), VZ_ERROR);
  EXPECT_EQ(offset, 9u);
  EXPECT_TRUE(FileBytes(kName) == before) << "the index is unchanged";
  ASSERT_EQ(Add(60, 6, 6), VZ_OK);  // positions are not shifted
  Close();
  EXPECT_EQ(ReadAllEntries(kName), (std::vector<Entry>{{50, 5, 5}, {60, 6, 6}}));
}

TEST_F(CarryTest, AnEntryRefusedWithoutWritingStillLetsTheCarryGoFirst) {
  const std::vector<Entry> old = {{1000, 1, 1}, {2000, 2, 2}};
  WriteIndex(kName, old);
  Recreate();
  EXPECT_EQ(Add(uint64_t{1} << 51, 5, 5), VZ_ERROR);  // beyond 51 bits: nothing written
  // Only an entry that was really written blocks the carry. The offset is 2 + 1, so position 5
  // below becomes 8.
  EXPECT_EQ(Carry(), 3u);
  ASSERT_EQ(Add(3000, 5, 5), VZ_OK);
  Close();
  EXPECT_EQ(ReadAllEntries(kName), (std::vector<Entry>{{1000, 1, 1}, {2000, 2, 2}, {3000, 8, 5}}));
}

TEST_F(CarryTest, CarryBeforePrepareAppendsNothingAndDropsTheEntries) {
  WriteIndex(kName, {{1000, 1, 1}});
  ASSERT_EQ(VZMpegSystemIndex_create_file(writer_.out(), kName.c_str(), 0), VZ_OK);
  // Without a prepared stream there is nowhere to put the entries. The call succeeds with offset 0
  // but uses them up, so a second call after prepare finds nothing and fails.
  EXPECT_EQ(Carry(), 0u);
  ASSERT_EQ(VZMpegSystemIndex_prepare_stream_pid(writer_.get(), 0x100), VZ_OK);
  uint64_t offset = 0;
  EXPECT_EQ(VZMpegSystemIndex_load_partial_index(writer_.get(), &offset), VZ_ERROR);
  Close();
  EXPECT_TRUE(ReadAllEntries(kName).empty());
}

TEST_F(CarryTest, EmptyOrDamagedEarlierIndexCarriesNothing) {
  for (const std::string &bytes :
       {std::string(), std::string("not an index at all"), std::string(810, '\0')}) {
    // Each round needs an empty platform, as the previous one left its own index under the same
    // name.
    ResetPlatform();
    FileBytes(kName) = bytes;
    Recreate();
    uint64_t offset = 0;
    EXPECT_EQ(VZMpegSystemIndex_load_partial_index(writer_.get(), &offset), VZ_ERROR);
    Close();
    // The new file is as large as one without entries: 810 bytes followed by 256 section records
    // of 37 bytes, 10282 in all.
    EXPECT_EQ(FileBytes(kName).size(), 810u + 256 * 37);
  }
}

// Damaged section records that all claim the same block make a walk report
// each of its records once per section: 256 times more entries than the file
// holds. The carry must not allocate for them.
TEST_F(CarryTest, SectionsSharingOneBlockCarryNothingAndAllocateOnlyWhatTheFileBacks) {
  WriteIndex(kName, EvenEntries(4096, 1000, T / 512));
  std::string &bytes = FileBytes(kName);
  const std::string first_section = bytes.substr(810, 37);
  for (uint64_t s = 1; s < 256; ++s) {
    bytes.replace(810 + 37 * s, 37, first_section);
  }
  // Taken before Recreate, which replaces the contents of the file.
  const uint64_t size = bytes.size();
  Recreate();
  // Checked right after Recreate, before the carry is even asked for, so it covers what
  // create_file allocates while reading the old index.
  EXPECT_LE(LargestAllocation(), size * 2 + 65536);
  uint64_t offset = 0;
  EXPECT_EQ(VZMpegSystemIndex_load_partial_index(writer_.get(), &offset), VZ_ERROR);
}

TEST_F(CarryTest, AnUnfinishedIndexCarriesItsCompleteEntries) {
  const std::vector<Entry> old = EvenEntries(30, 1000, 60000);
  WriteIndex(kName, old);
  std::string &bytes = FileBytes(kName);
  bytes[raw::kFinished] = 0;       // the writer was killed
  // The last record is now incomplete, so 29 of the 30 entries are carried and the offset follows
  // from the 29th.
  bytes.resize(bytes.size() - 4);  // in the middle of its last record
  Recreate();
  EXPECT_EQ(Carry(), old[old.size() - 2].position + 1);
  Close();
  EXPECT_EQ(ReadAllEntries(kName), std::vector<Entry>(old.begin(), old.end() - 1));
}

// Every platform call of create_file and of the carry, failing once: the
// call either fails leaving handle_out alone, or the new index holds a
// prefix of the old entries; nothing leaks either way.
TEST(CarryFaultSweep, EveryFailureLeavesAConsistentIndexAndNoLeak) {
  const std::vector<Entry> old = EvenEntries(40, 1000, 40000);
  const struct {
    Op op;
    FaultKind kind;
  } kinds[] = {{Op::kOpen, FaultKind::kFail},     {Op::kRead, FaultKind::kFail},
               {Op::kRead, FaultKind::kShort},    {Op::kSeek, FaultKind::kFail},
               {Op::kWrite, FaultKind::kFail},    {Op::kWrite, FaultKind::kShort},
               {Op::kPosition, FaultKind::kFail}, {Op::kMalloc, FaultKind::kFail}};
  uint64_t runs = 0;
  for (const auto &kind : kinds) {
    // Moves the failure one call further each time. The loop ends with the first run in which
    // nothing failed, as the code then makes fewer than nth calls of that kind.
    for (uint64_t nth = 1;; ++nth) {
      ResetPlatform();
      WriteIndex(kName, old);
      ArmFault({kind.op, nth, kind.kind, kTestIoError, 2});
      // An address that is never dereferenced. It only shows whether a failing create_file wrote
      // to its output.
      VZMpegSystemIndex *sentinel = reinterpret_cast<VZMpegSystemIndex *>(&runs);
      VZMpegSystemIndex *writer = sentinel;
      const VZStatus created = VZMpegSystemIndex_create_file(&writer, kName.c_str(), 0);
      if (created == VZ_OK) {
        uint64_t offset = 0;
        if (VZMpegSystemIndex_prepare_stream_pid(writer, 0x100) == VZ_OK) {
          (void)VZMpegSystemIndex_load_partial_index(writer, &offset);
        }
        // The failure may hit close itself. The handle then stays valid and the call is repeated;
        // the fault fires only once, so the loop ends.
        while (VZMpegSystemIndex_close(writer) != VZ_OK) {
        }
      } else {
        EXPECT_EQ(writer, sentinel);
      }
      const bool fired = FaultFired();
      // The fault must be off before the new index is read back, or a call not reached so far
      // could fail in the reader instead.
      ClearFault();
      EXPECT_EQ(LiveAllocationCount(), 0u);
      EXPECT_EQ(OpenHandleCount(), 0u);
      Handle reader;
      if (created == VZ_OK && VZMpegSystemIndex_load_file(reader.out(), kName.c_str()) == VZ_OK &&
          VZMpegSystemIndex_select_stream_pid(reader.get(), 0) == VZ_OK) {
        const std::vector<Entry> read = ReadForward(reader.get());
        // Also guards the next line, where begin() + read.size() must not go past the end of old.
        ASSERT_LE(read.size(), old.size());
        EXPECT_EQ(read, std::vector<Entry>(old.begin(), old.begin() + read.size()))
            << "op " << static_cast<int>(kind.op) << " call " << nth;
      }
      ++runs;
      if (!fired || ::testing::Test::HasFailure()) {
        break;
      }
    }
  }
  // Guards against a sweep that passes only because hardly any call was reached.
  EXPECT_GT(runs, 500u);
  RecordProperty("runs", std::to_string(runs));
  std::printf("[ figures  ] create_file and carry: %llu runs with one call failing\n",
              static_cast<unsigned long long>(runs));
}

}  // namespace
}  // namespace vz::test
