// Tells from the first units of an access unit what its first picture is:
// picture type and whether (and why) it is a random-access point. Fed by
// StartCodeScanner; one instance per elementary stream, since HEVC slice
// headers depend on parameter sets sent earlier.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "picture_info.h"
#include "stream_type.h"

namespace vz::ts {

// Per-PPS facts that HEVC slice headers need before slice_type.
struct HevcPps {
  bool known = false;
  bool dependent_slices = false;
  uint8_t extra_slice_header_bits = 0;
};
inline constexpr size_t kHevcMaxPps = 64;

class PictureParser {
 public:
  explicit PictureParser(VideoCodec codec) : codec_(codec) {}

  void StartAccessUnit() {
    info_ = {}, recovery_point_ = false, sequence_header_ = false, gop_header_ = false;
  }
  const PictureInfo &info() const { return info_; }

  // StartCodeScanner handler.
  size_t WantedPrefix(uint8_t first_byte) const;
  bool OnUnit(const uint8_t *unit, size_t size, bool complete);

 private:
  bool OnH264Unit(const uint8_t *unit, size_t size);
  bool OnHevcUnit(const uint8_t *unit, size_t size);
  bool OnMpeg2Unit(const uint8_t *unit, size_t size);
  void Decide(PictureType type, RapKind rap);

  VideoCodec codec_;
  PictureInfo info_;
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
