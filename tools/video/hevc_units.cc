// HEVC: IRAP pictures (BLA, IDR, CRA) start random access. slice_type sits
// behind a PPS-dependent number of extra header bits, so PPSs are tracked.
// A slice segment with first_slice_segment_in_pic_flag starts a picture;
// parameter sets, delimiters and prefix SEI close the picture before.
#include "video/bit_reader.h"
#include "video/codec_units.h"
#include "video/picture_parser.h"

namespace vz::ts {
namespace {

constexpr int kTypeShift = 1;
constexpr uint8_t kTypeMask = 0x3F;
constexpr uint8_t kLayerHighMask = 0x01;
constexpr int kLayerHighShift = 5;
constexpr int kLayerLowShift = 3;
constexpr size_t kNalHeaderSize = 2;
constexpr uint8_t kLastVcl = 31;
constexpr uint8_t kFirstBla = 16;
constexpr uint8_t kLastBla = 18;
constexpr uint8_t kFirstIdr = 19;
constexpr uint8_t kLastIdr = 20;
constexpr uint8_t kCra = 21;
constexpr uint8_t kLastIrap = 23;
constexpr uint8_t kVps = 32;
constexpr uint8_t kPps = 34;
constexpr uint8_t kEndOfBitstream = 37;
constexpr uint8_t kPrefixSei = 39;
constexpr uint8_t kFirstReservedOpener = 41;  // reserved 41-44 and 48-55
constexpr uint8_t kLastReservedOpener = 44;
constexpr uint8_t kFirstUnspecifiedOpener = 48;
constexpr uint8_t kLastUnspecifiedOpener = 55;
constexpr int kExtraSliceHeaderBitsWidth = 3;
constexpr uint32_t kSliceB = 0;
constexpr uint32_t kSliceP = 1;
constexpr uint32_t kSliceI = 2;
// Slice headers up to slice_type and PPS heads fit well within this.
constexpr size_t kHeaderPrefix = 32;

RapKind IrapKind(uint8_t type) {
  if (type >= kFirstBla && type <= kLastBla) return RapKind::kBla;
  if (type >= kFirstIdr && type <= kLastIdr) return RapKind::kIdr;
  if (type == kCra) return RapKind::kCra;
  if (type >= kFirstBla && type <= kLastIrap) return RapKind::kIrap;
  return RapKind::kNone;
}

PictureType SliceTypeToPicture(uint32_t slice_type) {
  switch (slice_type) {
    case kSliceB:
      return PictureType::kB;
    case kSliceP:
      return PictureType::kP;
    case kSliceI:
      return PictureType::kI;
    default:
      return PictureType::kUnknown;
  }
}

// Non-VCL units that can only come before a picture's first slice.
bool OpensAccessUnit(uint8_t type) {
  return (type >= kVps && type <= kEndOfBitstream) || type == kPrefixSei ||
         (type >= kFirstReservedOpener && type <= kLastReservedOpener) ||
         (type >= kFirstUnspecifiedOpener && type <= kLastUnspecifiedOpener);
}

}  // namespace

size_t HevcWantedPrefix(uint8_t first_byte) {
  const uint8_t type = (first_byte >> kTypeShift) & kTypeMask;
  return type <= kLastVcl || type == kPps ? kHeaderPrefix : kNalHeaderSize;
}

void PictureParser::OnHevcUnit(const uint8_t *unit, size_t size) {
  if (size < kNalHeaderSize) return;
  const uint8_t type = (unit[0] >> kTypeShift) & kTypeMask;
  const uint8_t layer = static_cast<uint8_t>(((unit[0] & kLayerHighMask) << kLayerHighShift) |
                                             (unit[1] >> kLayerLowShift));
  if (layer != 0) return;  // only the base layer decides
  if (OpensAccessUnit(type)) EndPicture();
  BitReader reader(unit + kNalHeaderSize, size - kNalHeaderSize);
  if (type == kPps) {
    const uint32_t pps_id = reader.ReadUe();
    reader.ReadUe();  // pps_seq_parameter_set_id
    HevcPps pps;
    pps.dependent_slices = reader.ReadBit() != 0;
    reader.ReadBit();  // output_flag_present_flag
    pps.extra_slice_header_bits = static_cast<uint8_t>(reader.ReadBits(kExtraSliceHeaderBitsWidth));
    pps.known = true;
    if (!reader.failed() && pps_id < kHevcMaxPps) hevc_pps_[pps_id] = pps;
    return;
  }
  if (type > kLastVcl) return;
  const RapKind rap = IrapKind(type);
  const bool first_slice = reader.ReadBit() != 0;
  if (!first_slice || reader.failed()) return;  // a later segment of a picture
  if (rap != RapKind::kNone) reader.ReadBit();  // no_output_of_prior_pics_flag
  const uint32_t pps_id = reader.ReadUe();
  PictureType picture = PictureType::kUnknown;
  // Later slice segments need SPS sizes to reach slice_type; the first one
  // of a picture does not.
  if (!reader.failed() && pps_id < kHevcMaxPps && hevc_pps_[pps_id].known) {
    reader.SkipBits(hevc_pps_[pps_id].extra_slice_header_bits);
    const uint32_t slice_type = reader.ReadUe();
    if (!reader.failed()) picture = SliceTypeToPicture(slice_type);
  }
  if (rap != RapKind::kNone) picture = PictureType::kI;  // IRAP pictures are intra only
  StartPicture(picture, rap);
}

}  // namespace vz::ts
