// An H.264 slice header read from the unit's raw bytes, with the bit
// positions a rewrite needs. Positions count from the NAL header byte's
// first bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vz::tool {

class H264ParameterSets;

struct H264SliceHeader {
  uint8_t nal_unit_type = 0;
  uint8_t nal_ref_idc = 0;
  uint32_t first_mb_in_slice = 0;
  uint32_t slice_type = 0;  // as coded: 5..9 repeat 0..4
  uint32_t pic_parameter_set_id = 0;
  uint32_t frame_num = 0;
  int frame_num_bits = 0;
  bool field_pic = false;
  bool bottom_field = false;
  uint32_t idr_pic_id = 0;
  uint32_t pic_order_cnt_lsb = 0;
  bool cabac = false;
  bool slice_groups = false;  // num_slice_groups_minus1 > 0
  bool adaptive_marking = false;
  bool marking_only_drops = true;  // every operation is 1 or 2
  bool resets_frame_num = false;   // IDR, or operation 5

  size_t frame_num_position = 0;
  size_t idr_pic_id_position = 0;  // just after the field flags
  size_t after_idr_pic_id = 0;     // idr_pic_id_position when not IDR
  size_t marking_position = 0;     // dec_ref_pic_marking, empty when not a reference
  size_t marking_end = 0;
  size_t end = 0;

  uint32_t SliceKind() const;  // 0 P, 1 B, 2 I, 3 SP, 4 SI
  bool IsIdr() const;
};

// nullopt when the unit is not a slice (type 1 or 5) or the header does not
// parse in rbsp[0..size) with the sets known.
std::optional<H264SliceHeader> ParseH264SliceHeader(const uint8_t *rbsp, size_t size,
                                                    const H264ParameterSets &sets);

}  // namespace vz::tool
