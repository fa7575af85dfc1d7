// The H.264 NAL unit header (forbidden_zero_bit, nal_ref_idc, nal_unit_type
// in one byte), the unit types the tool acts on, and slice_type's kinds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vz::ts {

inline constexpr size_t kH264NalHeaderSize = 1;
inline constexpr uint8_t kH264ForbiddenBit = 0x80;
inline constexpr int kH264NalRefIdcShift = 5;
inline constexpr uint8_t kH264NalRefIdcMask = 0x03;
inline constexpr uint8_t kH264NalTypeMask = 0x1F;

inline constexpr uint8_t kH264Slice = 1;
inline constexpr uint8_t kH264PartitionA = 2;
inline constexpr uint8_t kH264IdrSlice = 5;
inline constexpr uint8_t kH264LastVcl = 5;  // types 1 to 5 carry slice data
inline constexpr uint8_t kH264Sei = 6;
inline constexpr uint8_t kH264Sps = 7;
inline constexpr uint8_t kH264Pps = 8;
inline constexpr uint8_t kH264Delimiter = 9;
inline constexpr uint8_t kH264EndOfStream = 11;
inline constexpr uint8_t kH264FillerData = 12;
// Types 13 (SPS extension) to 18 (reserved) also open an access unit.
inline constexpr uint8_t kH264FirstOtherOpener = 13;
inline constexpr uint8_t kH264LastOpener = 18;

inline uint8_t H264NalType(uint8_t header) { return header & kH264NalTypeMask; }

// slice_type 5..9 repeat 0..4 (and say every slice of the picture is alike).
inline constexpr uint32_t kH264SliceKinds = 5;
inline constexpr uint32_t kH264MaxSliceType = 9;
inline constexpr uint32_t kH264KindP = 0;
inline constexpr uint32_t kH264KindB = 1;
inline constexpr uint32_t kH264KindI = 2;
inline constexpr uint32_t kH264KindSp = 3;
inline constexpr uint32_t kH264KindSi = 4;

}  // namespace vz::ts
