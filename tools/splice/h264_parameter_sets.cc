/*
 * Walks sequence and picture parameter sets field by field, in bitstream order, and keeps just the
 * values that slice headers depend on. The other fields are still decoded, because most have
 * variable length and the next field can't be found without them. The two Parse functions share
 * the pattern of reading the id, then range-checking values as they go, with helpers for the
 * chroma, picture order and slice group parts advancing the same reader. Many reads go unchecked
 * until a later failed() call, so the code relies on a failure staying set. Both stop after the
 * last field needed and leave the rest of the set unread.
 */
#include "splice/h264_parameter_sets.h"

#include <algorithm>
#include <iterator>

#include "video/bit_reader.h"

namespace vz::tool {
namespace {

using ts::BitReader;

constexpr uint32_t kMaxChromaFormatIdc = 3;
constexpr uint32_t kChroma444 = 3;
constexpr uint32_t kMaxBitDepthMinus8 = 6;
// Six 4x4 lists plus two 8x8 ones; 4:4:4 has six 8x8 lists, hence 12 below.
constexpr int kScalingListsShort = 8;  // 4:2:0 and 4:2:2
constexpr int kScalingListsWith444 = 12;
constexpr int kScalingLists4x4 = 6;
constexpr int kScalingList4x4Size = 16;
constexpr int kScalingList8x8Size = 64;
constexpr int64_t kMinDeltaScale = -128;
constexpr int64_t kMaxDeltaScale = 127;
constexpr int kScaleModulo = 256;
constexpr int kInitialScale = 8;
constexpr uint32_t kMaxLog2Minus4 = 12;  // frame_num and pic_order_cnt_lsb
constexpr uint32_t kLog2Offset = 4;
constexpr uint32_t kMaxPicOrderCntType = 2;
constexpr uint32_t kMaxRefFramesInPicOrderCntCycle = 255;
constexpr uint32_t kMaxNumSliceGroupsMinus1 = 7;
constexpr uint32_t kMaxSliceGroupMapType = 6;
constexpr uint32_t kMapTypeInterleaved = 0;
constexpr uint32_t kMapTypeForeground = 2;
constexpr uint32_t kMapTypeExplicit = 6;
constexpr uint32_t kMaxWeightedBipredIdc = 2;
constexpr int kWeightedBipredIdcBits = 2;
constexpr int kProfileBits = 8;
constexpr int kConstraintBits = 8;
constexpr int kLevelBits = 8;

// The profiles whose sets carry chroma format, bit depths and scaling.
constexpr uint32_t kProfilesWithChromaFields[] = {100, 110, 122, 244, 44,  83, 86,
                                                  118, 128, 138, 139, 134, 135};

bool HasChromaFields(uint32_t profile_idc) {
  return std::find(std::begin(kProfilesWithChromaFields), std::end(kProfilesWithChromaFields),
                   profile_idc) != std::end(kProfilesWithChromaFields);
}

// A scaling list carries no length, so its scales must be computed to learn how many deltas are
// coded. From the initial 8, a first delta of -8 gives scale 0 and ends the list after one code;
// otherwise up to size deltas follow.
bool SkipScalingList(BitReader &reader, int size) {
  int last_scale = kInitialScale;
  int next_scale = kInitialScale;
  for (int j = 0; j < size && next_scale != 0; ++j) {
    const int64_t delta = reader.ReadSe();
    if (reader.failed() || delta < kMinDeltaScale || delta > kMaxDeltaScale) return false;
    // Adding 256 keeps the dividend from going negative: 8 - 128 + 256 gives 136. Sums past 255
    // wrap, so 200 + 100 becomes 44.
    next_scale = static_cast<int>((last_scale + delta + kScaleModulo) % kScaleModulo);
    // A zero ends the list: the rest repeats the last scale.
    if (next_scale != 0) last_scale = next_scale;
  }
  return true;
}

bool ReadChromaFields(BitReader &reader, H264SequenceSet &set) {
  const uint32_t chroma_format_idc = reader.ReadUe();
  if (chroma_format_idc > kMaxChromaFormatIdc) return false;
  if (chroma_format_idc == kChroma444) set.separate_colour_plane = reader.ReadBit() != 0;
  // Planes coded apart are each treated like monochrome, so slices then carry no chroma weights
  // although the format is 4:4:4.
  set.chroma_array_type = set.separate_colour_plane ? 0 : chroma_format_idc;
  const uint32_t bit_depth_luma_minus8 = reader.ReadUe();
  const uint32_t bit_depth_chroma_minus8 = reader.ReadUe();
  if (bit_depth_luma_minus8 > kMaxBitDepthMinus8 || bit_depth_chroma_minus8 > kMaxBitDepthMinus8)
    return false;
  reader.ReadBit();                                    // qpprime_y_zero_transform_bypass_flag
  if (reader.ReadBit() == 0) return !reader.failed();  // no seq_scaling_matrix
  // Depends on chroma_format_idc and not on chroma_array_type, which is 0 for separate planes even
  // though twelve list flags are still present.
  const int lists = chroma_format_idc == kChroma444 ? kScalingListsWith444 : kScalingListsShort;
  for (int i = 0; i < lists; ++i) {
    // A clear flag means that no deltas are coded for this list.
    if (reader.ReadBit() == 0) continue;
    const int size = i < kScalingLists4x4 ? kScalingList4x4Size : kScalingList8x8Size;
    if (!SkipScalingList(reader, size)) return false;
  }
  return !reader.failed();
}

// Type 2 derives the order from frame_num and carries no fields here, so it falls through both
// branches.
bool ReadPicOrderCnt(BitReader &reader, H264SequenceSet &set) {
  set.pic_order_cnt_type = reader.ReadUe();
  if (set.pic_order_cnt_type > kMaxPicOrderCntType) return false;
  if (set.pic_order_cnt_type == 0) {
    const uint32_t log2_minus4 = reader.ReadUe();
    if (log2_minus4 > kMaxLog2Minus4) return false;
    // Gives 4 to 16, the width in bits of pic_order_cnt_lsb in slices.
    set.log2_max_pic_order_cnt_lsb = log2_minus4 + kLog2Offset;
  } else if (set.pic_order_cnt_type == 1) {
    set.delta_pic_order_always_zero = reader.ReadBit() != 0;
    reader.ReadSe();  // offset_for_non_ref_pic
    reader.ReadSe();  // offset_for_top_to_bottom_field
    const uint32_t cycle = reader.ReadUe();
    if (cycle > kMaxRefFramesInPicOrderCntCycle) return false;
    for (uint32_t i = 0; i < cycle && !reader.failed(); ++i)
      reader.ReadSe();  // offset_for_ref_frame
  }
  return !reader.failed();
}

// The slice group fields, of which slices need only the change rate.
bool ReadSliceGroups(BitReader &reader, H264PictureSet &set) {
  set.slice_group_map_type = reader.ReadUe();
  if (set.slice_group_map_type > kMaxSliceGroupMapType) return false;
  // Between 2 and 8, as the caller comes here only when num_slice_groups_minus1 is 1 to 7. Map
  // type 1 has no further fields and matches no branch below.
  const uint32_t groups = set.num_slice_groups_minus1 + 1;
  if (set.slice_group_map_type == kMapTypeInterleaved) {
    for (uint32_t i = 0; i < groups; ++i) reader.ReadUe();  // run_length_minus1
  } else if (set.slice_group_map_type == kMapTypeForeground) {
    // One rectangle for each group but the last, which takes whatever is left over.
    for (uint32_t i = 0; i + 1 < groups; ++i) {
      reader.ReadUe();  // top_left
      reader.ReadUe();  // bottom_right
    }
  } else if (set.slice_group_map_type >= kH264FirstChangingMapType &&
             set.slice_group_map_type <= kH264LastChangingMapType) {
    reader.ReadBit();  // slice_group_change_direction_flag
    const uint32_t rate_minus1 = reader.ReadUe();
    set.slice_group_change_rate = rate_minus1 + 1;
  } else if (set.slice_group_map_type == kMapTypeExplicit) {
    const uint32_t map_units = reader.ReadUe() + 1;  // pic_size_in_map_units_minus1 + 1
    // The least width that can hold a group number: 3 groups need 2 bits, 4 also 2, and 5 to 8
    // need 3.
    int id_bits = 0;
    while ((1u << id_bits) < groups) ++id_bits;
    // The failed() test ends the loop when the data runs out, however large the coded count is.
    for (uint32_t i = 0; i < map_units && !reader.failed(); ++i) reader.ReadBits(id_bits);
  }
  return !reader.failed();
}

}  // namespace

std::optional<H264SequenceSet> ParseH264SequenceSet(const uint8_t *body, size_t size,
                                                    std::optional<uint32_t> &id) {
  BitReader reader(body, size);
  const uint32_t profile_idc = reader.ReadBits(kProfileBits);
  reader.SkipBits(kConstraintBits + kLevelBits);
  H264SequenceSet set;
  set.id = reader.ReadUe();
  // An id out of range returns before the caller's id is set; failures after this point leave it
  // set.
  if (reader.failed() || set.id >= kH264SequenceSetIds) return std::nullopt;
  id = set.id;
  // Other profiles carry none of these fields, and chroma_array_type keeps its default of 1
  // (4:2:0).
  if (HasChromaFields(profile_idc) && !ReadChromaFields(reader, set)) return std::nullopt;
  const uint32_t log2_frame_num_minus4 = reader.ReadUe();
  if (log2_frame_num_minus4 > kMaxLog2Minus4) return std::nullopt;
  set.log2_max_frame_num = log2_frame_num_minus4 + kLog2Offset;
  if (!ReadPicOrderCnt(reader, set)) return std::nullopt;
  reader.ReadUe();   // max_num_ref_frames
  reader.ReadBit();  // gaps_in_frame_num_value_allowed_flag
  set.pic_width_in_mbs = reader.ReadUe() + 1;
  set.pic_height_in_map_units = reader.ReadUe() + 1;
  set.frame_mbs_only = reader.ReadBit() != 0;
  if (reader.failed()) return std::nullopt;
  return set;
}

// Needs no sequence set: sequence_set_id is only checked for range, and the link is followed when
// a slice is parsed.
std::optional<H264PictureSet> ParseH264PictureSet(const uint8_t *body, size_t size,
                                                  std::optional<uint32_t> &id) {
  BitReader reader(body, size);
  H264PictureSet set;
  set.id = reader.ReadUe();
  if (reader.failed() || set.id >= kH264PictureSetIds) return std::nullopt;
  id = set.id;
  set.sequence_set_id = reader.ReadUe();
  if (set.sequence_set_id >= kH264SequenceSetIds) return std::nullopt;
  set.cabac = reader.ReadBit() != 0;
  set.bottom_field_pic_order_in_frame_present = reader.ReadBit() != 0;
  set.num_slice_groups_minus1 = reader.ReadUe();
  if (set.num_slice_groups_minus1 > kMaxNumSliceGroupsMinus1) return std::nullopt;
  // With a single slice group the map type and its fields are absent, so the defaults stay.
  if (set.num_slice_groups_minus1 > 0 && !ReadSliceGroups(reader, set)) return std::nullopt;
  // List 0 first, then list 1. Slices use these counts unless they override them.
  for (uint32_t &count : set.num_ref_idx_default_active_minus1) {
    count = reader.ReadUe();
    if (count > kH264MaxRefIdxMinus1) return std::nullopt;
  }
  set.weighted_pred = reader.ReadBit() != 0;
  set.weighted_bipred_idc = reader.ReadBits(kWeightedBipredIdcBits);
  if (set.weighted_bipred_idc > kMaxWeightedBipredIdc) return std::nullopt;
  reader.ReadSe();  // pic_init_qp_minus26
  reader.ReadSe();  // pic_init_qs_minus26
  reader.ReadSe();  // chroma_qp_index_offset
  set.deblocking_filter_control_present = reader.ReadBit() != 0;
  reader.ReadBit();  // constrained_intra_pred_flag
  set.redundant_pic_cnt_present = reader.ReadBit() != 0;
  // One check covers the unchecked reads above, so a set cut short anywhere before this point is
  // refused.
  if (reader.failed()) return std::nullopt;
  return set;
}

}  // namespace vz::tool
