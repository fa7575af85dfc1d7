// The reader: opening, selection and summary, stepping both ways across
// sections, and following an index while it is being written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/index_helpers.h"
#include "support/index_layout.h"
#include "support/memory_platform.h"
#include "vz_mpeg_system_index.h"
#include "vz_platform.h"

namespace vz::test {
namespace {

// Exercises the index reader through its C functions, on files that live in the test platform's
// memory. A test fills the file with raw bytes, with WriteIndex or with a live writer, opens it
// through the fixture's handle, and compares what stepping yields with the entries that went in. A
// stream must be selected before any stepping, seeking or summary. Armed faults make a chosen call
// fail or come up short, and read and write observers change the file or look at it in the middle
// of a call, which puts a writer and a follower in one thread at exact points.
constexpr uint64_t kTick19 = uint64_t{1} << 19;
const std::string kName = "r.idx";

// The reader belongs to the fixture, so it outlives the test body, while a writer is a local of
// the test and is gone before TearDown. Each file that a test opens itself with VZOpenFile it must
// also close, or the handle count below fails.
class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetPlatform(); }
  void TearDown() override {
    // This has to come before the counts: as a member, the reader would otherwise be destroyed
    // only after TearDown and still show up as a live allocation.
    reader_.Reset();
    EXPECT_EQ(LiveAllocationCount(), 0u);
    EXPECT_EQ(OpenHandleCount(), 0u);
  }
  // Replaces the whole file and loads it without selecting a stream, so that a caller can check
  // the load and the selection apart.
  VZStatus Load(const std::string &bytes) {
    FileBytes(kName) = bytes;
    return VZMpegSystemIndex_load_file(reader_.out(), kName.c_str());
  }
  // The next read of the record holding the 4-byte count at count_at sees it
  // as `torn`; every read after that sees it whole again. *done says the
  // tear happened; the observer stays until the test removes it.
  void TearCountOnce(uint64_t count_at, const std::string &torn, bool *done) {
    *done = false;
    // Taken when the observer is installed, and written back on every read after the tear. A
    // writer that changed this count while the observer is in place would have its change undone.
    const std::string whole = FileBytes(kName).substr(count_at, 4);
    // The position and the two byte strings are captured by value, but done is a pointer, so the
    // caller's flag must live until the observer is removed.
    SetReadObserver([count_at, torn, whole, done](VZFile, uint64_t offset) {
      std::string &bytes = FileBytes(kName);
      if (*done) {
        bytes.replace(count_at, 4, whole);
      } else if (offset <= count_at && count_at - offset < 64) {  // a read of its record
        // A read counts as one of the record if it starts at most 63 bytes before the count: for a
        // count at 100, offsets 37 to 100. The comparison of offset with count_at comes first
        // because the unsigned subtraction would wrap for a read that starts behind it.
        bytes.replace(count_at, 4, torn);
        *done = true;
      }
    });
  }
  Handle reader_;
};

TEST_F(ReaderTest, ShortFilesStillLoad) {
  // The third case shows that fewer than four bytes are not held against the magic. The last one
  // needs its explicit length: built from the bare literal, the string would stop at the first
  // zero byte and hold four bytes instead of eight.
  const struct {
    std::string bytes;
    uint32_t version;
  } cases[] = {
      {"", 0},
      {"\x12", 0},
      {"\xFF\xFF\xFF", 0},
      {"\x12\xDE\xAD\x34", 0},
      {std::string("\x12\xDE\xAD\x34\0\0\0\x04", 8), 4},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(Load(c.bytes), VZ_OK) << c.bytes.size() << " bytes";
    // Zero asks for the first stream; none of these files has got as far as naming one, so the
    // load succeeds and the selection does not.
    EXPECT_EQ(VZMpegSystemIndex_select_stream_pid(reader_.get(), 0), VZ_ERROR);
    reader_.Reset();
  }
}

TEST_F(ReaderTest, WrongMagicOrVersionMakesNoHandle) {
  // The first string differs from the accepted header only in the last magic byte, 35 for 34, and
  // the second only in its version, 3 for 4. Both are ten bytes long, so neither can load merely
  // for being short.
  for (const std::string &bytes : {std::string("\x12\xDE\xAD\x35\0\0\0\x04\0\0", 10),
                                   std::string("\x12\xDE\xAD\x34\0\0\0\x03\0\0", 10)}) {
    FileBytes(kName) = bytes;
    // Starts as a non-null pointer that is never used as an index, so finding nullptr afterwards
    // proves that the failed load itself cleared it.
    VZMpegSystemIndex *handle = reinterpret_cast<VZMpegSystemIndex *>(this);
    EXPECT_EQ(VZMpegSystemIndex_load_file(&handle, kName.c_str()), VZ_ERROR);
    EXPECT_EQ(handle, nullptr);
  }
  VZMpegSystemIndex *handle = nullptr;
  EXPECT_EQ(VZMpegSystemIndex_load_file(&handle, "missing.idx"), VZ_OPEN_FAILED);
  EXPECT_EQ(VZMpegSystemIndex_load_file(nullptr, "x"), VZ_INVALID_POINTER);
  EXPECT_EQ(VZMpegSystemIndex_load(&handle, 0), VZ_INVALID_POINTER);
}

