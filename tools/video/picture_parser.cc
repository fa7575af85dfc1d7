/*
 * Sorts each unit of a stream by codec and leaves in unit_ what it means for the pictures around
 * it. The scanner first asks WantedPrefix() how many bytes to collect, then calls OnUnit(), whose
 * MPEG-2 branch ends in StartPicture(), EndPicture() or neither. The result must be read before
 * the next unit overwrites it.
 */
#include "video/picture_parser.h"

#include "video/codec_units.h"

namespace vz::ts {

void PictureParser::StartPicture(PictureType type, RapKind rap) {
  unit_.ends_picture = in_picture_;
  // Without a header or delimiter ahead of it, the picture opens its own access unit; otherwise
  // EndPicture() has already reported the opening.
  unit_.opens_access_unit = !access_unit_open_;
  access_unit_open_ = false;
  unit_.starts_picture = true;
  unit_.picture = {type, rap, true};
  in_picture_ = true;
  recovery_point_ = false, sequence_header_ = false, gop_header_ = false;
  if (!info_.decided) info_ = unit_.picture;
}

bool PictureParser::OnUnit(const uint8_t *unit, size_t size, bool /*complete*/) {
  // A unit that changes nothing, such as a slice, must not repeat the meaning of the one before.
  unit_ = {};
  if (size == 0) return false;
  switch (codec_) {
    case VideoCodec::kH264:
      OnH264Unit(unit, size);
      break;
    case VideoCodec::kHevc:
      OnHevcUnit(unit, size);
      break;
    case VideoCodec::kMpeg2:
      OnMpeg2Unit(unit, size);
      break;
    case VideoCodec::kNone:
      break;
  }
  return false;
}

size_t PictureParser::WantedPrefix(uint8_t first_byte) const {
  switch (codec_) {
    case VideoCodec::kH264:
      return H264WantedPrefix(first_byte);
    case VideoCodec::kHevc:
      return HevcWantedPrefix(first_byte);
    case VideoCodec::kMpeg2:
      return Mpeg2WantedPrefix(first_byte);
    case VideoCodec::kNone:
      break;
  }
  return kTypeOnlyPrefix;
}

const char *PictureTypeName(PictureType type) {
  switch (type) {
    case PictureType::kI:
      return "I";
    case PictureType::kP:
      return "P";
    case PictureType::kB:
      return "B";
    case PictureType::kUnknown:
      break;
  }
  return "?";
}

const char *RapKindName(RapKind kind) {
  switch (kind) {
    case RapKind::kNone:
      return "none";
    case RapKind::kIdr:
      return "idr";
    case RapKind::kRecoveryPoint:
      return "recovery-point";
    case RapKind::kCra:
      return "cra";
    case RapKind::kBla:
      return "bla";
    case RapKind::kIrap:
      return "irap";
    case RapKind::kSequenceStart:
      return "sequence-header";
    case RapKind::kGopStart:
      return "gop-header";
  }
  return "none";
}

}  // namespace vz::ts
