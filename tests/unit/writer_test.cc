// The writer: exact bytes of each record, section and coarse rollover, the
// first and last PTS, limits, several streams, and staying exact after any
// write fails.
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

using raw::Coarse;
using raw::Fine;
using raw::kCoarseBlock;
using raw::kFineRecord;
using raw::kFirstBlock;
constexpr uint64_t kSectionTable = raw::kFirstSectionTable;
// A coarse key is the relative PTS shifted right by 19, and a fine record keeps the low 19 bits,
// so one bucket spans 524288 ticks.
constexpr uint64_t kTick19 = uint64_t{1} << 19;
const std::string kName = "w.idx";

// Holds the index handle and, apart from it, the file it writes to, since closing an index leaves
// the caller's file open. Teardown expects no allocation and no open handle to remain, so whatever
// else a test opens must be let go by the end of its body.
class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetPlatform(); }
  void TearDown() override {
    // The writer goes first, while the file it writes to is still open.
    writer_.Reset();
    // Zero stands for no file. A test that closes its file itself has to set file_ back to 0, or
    // the file would be closed twice.
    if (file_ != 0) {
      VZCloseFile(file_);
    }
    EXPECT_EQ(LiveAllocationCount(), 0u);
    EXPECT_EQ(OpenHandleCount(), 0u);
  }

  // Leaves an index without a stream, in which an add is still refused; CreatePrepared goes on to
  // one that takes entries. A failed ASSERT in these helpers ends the helper, not the test that
  // called it.
  void Create(uint8_t flush = 0) {
    file_ = VZOpenFile(kName.c_str(), VZ_OPEN_WRITE);
    ASSERT_NE(file_, 0u);
    ASSERT_EQ(VZMpegSystemIndex_create(writer_.out(), file_, flush), VZ_OK);
  }
  void CreatePrepared(uint8_t flush = 0, uint32_t pid = 0x100) {
    Create(flush);
    ASSERT_EQ(VZMpegSystemIndex_prepare_stream_pid(writer_.get(), pid), VZ_OK);
  }
  // The increment moves the PTS base first, modulo 2^64, and the entry is then stored relative to
  // the new base: with base 0, PTS 1500 and increment 400 it is stored as 1100.
  VZStatus Add(uint64_t pts, uint64_t position = 0, uint32_t tag = 0, uint64_t increment = 0) {
    return VZMpegSystemIndex_add_next_entry(writer_.get(), pts, position, tag, increment);
  }
  // The fixture gives up the handle before the call, so teardown does not close it a second time.
  void Close() { ASSERT_EQ(VZMpegSystemIndex_close(writer_.release()), VZ_OK); }
  // Returns a reference, so a test that compares the file before and after a call takes a copy
  // first.
  const std::string &Bytes() { return FileBytes(kName); }

  Handle writer_;
  VZFile file_ = 0;
};

TEST_F(WriterTest, FreshIndexHoldsHeaderStreamRecordAndEmptySectionTable) {
  CreatePrepared();
  Close();
  const std::string &bytes = Bytes();
  // Prepare writes the whole section table, so the file already reaches the place where the first
  // block will start.
  ASSERT_EQ(bytes.size(), kFirstBlock);
  EXPECT_EQ(raw::Be32At(bytes, raw::kMagic), 0x12DEAD34u);
  EXPECT_EQ(raw::Be32At(bytes, raw::kVersion), 4u);
  EXPECT_EQ(bytes[raw::kFlushFlag], 0);
  EXPECT_EQ(bytes[raw::kFinished], 1);
  const raw::Stream stream = raw::ReadStream(bytes, 0);
  EXPECT_EQ(stream.present, 1);
  EXPECT_EQ(stream.pid, 0x100u);
  EXPECT_EQ(stream.section_table, kSectionTable);
  EXPECT_EQ(stream.first_pts, 0u);
  EXPECT_EQ(stream.last_pts, 0u);
  // From the second stream's record to the end of the file there is nothing but zeros, which
  // covers the unused stream records and the empty section table.
  EXPECT_EQ(bytes.find_first_not_of('\0', raw::StreamAt(1)), std::string::npos);
}