TEST_F(ReaderTest, LoadFailuresMakeNoHandle) {
  WriteIndex(kName, EvenEntries(3, 1000, 100));
  std::vector<Fault> faults = {{Op::kMalloc, 1, FaultKind::kFail},
                               {Op::kSeek, 1, FaultKind::kFail, kTestIoError}};
  // Every read the load makes, however many that is.
  for (uint64_t nth = 1; nth <= 4; ++nth) {
    faults.push_back({Op::kRead, nth, FaultKind::kFail, kTestIoError});
  }
  uint64_t fired = 0;
  for (const Fault &fault : faults) {
    ArmFault(fault);
    VZMpegSystemIndex *handle = reinterpret_cast<VZMpegSystemIndex *>(this);
    const VZStatus status = VZMpegSystemIndex_load_file(&handle, kName.c_str());
    if (!FaultFired()) {
      ClearFault();
      EXPECT_EQ(status, VZ_OK);
      VZMpegSystemIndex_close(handle);
      continue;
    }
    ++fired;
    EXPECT_EQ(status, fault.op == Op::kMalloc ? VZ_NO_MEMORY : kTestIoError);
    EXPECT_EQ(handle, nullptr);
    // load_file opens the file itself, so on every failing path it also has to close it; the
    // caller gets no handle through which to do so.
    EXPECT_EQ(OpenHandleCount(), 0u);
    ClearFault();
  }
  // Keeps the loop from passing on nothing but successful loads: at least three of the six faults
  // must have hit.
  EXPECT_GE(fired, 3u);
}

TEST_F(ReaderTest, SelectionByPidAndByZero) {
  const VZFile file = VZOpenFile(kName.c_str(), VZ_OPEN_WRITE);
  Handle writer;
  ASSERT_EQ(VZMpegSystemIndex_create(writer.out(), file, 0), VZ_OK);
  ASSERT_EQ(VZMpegSystemIndex_prepare_stream_pid(writer.get(), 0x44), VZ_OK);
  ASSERT_EQ(VZMpegSystemIndex_add_next_entry(writer.get(), 10, 1, 1, 0), VZ_OK);
  ASSERT_EQ(VZMpegSystemIndex_prepare_stream_pid(writer.get(), 0x55), VZ_OK);
  ASSERT_EQ(VZMpegSystemIndex_add_next_entry(writer.get(), 20, 2, 2, 0), VZ_OK);
  // The writer goes first because closing it still writes to the file. The file was opened by the
  // test and only lent to the writer, so the test closes it.
  writer.Reset();
  VZCloseFile(file);

  ASSERT_EQ(VZMpegSystemIndex_load_file(reader_.out(), kName.c_str()), VZ_OK);
  EXPECT_EQ(VZMpegSystemIndex_seek(reader_.get(), 0, 0), VZ_ERROR);  // nothing selected
  ASSERT_EQ(VZMpegSystemIndex_select_stream_pid(reader_.get(), 0x55), VZ_OK);
  EXPECT_EQ(ReadForward(reader_.get()), (std::vector<Entry>{{20, 2, 2}}));
  // Selecting zero picks the stream that was prepared first, 0x44, and puts the walk back before
  // its first entry. ReadForward leaves the entry with PTS 10 current, which is what the failed
  // selection of 0x66 must leave in place.
  ASSERT_EQ(VZMpegSystemIndex_select_stream_pid(reader_.get(), 0), VZ_OK);
  EXPECT_EQ(ReadForward(reader_.get()), (std::vector<Entry>{{10, 1, 1}}));
  EXPECT_EQ(VZMpegSystemIndex_select_stream_pid(reader_.get(), 0x66), VZ_ERROR);
  // A failed selection keeps the earlier one.
  uint64_t pts = 0, position = 0;
  uint32_t tag = 0;
  EXPECT_EQ(VZMpegSystemIndex_get_current_entry(reader_.get(), &pts, &position, &tag), VZ_OK);
  EXPECT_EQ(pts, 10u);

  VZMpegSystemIndexInfo info = {};
  ASSERT_EQ(VZMpegSystemIndex_get_info(reader_.get(), &info), VZ_OK);
  EXPECT_EQ(info.stream_count, 2u);
  EXPECT_EQ(info.pids[0], 0x44u);
  EXPECT_EQ(info.pids[1], 0x55u);
}

