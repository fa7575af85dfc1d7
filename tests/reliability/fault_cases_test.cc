// What the fault sweep found, each fault on its own on a four-section index:
// short reads in a reader, failures while create_file reads the earlier
// index, a failed append inside load_partial_index, and adds whose PTS lies
// where the format cannot hold it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/index_helpers.h"
#include "support/memory_platform.h"
#include "vz_mpeg_system_index.h"
#include "vz_platform.h"

namespace vz::test {
namespace {

constexpr uint64_t kTick19 = uint64_t{1} << 19;
constexpr uint64_t kWrap = uint64_t{1} << 33;
constexpr uint32_t kPid = 0x100;
const std::string kName = "f.idx";

// Sixteen buckets fill section 0 and two more go to section 1; a splice up to
// just below 2^33 opens section 2 and the wrap of the 33-bit PTS section 3.
std::vector<Entry> FourSections() {
  std::vector<Entry> entries;
  for (uint64_t k = 0; k < 18; ++k) {
    entries.push_back({k * kTick19 + 100, 188 * (k + 1), static_cast<uint32_t>(0x100 + k), 0});
  }
  const auto jump = [&](uint64_t pts, uint32_t tag) {
    const uint64_t continued = entries.back().pts + 45000;
    entries.push_back({pts, 188 * (tag - 0x1D0), tag, pts - continued});
  };
  jump(kWrap - 30000, 0x200);
  jump(15000, 0x201);
  entries.push_back({60000, 188 * 50, 0x202, 0});
  return entries;
}

class FaultCaseTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override {
    reader_.Reset();
    writer_.Reset();
    EXPECT_EQ(LiveAllocationCount(), 0u);
    EXPECT_EQ(OpenHandleCount(), 0u);
  }
  void Reset() {
    reader_.Reset();
    writer_.Reset();
    ResetPlatform();
    WriteIndex(kName, entries_);
  }