TEST_F(WriterTest, FlushFlagChangesOnlyByteEightAndFlushesFromPrepareOn) {
  std::string files[2];
  uint64_t flushes_after_create[2];
  uint64_t flushes_after_close[2];
  for (uint8_t flag = 0; flag < 2; ++flag) {
    // Starts the flush count again, so that the two rounds can be compared.
    ResetPlatform();
    Create(flag);
    flushes_after_create[flag] = CallCount(Op::kFlush);
    ASSERT_EQ(VZMpegSystemIndex_prepare_stream_pid(writer_.get(), 0x100), VZ_OK);
    ASSERT_EQ(Add(1000, 5, 6), VZ_OK);
    Close();
    flushes_after_close[flag] = CallCount(Op::kFlush);
    files[flag] = Bytes();
    VZCloseFile(file_);
    // Keeps teardown from closing the file again after the last round.
    file_ = 0;
  }
  ASSERT_EQ(files[0].size(), files[1].size());
  for (size_t i = 0; i < files[0].size(); ++i) {
    // Works in both directions: bytes must match everywhere except at the flag's offset, and there
    // they must differ.
    EXPECT_EQ(files[0][i] == files[1][i], i != raw::kFlushFlag) << "byte " << i;
  }
  EXPECT_EQ(flushes_after_create[0], 0u);
  EXPECT_EQ(flushes_after_create[1], 0u);
  EXPECT_EQ(flushes_after_close[0], 0u);
  // Stream record + 256 section records; an entry opening a section writes
  // 1 + 16 + 2 + 4 times; close writes the finished byte.
  EXPECT_EQ(flushes_after_close[1], 1u + 256u + 23u + 1u);
}

// The third PTS is 524288 + 100, which gives key 1 and offset 100, so it opens a second coarse
// record while the first two entries share key 0.
TEST_F(WriterTest, ThreeEntriesGiveTheExactRecords) {
  CreatePrepared();
  ASSERT_EQ(Add(0, 1000, 11), VZ_OK);
  ASSERT_EQ(Add(100, 2000, 22), VZ_OK);
  ASSERT_EQ(Add(kTick19 + 100, 3000, 33), VZ_OK);
  Close();
  const std::string &bytes = Bytes();
  const raw::Section s0 = raw::ReadSection(bytes, kSectionTable, 0);
  EXPECT_EQ(s0.present, 1);
  EXPECT_EQ(s0.start, 0u);
  // The section's last PTS is whole, not cut to 19 bits as in the fine record: 524388 here.
  EXPECT_EQ(s0.last, kTick19 + 100);
  EXPECT_EQ(s0.base, 0u);
  EXPECT_EQ(s0.block, kFirstBlock);
  EXPECT_EQ(s0.coarse_count, 2u);
  EXPECT_EQ(s0.fine_count, 3u);
  EXPECT_EQ(raw::ReadSection(bytes, kSectionTable, 1).present, 0);
  EXPECT_EQ(raw::ReadCoarse(bytes, kFirstBlock, 0), (Coarse{0, 0, 2}));
  // A coarse record holds its key, the index of its first fine record and the number of them: key
  // 1 starts at fine record 2 and has one.
  EXPECT_EQ(raw::ReadCoarse(bytes, kFirstBlock, 1), (Coarse{1, 2, 1}));
  for (uint32_t k = 2; k < 16; ++k) {
    EXPECT_EQ(raw::ReadCoarse(bytes, kFirstBlock, k), (Coarse{0, 0, 0}));
  }
  EXPECT_EQ(raw::ReadFine(bytes, kFirstBlock, 0), (Fine{0, 1000, 11}));
  EXPECT_EQ(raw::ReadFine(bytes, kFirstBlock, 1), (Fine{100, 2000, 22}));
  EXPECT_EQ(raw::ReadFine(bytes, kFirstBlock, 2), (Fine{100, 3000, 33}));
  // The coarse part takes its full 16 slots even with two in use; the fine part grows by one
  // record per entry.
  EXPECT_EQ(bytes.size(), kFirstBlock + kCoarseBlock + 3 * kFineRecord);
}