TEST_F(ReaderTest, SummaryGivesWholeSecondsAndKeepsTheFinishedByteAsLoaded) {
  const uint64_t first = 900000;
  // 615 * 9000 is 5,535,000 ticks, and at 90,000 ticks a second that is 61.5 seconds. The summary
  // drops the half second, hence the 61000 ms expected below.
  const uint64_t last = first + 615 * 9000;  // 61.5 s later
  const VZFile file = VZOpenFile(kName.c_str(), VZ_OPEN_WRITE);
  Handle writer;
  ASSERT_EQ(VZMpegSystemIndex_create(writer.out(), file, 0), VZ_OK);
  ASSERT_EQ(VZMpegSystemIndex_prepare_stream_pid(writer.get(), 0x100), VZ_OK);
  ASSERT_EQ(VZMpegSystemIndex_add_next_entry(writer.get(), first, 0, 0, 0), VZ_OK);
  ASSERT_EQ(VZMpegSystemIndex_set_first_last_pts(writer.get(), first, 0, 1), VZ_OK);
  // The zero given here for the first PTS must not replace the one set by the call before: the
  // summary still has to show 900000 next to the new last PTS.
  ASSERT_EQ(VZMpegSystemIndex_set_first_last_pts(writer.get(), 0, last, 0), VZ_OK);

  // Opened before the writer finishes, so the reader loads a finished byte of 0. The writer then
  // closes, and get_info must still give the 0 it loaded.
  OpenReader(kName, &reader_);
  writer.Reset();  // finishes the index while the reader is open
  VZCloseFile(file);
  VZMpegSystemIndexInfo info = {};
  ASSERT_EQ(VZMpegSystemIndex_get_info(reader_.get(), &info), VZ_OK);
  EXPECT_EQ(info.version, 4u);
  EXPECT_EQ(info.finished, 0);
  EXPECT_EQ(info.first_pts, first);
  EXPECT_EQ(info.last_pts, last);
  EXPECT_EQ(info.duration_ms, 61000u);
  EXPECT_EQ(info.stream_count, 1u);
}

TEST_F(ReaderTest, DurationCountsFromTheFirstEntryWhenTheFirstSectionHasABase) {
  const VZFile file = VZOpenFile(kName.c_str(), VZ_OPEN_WRITE);
  Handle writer;
  ASSERT_EQ(VZMpegSystemIndex_create(writer.out(), file, 0), VZ_OK);
  ASSERT_EQ(VZMpegSystemIndex_prepare_stream_pid(writer.get(), 0x100), VZ_OK);
  // The section starts at 8,000,000 and its first entry lies 1,000 ticks later. Ten seconds after
  // that entry is 8,901,000, exactly the second entry. A seek that counted from the base would aim
  // at 8,900,000 and fall short of it.
  const uint64_t base = 8000000;
  const uint64_t first = base + 1000;
  ASSERT_EQ(VZMpegSystemIndex_add_next_entry(writer.get(), first, 0, 0, base), VZ_OK);
  ASSERT_EQ(VZMpegSystemIndex_add_next_entry(writer.get(), first + 90000 * 10, 1, 1, 0), VZ_OK);
  ASSERT_EQ(VZMpegSystemIndex_set_first_last_pts(writer.get(), first, 0, 1), VZ_OK);
  ASSERT_EQ(VZMpegSystemIndex_set_first_last_pts(writer.get(), 0, first + 90000 * 10, 0), VZ_OK);
  writer.Reset();
  VZCloseFile(file);

  OpenReader(kName, &reader_);
  VZMpegSystemIndexInfo info = {};
  ASSERT_EQ(VZMpegSystemIndex_get_info(reader_.get(), &info), VZ_OK);
  EXPECT_EQ(info.duration_ms, 10000u);
  ASSERT_EQ(VZMpegSystemIndex_seek_ms(reader_.get(), 0), VZ_OK);
  EXPECT_EQ(CurrentEntry(reader_.get()).pts, first);
  ASSERT_EQ(VZMpegSystemIndex_seek_ms(reader_.get(), 10000), VZ_OK);
  EXPECT_EQ(CurrentEntry(reader_.get()).pts, first + 900000);
}

TEST_F(ReaderTest, StepsForwardThenBackWithinASection) {
  const std::vector<Entry> entries = EvenEntries(3, 1000, 100);
  for (const bool finished : {true, false}) {
    ResetPlatform();
    if (finished) {
      WriteIndex(kName, entries);
    } else {
      WriteIndex(kName, entries);
      // Clearing this byte turns a complete index into one whose writer has not closed yet. The
      // entries stay the same; only the status at the end changes, from VZ_NO_MORE_ENTRIES to
      // VZ_PENDING.
      FileBytes(kName)[raw::kFinished] = 0;
    }
    OpenReader(kName, &reader_);
    uint64_t pts = 0, position = 0;
    uint32_t tag = 0;
    // Right after selection the reader stands before the first entry: there is no current entry to
    // return, and nothing lies behind it.
    EXPECT_EQ(VZMpegSystemIndex_get_current_entry(reader_.get(), &pts, &position, &tag), VZ_ERROR);
    EXPECT_EQ(VZMpegSystemIndex_get_previous_entry(reader_.get(), &pts, &position, &tag),
              VZ_NO_MORE_ENTRIES);
    VZStatus end = VZ_OK;
    EXPECT_EQ(ReadForward(reader_.get(), &end), entries);
    EXPECT_EQ(end, finished ? VZ_NO_MORE_ENTRIES : VZ_PENDING);
    // Running into the end leaves the last entry current. One step back therefore gives
    // entries[1], not entries[2], and the backward walk that follows has only entries[0] left.
    ASSERT_EQ(VZMpegSystemIndex_get_previous_entry(reader_.get(), &pts, &position, &tag), VZ_OK);
    EXPECT_EQ((Entry{pts, position, tag}), entries[1]);
    EXPECT_EQ(ReadBackward(reader_.get(), &end), (std::vector<Entry>{entries[0]}));
    EXPECT_EQ(end, VZ_NO_MORE_ENTRIES);
    reader_.Reset();
  }
}

