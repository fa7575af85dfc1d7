// A reader on damaged index files: whatever the bytes say, every call
// returns, walks end, and nothing is reported that is not in the file.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/index_helpers.h"
#include "support/index_layout.h"
#include "support/memory_platform.h"
#include "vz_mpeg_system_index.h"

namespace vz::test {
namespace {

// Writes a sound index, damages its bytes in one specific way and then runs a reader over it. Each
// Mutation pairs an edit of the file with what a forward walk may still return, from nothing at
// all up to every entry. Exercise makes the reader calls and limits the walks by the file size, so
// an endless one shows up as a failure. The test then compares the walk with the fixture and
// checks memory use.
constexpr uint64_t T = uint64_t{1} << 19;
using namespace raw;
constexpr uint64_t kSection0 = SectionAt(kFirstSectionTable, 0);
constexpr uint64_t kSection1 = SectionAt(kFirstSectionTable, 1);
constexpr uint64_t kBlock0 = kFirstBlock;
constexpr uint64_t kStream0 = StreamAt(0);
const std::string kName = "d.idx";

// Two sections, several buckets, an unfinished-looking tail is not needed:
// the fixture is a complete, finished index.
std::vector<Entry> Fixture() {
  std::vector<Entry> entries;
  for (uint64_t i = 0; i < 12; ++i) {
    entries.push_back({i * T / 2, 188 * i, static_cast<uint32_t>(i), 0});
  }
  // The base becomes 1000 - 6T, negative modulo 2^64, so the relative PTS is 1000 - (1000 - 6T) =
  // 6T. That is T / 2 after the 5.5T of the twelfth entry, the same step as before. The last entry
  // keeps this base and lies at 6T + 1000.
  entries.push_back({1000, 50000, 77, 1000 - 6 * T});
  entries.push_back({2000, 50100, 78, 0});
  return entries;
}

// What the forward walk is compared with after the damage. kNoHandle is also met when load and
// select succeed but the walk yields nothing.
enum class Expect {
  kNoHandle,    // load or select refuses the file
  kAllEntries,  // the damage is outside what the reader uses
  kPrefix,      // a walk yields a prefix of the entries (possibly empty)
  kAnything,    // no promise on content, only that every call returns
};

struct Mutation {
  const char *name;
  std::function<void(std::string &)> apply;
  Expect expect;
};

std::vector<Mutation> Mutations() {
  auto truncate_to = [](uint64_t size) {
    // Only ever shortens the file: a size beyond its end leaves it as it is. The size is captured
    // by value because the edit runs long after this function has returned.
    return [size](std::string &b) { b.resize(std::min<uint64_t>(size, b.size())); };
  };
  auto put32 = [](uint64_t at, uint32_t value) {
    return [at, value](std::string &b) { PutBeAt(b, at, 4, value); };
  };
  // The cases need different outcomes for similar damage. A file cut within the header or stream
  // table cannot be opened, while one cut in the section table or later still gives the entries
  // before the cut. A fine count in the section record that is far too high must cost no entries,
  // but a count of 0 may.
  return {
      {"TruncatedHeader", truncate_to(kHeaderSize - 1), Expect::kNoHandle},
      {"TruncatedStreamTable", truncate_to(kStream0 + 20), Expect::kNoHandle},
      {"TruncatedSectionTable", truncate_to(kSection0 + 20), Expect::kPrefix},
      {"TruncatedInCoarseBlock", truncate_to(kBlock0 + 30), Expect::kPrefix},
      {"TruncatedInFineRecords", truncate_to(FineAt(kBlock0, 5) + 7), Expect::kPrefix},
      {"LastRecordCut", [](std::string &b) { b.resize(b.size() - 8); }, Expect::kPrefix},
      {"CoarseCountAbove16", put32(kSection0 + kSectionCoarseCount, 17), Expect::kAnything},
      {"CoarseCountHuge", put32(kSection0 + kSectionCoarseCount, 0xFFFFFFFF), Expect::kAnything},
      {"CoarseCountZero", put32(kSection0 + kSectionCoarseCount, 0), Expect::kAnything},
      {"FineCountHuge", put32(kSection0 + kSectionFineCount, 0xFFFFFFFF), Expect::kAllEntries},
      {"FineCountZero", put32(kSection0 + kSectionFineCount, 0), Expect::kAnything},
      {"FirstFineBeyondRecords", put32(CoarseAt(kBlock0, 1) + kCoarseFirstFine, 100000),
       Expect::kAnything},
      {"FirstFineHuge", put32(CoarseAt(kBlock0, 0) + kCoarseFirstFine, 0xFFFFFFFF),
       Expect::kAnything},
      {"CoarseFineCountHuge", put32(CoarseAt(kBlock0, 0) + kCoarseFineCount, 0xFFFFFFFF),
       Expect::kAnything},
      {"BlockBeyondFile", put32(kSection1 + kSectionBlock, 0xFFFFFF00), Expect::kAnything},
      {"BlockAtHeader", put32(kSection0 + kSectionBlock, 0), Expect::kAnything},
      {"SectionTableBeyondFile", put32(kStream0 + kStreamSectionTable, 0xFFFFFFF0),
       Expect::kNoHandle},
      {"SectionTableAtHeader", put32(kStream0 + kStreamSectionTable, 0), Expect::kAnything},
      {"AllSectionsPresent",
       [](std::string &b) {
         // at() throws on an offset outside the file instead of writing past its end.
         for (uint32_t s = 0; s < 256; ++s) b.at(SectionAt(kFirstSectionTable, s)) = 1;
       },
       Expect::kAnything},
      {"AllSectionsPresentWithHugeCounts",
       [](std::string &b) {
         for (uint32_t s = 0; s < 256; ++s) {
           const uint64_t at = SectionAt(kFirstSectionTable, s);
           b.at(at) = 1;
           PutBeAt(b, at + kSectionCoarseCount, 4, 0xFFFFFFFF);
           PutBeAt(b, at + kSectionFineCount, 4, 0xFFFFFFFF);
         }
       },
       Expect::kAnything},
      {"GarbageSecondStream",
       [](std::string &b) {
         // The second stream claims a section table at offset 7, inside the header. The test
         // selects with 0 and still expects every entry, so a bad neighbour must not affect the
         // stream being read.
         b.at(StreamAt(1)) = 1;
         PutBeAt(b, StreamAt(1) + kStreamSectionTable, 4, 7);
       },
       Expect::kAllEntries},
      {"Unfinished", [](std::string &b) { b.at(kFinished) = 0; }, Expect::kAllEntries},
  };
}

// VZ_INVALID_POINTER is left out on purpose of the check: Exercise passes no null pointers, so
// that status would be wrong here.
bool IsKnownStatus(VZStatus status) {
  return status == VZ_OK || status == VZ_PENDING || status == VZ_ERROR ||
         status == VZ_NO_MORE_ENTRIES || status == VZ_NO_MEMORY;
}

// Drives every reader call; returns the forward walk's entries.
std::vector<Entry> Exercise(VZMpegSystemIndex *reader, uint64_t file_size) {
  std::vector<Entry> forward;
  Entry e;
  VZStatus status;
  size_t steps = 0;
  while ((status = VZMpegSystemIndex_get_next_entry(reader, &e.pts, &e.position, &e.tag)) ==
         VZ_OK) {
    forward.push_back(e);
    EXPECT_EQ(CurrentEntry(reader), e);
    // A walk may give at most one entry per 16 bytes of file, plus 10. For 1600 bytes that is 110,
    // and the 111th counts as a walk that does not end. The break then keeps the test from
    // hanging.
    if (++steps > file_size / 16 + 10) {
      ADD_FAILURE() << "forward walk does not end";
      break;
    }
  }
  EXPECT_TRUE(IsKnownStatus(status)) << status;
  steps = 0;
  // Starts where the forward walk stopped, so it covers the same entries in reverse under the same
  // limit.
  while ((status = VZMpegSystemIndex_get_previous_entry(reader, &e.pts, &e.position, &e.tag)) ==
         VZ_OK) {
    if (++steps > file_size / 16 + 10) {
      ADD_FAILURE() << "backward walk does not end";
      break;
    }
  }
  EXPECT_TRUE(IsKnownStatus(status)) << status;
  // The targets run from the first entry to far beyond the last, up to the largest 64-bit value.
  // The hint 188 * 5 is the position of the sixth fixture entry.
  for (const uint64_t target : {uint64_t{0}, uint64_t{1000}, 3 * T, 100 * T, ~uint64_t{0}}) {
    for (const uint64_t hint : {uint64_t{0}, uint64_t{188 * 5}, uint64_t{VZ_SEEK_RELATIVE}}) {
      status = VZMpegSystemIndex_seek(reader, target, hint);
      EXPECT_TRUE(IsKnownStatus(status)) << status;
      if (status == VZ_OK) {
        // Once a seek has succeeded the cursor must be readable, though which entry it found is
        // not checked.
        Entry found = CurrentEntry(reader);
        (void)found;
      }
    }
  }
  EXPECT_TRUE(IsKnownStatus(VZMpegSystemIndex_seek_ms(reader, 60000)));
  VZMpegSystemIndexInfo info;
  EXPECT_TRUE(IsKnownStatus(VZMpegSystemIndex_get_info(reader, &info)));
  return forward;
}

class DamagedIndexTest : public ::testing::TestWithParam<Mutation> {
 protected:
  void SetUp() override { ResetPlatform(); }
};

TEST_P(DamagedIndexTest, EveryCallReturnsAndNothingFalseIsReported) {
  const std::vector<Entry> entries = Fixture();
  WriteIndex(kName, entries);
  std::string &bytes = FileBytes(kName);
  GetParam().apply(bytes);
  // Measured after the damage, so that the limits on steps and memory follow the file the reader
  // really sees.
  const uint64_t size = bytes.size();

  Handle reader;
  VZStatus status = VZMpegSystemIndex_load_file(reader.out(), kName.c_str());
  if (status == VZ_OK) {
    status = VZMpegSystemIndex_select_stream_pid(reader.get(), 0);
  }
  std::vector<Entry> walked;
  if (status == VZ_OK) {
    walked = Exercise(reader.get(), size);
  }
  switch (GetParam().expect) {
    case Expect::kNoHandle:
      EXPECT_TRUE(status != VZ_OK || walked.empty());
      break;
    case Expect::kAllEntries:
      EXPECT_EQ(walked, entries);
      break;
    case Expect::kPrefix:
      ASSERT_LE(walked.size(), entries.size());
      // The range is safe because the ASSERT above has ruled out a walk longer than the fixture.
      // An empty walk passes as an empty prefix.
      EXPECT_EQ(walked, std::vector<Entry>(entries.begin(), entries.begin() + walked.size()));
      break;
    case Expect::kAnything:
      break;
  }
  // The reader must be closed first, or its own memory would count as a leak.
  reader.Reset();
  // Counts read from the file, such as 0xFFFFFFFF, must not decide how much is allocated. The
  // limit is twice the file size, but at least 65536 bytes for small or truncated files.
  EXPECT_LE(LargestAllocation(), std::max<uint64_t>(size * 2, 1 << 16));
  EXPECT_EQ(LiveAllocationCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Mutations, DamagedIndexTest, ::testing::ValuesIn(Mutations()),
                         [](const ::testing::TestParamInfo<Mutation> &param) {
                           // The name becomes part of the test name, so it must be unique and made
                           // of letters, digits and underscores only.
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace vz::test
