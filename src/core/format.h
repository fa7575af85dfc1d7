// The index file's layout: every size and offset, in one place.
#pragma once

#include <cstdint>

namespace vz::format {

inline constexpr uint32_t kMagic = 0x12DEAD34;
inline constexpr uint32_t kVersion = 4;

// Header.
inline constexpr uint64_t kMagicOffset = 0;
inline constexpr uint64_t kVersionOffset = kMagicOffset + 4;
inline constexpr uint64_t kFlushFlagOffset = kVersionOffset + 4;
inline constexpr uint64_t kFinishedOffset = kFlushFlagOffset + 1;
inline constexpr uint64_t kHeaderSize = kFinishedOffset + 1;
static_assert(kHeaderSize == 10);

// Stream record, one per stream, in a fixed table after the header.
inline constexpr uint32_t kMaxStreams = 32;
inline constexpr uint32_t kStreamPresentOffset = 0;
inline constexpr uint32_t kStreamPidOffset = kStreamPresentOffset + 1;
inline constexpr uint32_t kStreamSectionTableOffset = kStreamPidOffset + 4;
inline constexpr uint32_t kStreamFirstPtsOffset = kStreamSectionTableOffset + 4;
inline constexpr uint32_t kStreamLastPtsOffset = kStreamFirstPtsOffset + 8;
inline constexpr uint32_t kStreamRecordSize = kStreamLastPtsOffset + 8;
static_assert(kStreamRecordSize == 25);
inline constexpr uint64_t kStreamTableOffset = kHeaderSize;
inline constexpr uint64_t kStreamTableSize = uint64_t{kMaxStreams} * kStreamRecordSize;
inline constexpr uint64_t kStreamTableEnd = kStreamTableOffset + kStreamTableSize;
static_assert(kStreamTableEnd == 810);

// Section record, 256 per stream in the stream's section table.
inline constexpr uint32_t kMaxSections = 256;
inline constexpr uint32_t kSectionPresentOffset = 0;
inline constexpr uint32_t kSectionStartOffset = kSectionPresentOffset + 1;
inline constexpr uint32_t kSectionLastOffset = kSectionStartOffset + 8;
inline constexpr uint32_t kSectionBaseOffset = kSectionLastOffset + 8;
inline constexpr uint32_t kSectionBlockOffset = kSectionBaseOffset + 8;
inline constexpr uint32_t kSectionCoarseCountOffset = kSectionBlockOffset + 4;
inline constexpr uint32_t kSectionFineCountOffset = kSectionCoarseCountOffset + 4;
inline constexpr uint32_t kSectionRecordSize = kSectionFineCountOffset + 4;
static_assert(kSectionRecordSize == 37);
inline constexpr uint64_t kSectionTableSize = uint64_t{kMaxSections} * kSectionRecordSize;

// Coarse record: one 2^19-tick bucket of relative PTS, 16 per section.
inline constexpr uint32_t kMaxCoarse = 16;
inline constexpr uint32_t kCoarseKeyOffset = 0;
inline constexpr uint32_t kCoarseFirstFineOffset = kCoarseKeyOffset + 4;
inline constexpr uint32_t kCoarseFineCountOffset = kCoarseFirstFineOffset + 4;
inline constexpr uint32_t kCoarseRecordSize = kCoarseFineCountOffset + 4;
static_assert(kCoarseRecordSize == 12);
inline constexpr uint32_t kCoarseBlockSize = kMaxCoarse * kCoarseRecordSize;
static_assert(kCoarseBlockSize == 192);

// Fine record: one entry.
inline constexpr uint32_t kFineOffsetOffset = 0;
inline constexpr uint32_t kFinePositionOffset = kFineOffsetOffset + 4;
inline constexpr uint32_t kFineTagOffset = kFinePositionOffset + 8;
inline constexpr uint32_t kFineRecordSize = kFineTagOffset + 4;
static_assert(kFineRecordSize == 16);

// Timeline: a relative PTS splits into a coarse key and a fine offset.
inline constexpr uint32_t kKeyShift = 19;
inline constexpr uint64_t kFineOffsetMask = (uint64_t{1} << kKeyShift) - 1;
inline constexpr uint32_t kNoKey = 0xFFFFFFFF;
// A 32-bit key and a 19-bit offset hold relative PTS values below 2^51.
inline constexpr uint32_t kRelativePtsBits = 32 + kKeyShift;

inline constexpr uint32_t CoarseKey(uint64_t relative_pts) {
  return static_cast<uint32_t>(relative_pts >> kKeyShift);
}
inline constexpr uint32_t FineOffset(uint64_t relative_pts) {
  return static_cast<uint32_t>(relative_pts & kFineOffsetMask);
}
inline constexpr uint64_t RelativePts(uint32_t key, uint32_t offset) {
  return (uint64_t{key} << kKeyShift) + offset;
}

}  // namespace vz::format