// Keys 0 to 15 fill the coarse slots of the first section. A further entry with key 15 still fits,
// since it needs no new slot; key 16 does need one and moves to a new section.
TEST_F(WriterTest, SeventeenthBucketOpensASectionStartingAtItsEntry) {
  CreatePrepared();
  for (uint64_t k = 0; k < 16; ++k) {
    ASSERT_EQ(Add(k * kTick19 + 7), VZ_OK);
  }
  ASSERT_EQ(Add(15 * kTick19 + 9), VZ_OK);  // same bucket: stays
  ASSERT_EQ(Add(16 * kTick19 + 3), VZ_OK);
  Close();
  const raw::Section s0 = raw::ReadSection(Bytes(), kSectionTable, 0);
  const raw::Section s1 = raw::ReadSection(Bytes(), kSectionTable, 1);
  EXPECT_EQ(s0.coarse_count, 16u);
  EXPECT_EQ(s0.fine_count, 17u);
  EXPECT_EQ(s1.present, 1);
  EXPECT_EQ(s1.start, 16 * kTick19 + 3);
  // The new block follows the 17 fine records of the first section directly, without padding.
  EXPECT_EQ(s1.block, kFirstBlock + kCoarseBlock + 17 * kFineRecord);
  EXPECT_EQ(s1.coarse_count, 1u);
  // Keys count from the PTS base and not from the section's start, so this one is 16, while the
  // fine index starts again at 0.
  EXPECT_EQ(raw::ReadCoarse(Bytes(), s1.block, 0), (Coarse{16, 0, 1}));
}

// The keys come as 0, 1, 0. The third entry does not go back to the first record with key 0 but
// opens another, so a PTS that jumps back and forth uses up coarse slots.
TEST_F(WriterTest, KeysAreComparedOnlyWithTheLatestCoarseRecord) {
  CreatePrepared();
  ASSERT_EQ(Add(5), VZ_OK);
  ASSERT_EQ(Add(kTick19 + 5), VZ_OK);
  ASSERT_EQ(Add(6), VZ_OK);
  Close();
  EXPECT_EQ(raw::ReadSection(Bytes(), kSectionTable, 0).coarse_count, 3u);
  EXPECT_EQ(raw::ReadCoarse(Bytes(), kFirstBlock, 2), (Coarse{0, 2, 1}));
}

// 2^32 shifted right by 19 is 2^13, the key; the remaining 5 is the offset.
TEST_F(WriterTest, RelativePtsSplitsIntoKeyAndOffset) {
  CreatePrepared();
  ASSERT_EQ(Add((uint64_t{1} << 32) + 5, 9, 8), VZ_OK);
  Close();
  EXPECT_EQ(raw::ReadCoarse(Bytes(), kFirstBlock, 0), (Coarse{1u << 13, 0, 1}));
  EXPECT_EQ(raw::ReadFine(Bytes(), kFirstBlock, 0), (Fine{5, 9, 8}));
}

// Both entries have key 0, as 1500 - 400 = 1100 is still below 524288, so the change of base alone
// opens the section. Its start is the relative 1100, and reading adds the base of 400 back to give
// 1500.
TEST_F(WriterTest, BaseIncrementOpensASectionWithTheNewBase) {
  CreatePrepared();
  ASSERT_EQ(Add(1000), VZ_OK);
  ASSERT_EQ(Add(1000 + 500, 0, 0, 400), VZ_OK);  // same key after the new base
  Close();
  const raw::Section s1 = raw::ReadSection(Bytes(), kSectionTable, 1);
  EXPECT_EQ(s1.present, 1);
  EXPECT_EQ(s1.base, 400u);
  EXPECT_EQ(s1.start, 1100u);
  EXPECT_EQ(ReadAllEntries(kName).at(1).pts, 1500u);
}

// Entries with equal keys otherwise share a coarse record, but with the largest 32-bit key three
// entries make three records of one entry each. Reading must still give their exact PTS.
TEST_F(WriterTest, TopKeyOpensACoarseRecordForEveryEntry) {
  CreatePrepared();
  const uint64_t top = uint64_t{0xFFFFFFFF} << 19;
  ASSERT_EQ(Add(top + 1), VZ_OK);
  ASSERT_EQ(Add(top + 2), VZ_OK);
  ASSERT_EQ(Add(top + 3), VZ_OK);
  Close();
  EXPECT_EQ(raw::ReadSection(Bytes(), kSectionTable, 0).coarse_count, 3u);
  EXPECT_EQ(raw::ReadCoarse(Bytes(), kFirstBlock, 1), (Coarse{0xFFFFFFFF, 1, 1}));
  const std::vector<Entry> read = ReadAllEntries(kName);
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[2].pts, top + 3);
}

