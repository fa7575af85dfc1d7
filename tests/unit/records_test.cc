// The record decoders beside their encoders: each pair round-trips, a decoder
// given a record cut short keeps exactly the fields that lie whole in the
// bytes, and both sides agree with bytes laid out independently of the
// library (tests/packaging/expected_index_bytes.c, written by the fixture
// into VZ_EXPECTED_INDEX_DIR).
#include "core/records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vz {
namespace {

using namespace format;

// These comparisons cover each field the constants below set. A field left out here would let a
// decoder that drops it pass.
bool operator==(const StreamEntry &a, const StreamEntry &b) {
  return a.present == b.present && a.pid == b.pid &&
         a.section_table_position == b.section_table_position && a.first_pts == b.first_pts &&
         a.last_pts == b.last_pts;
}
bool operator==(const SectionEntry &a, const SectionEntry &b) {
  return a.present == b.present && a.start == b.start && a.last == b.last && a.base == b.base &&
         a.block_position == b.block_position && a.coarse_count == b.coarse_count &&
         a.fine_count == b.fine_count;
}
bool operator==(const CoarseEntry &a, const CoarseEntry &b) {
  return a.key == b.key && a.first_fine == b.first_fine && a.fine_count == b.fine_count;
}
bool operator==(const FineEntry &a, const FineEntry &b) {
  return a.offset == b.offset && a.position == b.position && a.tag == b.tag;
}

// Every byte of each field distinct, so that a swapped or shifted field shows.
constexpr StreamEntry kStream = {1, 0x01020304, 0x05060708, 0x090A0B0C0D0E0F10, 0x1112131415161718};
// After the present flag the bytes run from 0x01 to 0x24 in order, so a wrong value also tells
// which bytes it was read from.
constexpr SectionEntry kSection = {
    1,          0x0102030405060708, 0x090A0B0C0D0E0F10, 0x1112131415161718,
    0x191A1B1C, 0x1D1E1F20,         0x21222324};
constexpr CoarseEntry kCoarse = {0x01020304, 0x05060708, 0x090A0B0C};
// The offset is the largest that fits below the bucket width of 2^19, so it departs from the
// pattern of distinct bytes.
constexpr FineEntry kFine = {0x0007FFFF, 0xFEDCBA9876543210, 0x89ABCDEF};

TEST(Records, EachDecoderReadsBackWhatItsEncoderWrote) {
  // One buffer serves all four record kinds, so it has to hold the largest of them.
  uint8_t bytes[kSectionRecordSize];
  EncodeStreamRecord(kStream, bytes);
  EXPECT_TRUE(DecodeStreamRecord(bytes) == kStream);
  EncodeSectionRecord(kSection, bytes);
  EXPECT_TRUE(DecodeSectionRecord(bytes) == kSection);
  EncodeCoarseRecord(kCoarse, bytes);
  EXPECT_TRUE(DecodeCoarseRecord(bytes) == kCoarse);
  EncodeFineRecord(kFine, bytes);
  EXPECT_TRUE(DecodeFineRecord(bytes) == kFine);
  // The shortcut that decodes just the offset must agree with the full decoder on the same bytes.
  EXPECT_EQ(DecodeFineOffset(bytes), kFine.offset);
}

TEST(Records, ARecordCutShortKeepsTheFieldsThatCameWhole) {
  uint8_t bytes[kStreamRecordSize];
  EncodeStreamRecord(kStream, bytes);
  // Field ends in file order; a cut keeps the fields ending at or before it.
  const uint32_t ends[] = {kStreamPidOffset, kStreamSectionTableOffset, kStreamFirstPtsOffset,
                           kStreamLastPtsOffset, kStreamRecordSize};
  for (uint32_t size = 0; size <= kStreamRecordSize; ++size) {
    // Starts zeroed, so a field the decoder should not touch is recognised by still being 0.
    StreamEntry got = {};
    const uint32_t fields = DecodeStreamRecordPrefix(bytes, size, &got);
    uint32_t whole = 0;
    // Counts the fields that end within the cut, independently of the decoder. A size that falls
    // inside a field does not count it.
    while (whole < kStreamRecordFields && ends[whole] <= size) {
      ++whole;
    }
    ASSERT_EQ(fields, whole) << size << " bytes";
    EXPECT_EQ(got.present, whole > 0 ? kStream.present : 0) << size;
    EXPECT_EQ(got.pid, whole > 1 ? kStream.pid : 0u) << size;
    EXPECT_EQ(got.section_table_position, whole > 2 ? kStream.section_table_position : 0u) << size;
    EXPECT_EQ(got.first_pts, whole > 3 ? kStream.first_pts : 0u) << size;
    EXPECT_EQ(got.last_pts, whole > 4 ? kStream.last_pts : 0u) << size;
  }
  // Magic, then version 4 with its highest byte first, then the two single-byte flags. The flags
  // are 7 and 1 so that swapping them would show.
  const uint8_t header[kHeaderSize] = {0x12, 0xDE, 0xAD, 0x34, 0, 0, 0, 4, 7, 1};
  // With 5 bytes, for example, only the end at 4 is reached: the magic is decoded and the version
  // stays 0 although one of its bytes is present.
  const uint32_t header_ends[] = {4, 8, 9, 10};
  for (uint32_t size = 0; size <= kHeaderSize; ++size) {
    HeaderFields got = {};
    const uint32_t fields = DecodeHeaderPrefix(header, size, &got);
    uint32_t whole = 0;
    while (whole < kHeaderFields && header_ends[whole] <= size) {
      ++whole;
    }
    ASSERT_EQ(fields, whole) << size << " bytes";
    EXPECT_EQ(got.magic, whole > 0 ? kMagic : 0u) << size;
    EXPECT_EQ(got.version, whole > 1 ? kVersion : 0u) << size;
    EXPECT_EQ(got.flush_flag, whole > 2 ? 7 : 0) << size;
    EXPECT_EQ(got.finished, whole > 3 ? 1 : 0) << size;
  }
}

// Reads a whole fixture file into memory. A missing variable is recorded as a failure, while a
// file that cannot be opened simply gives no bytes; the size checks in the test then stop it
// before anything is decoded.
std::vector<uint8_t> ExpectedFile(const char *name) {
  const char *dir = std::getenv("VZ_EXPECTED_INDEX_DIR");
  if (dir == nullptr) {
    ADD_FAILURE() << "VZ_EXPECTED_INDEX_DIR is not set";
    return {};
  }
  std::ifstream in(std::string(dir) + "/" + name, std::ios::binary);
  // Stream buffer iterators take the bytes as they are, without skipping those that look like
  // white space.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Re-encoding a decoded record gives back the bytes it came from.
template <typename Entry>
void ExpectReencodes(const Entry &entry, void (*encode)(const Entry &, uint8_t *),
                     const uint8_t *bytes, uint32_t size) {
  // The encoder writes straight into this buffer, so size must be the full record size of the kind
  // being encoded.
  std::vector<uint8_t> again(size);
  encode(entry, again.data());
  EXPECT_EQ(again, std::vector<uint8_t>(bytes, bytes + size));
}

// The three-entry file of the own-platform example: PID 0x100, entries at
// PTS 0, 100 and 2^19 + 100 in one section, flush flag 1, closed.
TEST(Records, DecodersReadTheIndependentlyLaidOutBytes) {
  const std::vector<uint8_t> file = ExpectedFile("expected-three.idx");
  const uint64_t block = kStreamTableEnd + kSectionTableSize;
  // The coarse block takes its full reserved size although two records are used, and the fine
  // records follow it. Asserting the exact size first keeps the reads below within the file.
  ASSERT_EQ(file.size(), block + kCoarseBlockSize + 3 * kFineRecordSize);

  HeaderFields header = {};
  ASSERT_EQ(DecodeHeaderPrefix(file.data(), file.size(), &header), kHeaderFields);
  EXPECT_EQ(header.magic, kMagic);
  EXPECT_EQ(header.version, kVersion);
  EXPECT_EQ(header.flush_flag, 1);
  EXPECT_EQ(header.finished, 1);

  const uint8_t *stream_bytes = file.data() + kStreamTableOffset;
  const StreamEntry stream = DecodeStreamRecord(stream_bytes);
  // The stream's first and last PTS are 0 in this file, while the section record holds the real
  // range.
  EXPECT_TRUE(stream == (StreamEntry{1, 0x100, static_cast<uint32_t>(kStreamTableEnd), 0, 0}));
  ExpectReencodes(stream, EncodeStreamRecord, stream_bytes, kStreamRecordSize);
  EXPECT_EQ(DecodeStreamRecord(stream_bytes + kStreamRecordSize).present, 0);

  const uint8_t *section_bytes = file.data() + kStreamTableEnd;
  const SectionEntry section = DecodeSectionRecord(section_bytes);
  // The section runs from PTS 0 to 2^19 + 100 on base 0, with two coarse and three fine records
  // starting at block.
  EXPECT_TRUE(section ==
              (SectionEntry{1, 0, (1u << 19) + 100, 0, static_cast<uint32_t>(block), 2, 3}));
  ExpectReencodes(section, EncodeSectionRecord, section_bytes, kSectionRecordSize);
  EXPECT_EQ(DecodeSectionRecord(section_bytes + kSectionRecordSize).present, 0);

  // PTS 0 and 100 fall in bucket 0, which has two fine records from index 0. 2^19 + 100 falls in
  // bucket 1, which has one from index 2.
  const CoarseEntry coarse[] = {{0, 0, 2}, {1, 2, 1}};
  for (uint32_t i = 0; i < 2; ++i) {
    const uint8_t *bytes = file.data() + block + i * kCoarseRecordSize;
    EXPECT_TRUE(DecodeCoarseRecord(bytes) == coarse[i]) << "coarse " << i;
    ExpectReencodes(coarse[i], EncodeCoarseRecord, bytes, kCoarseRecordSize);
  }
  // The third offset is 100 again because 2^19 + 100 keeps only its remainder within bucket 1. The
  // last two positions need more than 32 bits, so a decoder that cut them would fail.
  const FineEntry fine[] = {
      {0, 0x1000, 0x11111111}, {100, 0x100002345, 0x22222222}, {100, 0x2FEDCBA98, 0x33333333}};
  for (uint32_t i = 0; i < 3; ++i) {
    const uint8_t *bytes = file.data() + block + kCoarseBlockSize + i * kFineRecordSize;
    EXPECT_TRUE(DecodeFineRecord(bytes) == fine[i]) << "fine " << i;
    EXPECT_EQ(DecodeFineOffset(bytes), fine[i].offset);
    ExpectReencodes(fine[i], EncodeFineRecord, bytes, kFineRecordSize);
  }

  const std::vector<uint8_t> empty = ExpectedFile("expected-empty.idx");
  ASSERT_GE(empty.size(), kStreamTableEnd);
  HeaderFields empty_header = {};
  ASSERT_EQ(DecodeHeaderPrefix(empty.data(), empty.size(), &empty_header), kHeaderFields);
  // The other fixture has 1 here, so both flag values are read from independently written bytes.
  EXPECT_EQ(empty_header.flush_flag, 0);
  EXPECT_EQ(DecodeSectionRecord(empty.data() + kStreamTableEnd).present, 0);
}

}  // namespace
}  // namespace vz
