// get_next_entries: the entries and the cursor of as many get_next_entry
// calls, whatever the batch size, and the status that stopped the batch.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/index_helpers.h"
#include "support/memory_platform.h"
#include "vz_mpeg_system_index.h"
#include "vz_platform.h"

namespace vz::test {
namespace {

// Checks the batch read of an index against single steps. The stepped walk is first compared with
// the entries written and then serves as the reference for batches of many sizes. Further tests
// mix steps and batches on one cursor, let a reader follow a writer that is still appending, and
// try bad arguments and states. The fixture ends each test by checking that no allocation and no
// file handle is left.
const std::string kName = "bulk.idx";

// Several sections, and base changes so that relative PTS differ from PTS.
std::vector<Entry> ManySections() {
  std::vector<Entry> entries = EvenEntries(300, 1000, 200000);
  // From entry 120 the base is 5000000, from 121 it is 5000007, and from 250 it is 5000007 -
  // 40000000, which is negative and so wraps modulo 2^64.
  entries[120].base_increment = 5000000;
  entries[121].base_increment = 7;
  entries[250].base_increment = 0 - uint64_t{40000000};
  uint64_t base = 0;
  for (Entry &e : entries) {
    // The increment is added before the entry's own PTS is moved, as it already applies to that
    // entry. PTS minus base is then the even spacing the entries started with.
    base += e.base_increment;
    e.pts += base;
  }
  return entries;
}

// What stepping gives: each entry with its relative PTS.
std::vector<VZMpegSystemIndexEntry> SteppedEntries(VZMpegSystemIndex *reader, VZStatus *end) {
  std::vector<VZMpegSystemIndexEntry> entries;
  for (;;) {
    uint64_t pts = 0;
    uint64_t position = 0;
    uint32_t tag = 0;
    *end = VZMpegSystemIndex_get_next_entry(reader, &pts, &position, &tag);
    if (*end != VZ_OK) {
      return entries;
    }
    VZMpegSystemIndexEntry e;
    EXPECT_EQ(VZMpegSystemIndex_get_current_entry_extended(reader, &e), VZ_OK);
    entries.push_back(e);
  }
}

bool Same(const std::vector<VZMpegSystemIndexEntry> &a,
          const std::vector<VZMpegSystemIndexEntry> &b) {
  // The size check comes first because the loop indexes b by the size of a.
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].pts != b[i].pts || a[i].relative_pts != b[i].relative_pts ||
        a[i].position != b[i].position || a[i].tag != b[i].tag) {
      return false;
    }
  }
  return true;
}

class BulkReadTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetPlatform(); }
  void TearDown() override {
    // The handles have to be released before the counts are read: members are destroyed only after
    // TearDown, so an open reader would still show up as a leak here.
    reader_.Reset();
    writer_.Reset();
    EXPECT_EQ(LiveAllocationCount(), 0u);
    EXPECT_EQ(OpenHandleCount(), 0u);
  }
  Handle reader_;
  Handle writer_;
};

TEST_F(BulkReadTest, AnyBatchSizeGivesTheEntriesOfStepping) {
  const std::vector<Entry> entries = ManySections();
  WriteIndex(kName, entries);
  OpenReader(kName, &reader_);
  VZStatus stepped_end = VZ_OK;
  const std::vector<VZMpegSystemIndexEntry> stepped = SteppedEntries(reader_.get(), &stepped_end);
  ASSERT_EQ(PlainEntries(stepped), entries);
  ASSERT_EQ(stepped_end, VZ_NO_MORE_ENTRIES);
  // 299, 300 and 301 lie around the number of entries, so the end falls just after, exactly on and
  // within a batch. 4096 takes everything in one call.
  for (const uint32_t capacity : {1u, 2u, 41u, 42u, 43u, 299u, 300u, 301u, 4096u}) {
    // Selecting the stream again puts the cursor back before the first entry; the previous pass
    // left it at the end.
    ASSERT_EQ(VZMpegSystemIndex_select_stream_pid(reader_.get(), 0), VZ_OK);
    VZStatus end = VZ_OK;
    EXPECT_TRUE(Same(ReadForwardInBulk(reader_.get(), capacity, &end), stepped))
        << "capacity " << capacity;
    EXPECT_EQ(end, VZ_NO_MORE_ENTRIES) << "capacity " << capacity;
  }
}

// After a batch the cursor is on its last entry: steps and batches mix.
TEST_F(BulkReadTest, TheCursorStaysOnTheLastEntryFilled) {
  const std::vector<Entry> entries = ManySections();
  WriteIndex(kName, entries);
  OpenReader(kName, &reader_);
  std::vector<VZMpegSystemIndexEntry> batch(37);
  size_t at = 0;
  while (at < entries.size()) {
    uint32_t count = 0;
    const VZStatus status =
        VZMpegSystemIndex_get_next_entries(reader_.get(), batch.data(), 37, &count);
    // Each round takes 37 entries and one step, so at runs 0, 38, 76 up to 266. There 266 + 37 is
    // above 300: the batch fills only 34 entries and reports the end along with them. A batch that
    // is filled completely returns VZ_OK.
    ASSERT_EQ(status, at + 37 <= entries.size() ? VZ_OK : VZ_NO_MORE_ENTRIES) << at;
    at += count;
    EXPECT_EQ(CurrentEntry(reader_.get()), entries[at - 1]) << at;
    if (at < entries.size()) {
      Entry next;
      ASSERT_EQ(
          VZMpegSystemIndex_get_next_entry(reader_.get(), &next.pts, &next.position, &next.tag),
          VZ_OK);
      EXPECT_EQ(next, entries[at]) << at;
      at += 1;
    }
  }
  Entry previous;
  // Reaching the end leaves the cursor on the last entry, so one step back gives the last but one.
  ASSERT_EQ(VZMpegSystemIndex_get_previous_entry(reader_.get(), &previous.pts, &previous.position,
                                                 &previous.tag),
            VZ_OK);
  EXPECT_EQ(previous, entries[entries.size() - 2]);
}

