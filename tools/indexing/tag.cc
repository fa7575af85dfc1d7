/*
 * Packs an entry's fields into one 32-bit tag and takes them out again with the same shifts and
 * masks, so a round trip changes nothing but a packet count above the maximum.
 */
#include "indexing/tag.h"

namespace vz::tool {

uint32_t EncodeTag(const TagFields &fields) {
  uint32_t tag = (static_cast<uint32_t>(fields.picture) & kTagPictureMask) << kTagPictureShift;
  if (fields.rap != RapKind::kNone) tag |= kTagRandomAccessBit;
  tag |= (static_cast<uint32_t>(fields.rap) & kTagRapKindMask) << kTagRapKindShift;
  if (fields.new_section) tag |= kTagNewSectionBit;
  if (fields.random_access_indicator) tag |= kTagIndicatorBit;
  if (fields.damaged) tag |= kTagDamagedBit;
  tag |= (static_cast<uint32_t>(fields.codec) & kTagCodecMask) << kTagCodecShift;
  // Clamped, since the shift would otherwise drop the high bits and turn 2^20 packets into 0.
  const uint32_t packets = fields.packets < kTagPacketsMax ? fields.packets : kTagPacketsMax;
  tag |= packets << kTagPacketsShift;
  return tag;
}

TagFields DecodeTag(uint32_t tag) {
  TagFields fields;
  fields.picture = static_cast<PictureType>((tag >> kTagPictureShift) & kTagPictureMask);
  // The kind alone tells a random-access point here; its separate bit is for readers of the raw
  // tag.
  fields.rap = static_cast<RapKind>((tag >> kTagRapKindShift) & kTagRapKindMask);
  fields.new_section = (tag & kTagNewSectionBit) != 0;
  fields.random_access_indicator = (tag & kTagIndicatorBit) != 0;
  fields.damaged = (tag & kTagDamagedBit) != 0;
  fields.codec = static_cast<VideoCodec>((tag >> kTagCodecShift) & kTagCodecMask);
  // Needs no mask: the count fills the top 20 bits and the unsigned shift brings in zeros.
  fields.packets = tag >> kTagPacketsShift;
  return fields;
}

}  // namespace vz::tool
