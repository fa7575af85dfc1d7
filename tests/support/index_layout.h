// The tests' one raw reader of the index file: the layout written down again
// from docs/index-format.md, apart from the library's own codecs, so that a
// fault in those shows as a difference here. Offsets are of the file; the
// record readers take the bytes of a whole file (FileBytes) and throw
// std::out_of_range past its end. The Python tests reach it through the
// program index_field (index_field.cc).
#pragma once

#include <cstdint>
#include <string>

namespace vz::test::raw {

// The big-endian field of `size` bytes (at most 8) at offset, and its writer.
uint64_t BeAt(const std::string &bytes, uint64_t offset, uint64_t size);
uint32_t Be32At(const std::string &bytes, uint64_t offset);
uint64_t Be64At(const std::string &bytes, uint64_t offset);
void PutBeAt(std::string &bytes, uint64_t offset, uint64_t size, uint64_t value);

// Header.
inline constexpr uint64_t kMagic = 0;
inline constexpr uint64_t kVersion = 4;
inline constexpr uint64_t kFlushFlag = 8;
inline constexpr uint64_t kFinished = 9;
inline constexpr uint64_t kHeaderSize = 10;

// Stream records, 32 after the header.
inline constexpr uint64_t kStreamTable = kHeaderSize;
inline constexpr uint64_t kStreamRecord = 25;
inline constexpr uint64_t kStreamPid = 1;  // field offsets in a record
inline constexpr uint64_t kStreamSectionTable = 5;
inline constexpr uint64_t kStreamFirstPts = 9;
inline constexpr uint64_t kStreamLastPts = 17;
inline constexpr uint64_t StreamAt(uint32_t n) { return kStreamTable + n * kStreamRecord; }

// Section records, 256 to a stream's table; the first stream's table follows
// the stream records.
inline constexpr uint64_t kFirstSectionTable = kStreamTable + 32 * kStreamRecord;
inline constexpr uint64_t kSectionRecord = 37;
inline constexpr uint64_t kSectionTableSize = 256 * kSectionRecord;
inline constexpr uint64_t kSectionStart = 1;  // field offsets in a record
inline constexpr uint64_t kSectionLast = 9;
inline constexpr uint64_t kSectionBase = 17;
inline constexpr uint64_t kSectionBlock = 25;
inline constexpr uint64_t kSectionCoarseCount = 29;
inline constexpr uint64_t kSectionFineCount = 33;
inline constexpr uint64_t SectionAt(uint64_t table, uint32_t s) {
  return table + s * kSectionRecord;
}
// Where a fresh writer puts the first stream's first block.
inline constexpr uint64_t kFirstBlock = kFirstSectionTable + kSectionTableSize;

// A block: 16 coarse records, then the fine records.
inline constexpr uint64_t kCoarseRecord = 12;
inline constexpr uint64_t kCoarseBlock = 16 * kCoarseRecord;
inline constexpr uint64_t kCoarseFirstFine = 4;  // field offsets in a record
inline constexpr uint64_t kCoarseFineCount = 8;
inline constexpr uint64_t kFineRecord = 16;
inline constexpr uint64_t kFinePosition = 4;  // field offsets in a record
inline constexpr uint64_t kFineTag = 12;
inline constexpr uint64_t CoarseAt(uint64_t block, uint32_t k) { return block + k * kCoarseRecord; }
inline constexpr uint64_t FineAt(uint64_t block, uint32_t i) {
  return block + kCoarseBlock + i * kFineRecord;
}

struct Stream {
  uint8_t present;
  uint32_t pid;
  uint32_t section_table;
  uint64_t first_pts, last_pts;
};

struct Section {
  uint8_t present;
  uint64_t start, last, base;
  uint32_t block, coarse_count, fine_count;
};

struct Coarse {
  uint32_t key, first_fine, fine_count;
  bool operator==(const Coarse &) const = default;
};

struct Fine {
  uint32_t offset;
  uint64_t position;
  uint32_t tag;
  bool operator==(const Fine &) const = default;
};

Stream ReadStream(const std::string &bytes, uint32_t n);
Section ReadSection(const std::string &bytes, uint64_t table, uint32_t s);
Coarse ReadCoarse(const std::string &bytes, uint64_t block, uint32_t k);
Fine ReadFine(const std::string &bytes, uint64_t block, uint32_t i);

}  // namespace vz::test::raw
