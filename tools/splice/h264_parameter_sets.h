// What slice headers need from H.264 sequence and picture parameter sets,
// parsed from their escaped bytes after the NAL header byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vz::tool {

// Ids run from 0 to these less one.
inline constexpr uint32_t kH264SequenceSetIds = 32;
inline constexpr uint32_t kH264PictureSetIds = 256;
// num_ref_idx_lX_active_minus1 in a set or a slice.
inline constexpr uint32_t kH264MaxRefIdxMinus1 = 31;
// Slice group map types whose slices carry slice_group_change_cycle.
inline constexpr uint32_t kH264FirstChangingMapType = 3;
inline constexpr uint32_t kH264LastChangingMapType = 5;

struct H264SequenceSet {
  uint32_t id = 0;
  uint32_t chroma_array_type = 1;  // 0 when monochrome or colour planes coded apart
  bool separate_colour_plane = false;
  uint32_t log2_max_frame_num = 0;
  uint32_t pic_order_cnt_type = 0;
  uint32_t log2_max_pic_order_cnt_lsb = 0;   // type 0
  bool delta_pic_order_always_zero = false;  // type 1
  bool frame_mbs_only = true;
  uint32_t pic_width_in_mbs = 0;
  uint32_t pic_height_in_map_units = 0;
};

struct H264PictureSet {
  uint32_t id = 0;
  uint32_t sequence_set_id = 0;
  bool cabac = false;  // entropy_coding_mode_flag
  bool bottom_field_pic_order_in_frame_present = false;
  uint32_t num_slice_groups_minus1 = 0;
  uint32_t slice_group_map_type = 0;
  uint32_t slice_group_change_rate = 1;  // map types 3 to 5
  uint32_t num_ref_idx_default_active_minus1[2] = {0, 0};
  bool weighted_pred = false;
  uint32_t weighted_bipred_idc = 0;
  bool deblocking_filter_control_present = false;
  bool redundant_pic_cnt_present = false;
};

// The set, or nullopt when it does not parse. `id` is set as soon as it is
// read, so that a broken set can still be forgotten.
std::optional<H264SequenceSet> ParseH264SequenceSet(const uint8_t *body, size_t size,
                                                    std::optional<uint32_t> &id);
std::optional<H264PictureSet> ParseH264PictureSet(const uint8_t *body, size_t size,
                                                  std::optional<uint32_t> &id);

}  // namespace vz::tool