TEST_F(ReaderTest, WalksAcrossSectionsAndCoarseRecordsBothWays) {
  std::vector<Entry> entries;
  uint64_t position = 0;
  // Three sections: a rollover after 16 buckets and a base change; some
  // buckets hold several entries.
  for (uint64_t k = 0; k < 20; ++k) {
    for (uint64_t j = 0; j < 1 + k % 3; ++j) {
      entries.push_back({k * kTick19 + j * 1000, position += 188, static_cast<uint32_t>(k), 0});
    }
  }
  // The increment is negative and wraps in unsigned arithmetic. Subtracting it from 777 gives 20 *
  // 2^19, so on the unbroken timeline this entry lies one bucket after k = 19 even though its own
  // PTS starts again near zero.
  entries.push_back({777, position += 188, 99, 777 - 20 * kTick19});  // timeline goes on
  entries.push_back({888, position += 188, 98, 0});
  WriteIndex(kName, entries);
  OpenReader(kName, &reader_);
  EXPECT_EQ(ReadForward(reader_.get()), entries);
  std::vector<Entry> backward = ReadBackward(reader_.get());
  // The backward walk begins at the entry before the current one, so the last entry is put back in
  // front before the comparison with the reversed list.
  backward.insert(backward.begin(), entries.back());
  EXPECT_EQ(backward, std::vector<Entry>(entries.rbegin(), entries.rend()));
}

TEST_F(ReaderTest, ExtendedEntryGivesThePtsRelativeToTheSectionBase) {
  // The second entry raises the base by 100 and so opens a new section. Its PTS of 500 is given
  // both as it was written and as 500 - 100 = 400.
  WriteIndex(kName, {{300, 1, 2, 0}, {500, 3, 4, 100}});
  OpenReader(kName, &reader_);
  ASSERT_EQ(ReadForward(reader_.get()).size(), 2u);
  VZMpegSystemIndexEntry entry = {};
  ASSERT_EQ(VZMpegSystemIndex_get_current_entry_extended(reader_.get(), &entry), VZ_OK);
  EXPECT_EQ(entry.pts, 500u);
  EXPECT_EQ(entry.relative_pts, 400u);
  EXPECT_EQ(entry.position, 3u);
  EXPECT_EQ(entry.tag, 4u);
}

TEST_F(ReaderTest, NullArgumentsAndWrongStates) {
  WriteIndex(kName, EvenEntries(2, 0, 10));
  // Loads without selecting a stream, unlike the OpenReader helper, because the first three checks
  // need a reader with nothing selected.
  ASSERT_EQ(VZMpegSystemIndex_load_file(reader_.out(), kName.c_str()), VZ_OK);
  uint64_t pts = 0, position = 0;
  uint32_t tag = 0;
  VZMpegSystemIndexInfo info;
  VZMpegSystemIndexEntry entry;
  EXPECT_EQ(VZMpegSystemIndex_get_next_entry(reader_.get(), &pts, &position, &tag), VZ_ERROR);
  EXPECT_EQ(VZMpegSystemIndex_get_info(reader_.get(), &info), VZ_ERROR);
  EXPECT_EQ(VZMpegSystemIndex_seek_ms(reader_.get(), 0), VZ_ERROR);
  ASSERT_EQ(VZMpegSystemIndex_select_stream_pid(reader_.get(), 0), VZ_OK);
  EXPECT_EQ(VZMpegSystemIndex_get_next_entry(reader_.get(), nullptr, &position, &tag),
            VZ_INVALID_POINTER);
  EXPECT_EQ(VZMpegSystemIndex_get_previous_entry(reader_.get(), &pts, nullptr, &tag),
            VZ_INVALID_POINTER);
  EXPECT_EQ(VZMpegSystemIndex_get_current_entry(reader_.get(), &pts, &position, nullptr),
            VZ_INVALID_POINTER);
  EXPECT_EQ(VZMpegSystemIndex_get_current_entry_extended(reader_.get(), nullptr),
            VZ_INVALID_POINTER);
  // A stream is selected by now, but no step has succeeded yet, so there is still no current
  // entry.
  EXPECT_EQ(VZMpegSystemIndex_get_current_entry_extended(reader_.get(), &entry), VZ_ERROR);
  EXPECT_EQ(VZMpegSystemIndex_get_info(nullptr, &info), VZ_INVALID_POINTER);
  EXPECT_EQ(VZMpegSystemIndex_seek(nullptr, 0, 0), VZ_INVALID_POINTER);
  EXPECT_EQ(VZMpegSystemIndex_select_stream_pid(nullptr, 0), VZ_INVALID_POINTER);
  EXPECT_EQ(VZMpegSystemIndex_load_partial_index(reader_.get(), &pts), VZ_ERROR);
}