TEST_F(WriterTest, FirstPtsIsStoredOnceAndLastPtsRelativeToTheBase) {
  CreatePrepared();
  ASSERT_EQ(Add(5000), VZ_OK);
  ASSERT_EQ(VZMpegSystemIndex_set_first_last_pts(writer_.get(), 5000, 0, 1), VZ_OK);
  // A second first PTS is accepted with VZ_OK but changes nothing: 5000 stays.
  ASSERT_EQ(VZMpegSystemIndex_set_first_last_pts(writer_.get(), 777, 0, 1), VZ_OK);
  ASSERT_EQ(Add(9000, 0, 0, 3000), VZ_OK);
  // The base is 3000 by now, so 9000 is stored as 6000; the result depends on this call coming
  // after the add that moved the base.
  ASSERT_EQ(VZMpegSystemIndex_set_first_last_pts(writer_.get(), 0, 9000, 0), VZ_OK);
  Close();
  EXPECT_EQ(raw::ReadStream(Bytes(), 0).first_pts, 5000u);
  EXPECT_EQ(raw::ReadStream(Bytes(), 0).last_pts, 6000u);
}

TEST_F(WriterTest, RefusedSectionBeyondTheLastLeavesNoTrace) {
  CreatePrepared();
  for (uint64_t s = 0; s < 256; ++s) {
    // Each increment of 1 opens a section, so 256 entries fill the table and the base ends at 255.
    // The relative PTS stays at 1000 throughout.
    ASSERT_EQ(Add(1000 + s, s, 0, s == 0 ? 0 : 1), VZ_OK);
  }
  const std::string before = Bytes();
  // One more change of base would need a 257th section.
  EXPECT_EQ(Add(5000, 1, 2, 1), VZ_ERROR);
  EXPECT_EQ(Bytes(), before);
  // The refused increment is forgotten: a later entry joins the last section
  // under its base and reads back exactly.
  ASSERT_EQ(Add(1300, 77, 88), VZ_OK);
  Close();
  const std::vector<Entry> read = ReadAllEntries(kName);
  ASSERT_EQ(read.size(), 257u);
  EXPECT_EQ(read.back(), (Entry{1300, 77, 88}));
}

// A 32-bit key and a 19-bit offset hold 51 bits together. 2^51 is thus the first value that does
// not fit, and 2^51 - 1 splits into key 0xFFFFFFFF and offset 524287.
TEST_F(WriterTest, RelativePtsBeyondFiftyOneBitsIsRefusedWithoutTrace) {
  CreatePrepared();
  ASSERT_EQ(Add(1000, 1, 1), VZ_OK);
  const std::string before = Bytes();
  // 500 - 900 wraps round to a value close to 2^64, so the limit of 51 bits catches it too.
  EXPECT_EQ(Add(500, 2, 2, 900), VZ_ERROR);  // below the new base
  EXPECT_EQ(Add(uint64_t{1} << 51, 3, 3), VZ_ERROR);
  EXPECT_EQ(Bytes(), before);
  ASSERT_EQ(Add((uint64_t{1} << 51) - 1, 4, 4), VZ_OK);  // the largest that fits
  // The absolute PTS is beyond 51 bits, but less the increment of 100 it is again 2^51 - 1; the
  // limit applies to the relative value.
  ASSERT_EQ(Add((uint64_t{1} << 51) - 1 + 100, 5, 5, 100), VZ_OK);
  Close();
  EXPECT_EQ(ReadAllEntries(kName),
            (std::vector<Entry>{
                {1000, 1, 1}, {(uint64_t{1} << 51) - 1, 4, 4}, {(uint64_t{1} << 51) + 99, 5, 5}}));
}

