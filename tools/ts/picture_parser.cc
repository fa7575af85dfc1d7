/*
 * Routes units to the parser of the configured codec until the picture's type and random-access
 * kind are decided, and names both as text. OnUnit() and WantedPrefix() switch on the same codec_,
 * so a new codec needs a case in each.
 */
#include "picture_parser.h"

#include "codec_units.h"

namespace vz::ts {

void PictureParser::Decide(PictureType type, RapKind rap) {
  info_.type = type;
  info_.rap = rap;
  info_.decided = true;
}

bool PictureParser::OnUnit(const uint8_t *unit, size_t size, bool /*complete*/) {
  // Once decided, later units cannot change the result; an empty unit leaves the state as it was.
  if (size == 0 || info_.decided) return info_.decided;
  switch (codec_) {
    case VideoCodec::kH264:
      return OnH264Unit(unit, size);
    case VideoCodec::kHevc:
      return OnHevcUnit(unit, size);
    case VideoCodec::kMpeg2:
      return OnMpeg2Unit(unit, size);
    case VideoCodec::kNone:
      break;
  }
  // Without a codec the answer is true, as for a decided picture, but info_ stays undecided.
  return true;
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
  // Reached only by a value outside the enumerators, which then reads like kNone.
  return "none";
}

}  // namespace vz::ts
