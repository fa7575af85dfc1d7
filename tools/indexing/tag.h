// The 32-bit tag stored with each index entry:
//   bits  0-1   picture type: 0 unknown, 1 I, 2 P, 3 B
//   bit   2     random-access point
//   bits  3-5   why it is one (RapKind: 1 IDR, 2 recovery point, 3 CRA,
//               4 BLA, 5 other IRAP, 6 I after sequence header, 7 I after
//               GOP header; 0 none)
//   bit   6     the entry starts a new section (non-zero base increment)
//   bit   7     random_access_indicator set on the PES's first packet
//   bit   8     damaged: packets of the frame were lost, flagged in error
//               or scrambled, or the sync was lost
//   bits  9-10  codec: 1 MPEG-1/2 video, 2 H.264, 3 HEVC
//   bit   11    reserved, 0
//   bits 12-31  frame size: transport packets, of all PIDs, from the entry's
//               first packet to its picture's last, inclusive (saturates at
//               2^20 - 1)
#pragma once

#include <cstdint>

#include "ts/stream_type.h"
#include "video/picture_info.h"

namespace vz::tool {

using ts::PictureType;
using ts::RapKind;
using ts::VideoCodec;

inline constexpr uint32_t kTagPictureShift = 0;
inline constexpr uint32_t kTagPictureMask = 0x3;
inline constexpr uint32_t kTagRandomAccessBit = 1u << 2;
inline constexpr uint32_t kTagRapKindShift = 3;
inline constexpr uint32_t kTagRapKindMask = 0x7;
inline constexpr uint32_t kTagNewSectionBit = 1u << 6;
inline constexpr uint32_t kTagIndicatorBit = 1u << 7;
inline constexpr uint32_t kTagDamagedBit = 1u << 8;
inline constexpr uint32_t kTagCodecShift = 9;
inline constexpr uint32_t kTagCodecMask = 0x3;
inline constexpr uint32_t kTagPacketsShift = 12;
inline constexpr uint32_t kTagPacketsMax = (1u << 20) - 1;

struct TagFields {
  PictureType picture = PictureType::kUnknown;
  RapKind rap = RapKind::kNone;  // random-access point when not kNone
  bool new_section = false;
  bool random_access_indicator = false;
  bool damaged = false;
  VideoCodec codec = VideoCodec::kNone;
  uint32_t packets = 0;  // saturated to kTagPacketsMax when encoded
};

uint32_t EncodeTag(const TagFields &fields);
TagFields DecodeTag(uint32_t tag);

}  // namespace vz::tool

// The names callers used while the tag lived with the stream parser.
namespace vz::ts {
using tool::DecodeTag;
using tool::EncodeTag;
using tool::kTagCodecMask;
using tool::kTagCodecShift;
using tool::kTagDamagedBit;
using tool::kTagIndicatorBit;
using tool::kTagNewSectionBit;
using tool::kTagPacketsMax;
using tool::kTagPacketsShift;
using tool::kTagPictureMask;
using tool::kTagPictureShift;
using tool::kTagRandomAccessBit;
using tool::kTagRapKindMask;
using tool::kTagRapKindShift;
using tool::TagFields;
}  // namespace vz::ts