TEST_F(ReaderTest, ClosingAReaderWritesNothing) {
  WriteIndex(kName, EvenEntries(2, 0, 10));
  // With the byte at zero, a close that marked the index finished, as a writer's close does, would
  // change the file and be caught by the comparison of bytes.
  FileBytes(kName)[raw::kFinished] = 0;
  const std::string before = FileBytes(kName);
  OpenReader(kName, &reader_);
  ASSERT_EQ(ReadForward(reader_.get()).size(), 2u);
  const uint64_t writes = CallCount(Op::kWrite);
  // release() gives the handle up so that the status of the close can be checked; the Reset in
  // TearDown then finds nothing left to close.
  ASSERT_EQ(VZMpegSystemIndex_close(reader_.release()), VZ_OK);
  EXPECT_EQ(CallCount(Op::kWrite), writes);
  EXPECT_EQ(FileBytes(kName), before);
}

TEST_F(ReaderTest, SteppingWithinLoadedEntriesDoesNoFileAccess) {
  WriteIndex(kName, EvenEntries(50, 0, 3000));
  OpenReader(kName, &reader_);
  Entry e;
  // The first step may read the file, so the counts are taken only after it. The 50 entries reach
  // PTS 147,000, well inside one bucket of 524,288 ticks. The 48 steps forward stop one entry
  // short of the last, so the reader has no cause to look past the end, and the 48 steps back
  // return to the first.
  ASSERT_EQ(VZMpegSystemIndex_get_next_entry(reader_.get(), &e.pts, &e.position, &e.tag), VZ_OK);
  const uint64_t reads = CallCount(Op::kRead);
  const uint64_t seeks = CallCount(Op::kSeek);
  for (int i = 0; i < 48; ++i) {
    ASSERT_EQ(VZMpegSystemIndex_get_next_entry(reader_.get(), &e.pts, &e.position, &e.tag), VZ_OK);
  }
  for (int i = 0; i < 48; ++i) {
    ASSERT_EQ(VZMpegSystemIndex_get_previous_entry(reader_.get(), &e.pts, &e.position, &e.tag),
              VZ_OK);
  }
  EXPECT_EQ(CallCount(Op::kRead), reads);
  EXPECT_EQ(CallCount(Op::kSeek), seeks);
}

TEST_F(ReaderTest, ReadFailuresAreReturnedAndTheReaderRecovers) {
  const std::vector<Entry> entries = EvenEntries(40, 0, 40000);  // spans three buckets
  WriteIndex(kName, entries);
  OpenReader(kName, &reader_);
  // Each round fails one read later than the round before, until a whole walk makes fewer than nth
  // reads. Selecting first restarts the walk, and as the fault is armed after it, the failure
  // lands in a step and not in the selection.
  for (uint64_t nth = 1;; ++nth) {
    ASSERT_EQ(VZMpegSystemIndex_select_stream_pid(reader_.get(), 0), VZ_OK);
    ArmFault({Op::kRead, nth, FaultKind::kFail, kTestIoError});
    std::vector<Entry> read;
    Entry e;
    VZStatus status = VZ_OK;
    int failures = 0;
    while ((status = VZMpegSystemIndex_get_next_entry(reader_.get(), &e.pts, &e.position,
                                                      &e.tag)) != VZ_NO_MORE_ENTRIES) {
      if (status == VZ_OK) {
        read.push_back(e);
      } else {
        ASSERT_EQ(status, kTestIoError);
        // A single fault may surface once only. The limit also ends the loop if the reader were to
        // stay stuck in the error.
        ASSERT_LE(++failures, 1);
      }
    }
    const bool fired = FaultFired();
    ClearFault();
    if (!fired) {
      break;
    }
    // The failed step is retried by the next call: nothing lost, nothing twice.
    EXPECT_EQ(read, entries) << "read " << nth << " failing";
  }
}

TEST_F(ReaderTest, AFailedLookPastTheEndKeepsTheCurrentEntryExact) {
  const std::vector<Entry> entries = {
      {500, 1, 1, 0}, {700, 2, 2, 0}, {50, 3, 3, uint64_t{50} - 800}, {60, 4, 4, 0}};
  WriteIndex(kName, entries);
  // While the index is unfinished, each step at the end has to look in the file for more, and that
  // gives the fault reads to hit.
  FileBytes(kName)[raw::kFinished] = 0;
  OpenReader(kName, &reader_);
  VZStatus end = VZ_OK;
  ASSERT_EQ(ReadForward(reader_.get(), &end), entries);
  ASSERT_EQ(end, VZ_PENDING);
  // Every read the look makes, however many that is.
  uint64_t nth = 1;
  for (;; ++nth) {
    ArmFault({Op::kRead, nth, FaultKind::kFail, kTestIoError});
    Entry e;
    const VZStatus status =
        VZMpegSystemIndex_get_next_entry(reader_.get(), &e.pts, &e.position, &e.tag);
    const bool fired = FaultFired();
    ClearFault();
    if (!fired) {
      EXPECT_EQ(status, VZ_PENDING);
      break;
    }
    EXPECT_EQ(status, kTestIoError) << "read " << nth << " failing";
    EXPECT_EQ(CurrentEntry(reader_.get()), entries[3]) << "read " << nth << " failing";
  }
  // nth stops one past the number of reads the look makes, so 3 stands for two reads.
  EXPECT_GE(nth, 3u) << "the look made fewer than two reads";
  Entry e;
  // The reader's place must have held too, not just the entry it shows: one step back from
  // entries[3] is entries[2].
  ASSERT_EQ(VZMpegSystemIndex_get_previous_entry(reader_.get(), &e.pts, &e.position, &e.tag),
            VZ_OK);
  EXPECT_EQ(e, entries[2]);
}