  const std::vector<Entry> entries_ = FourSections();
  Handle reader_;
  Handle writer_;
};

// A short read is "no more data yet": a step may end early, but the steps
// after it go on from the same entry, skipping and repeating nothing.
TEST_F(FaultCaseTest, AShortReadNeverMakesAWalkSkipEntries) {
  const struct {
    const char *name;
    decltype(&VZMpegSystemIndex_get_next_entry) step;
  } walks[] = {{"forward", VZMpegSystemIndex_get_next_entry},
               {"backward", VZMpegSystemIndex_get_previous_entry}};
  for (const auto &walk : walks) {
    const bool backward = walk.step == VZMpegSystemIndex_get_previous_entry;
    std::vector<Entry> expected = entries_;
    if (backward) {
      expected.pop_back();  // the walk starts on the last entry
      std::reverse(expected.begin(), expected.end());
    }
    for (uint64_t nth = 1;; ++nth) {
      Reset();
      OpenReader(kName, &reader_);
      if (backward) {
        ReadForward(reader_.get());
      }
      ArmFault({Op::kRead, nth, FaultKind::kShort, VZ_OK, 0});
      std::vector<Entry> seen;
      VZStatus status = VZ_OK;
      // A call the fault hit may end the walk early; the walk ends at the
      // first end from a call it missed.
      for (int calls = 0; calls < 100; ++calls) {
        Entry e;
        const bool before = FaultFired();
        status = walk.step(reader_.get(), &e.pts, &e.position, &e.tag);
        if (status == VZ_OK) {
          seen.push_back(e);
        } else if (FaultFired() == before) {
          break;
        }
      }
      const bool fired = FaultFired();
      ClearFault();
      EXPECT_EQ(seen, expected) << walk.name << ", read " << nth << " short";
      EXPECT_EQ(status, VZ_NO_MORE_ENTRIES) << walk.name << ", read " << nth << " short";
      if (!fired || HasFailure()) {
        break;
      }
    }
  }
}

TEST_F(FaultCaseTest, ASelectionMadeDespiteAShortReadHoldsTheStreamsEntries) {
  for (uint64_t nth = 1;; ++nth) {
    reader_.Reset();
    ASSERT_EQ(VZMpegSystemIndex_load_file(reader_.out(), kName.c_str()), VZ_OK);
    ArmFault({Op::kRead, nth, FaultKind::kShort, VZ_OK, 0});
    const VZStatus selected = VZMpegSystemIndex_select_stream_pid(reader_.get(), kPid);
    const bool fired = FaultFired();
    ClearFault();
    if (selected == VZ_OK) {
      VZStatus end = VZ_OK;
      EXPECT_EQ(ReadForward(reader_.get(), &end), entries_) << "read " << nth << " short";
      EXPECT_EQ(end, VZ_NO_MORE_ENTRIES) << "read " << nth << " short";
    } else {
      EXPECT_EQ(selected, VZ_ERROR) << "read " << nth << " short";
    }
    if (!fired || HasFailure()) {
      break;
    }
  }
}

// Reading the index that create_file replaces either carries all of it or,
// with load_partial_index returning VZ_ERROR, nothing.
TEST_F(FaultCaseTest, AFaultWhileReadingTheEarlierIndexCarriesAllOrNothing) {
  const Fault faults[] = {
      {Op::kRead, 1, FaultKind::kFail, kTestIoError},
      {Op::kRead, 1, FaultKind::kShort, VZ_OK, 0},
      {Op::kSeek, 1, FaultKind::kFail, kTestIoError},
      {Op::kMalloc, 1, FaultKind::kFail},
  };
  for (Fault fault : faults) {
    for (fault.nth = 1;; ++fault.nth) {
      Reset();
      ArmFault(fault);
      const VZStatus created = VZMpegSystemIndex_create_file(writer_.out(), kName.c_str(), 0);
      const bool fired = FaultFired();
      ClearFault();
      const std::string what = "op " + std::to_string(static_cast<int>(fault.op)) + " call " +
                               std::to_string(fault.nth) + (fired ? "" : " (not reached)");
      if (created != VZ_OK) {
        EXPECT_EQ(created, VZ_NO_MEMORY) << what;
        if (!fired) {
          break;
        }
        continue;
      }
      ASSERT_EQ(VZMpegSystemIndex_prepare_stream_pid(writer_.get(), kPid), VZ_OK);
      uint64_t offset = 0;
      const VZStatus carried = VZMpegSystemIndex_load_partial_index(writer_.get(), &offset);
      ASSERT_EQ(VZMpegSystemIndex_close(writer_.release()), VZ_OK);
      if (carried == VZ_OK) {
        EXPECT_EQ(ReadAllEntries(kName), entries_) << what;
        EXPECT_EQ(offset, entries_.back().position + 1) << what;
      } else {
        EXPECT_EQ(carried, VZ_ERROR) << what;
      }
      if (!fired || HasFailure()) {
        break;
      }
    }
  }
}

// A carried entry that cannot be appended ends the carry; the entries the
// recorder appends next, continuing the earlier timeline, still read back
// exactly.
TEST_F(FaultCaseTest, AfterACarryEndedByAFailedWriteLaterEntriesReadBackExactly) {
  const Entry next[] = {{105000, 10, 0x300, 0}, {150000, 20, 0x301, 0}};
  for (uint64_t nth = 1;; ++nth) {
    Reset();
    ASSERT_EQ(VZMpegSystemIndex_create_file(writer_.out(), kName.c_str(), 0), VZ_OK);
    ASSERT_EQ(VZMpegSystemIndex_prepare_stream_pid(writer_.get(), kPid), VZ_OK);
    ArmFault({Op::kWrite, nth, FaultKind::kFail, kTestIoError});
    uint64_t offset = 0;
    ASSERT_EQ(VZMpegSystemIndex_load_partial_index(writer_.get(), &offset), VZ_OK);
    const bool fired = FaultFired();
    ClearFault();
    for (const Entry &e : next) {
      ASSERT_EQ(VZMpegSystemIndex_add_next_entry(writer_.get(), e.pts, e.position, e.tag, 0),
                VZ_OK);
    }
    ASSERT_EQ(VZMpegSystemIndex_close(writer_.release()), VZ_OK);
    const std::vector<Entry> read = ReadAllEntries(kName);
    ASSERT_GE(read.size(), 2u) << "write " << nth;
    const std::vector<Entry> carried(read.begin(), read.end() - 2);
    EXPECT_LE(carried.size(), entries_.size()) << "write " << nth;
    EXPECT_TRUE(std::equal(
        carried.begin(), carried.end(), entries_.begin(),
        entries_.begin() + static_cast<ptrdiff_t>(std::min(carried.size(), entries_.size()))))
        << "write " << nth;
    for (size_t i = 0; i < 2; ++i) {
      Entry want = next[i];
      want.position += offset;
      EXPECT_EQ(read[carried.size() + i], want) << "write " << nth;
    }
    if (!fired || HasFailure()) {
      break;
    }
  }
}

// The format keeps a relative PTS (PTS minus the base in force) in 51 bits.
// An add that returns VZ_OK must read back exactly; one the format cannot
// hold has to be refused.
TEST_F(FaultCaseTest, AnAddThatReturnsOkReadsBackExactlyWhereverItsPtsLies) {
  const struct {
    const char *what;
    uint64_t pts;
    uint64_t base_increment;
  } cases[] = {
      {"below the base", 1000, 5000},
      {"at 2^52", uint64_t{1} << 52, 0},
      {"at the top of the 51 bits", (uint64_t{1} << 51) - 1, 0},
      {"past a 33-bit wrap", (uint64_t{1} << 33) + 5, 0},
  };
  for (const auto &c : cases) {
    ResetPlatform();
    const VZFile file = VZOpenFile(kName.c_str(), VZ_OPEN_WRITE);
    ASSERT_EQ(VZMpegSystemIndex_create(writer_.out(), file, 0), VZ_OK);
    ASSERT_EQ(VZMpegSystemIndex_prepare_stream_pid(writer_.get(), kPid), VZ_OK);
    const VZStatus added =
        VZMpegSystemIndex_add_next_entry(writer_.get(), c.pts, 7, 8, c.base_increment);
    ASSERT_EQ(VZMpegSystemIndex_close(writer_.release()), VZ_OK);
    VZCloseFile(file);
    VZStatus end = VZ_OK;
    const std::vector<Entry> read = ReadAllEntries(kName, 0, &end);
    if (added == VZ_OK) {
      EXPECT_EQ(read, (std::vector<Entry>{{c.pts, 7, 8}})) << c.what;
    } else {
      EXPECT_TRUE(read.empty()) << c.what;
    }
  }
}

}  // namespace
}  // namespace vz::test