// A failed add leaves the increment taken or not; get_pts_base tells which,
// where the status (VZ_ERROR for both a refusal and a short write) does not.
TEST_F(WriterTest, ThePtsBaseTellsARefusalFromAFailedWrite) {
  // The fault kind counts only where fault is true. A base_after of 0 means the increment was not
  // taken, 5000 that it was.
  const struct {
    const char *what;
    uint64_t pts;
    bool fault;
    FaultKind kind;
    VZStatus status;
    uint64_t base_after;
  } cases[] = {
      {"below the new base: refused", 1000, false, FaultKind::kFail, VZ_ERROR, 0},
      {"beyond 51 bits: refused", uint64_t{1} << 60, false, FaultKind::kFail, VZ_ERROR, 0},
      {"a short write: taken", 9000, true, FaultKind::kShort, VZ_ERROR, 5000},
      {"a failed write: taken", 9000, true, FaultKind::kFail, kTestIoError, 5000},
      {"appended", 9000, false, FaultKind::kFail, VZ_OK, 5000},
  };
  for (const auto &c : cases) {
    // Lets go of the previous round's writer and file before the platform is reset; CreatePrepared
    // then puts new ones in their place.
    writer_.Reset();
    if (file_ != 0) {
      VZCloseFile(file_);
    }
    ResetPlatform();
    CreatePrepared();
    // Starts at a wrong value, so the 0 expected below has to come from the call.
    uint64_t base = 1;
    ASSERT_EQ(VZMpegSystemIndex_get_pts_base(writer_.get(), &base), VZ_OK);
    EXPECT_EQ(base, 0u) << c.what;
    if (c.fault) {
      // Armed after the stream is prepared, so call number 1 is the first write of the add itself.
      ArmFault({Op::kWrite, 1, c.kind, kTestIoError, 0});
    }
    EXPECT_EQ(Add(c.pts, 1, 2, 5000), c.status) << c.what;
    ClearFault();
    ASSERT_EQ(VZMpegSystemIndex_get_pts_base(writer_.get(), &base), VZ_OK);
    EXPECT_EQ(base, c.base_after) << c.what;
    // Given again only when it was not taken, the next entry lands on the
    // base the recorder meant.
    ASSERT_EQ(Add(12000, 3, 4, base == 0 ? 5000 : 0), VZ_OK) << c.what;
    Close();
    Handle reader;
    OpenReader(kName, &reader);
    const std::vector<Entry> read = ReadForward(reader.get());
    ASSERT_FALSE(read.empty()) << c.what;
    // Reading forward to the end leaves the last entry as the reader's current one, which is what
    // the next call fetches.
    VZMpegSystemIndexEntry last = {};
    ASSERT_EQ(VZMpegSystemIndex_get_current_entry_extended(reader.get(), &last), VZ_OK);
    EXPECT_EQ(last.pts, 12000u) << c.what;
    // 12000 - 5000. An increment that was lost would give 12000 here, and one counted twice 2000.
    EXPECT_EQ(last.relative_pts, 7000u) << c.what;
  }
  EXPECT_EQ(VZMpegSystemIndex_get_pts_base(writer_.get(), nullptr), VZ_INVALID_POINTER);
  uint64_t base = 0;
  EXPECT_EQ(VZMpegSystemIndex_get_pts_base(nullptr, &base), VZ_INVALID_POINTER);
  Handle reader;
  OpenReader(kName, &reader);
  EXPECT_EQ(VZMpegSystemIndex_get_pts_base(reader.get(), &base), VZ_ERROR);
}

// A null handle, a null result pointer or file 0 gives VZ_INVALID_POINTER, whereas a valid handle
// in the wrong state gives VZ_ERROR.
TEST_F(WriterTest, CallsOutOfStateAreRefused) {
  Create();
  EXPECT_EQ(Add(1), VZ_ERROR);
  EXPECT_EQ(VZMpegSystemIndex_set_first_last_pts(writer_.get(), 1, 1, 1), VZ_ERROR);
  ASSERT_EQ(VZMpegSystemIndex_prepare_stream_pid(writer_.get(), 0x100), VZ_OK);
  const std::string before = Bytes();
  // A PID can be prepared once; the repeat must not touch the file.
  EXPECT_EQ(VZMpegSystemIndex_prepare_stream_pid(writer_.get(), 0x100), VZ_ERROR);
  EXPECT_EQ(Bytes(), before);
  EXPECT_EQ(VZMpegSystemIndex_prepare_stream_pid(nullptr, 1), VZ_INVALID_POINTER);
  EXPECT_EQ(VZMpegSystemIndex_add_next_entry(nullptr, 1, 1, 1, 0), VZ_INVALID_POINTER);
  EXPECT_EQ(VZMpegSystemIndex_create(nullptr, file_, 0), VZ_INVALID_POINTER);
  VZMpegSystemIndex *none = nullptr;
  EXPECT_EQ(VZMpegSystemIndex_create(&none, 0, 0), VZ_INVALID_POINTER);
  EXPECT_EQ(VZMpegSystemIndex_close(nullptr), VZ_INVALID_POINTER);
}

