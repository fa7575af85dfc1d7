// The H.264 slice headers a splice rewrites. A range joined at a recovery
// point (a non-IDR I picture) would carry on the reference pictures and
// frame numbers of the range before it: its pictures then refer to the
// wrong pictures and are shown out of order. Made an IDR picture, with the
// frame_num of the pictures after it counted from it, it starts afresh.
//
// Units are NAL units as they lie in the stream: from the NAL header byte
// on, escaped (00 00 03), without the start code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "splice/h264_parameter_sets.h"

namespace vz::tool {

// What the sequence and picture parameter sets seen so far say that slice
// headers need, by id.
class H264ParameterSets {
 public:
  // Takes an SPS (type 7) or PPS (type 8) unit; other units are ignored. A
  // set that does not parse is forgotten, so that slices naming it are
  // left as they are.
  void Add(const uint8_t *unit, size_t size);

  // The sets by id; nullptr when not known.
  const H264SequenceSet *sequence_set(uint32_t id) const;
  const H264PictureSet *picture_set(uint32_t id) const;

 private:
  std::array<std::optional<H264SequenceSet>, kH264SequenceSetIds> sequence_sets_;
  std::array<std::optional<H264PictureSet>, kH264PictureSetIds> picture_sets_;
};

// A slice's facts that a splice acts on.
struct H264Slice {
  uint8_t nal_unit_type = 0;  // 1 or 5
  uint8_t nal_ref_idc = 0;
  uint32_t first_mb_in_slice = 0;
  uint8_t slice_type = 0;  // modulo 5: 0 P, 1 B, 2 I, 3 SP, 4 SI
  uint32_t frame_num = 0;
  uint32_t max_frame_num = 0;  // 2^(log2_max_frame_num_minus4 + 4)
  // An IDR slice, or one whose reference marking holds
  // memory_management_control_operation 5: frame numbers start again after
  // its picture.
  bool resets_frame_num = false;
};

// nullopt when the unit is not a slice (type 1 or 5) or its header does not
// parse with the parameter sets known.
std::optional<H264Slice> ReadH264Slice(const uint8_t *unit, size_t size,
                                       const H264ParameterSets &sets);

// unit[0..replaced) becomes `bytes`; the rest of the unit stays.
struct H264UnitEdit {
  size_t replaced = 0;
  std::vector<uint8_t> bytes;
};

// The slice as one of an IDR picture: nal_unit_type 5, frame_num 0,
// idr_pic_id, a reference marking that outputs and drops the pictures
// before it, the rest of the header and the slice data as they were.
// nullopt when it cannot be done faithfully: not an I slice, not a
// reference picture, a marking that does more than drop older pictures,
// slice groups, or CAVLC data that would move by part of a byte.
std::optional<H264UnitEdit> MakeH264IdrSlice(const uint8_t *unit, size_t size,
                                             const H264ParameterSets &sets);

// The slice with its frame_num set to `frame_num` (modulo max_frame_num),
// the rest of its bits unchanged. nullopt when the header does not parse.
std::optional<H264UnitEdit> RenumberH264Slice(const uint8_t *unit, size_t size,
                                              const H264ParameterSets &sets, uint32_t frame_num);

}  // namespace vz::tool
