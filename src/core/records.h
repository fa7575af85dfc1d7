// Encoders for the records a writer lays down whole; each yields the exact
// file form. Readers decode the same fields one at a time (reader/tables.cc).
#pragma once

#include <cstdint>

#include "core/coding.h"
#include "core/format.h"
#include "core/handle.h"

namespace vz {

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