TEST_F(WriterTest, PrepareOnAReaderIsRefused) {
  CreatePrepared();
  Close();
  Handle reader;
  OpenReader(kName, &reader);
  // 0x200 is not in the index, so the refusal comes from the handle being a reader and not from a
  // repeated PID.
  EXPECT_EQ(VZMpegSystemIndex_prepare_stream_pid(reader.get(), 0x200), VZ_ERROR);
  EXPECT_EQ(VZMpegSystemIndex_add_next_entry(reader.get(), 1, 1, 1, 0), VZ_ERROR);
}

TEST_F(WriterTest, FurtherStreamsGetTablesOfTheirOwnAtTheEnd) {
  CreatePrepared(0, 0x100);
  ASSERT_EQ(Add(100, 1, 1), VZ_OK);
  ASSERT_EQ(Add(200, 2, 2), VZ_OK);
  // The second stream's section table is expected exactly here, after the first stream's entries.
  const uint64_t end_of_first = Bytes().size();
  ASSERT_EQ(VZMpegSystemIndex_prepare_stream_pid(writer_.get(), 0x200), VZ_OK);
  EXPECT_EQ(raw::ReadStream(Bytes(), 1).section_table, end_of_first);
  // An add names no PID: it goes to the stream prepared last, and so does the first PTS set below.
  ASSERT_EQ(Add(300, 3, 3), VZ_OK);
  ASSERT_EQ(VZMpegSystemIndex_set_first_last_pts(writer_.get(), 300, 0, 1), VZ_OK);
  // With the two streams above, these 30 make 32, the most an index takes; the next prepare is
  // refused.
  for (uint32_t pid = 0x300; pid < 0x300 + 30; ++pid) {
    ASSERT_EQ(VZMpegSystemIndex_prepare_stream_pid(writer_.get(), pid), VZ_OK);
  }
  const std::string before = Bytes();
  EXPECT_EQ(VZMpegSystemIndex_prepare_stream_pid(writer_.get(), 0x999), VZ_ERROR);
  EXPECT_EQ(Bytes(), before);
  Close();

  EXPECT_EQ(ReadAllEntries(kName, 0x100), (std::vector<Entry>{{100, 1, 1}, {200, 2, 2}}));
  EXPECT_EQ(ReadAllEntries(kName, 0x200), (std::vector<Entry>{{300, 3, 3}}));
  EXPECT_EQ(raw::ReadStream(Bytes(), 1).first_pts, 300u);  // the second stream's
  EXPECT_EQ(raw::ReadStream(Bytes(), 0).first_pts, 0u);    // the first stream's stays unset
  VZStatus status = VZ_OK;
  EXPECT_TRUE(ReadAllEntries(kName, 0x301, &status).empty());
  EXPECT_EQ(status, VZ_ERROR);  // prepared, no section yet
}

TEST_F(WriterTest, CloseLeavesTheCallersFileOpenAndSetsFinished) {
  CreatePrepared();
  ASSERT_EQ(Add(1), VZ_OK);
  Close();
  EXPECT_EQ(Bytes()[raw::kFinished], 1);
  EXPECT_EQ(OpenHandleCount(), 1u);  // the caller's
}

// When the finished byte cannot be written, the handle still belongs to the caller, who can close
// again. Hence get() for the first try and release() for the second.
TEST_F(WriterTest, CloseWhoseFinishedByteFailsKeepsTheHandle) {
  CreatePrepared();
  ArmFault({Op::kWrite, 1, FaultKind::kFail, kTestIoError});
  EXPECT_EQ(VZMpegSystemIndex_close(writer_.get()), kTestIoError);
  EXPECT_EQ(Bytes()[raw::kFinished], 0);
  ClearFault();
  EXPECT_EQ(VZMpegSystemIndex_close(writer_.release()), VZ_OK);
  EXPECT_EQ(Bytes()[raw::kFinished], 1);
}

