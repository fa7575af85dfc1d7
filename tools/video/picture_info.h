// What the start of an access unit tells about its picture.
#pragma once

#include <cstdint>

namespace vz::ts {

enum class PictureType : uint8_t { kUnknown = 0, kI = 1, kP = 2, kB = 3 };

// Why a picture is a random-access point (kNone: it is not one).
enum class RapKind : uint8_t {
  kNone = 0,
  kIdr = 1,            // H.264 IDR, HEVC IDR_W_RADL / IDR_N_LP
  kRecoveryPoint = 2,  // H.264 picture after a recovery-point SEI
  kCra = 3,            // HEVC clean random access
  kBla = 4,            // HEVC broken link access
  kIrap = 5,           // HEVC reserved IRAP types
  kSequenceStart = 6,  // MPEG-2 I picture after a sequence header
  kGopStart = 7,       // MPEG-2 I picture after a GOP header only
};

struct PictureInfo {
  PictureType type = PictureType::kUnknown;
  RapKind rap = RapKind::kNone;
  bool decided = false;  // the first picture of the access unit was seen
};

const char *PictureTypeName(PictureType type);
const char *RapKindName(RapKind kind);

}  // namespace vz::ts
