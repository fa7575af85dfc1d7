// MPEG-1/2 video: an I picture after a sequence header or a GOP header
// starts random access. A picture header starts a picture; a sequence
// header, a GOP header or a sequence end closes the one before.
#include "video/codec_units.h"
#include "video/picture_parser.h"

namespace vz::ts {
namespace {

constexpr uint8_t kPictureCode = 0x00;
constexpr uint8_t kFirstSliceCode = 0x01;
constexpr uint8_t kLastSliceCode = 0xAF;
constexpr uint8_t kSequenceHeaderCode = 0xB3;
constexpr uint8_t kSequenceEndCode = 0xB7;
constexpr uint8_t kGopCode = 0xB8;
// Code byte, then temporal_reference (10 bits) and picture_coding_type (3).
constexpr size_t kPicturePrefix = 4;
constexpr size_t kCodingTypeByte = 2;
constexpr int kCodingTypeShift = 3;
constexpr uint8_t kCodingTypeMask = 0x07;
constexpr uint8_t kCodingI = 1;
constexpr uint8_t kCodingP = 2;
constexpr uint8_t kCodingB = 3;

PictureType CodingType(uint8_t coding) {
  switch (coding) {
    case kCodingI:
      return PictureType::kI;
    case kCodingP:
      return PictureType::kP;
    case kCodingB:
      return PictureType::kB;
    default:
      return PictureType::kUnknown;
  }
}

}  // namespace

size_t Mpeg2WantedPrefix(uint8_t first_byte) {
  return first_byte == kPictureCode ? kPicturePrefix : kTypeOnlyPrefix;
}

void PictureParser::OnMpeg2Unit(const uint8_t *unit, size_t size) {
  const uint8_t code = unit[0];
  if (code == kSequenceHeaderCode || code == kSequenceEndCode) {
    EndPicture();
    sequence_header_ = code == kSequenceHeaderCode;
    return;
  }
  if (code == kGopCode) {
    EndPicture();
    gop_header_ = true;
    return;
  }
  if (code >= kFirstSliceCode && code <= kLastSliceCode) return;  // inside a picture
  if (code != kPictureCode) return;
  PictureType picture = PictureType::kUnknown;
  if (size > kCodingTypeByte) {
    picture = CodingType(
        static_cast<uint8_t>((unit[kCodingTypeByte] >> kCodingTypeShift) & kCodingTypeMask));
  }
  RapKind rap = RapKind::kNone;
  if (picture == PictureType::kI) {
    if (sequence_header_) {
      rap = RapKind::kSequenceStart;
    } else if (gop_header_) {
      rap = RapKind::kGopStart;
    }
  }
  StartPicture(picture, rap);
}

}  // namespace vz::ts
