// Each record's file form, encoded and decoded in one place. Writers lay
// records down whole; readers read whole records, or runs of them, and decode
// every field from those bytes here.
#pragma once

#include <cstdint>

#include "core/coding.h"
#include "core/format.h"
#include "core/handle.h"

namespace vz {

struct HeaderFields {
  uint32_t magic;
  uint32_t version;
  uint8_t flush_flag;
  uint8_t finished;
};

// A read may end inside a record: these decode the fields that lie whole in
// the first `size` bytes, leave the others as they are, and tell how many
// fields that was.
inline uint32_t DecodeHeaderPrefix(const uint8_t *in, uint64_t size, HeaderFields *out) {
  using namespace format;
  if (size < kVersionOffset) {
    return 0;
  }
  out->magic = GetBe32(in + kMagicOffset);
  if (size < kFlushFlagOffset) {
    return 1;
  }
  out->version = GetBe32(in + kVersionOffset);
  if (size < kFinishedOffset) {
    return 2;
  }
  out->flush_flag = in[kFlushFlagOffset];
  if (size < kHeaderSize) {
    return 3;
  }
  out->finished = in[kFinishedOffset];
  return 4;
}
inline constexpr uint32_t kHeaderFields = 4;

inline uint32_t DecodeStreamRecordPrefix(const uint8_t *in, uint64_t size, StreamEntry *out) {
  using namespace format;
  if (size < kStreamPidOffset) {
    return 0;
  }
  out->present = in[kStreamPresentOffset];
  if (size < kStreamSectionTableOffset) {
    return 1;
  }
  out->pid = GetBe32(in + kStreamPidOffset);
  if (size < kStreamFirstPtsOffset) {
    return 2;
  }
  out->section_table_position = GetBe32(in + kStreamSectionTableOffset);
  if (size < kStreamLastPtsOffset) {
    return 3;
  }
  out->first_pts = GetBe64(in + kStreamFirstPtsOffset);
  if (size < kStreamRecordSize) {
    return 4;
  }
  out->last_pts = GetBe64(in + kStreamLastPtsOffset);
  return 5;
}
inline constexpr uint32_t kStreamRecordFields = 5;

inline StreamEntry DecodeStreamRecord(const uint8_t *in) {
  StreamEntry stream = {};
  DecodeStreamRecordPrefix(in, format::kStreamRecordSize, &stream);
  return stream;
}

inline SectionEntry DecodeSectionRecord(const uint8_t *in) {
  using namespace format;
  SectionEntry section;
  section.present = in[kSectionPresentOffset];
  section.start = GetBe64(in + kSectionStartOffset);
  section.last = GetBe64(in + kSectionLastOffset);
  section.base = GetBe64(in + kSectionBaseOffset);
  section.block_position = GetBe32(in + kSectionBlockOffset);
  section.coarse_count = GetBe32(in + kSectionCoarseCountOffset);
  section.fine_count = GetBe32(in + kSectionFineCountOffset);
  return section;
}

inline CoarseEntry DecodeCoarseRecord(const uint8_t *in) {
  using namespace format;
  return {GetBe32(in + kCoarseKeyOffset), GetBe32(in + kCoarseFirstFineOffset),
          GetBe32(in + kCoarseFineCountOffset)};
}

inline FineEntry DecodeFineRecord(const uint8_t *in) {
  using namespace format;
  return {GetBe32(in + kFineOffsetOffset), GetBe64(in + kFinePositionOffset),
          GetBe32(in + kFineTagOffset)};
}

// The fine offset alone, for searches that look at no other field.
inline uint32_t DecodeFineOffset(const uint8_t *in) {
  return GetBe32(in + format::kFineOffsetOffset);
}

inline void EncodeStreamRecord(const StreamEntry &stream, uint8_t *out) {
  using namespace format;
  out[kStreamPresentOffset] = stream.present;
  PutBe32(out + kStreamPidOffset, stream.pid);
  PutBe32(out + kStreamSectionTableOffset, stream.section_table_position);
  PutBe64(out + kStreamFirstPtsOffset, stream.first_pts);
  PutBe64(out + kStreamLastPtsOffset, stream.last_pts);
}

inline void EncodeSectionRecord(const SectionEntry &section, uint8_t *out) {
  using namespace format;
  out[kSectionPresentOffset] = section.present;
  PutBe64(out + kSectionStartOffset, section.start);
  PutBe64(out + kSectionLastOffset, section.last);
  PutBe64(out + kSectionBaseOffset, section.base);
  PutBe32(out + kSectionBlockOffset, section.block_position);
  PutBe32(out + kSectionCoarseCountOffset, section.coarse_count);
  PutBe32(out + kSectionFineCountOffset, section.fine_count);
}

inline void EncodeCoarseRecord(const CoarseEntry &coarse, uint8_t *out) {
  using namespace format;
  PutBe32(out + kCoarseKeyOffset, coarse.key);
  PutBe32(out + kCoarseFirstFineOffset, coarse.first_fine);
  PutBe32(out + kCoarseFineCountOffset, coarse.fine_count);
}

inline void EncodeFineRecord(const FineEntry &fine, uint8_t *out) {
  using namespace format;
  PutBe32(out + kFineOffsetOffset, fine.offset);
  PutBe64(out + kFinePositionOffset, fine.position);
  PutBe32(out + kFineTagOffset, fine.tag);
}

// Positions stored in 4-byte fields keep the low 32 bits of the offset.
inline uint32_t Low32(uint64_t value) { return static_cast<uint32_t>(value); }

}  // namespace vz