// A read that comes up short means the file holds no more data for now: the
// walk may pause there, and going on afterwards yields exactly the rest.
TEST_F(ReaderTest, ShortReadsPauseAWalkWithoutLosingEntries) {
  std::vector<Entry> entries = EvenEntries(40, 1000, 60000);
  // Changing the base in the middle makes the short reads also hit the step from one section to
  // the next.
  entries[20].base_increment = 1000;  // a second section
  WriteIndex(kName, entries);
  OpenReader(kName, &reader_);
  for (uint64_t nth = 1;; ++nth) {
    ASSERT_EQ(VZMpegSystemIndex_select_stream_pid(reader_.get(), 0), VZ_OK);
    // The fault carries VZ_OK, so the read reports no error and merely delivers too little.
    ArmFault({Op::kRead, nth, FaultKind::kShort, VZ_OK, 0});
    VZStatus status = VZ_OK;
    std::vector<Entry> read = ReadForward(reader_.get(), &status);
    const bool fired = FaultFired();
    ClearFault();
    EXPECT_TRUE(status == VZ_NO_MORE_ENTRIES || status == VZ_PENDING || status == VZ_ERROR)
        << status;
    // The fault is cleared by now, so the same reader goes on from where it paused. A walk that
    // already claimed the end gets no second try and must have delivered every entry the first
    // time.
    if (status != VZ_NO_MORE_ENTRIES) {
      const std::vector<Entry> rest = ReadForward(reader_.get(), &status);
      read.insert(read.end(), rest.begin(), rest.end());
    }
    EXPECT_EQ(status, VZ_NO_MORE_ENTRIES) << "read " << nth << " short";
    EXPECT_EQ(read, entries) << "read " << nth << " short";
    std::vector<Entry> back = ReadBackward(reader_.get(), &status);
    EXPECT_EQ(status, VZ_NO_MORE_ENTRIES);
    EXPECT_EQ(back.size() + 1, entries.size()) << "read " << nth << " short";
    // Besides the round in which no read was left to shorten, a failed check ends the loop, so one
    // bad position is not reported again for every later one.
    if (!fired || HasFailure()) {
      break;
    }
  }
}

// The writer appends its last entry and closes just before the follower reads
// the finished byte: the follower must still report that entry.
TEST_F(ReaderTest, EntriesWrittenJustBeforeTheCloseAreNotMissed) {
  const VZFile file = VZOpenFile(kName.c_str(), VZ_OPEN_WRITE);
  Handle writer;
  ASSERT_EQ(VZMpegSystemIndex_create(writer.out(), file, 0), VZ_OK);
  ASSERT_EQ(VZMpegSystemIndex_prepare_stream_pid(writer.get(), 0x100), VZ_OK);
  ASSERT_EQ(VZMpegSystemIndex_add_next_entry(writer.get(), 1000, 1, 1, 0), VZ_OK);
  OpenReader(kName, &reader_);
  VZStatus end = VZ_OK;
  ASSERT_EQ(ReadForward(reader_.get(), &end).size(), 1u);
  ASSERT_EQ(end, VZ_PENDING);
  SetReadObserver([&](VZFile, uint64_t offset) {
    // Offset 9 is the finished byte. The last entry and the close both land just before the
    // follower reads it, after any count it read earlier. The test for null makes this happen
    // once: release() empties the handle, and later reads at 9 pass through.
    if (offset == 9 && writer.get() != nullptr) {
      ASSERT_EQ(VZMpegSystemIndex_add_next_entry(writer.get(), 2000, 2, 2, 0), VZ_OK);
      ASSERT_EQ(VZMpegSystemIndex_close(writer.release()), VZ_OK);
    }
  });
  // The follower finds the index finished while its earlier counts still say one entry. Going by
  // those counts it would report the end and lose the entry with PTS 2000.
  EXPECT_EQ(ReadForward(reader_.get(), &end), (std::vector<Entry>{{2000, 2, 2}}));
  EXPECT_EQ(end, VZ_NO_MORE_ENTRIES);
  // The observer holds references to locals of this test, so it must be gone before they are.
  SetReadObserver(nullptr);
  VZCloseFile(file);
}