// A batch at the end of what a writer has written so far stops with
// VZ_PENDING; the next batch picks up what it appends.
TEST_F(BulkReadTest, ABatchFollowsAWriter) {
  const VZFile file = VZOpenFile(kName.c_str(), VZ_OPEN_WRITE);
  ASSERT_EQ(VZMpegSystemIndex_create(writer_.out(), file, 0), VZ_OK);
  ASSERT_EQ(VZMpegSystemIndex_prepare_stream_pid(writer_.get(), 0x100), VZ_OK);
  OpenReader(kName, &reader_);
  const std::vector<Entry> entries = EvenEntries(40, 9000, 300000);
  std::vector<VZMpegSystemIndexEntry> batch(16);
  // Starts at a value other than 0 to show that a failing call also sets the count.
  uint32_t count = 99;
  EXPECT_EQ(VZMpegSystemIndex_get_next_entries(reader_.get(), batch.data(), 16, &count), VZ_ERROR)
      << "no section yet, as get_next_entry";
  EXPECT_EQ(count, 0u);
  std::vector<Entry> seen;
  // 40 entries in groups of 7 make six rounds, the last with 5. Reading in batches of 5, the first
  // round gets 5 entries and then 2 with VZ_PENDING. The same reader goes on throughout, so
  // neither the early error nor a pending end may spoil its cursor.
  for (size_t written = 0; written < entries.size();) {
    for (size_t k = 0; k < 7 && written < entries.size(); ++k, ++written) {
      const Entry &e = entries[written];
      ASSERT_EQ(VZMpegSystemIndex_add_next_entry(writer_.get(), e.pts, e.position, e.tag, 0),
                VZ_OK);
    }
    VZStatus end = VZ_OK;
    const std::vector<Entry> got = PlainEntries(ReadForwardInBulk(reader_.get(), 5, &end));
    seen.insert(seen.end(), got.begin(), got.end());
    EXPECT_EQ(end, VZ_PENDING) << written;
    EXPECT_EQ(seen.size(), written);
  }
  EXPECT_EQ(seen, entries);
  // The test opened the file itself, so it closes it after the writer. release() gives up the
  // handle, otherwise TearDown would close the writer a second time. From here on the reader sees
  // a final end instead of VZ_PENDING.
  ASSERT_EQ(VZMpegSystemIndex_close(writer_.release()), VZ_OK);
  VZCloseFile(file);
  EXPECT_EQ(VZMpegSystemIndex_get_next_entries(reader_.get(), batch.data(), 16, &count),
            VZ_NO_MORE_ENTRIES);
  EXPECT_EQ(count, 0u);
}

TEST_F(BulkReadTest, NullArgumentsWrongStatesAndAnEmptyBatch) {
  WriteIndex(kName, EvenEntries(3, 1000, 100));
  VZMpegSystemIndexEntry batch[4];
  uint32_t count = 0;
  ASSERT_EQ(VZMpegSystemIndex_load_file(reader_.out(), kName.c_str()), VZ_OK);
  count = 7;
  EXPECT_EQ(VZMpegSystemIndex_get_next_entries(reader_.get(), batch, 4, &count), VZ_ERROR)
      << "not selected";
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(VZMpegSystemIndex_select_stream_pid(reader_.get(), 0), VZ_OK);
  EXPECT_EQ(VZMpegSystemIndex_get_next_entries(nullptr, batch, 4, &count), VZ_INVALID_POINTER);
  EXPECT_EQ(VZMpegSystemIndex_get_next_entries(reader_.get(), nullptr, 4, &count),
            VZ_INVALID_POINTER);
  EXPECT_EQ(VZMpegSystemIndex_get_next_entries(reader_.get(), batch, 4, nullptr),
            VZ_INVALID_POINTER);
  // Room for no entries is a valid request: it succeeds with a count of 0, unlike a null array,
  // and the cursor stays before the first entry.
  EXPECT_EQ(VZMpegSystemIndex_get_next_entries(reader_.get(), batch, 0, &count), VZ_OK);
  EXPECT_EQ(count, 0u);
  Entry first;
  ASSERT_EQ(
      VZMpegSystemIndex_get_next_entry(reader_.get(), &first.pts, &first.position, &first.tag),
      VZ_OK);
  EXPECT_EQ(first.pts, 1000u) << "an empty batch moves nothing";
  const VZFile file = VZOpenFile("w.idx", VZ_OPEN_WRITE);
  ASSERT_EQ(VZMpegSystemIndex_create(writer_.out(), file, 0), VZ_OK);
  // A handle made for writing is refused with VZ_ERROR, not as a bad pointer.
  EXPECT_EQ(VZMpegSystemIndex_get_next_entries(writer_.get(), batch, 4, &count), VZ_ERROR);
  writer_.Reset();
  VZCloseFile(file);
}

}  // namespace
}  // namespace vz::test
