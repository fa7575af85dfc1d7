// H.264: IDR slices and pictures after a recovery-point SEI start random
// access; the first slice header gives the picture type. A slice with
// first_mb_in_slice 0 starts a picture; delimiters, parameter sets and SEI
// open the next access unit, closing the picture before.
#include "video/bit_reader.h"
#include "video/codec_units.h"
#include "video/picture_parser.h"

namespace vz::ts {
namespace {

constexpr uint8_t kNalTypeMask = 0x1F;
constexpr uint8_t kNalSlice = 1;
constexpr uint8_t kNalPartitionA = 2;
constexpr uint8_t kNalIdrSlice = 5;
constexpr uint8_t kNalSei = 6;
constexpr uint8_t kNalSps = 7;
constexpr uint8_t kNalEndOfStream = 11;
constexpr uint8_t kNalFirstOpener = 13;  // SPS extension to reserved 18
constexpr uint8_t kNalLastOpener = 18;
constexpr uint32_t kSeiRecoveryPoint = 6;
constexpr uint32_t kSeiExtensionByte = 0xFF;
constexpr int kBitsPerByte = 8;
constexpr uint32_t kSliceTypeCount = 5;  // 5..9 repeat 0..4
constexpr uint32_t kMaxSliceType = 9;
constexpr size_t kNalHeaderSize = 1;
// first_mb_in_slice and slice_type fit well within this, escapes included.
constexpr size_t kSliceHeaderPrefix = 32;
// SEI messages before a recovery point can be long (encoder banners).
constexpr size_t kSeiPrefix = 4096;

uint32_t ReadSeiNumber(BitReader &reader) {
  uint32_t value = 0;
  uint32_t byte = reader.ReadBits(kBitsPerByte);
  while (byte == kSeiExtensionByte && !reader.failed()) {
    value += kSeiExtensionByte;
    byte = reader.ReadBits(kBitsPerByte);
  }
  return value + byte;
}

// The slice type, from a reader just past first_mb_in_slice.
PictureType SliceTypeAfterFirstMb(BitReader &reader) {
  const uint32_t slice_type = reader.ReadUe();
  if (reader.failed() || slice_type > kMaxSliceType) return PictureType::kUnknown;
  constexpr PictureType kByType[kSliceTypeCount] = {PictureType::kP, PictureType::kB,
                                                    PictureType::kI, PictureType::kP,
                                                    PictureType::kI};  // P B I SP SI
  return kByType[slice_type % kSliceTypeCount];
}

}  // namespace

PictureType H264SliceType(const uint8_t *data, size_t size) {
  BitReader reader(data, size);
  reader.ReadUe();  // first_mb_in_slice
  return SliceTypeAfterFirstMb(reader);
}

bool H264SeiHasRecoveryPoint(const uint8_t *data, size_t size) {
  BitReader reader(data, size);
  while (!reader.failed()) {
    const uint32_t type = ReadSeiNumber(reader);
    const uint32_t payload_size = ReadSeiNumber(reader);
    if (reader.failed()) break;
    if (type == kSeiRecoveryPoint) return true;
    for (uint32_t i = 0; i < payload_size && !reader.failed(); ++i) reader.ReadBits(kBitsPerByte);
  }
  return false;
}

void PictureParser::OnH264Unit(const uint8_t *unit, size_t size) {
  const uint8_t type = unit[0] & kNalTypeMask;
  const uint8_t *body = unit + kNalHeaderSize;
  const size_t body_size = size - kNalHeaderSize;
  if (type == kNalSei) {
    EndPicture();
    recovery_point_ = recovery_point_ || H264SeiHasRecoveryPoint(body, body_size);
    return;
  }
  if ((type >= kNalSps && type <= kNalEndOfStream) ||
      (type >= kNalFirstOpener && type <= kNalLastOpener)) {
    EndPicture();
    return;
  }
  if (type != kNalSlice && type != kNalPartitionA && type != kNalIdrSlice) return;
  BitReader reader(body, body_size);
  const uint32_t first_mb = reader.ReadUe();
  // Later slices of a picture, or slices of one whose start was lost.
  if (reader.failed() || first_mb != 0) return;
  if (type == kNalIdrSlice) {
    StartPicture(PictureType::kI, RapKind::kIdr);  // IDR pictures hold only I and SI slices
    return;
  }
  StartPicture(SliceTypeAfterFirstMb(reader),
               recovery_point_ ? RapKind::kRecoveryPoint : RapKind::kNone);
}

size_t H264WantedPrefix(uint8_t first_byte) {
  const uint8_t type = first_byte & kNalTypeMask;
  if (type == kNalSei) return kSeiPrefix;
  if (type == kNalSlice || type == kNalPartitionA || type == kNalIdrSlice)
    return kSliceHeaderPrefix;
  return kTypeOnlyPrefix;
}

}  // namespace vz::ts