// A failed seek differs from a failed write: close returns VZ_OK and the handle is gone, so it is
// released at once. The finished byte left at 0 is the sign that the index was not completed.
TEST_F(WriterTest, CloseWhoseSeekFailsReleasesTheHandleUnfinished) {
  CreatePrepared();
  ArmFault({Op::kSeek, 1, FaultKind::kFail, kTestIoError});
  EXPECT_EQ(VZMpegSystemIndex_close(writer_.release()), VZ_OK);
  EXPECT_EQ(Bytes()[raw::kFinished], 0);
}

TEST_F(WriterTest, CreateFailuresMakeNoHandle) {
  struct Case {
    Fault fault;
    VZStatus expected;
  };
  // In a fault, the number after the operation says which call of that kind goes wrong, and the
  // last one how much a short write still moves. A failed write passes on the platform's status,
  // while a short one becomes VZ_ERROR.
  const Case cases[] = {
      {{Op::kWrite, 1, FaultKind::kFail, kTestIoError}, kTestIoError},
      {{Op::kWrite, 4, FaultKind::kShort, VZ_OK, 0}, VZ_ERROR},
      {{Op::kWrite, 20, FaultKind::kShort, VZ_OK, 3}, VZ_ERROR},
      {{Op::kPosition, 2, FaultKind::kFail, kTestIoError}, kTestIoError},
      {{Op::kMalloc, 1, FaultKind::kFail}, VZ_NO_MEMORY},
  };
  for (const Case &c : cases) {
    ResetPlatform();
    const VZFile file = VZOpenFile(kName.c_str(), VZ_OPEN_WRITE);
    ArmFault(c.fault);
    // A marker that is not null and is never followed: create must leave it as it is when it
    // fails.
    VZMpegSystemIndex *handle = reinterpret_cast<VZMpegSystemIndex *>(&file_);
    EXPECT_EQ(VZMpegSystemIndex_create(&handle, file, 0), c.expected);
    EXPECT_EQ(handle, reinterpret_cast<VZMpegSystemIndex *>(&file_));
    // Checked in each round, so a leak is reported with the fault that caused it.
    EXPECT_EQ(LiveAllocationCount(), 0u);
    VZCloseFile(file);
  }
}

TEST_F(WriterTest, PrepareFailureKeepsTheHandleUsable) {
  Create();
  // Prepare writes a stream record and 256 section records, so its tenth write comes before the
  // table is complete.
  ArmFault({Op::kWrite, 10, FaultKind::kShort, VZ_OK, 5});
  EXPECT_EQ(VZMpegSystemIndex_prepare_stream_pid(writer_.get(), 0x100), VZ_ERROR);
  ClearFault();
  // The stream was counted; the next one gets a table of its own.
  EXPECT_EQ(VZMpegSystemIndex_prepare_stream_pid(writer_.get(), 0x100), VZ_ERROR);
  ASSERT_EQ(VZMpegSystemIndex_prepare_stream_pid(writer_.get(), 0x101), VZ_OK);
  ASSERT_EQ(Add(10, 20, 30), VZ_OK);
  Close();
  EXPECT_EQ(ReadAllEntries(kName, 0x101), (std::vector<Entry>{{10, 20, 30}}));
}

// The workload touches every path of an append: a first section, entries in
// the same bucket, new buckets, a base change, a rollover after 16 buckets.
std::vector<Entry> SweepWorkload() {
  std::vector<Entry> entries;
  uint64_t position = 188;
  auto add = [&](uint64_t pts, uint64_t increment = 0) {
    // Position and tag change together from entry to entry (188 and 1, then 752 and 4), so
    // mixed-up entries show when read back.
    entries.push_back({pts, position, static_cast<uint32_t>(position / 188), increment});
    position += 188 * 3;
  };
  add(90000);
  add(90000 + 3600);
  add(90000 + kTick19);
  add(90000 + kTick19 + 100);
  // The increment is negative, modulo 2^64. It makes the relative PTS 90000 + 524288 + 2000 =
  // 616288, just after the previous 614388, although the absolute PTS falls back to 5000.
  add(5000, uint64_t{0} - (90000 + kTick19 + 2000) + 5000);  // timeline restarts
  // The restart entry has key 1 in its new section, and k = 1 to 15 fill the other 15 coarse
  // slots. So k = 16 causes the rollover and k = 17 adds a second bucket after it.
  for (uint64_t k = 1; k <= 17; ++k) {
    add(5000 + k * kTick19);
  }
  add(5000 + 17 * kTick19 + 50);
  return entries;
}