// A reader in another process may copy a count while the writer stores it and
// read part old, part new bytes: a count that seems to have gone down, as only
// a re-created file makes it. Read once torn, then whole: the follower must go
// on with the next entry, not start the recording again. Each count of the
// section record and of its bucket is torn in turn.
TEST_F(ReaderTest, ACountReadTornOnceIsNotTakenForARecreatedFile) {
  // These two positions are enough because the index has one stream, one section and one bucket:
  // the last PTS, 301,000, is below 524,288.
  const uint64_t section = raw::SectionAt(raw::kFirstSectionTable, 0);
  const uint64_t bucket = raw::kFirstBlock;
  for (const uint64_t count_at :
       {section + raw::kSectionFineCount, section + raw::kSectionCoarseCount,
        bucket + raw::kCoarseFineCount}) {
    SCOPED_TRACE(count_at);
    ResetPlatform();
    // 300 entries in one bucket: the fine count is past one byte.
    const std::vector<Entry> entries = EvenEntries(301, 1000, 1000);
    const VZFile file = VZOpenFile(kName.c_str(), VZ_OPEN_WRITE);
    Handle writer;
    ASSERT_EQ(VZMpegSystemIndex_create(writer.out(), file, 0), VZ_OK);
    ASSERT_EQ(VZMpegSystemIndex_prepare_stream_pid(writer.get(), 0x100), VZ_OK);
    // Stops one short of the end: the 301st entry is added only once the follower has reached
    // VZ_PENDING, so there is exactly one new entry to find.
    for (size_t i = 0; i + 1 < entries.size(); ++i) {
      ASSERT_EQ(VZMpegSystemIndex_add_next_entry(writer.get(), entries[i].pts, entries[i].position,
                                                 entries[i].tag, 0),
                VZ_OK);
    }
    OpenReader(kName, &reader_);
    VZStatus end = VZ_OK;
    ASSERT_EQ(ReadForward(reader_.get(), &end).size(), entries.size() - 1);
    ASSERT_EQ(end, VZ_PENDING);
    const Entry &last = entries.back();
    ASSERT_EQ(VZMpegSystemIndex_add_next_entry(writer.get(), last.pts, last.position, last.tag, 0),
              VZ_OK);
    // The next read that takes in the count sees it torn down to zero; the
    // read after it sees it whole again.
    const std::string whole = FileBytes(kName).substr(count_at, 4);
    bool torn = false;
    TearCountOnce(count_at, std::string(4, '\0'), &torn);
    uint64_t pts = 0;
    uint64_t position = 0;
    uint32_t tag = 0;
    EXPECT_EQ(VZMpegSystemIndex_get_next_entry(reader_.get(), &pts, &position, &tag), VZ_OK);
    SetReadObserver(nullptr);
    // Without this the test could pass although no read ever touched the count.
    EXPECT_TRUE(torn);
    EXPECT_EQ((Entry{pts, position, tag}), (Entry{last.pts, last.position, last.tag}));
    EXPECT_EQ(FileBytes(kName).substr(count_at, 4), whole);
    reader_.Reset();
    writer.Reset();
    VZCloseFile(file);
  }
}

// Torn the other way: a count going from 255 to 256 (00 00 00 FF to
// 00 00 01 00) can read 00 00 01 FF, 511. Taken once, it must not become what
// the file is held to: the next whole read, lower, is not a re-created file.
// The section's fine count and its bucket's are torn in turn.
TEST_F(ReaderTest, ACountReadTornHighOnceIsNotHeldAgainstTheFile) {
  const uint64_t section = raw::SectionAt(raw::kFirstSectionTable, 0);
  const uint64_t bucket = raw::kFirstBlock;
  for (const uint64_t count_at :
       {section + raw::kSectionFineCount, bucket + raw::kCoarseFineCount}) {
    SCOPED_TRACE(count_at);
    ResetPlatform();
    // One bucket: both counts go from 255 to 256 with the 256th entry.
    const std::vector<Entry> entries = EvenEntries(257, 1000, 1000);
    const VZFile file = VZOpenFile(kName.c_str(), VZ_OPEN_WRITE);
    Handle writer;
    ASSERT_EQ(VZMpegSystemIndex_create(writer.out(), file, 0), VZ_OK);
    ASSERT_EQ(VZMpegSystemIndex_prepare_stream_pid(writer.get(), 0x100), VZ_OK);
    // An ASSERT in here leaves only the lambda, not the test; the checks that follow each call
    // then notice the missing entry.
    auto add = [&](const Entry &entry) {
      ASSERT_EQ(
          VZMpegSystemIndex_add_next_entry(writer.get(), entry.pts, entry.position, entry.tag, 0),
          VZ_OK);
    };
    for (size_t i = 0; i < 255; ++i) add(entries[i]);
    OpenReader(kName, &reader_);
    VZStatus end = VZ_OK;
    ASSERT_EQ(ReadForward(reader_.get(), &end).size(), 255u);
    ASSERT_EQ(end, VZ_PENDING);
    add(entries[255]);
    // Confirms that the count is stored high byte first and has just become 256, which is what
    // makes 00 00 01 FF a mix of its old and new bytes.
    ASSERT_EQ(FileBytes(kName).substr(count_at, 4), std::string("\0\0\1\0", 4));
    bool torn = false;
    TearCountOnce(count_at, std::string("\0\0\1\xFF", 4), &torn);
    uint64_t pts = 0;
    uint64_t position = 0;
    uint32_t tag = 0;
    EXPECT_EQ(VZMpegSystemIndex_get_next_entry(reader_.get(), &pts, &position, &tag), VZ_OK);
    SetReadObserver(nullptr);
    EXPECT_TRUE(torn);
    EXPECT_EQ((Entry{pts, position, tag}),
              (Entry{entries[255].pts, entries[255].position, entries[255].tag}));
    // The 257th entry, read whole: the follower goes on with it.
    add(entries[256]);
    // The count is now 257. A follower that had kept the torn 511 would take this for a drop and
    // start again from the first entry.
    EXPECT_EQ(VZMpegSystemIndex_get_next_entry(reader_.get(), &pts, &position, &tag), VZ_OK);
    EXPECT_EQ((Entry{pts, position, tag}),
              (Entry{entries[256].pts, entries[256].position, entries[256].tag}));
    reader_.Reset();
    writer.Reset();
    VZCloseFile(file);
  }
}

