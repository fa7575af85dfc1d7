// H.264: IDR slices and pictures after a recovery-point SEI start random
// access; the first slice header gives the picture type. A slice with
// first_mb_in_slice 0 starts a picture; delimiters, parameter sets and SEI
// open the next access unit, closing the picture before.
#include "video/bit_reader.h"
#include "video/codec_units.h"
#include "video/h264_nal.h"
#include "video/picture_parser.h"

namespace vz::ts {
namespace {

constexpr uint32_t kSeiRecoveryPoint = 6;
constexpr uint32_t kSeiExtensionByte = 0xFF;
constexpr int kBitsPerByte = 8;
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
  if (reader.failed() || slice_type > kH264MaxSliceType) return PictureType::kUnknown;
  constexpr PictureType kByType[kH264SliceKinds] = {PictureType::kP, PictureType::kB,
                                                    PictureType::kI, PictureType::kP,
                                                    PictureType::kI};  // P B I SP SI
  return kByType[slice_type % kH264SliceKinds];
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
  const uint8_t type = unit[0] & kH264NalTypeMask;
  const uint8_t *body = unit + kH264NalHeaderSize;
  const size_t body_size = size - kH264NalHeaderSize;
  if (type == kH264Sei) {
    EndPicture();
    recovery_point_ = recovery_point_ || H264SeiHasRecoveryPoint(body, body_size);
    return;
  }
  if ((type >= kH264Sps && type <= kH264EndOfStream) ||
      (type >= kH264FirstOtherOpener && type <= kH264LastOpener)) {
    EndPicture();
    return;
  }
  if (type != kH264Slice && type != kH264PartitionA && type != kH264IdrSlice) return;
  BitReader reader(body, body_size);
  const uint32_t first_mb = reader.ReadUe();
  // Later slices of a picture, or slices of one whose start was lost.
  if (reader.failed() || first_mb != 0) return;
  if (type == kH264IdrSlice) {
    StartPicture(PictureType::kI, RapKind::kIdr);  // IDR pictures hold only I and SI slices
    return;
  }
  StartPicture(SliceTypeAfterFirstMb(reader),
               recovery_point_ ? RapKind::kRecoveryPoint : RapKind::kNone);
}

size_t H264WantedPrefix(uint8_t first_byte) {
  const uint8_t type = first_byte & kH264NalTypeMask;
  if (type == kH264Sei) return kSeiPrefix;
  if (type == kH264Slice || type == kH264PartitionA || type == kH264IdrSlice)
    return kSliceHeaderPrefix;
  return kTypeOnlyPrefix;
}

}  // namespace vz::ts