// One kind of fault to sweep over the appends; moved matters for a short call, as the amount that
// still gets through.
struct SweepFault {
  Op op;
  FaultKind kind;
  uint32_t moved;
};

// Appends the workload with the nth platform call of a kind failing; returns
// false once a run completes without the fault firing.
bool RunSweep(const SweepFault &kind, uint64_t nth) {
  ResetPlatform();
  const std::vector<Entry> workload = SweepWorkload();
  const VZFile file = VZOpenFile(kName.c_str(), VZ_OPEN_WRITE);
  VZMpegSystemIndex *writer = nullptr;
  EXPECT_EQ(VZMpegSystemIndex_create(&writer, file, 0), VZ_OK);
  EXPECT_EQ(VZMpegSystemIndex_prepare_stream_pid(writer, 0x100), VZ_OK);
  // Armed after create and prepare, so the count covers the calls made by the appends.
  ArmFault({kind.op, nth, kind.kind, kTestIoError, kind.moved});
  std::vector<Entry> appended;
  // A failed add may or may not have left its entry in the file. The two lists are the allowed
  // outcomes, without it and with it, and the file must match one of them exactly.
  std::vector<Entry> with_failed;
  for (const Entry &e : workload) {
    // Noted before the call, so that a failure is accepted only from the add during which the
    // fault fired and not from a later one.
    const bool fired_before = FaultFired();
    const VZStatus status =
        VZMpegSystemIndex_add_next_entry(writer, e.pts, e.position, e.tag, e.base_increment);
    if (status == VZ_OK) {
      appended.push_back(e);
      with_failed.push_back(e);
    } else {
      EXPECT_TRUE(FaultFired() && !fired_before) << "only the faulty call may fail";
      EXPECT_EQ(status, kind.kind == FaultKind::kFail ? kTestIoError : VZ_ERROR);
      with_failed.push_back(e);
    }
  }
  const bool fired = FaultFired();
  // Cleared before close: a fault that has not fired yet would otherwise hit the write of the
  // finished byte.
  ClearFault();
  EXPECT_EQ(VZMpegSystemIndex_close(writer), VZ_OK);
  VZCloseFile(file);
  const std::vector<Entry> read = ReadAllEntries(kName);
  EXPECT_TRUE(read == appended || read == with_failed)
      << "fault at call " << nth << ": read " << read.size() << " entries, appended "
      << appended.size();
  return fired;
}

TEST(WriterFaultSweep, EveryFailedOrShortCallLeavesExactEntries) {
  const SweepFault kinds[] = {
      {Op::kWrite, FaultKind::kFail, 0},  {Op::kWrite, FaultKind::kShort, 0},
      {Op::kWrite, FaultKind::kShort, 1}, {Op::kWrite, FaultKind::kShort, 11},
      {Op::kSeek, FaultKind::kFail, 0},
  };
  uint64_t total = 0;
  for (const SweepFault &kind : kinds) {
    uint64_t runs = 0;
    // Calls are counted from 1, and the loop ends with the first run that completes before its nth
    // call, so runs is the number of calls that were made to fail.
    while (RunSweep(kind, runs + 1)) {
      ++runs;
      // Stops at the first broken run, as later ones would probably repeat the same report many
      // times.
      if (::testing::Test::HasFailure()) {
        return;
      }
    }
    // Guards against an empty sweep: if the fault never fired, the loop would end at once with
    // nothing tested.
    EXPECT_GT(runs, 100u);
    total += runs;
  }
  std::printf("[ figures  ] add_next_entry: %llu runs with one call failing or short\n",
              static_cast<unsigned long long>(total));
}

}  // namespace
}  // namespace vz::test