// Stops the writer after each of its writes and looks with a follower that
// keeps its handle, and with a fresh reader.
TEST_F(ReaderTest, FollowerSeesExactlyTheCompleteEntriesAtEveryMoment) {
  std::vector<Entry> entries;
  for (uint64_t k = 0; k < 18; ++k) {
    entries.push_back({k * kTick19, 188 * k, static_cast<uint32_t>(k), 0});
    entries.push_back({k * kTick19 + 5, 188 * k + 1, static_cast<uint32_t>(k), 0});
  }
  // Two entries in each of 18 buckets make 36, with a rollover at k = 16. This one opens a third
  // section, and subtracting its wrapped increment from 50 gives 18 * 2^19, the next bucket.
  entries.push_back({50, 9000, 1, 50 - 18 * kTick19});  // a new section through a base change
  entries.push_back({60, 9001, 2, 0});

  const VZFile file = VZOpenFile(kName.c_str(), VZ_OPEN_WRITE);
  Handle writer;
  ASSERT_EQ(VZMpegSystemIndex_create(writer.out(), file, 0), VZ_OK);
  ASSERT_EQ(VZMpegSystemIndex_prepare_stream_pid(writer.get(), 0x100), VZ_OK);
  // A follower that starts before any entry exists.
  OpenReader(kName, &reader_);
  std::vector<Entry> followed;
  size_t adds_done = 0;
  size_t moments = 0;
  bool closing = false;
  // Runs from inside the writer's calls. It drains the follower first, then has a fresh reader
  // walk the file as it stands at that moment; both must agree, so the follower cannot owe its
  // entries to anything it merely remembers.
  auto look = [&](uint64_t) {
    ++moments;
    Entry e;
    VZStatus status;
    while ((status = VZMpegSystemIndex_get_next_entry(reader_.get(), &e.pts, &e.position,
                                                      &e.tag)) == VZ_OK) {
      followed.push_back(e);
    }
    // VZ_ERROR is accepted only until the first entry has been reported, and the end of the index
    // only once the close has begun.
    ASSERT_TRUE(status == VZ_PENDING || (status == VZ_ERROR && followed.empty()) ||
                (status == VZ_NO_MORE_ENTRIES && closing))
        << "status " << status;
    ASSERT_LE(followed.size(), entries.size());
    for (size_t i = 0; i < followed.size(); ++i) {
      ASSERT_EQ(followed[i], entries[i])
          << "entry " << i << " of " << followed.size() << " after " << adds_done << " adds";
    }
    // adds_done goes up only after an add has returned. An entry may become visible partway
    // through its add, so the follower can be one ahead, but not behind and not two ahead.
    ASSERT_GE(followed.size(), adds_done);
    ASSERT_LE(followed.size(), adds_done + 1);
    Handle fresh;
    ASSERT_EQ(VZMpegSystemIndex_load_file(fresh.out(), kName.c_str()), VZ_OK);
    ASSERT_EQ(VZMpegSystemIndex_select_stream_pid(fresh.get(), 0), VZ_OK);
    EXPECT_EQ(ReadForward(fresh.get()), followed);
  };
  SetWriteObserver(look);
  for (const Entry &e : entries) {
    ASSERT_EQ(
        VZMpegSystemIndex_add_next_entry(writer.get(), e.pts, e.position, e.tag, e.base_increment),
        VZ_OK);
    ++adds_done;
    // By the time an add returns, the look after its last write must have found the entry.
    ASSERT_EQ(followed.size(), adds_done);
  }
  // Set before the close, since the finished byte is written, and looked at, while the close is
  // still running.
  closing = true;
  ASSERT_EQ(VZMpegSystemIndex_close(writer.release()), VZ_OK);
  SetWriteObserver(nullptr);
  VZCloseFile(file);
  Entry e;
  EXPECT_EQ(VZMpegSystemIndex_get_next_entry(reader_.get(), &e.pts, &e.position, &e.tag),
            VZ_NO_MORE_ENTRIES);
  EXPECT_EQ(followed, entries);
  // With 38 entries this asks for more than 190 looks, which shows that the adds were watched
  // between their writes and not just after them.
  EXPECT_GT(moments, entries.size() * 5);
}

}  // namespace
}  // namespace vz::test
