// Reads the units of an elementary stream, as StartCodeScanner finds them,
// and tells for each whether it ends the picture in progress and whether a
// new picture starts with it (its type, and whether and why it is a
// random-access point). One instance per elementary stream, fed the whole
// stream: pictures may start anywhere in a PES, and HEVC slice headers
// depend on parameter sets sent earlier.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "ts/stream_type.h"
#include "video/picture_info.h"

namespace vz::ts {

// Per-PPS facts that HEVC slice headers need before slice_type.
struct HevcPps {
  bool known = false;
  bool dependent_slices = false;
  uint8_t extra_slice_header_bits = 0;
};
inline constexpr size_t kHevcMaxPps = 64;

// What one unit means for the pictures around it.
struct UnitMeaning {
  bool ends_picture = false;       // the picture in progress ended before this unit
  bool opens_access_unit = false;  // the next picture's access unit starts here
  bool starts_picture = false;     // picture describes the picture that starts here
  PictureInfo picture;
};

class PictureParser {
 public:
  explicit PictureParser(VideoCodec codec) : codec_(codec) {}

  // info() describes the first picture that starts from here on.
  void StartAccessUnit() { info_ = {}; }
  const PictureInfo &info() const { return info_; }
  // Bytes were lost: whatever was seen before says nothing of what follows.
  void Reset() {
    in_picture_ = false, access_unit_open_ = false, recovery_point_ = false;
    sequence_header_ = false, gop_header_ = false;
  }
  bool in_picture() const { return in_picture_; }
  // The meaning of the unit OnUnit() last read.
  const UnitMeaning &unit() const { return unit_; }

  // StartCodeScanner handler; never asks to stop.
  size_t WantedPrefix(uint8_t first_byte) const;
  bool OnUnit(const uint8_t *unit, size_t size, bool complete);

 private:
  void OnH264Unit(const uint8_t *unit, size_t size);
  void OnHevcUnit(const uint8_t *unit, size_t size);
  void OnMpeg2Unit(const uint8_t *unit, size_t size);
  // A unit that can only come before a picture (parameter sets,
  // delimiters): it ends the picture before, and the first opens the next
  // picture's access unit.
  void EndPicture() {
    unit_.ends_picture = in_picture_;
    in_picture_ = false;
    unit_.opens_access_unit = !access_unit_open_;
    access_unit_open_ = true;
  }
  void StartPicture(PictureType type, RapKind rap);

  VideoCodec codec_;
  PictureInfo info_;
  UnitMeaning unit_;
  bool in_picture_ = false;
  bool access_unit_open_ = false;  // opened, its picture not yet started
  // What came before the next picture in its access unit.
  bool recovery_point_ = false;
  bool sequence_header_ = false;
  bool gop_header_ = false;
  std::array<HevcPps, kHevcMaxPps> hevc_pps_{};
};

// Syntax helpers, exposed for tests.
// slice_type of an H.264 slice header (bytes after the NAL header byte).
PictureType H264SliceType(const uint8_t *data, size_t size);
// Whether SEI messages (bytes after the NAL header byte) hold a recovery point.
bool H264SeiHasRecoveryPoint(const uint8_t *data, size_t size);

}  // namespace vz::ts
