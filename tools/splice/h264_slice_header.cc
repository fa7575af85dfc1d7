/*
 * Parses an H.264 slice header from the NAL header byte to its last field, keeping values along
 * with the reader positions of certain fields. The slice names a picture set, which names a
 * sequence set, and those two decide which later fields exist and how wide they are. Four stages
 * run in a fixed order on one shared reader, each starting where the one before stopped, so a
 * single misread field would shift everything after it. Any failed stage discards the whole
 * header.
 */
#include "splice/h264_slice_header.h"

#include "splice/h264_slices.h"
#include "splice/rbsp_reader.h"
#include "video/h264_nal.h"

namespace vz::tool {
namespace {

constexpr int kNalHeaderBits = 8;
constexpr int kColourPlaneIdBits = 2;
constexpr uint32_t kMaxIdrPicId = 65535;
constexpr uint32_t kMaxRedundantPicCnt = 127;
constexpr uint32_t kMaxModifications = kH264MaxRefIdxMinus1 + 1;
constexpr uint32_t kModificationEnd = 3;
constexpr uint32_t kMaxMmco = 6;
constexpr uint32_t kMaxCabacInitIdc = 2;
constexpr uint32_t kMaxDisableDeblockingIdc = 2;
constexpr uint32_t kDeblockingOff = 1;
constexpr int kChromaComponents = 2;

// The reference list and weight counts a slice uses.
struct RefCounts {
  uint32_t active_minus1[2] = {0, 0};
};

// Skips the changes to one reference list. They are pairs of an idc and an operand, ended by idc
// 3, which has no operand.
bool SkipModifications(RbspReader &reader) {
  if (reader.ReadBit() == 0) return !reader.failed();
  // Runs 33 times at most: 32 modifications and the end code. A list still not ended by then is
  // refused.
  for (uint32_t count = 0; count <= kMaxModifications; ++count) {
    const uint32_t idc = reader.ReadUe();
    if (reader.failed() || idc > kModificationEnd) return false;
    if (idc == kModificationEnd) return true;
    reader.ReadUe();  // abs_diff_pic_num_minus1 or long_term_pic_num
  }
  return false;
}

// Reads one entry for each active reference, so active_minus1 of 0 still means one. With both
// flags set an entry holds two luma codes and four chroma codes.
bool SkipWeights(RbspReader &reader, uint32_t active_minus1, uint32_t chroma_array_type) {
  for (uint32_t i = 0; i <= active_minus1 && !reader.failed(); ++i) {
    if (reader.ReadBit() != 0) {  // luma weight and offset
      reader.ReadSe();
      reader.ReadSe();
    }
    // The order of the tests matters: without chroma the flag isn't in the stream, and reading it
    // would consume a bit of the next field.
    if (chroma_array_type == 0 || reader.ReadBit() == 0) continue;
    for (int j = 0; j < kChromaComponents; ++j) {
      reader.ReadSe();
      reader.ReadSe();
    }
  }
  return !reader.failed();
}

bool SkipPredWeightTable(RbspReader &reader, const RefCounts &refs, bool b_slice,
                         uint32_t chroma_array_type) {
  reader.ReadUe();                              // luma_log2_weight_denom
  if (chroma_array_type != 0) reader.ReadUe();  // chroma_log2_weight_denom
  if (!SkipWeights(reader, refs.active_minus1[0], chroma_array_type)) return false;
  return !b_slice || SkipWeights(reader, refs.active_minus1[1], chroma_array_type);
}

// dec_ref_pic_marking of a non-IDR picture, from adaptive_ref_pic_marking_mode_flag.
bool ReadAdaptiveMarking(RbspReader &reader, H264SliceHeader &header) {
  header.adaptive_marking = reader.ReadBit() != 0;
  if (!header.adaptive_marking) return !reader.failed();
  // Ends at operation 0, or when the reader fails or an operation is above 6.
  while (true) {
    const uint32_t operation = reader.ReadUe();
    if (reader.failed() || operation > kMaxMmco) return false;
    if (operation == 0) return true;
    // Operations 1 and 2 just mark a picture as unused for reference; the others deal with
    // long-term references or, for 5, reset everything.
    if (operation != 1 && operation != 2) header.marking_only_drops = false;
    if (operation == 5) header.resets_frame_num = true;
    // Separate tests and not a chain, since operation 3 has two operands, the picture difference
    // and then the long-term index. Operation 5 has none.
    if (operation == 1 || operation == 3) reader.ReadUe();  // difference_of_pic_nums_minus1
    if (operation == 2) reader.ReadUe();                    // long_term_pic_num
    if (operation == 3 || operation == 6) reader.ReadUe();  // long_term_frame_idx
    if (operation == 4) reader.ReadUe();                    // max_long_term_frame_idx_plus1
  }
}

// Ceil(Log2(PicSizeInMapUnits / SliceGroupChangeRate + 1)), unrounded division.
int SliceGroupChangeCycleBits(const H264SequenceSet &sps, const H264PictureSet &pps) {
  // Widened to 64 bits first, as the product of two 32-bit sizes may not fit in 32.
  const uint64_t map_units = uint64_t{sps.pic_width_in_mbs} * sps.pic_height_in_map_units;
  const uint64_t rate = pps.slice_group_change_rate;
  // The least bits with 2^bits * rate >= map_units + rate.
  int bits = 0;
  // With 100 map units and a rate of 33 the target is 133: 33, 66 and 132 fall short, giving 3
  // bits. Rounding 100 / 33 down to 3 first would give 2 bits and misplace the end of the header.
  for (uint64_t scaled = rate; scaled < map_units + rate; scaled *= 2) {
    ++bits;
    if (scaled > UINT64_MAX / 2) break;
  }
  return bits;
}

// Reads the fields that come before any dependence on the sets, then looks the sets up. On success
// pps and sps are both non-null.
bool ReadUpToFrameNum(RbspReader &reader, H264SliceHeader &header, const H264ParameterSets &sets,
                      const H264PictureSet *&pps, const H264SequenceSet *&sps) {
  reader.SkipBits(kNalHeaderBits);
  header.first_mb_in_slice = reader.ReadUe();
  header.slice_type = reader.ReadUe();
  header.pic_parameter_set_id = reader.ReadUe();
  if (reader.failed() || header.slice_type > ts::kH264MaxSliceType ||
      header.pic_parameter_set_id >= kH264PictureSetIds)
    return false;
  pps = sets.picture_set(header.pic_parameter_set_id);
  // A slice whose picture set or sequence set is unknown can't be parsed further, as even the
  // width of frame_num comes from there.
  sps = pps == nullptr ? nullptr : sets.sequence_set(pps->sequence_set_id);
  if (sps == nullptr) return false;
  if (sps->separate_colour_plane) reader.SkipBits(kColourPlaneIdBits);
  // Taken before the read, so that it marks where frame_num starts.
  header.frame_num_position = reader.position();
  header.frame_num_bits = static_cast<int>(sps->log2_max_frame_num);
  header.frame_num = reader.ReadBits(header.frame_num_bits);
  // Streams of frames only carry neither flag, and the bottom flag follows only when the picture
  // is a field.
  if (!sps->frame_mbs_only) {
    header.field_pic = reader.ReadBit() != 0;
    if (header.field_pic) header.bottom_field = reader.ReadBit() != 0;
  }
  return !reader.failed();
}

bool ReadPicOrder(RbspReader &reader, H264SliceHeader &header, const H264SequenceSet &sps,
                  const H264PictureSet &pps) {
  // Recorded for other slices too; there no idr_pic_id follows and this equals after_idr_pic_id.
  header.idr_pic_id_position = reader.position();
  if (header.IsIdr()) {
    header.idr_pic_id = reader.ReadUe();
    if (header.idr_pic_id > kMaxIdrPicId) return false;
  }
  header.after_idr_pic_id = reader.position();
  // A single field has no bottom field to give an offset for, so the delta is coded only for
  // frames.
  const bool bottom_delta = pps.bottom_field_pic_order_in_frame_present && !header.field_pic;
  if (sps.pic_order_cnt_type == 0) {
    header.pic_order_cnt_lsb = reader.ReadBits(static_cast<int>(sps.log2_max_pic_order_cnt_lsb));
    if (bottom_delta) reader.ReadSe();  // delta_pic_order_cnt_bottom
  } else if (sps.pic_order_cnt_type == 1 && !sps.delta_pic_order_always_zero) {
    reader.ReadSe();                    // delta_pic_order_cnt[0]
    if (bottom_delta) reader.ReadSe();  // delta_pic_order_cnt[1]
  }
  if (pps.redundant_pic_cnt_present && reader.ReadUe() > kMaxRedundantPicCnt) return false;
  return !reader.failed();
}

bool ReadReferenceLists(RbspReader &reader, const H264SliceHeader &header,
                        const H264SequenceSet &sps, const H264PictureSet &pps) {
  const uint32_t kind = header.SliceKind();
  const bool b_slice = kind == ts::kH264KindB;
  const bool predicted = kind == ts::kH264KindP || kind == ts::kH264KindSp || b_slice;
  if (b_slice) reader.ReadBit();  // direct_spatial_mv_pred_flag
  RefCounts refs;
  // The picture set's counts hold unless the slice overrides them. A P slice overrides list 0
  // alone, and its list 1 count goes unused.
  refs.active_minus1[0] = pps.num_ref_idx_default_active_minus1[0];
  refs.active_minus1[1] = pps.num_ref_idx_default_active_minus1[1];
  if (predicted && reader.ReadBit() != 0) {  // num_ref_idx_active_override_flag
    refs.active_minus1[0] = reader.ReadUe();
    if (b_slice) refs.active_minus1[1] = reader.ReadUe();
  }
  // Must come before the weight table, whose loop runs to these counts inclusive; this bounds it
  // to 32 entries a list.
  if (refs.active_minus1[0] > kH264MaxRefIdxMinus1 || refs.active_minus1[1] > kH264MaxRefIdxMinus1)
    return false;
  // P and SP slices carry changes for one list and B slices for two, list 0 first.
  if (predicted && !SkipModifications(reader)) return false;
  if (b_slice && !SkipModifications(reader)) return false;
  // For B slices only idc 1 has a table in the stream; with 2 the weights are derived from picture
  // distances.
  const bool weighted =
      (pps.weighted_pred && (kind == ts::kH264KindP || kind == ts::kH264KindSp)) ||
      (pps.weighted_bipred_idc == 1 && b_slice);
  if (weighted && !SkipPredWeightTable(reader, refs, b_slice, sps.chroma_array_type)) return false;
  return !reader.failed();
}

bool ReadMarking(RbspReader &reader, H264SliceHeader &header) {
  // For a picture not used for reference no marking is coded, and marking_position equals
  // marking_end.
  header.marking_position = reader.position();
  if (header.nal_ref_idc != 0) {
    if (header.IsIdr()) {
      reader.SkipBits(2);  // no_output_of_prior_pics_flag, long_term_reference_flag
    } else if (!ReadAdaptiveMarking(reader, header)) {
      return false;
    }
  }
  header.marking_end = reader.position();
  return !reader.failed();
}

bool ReadRest(RbspReader &reader, H264SliceHeader &header, const H264SequenceSet &sps,
              const H264PictureSet &pps) {
  const uint32_t kind = header.SliceKind();
  const bool intra = kind == ts::kH264KindI || kind == ts::kH264KindSi;
  // cabac_init_idc is read only if the first two tests hold, since CAVLC and intra slices don't
  // carry it.
  if (pps.cabac && !intra && reader.ReadUe() > kMaxCabacInitIdc) return false;
  reader.ReadSe();  // slice_qp_delta
  if (kind == ts::kH264KindSp || kind == ts::kH264KindSi) {
    if (kind == ts::kH264KindSp) reader.ReadBit();  // sp_for_switch_flag
    reader.ReadSe();                                // slice_qs_delta
  }
  if (pps.deblocking_filter_control_present) {
    const uint32_t disable_idc = reader.ReadUe();
    if (disable_idc > kMaxDisableDeblockingIdc) return false;
    // With the filter off, the two offsets are left out of the header.
    if (disable_idc != kDeblockingOff) {
      reader.ReadSe();  // slice_alpha_c0_offset_div2
      reader.ReadSe();  // slice_beta_offset_div2
    }
  }
  if (pps.num_slice_groups_minus1 > 0 && pps.slice_group_map_type >= kH264FirstChangingMapType &&
      pps.slice_group_map_type <= kH264LastChangingMapType)
    reader.SkipBits(static_cast<size_t>(SliceGroupChangeCycleBits(sps, pps)));
  // The position just after the last header field.
  header.end = reader.position();
  return !reader.failed();
}

}  // namespace

uint32_t H264SliceHeader::SliceKind() const { return slice_type % ts::kH264SliceKinds; }

bool H264SliceHeader::IsIdr() const { return nal_unit_type == ts::kH264IdrSlice; }

std::optional<H264SliceHeader> ParseH264SliceHeader(const uint8_t *rbsp, size_t size,
                                                    const H264ParameterSets &sets) {
  // The size is tested first because the NAL header byte is read directly, ahead of any reader.
  if (size == 0 || (rbsp[0] & ts::kH264ForbiddenBit) != 0) return std::nullopt;
  H264SliceHeader header;
  header.nal_unit_type = rbsp[0] & ts::kH264NalTypeMask;
  header.nal_ref_idc = (rbsp[0] >> ts::kH264NalRefIdcShift) & ts::kH264NalRefIdcMask;
  if (header.nal_unit_type != ts::kH264Slice && header.nal_unit_type != ts::kH264IdrSlice)
    return std::nullopt;
  // An IDR slice starts frame_num anew; for other slices ReadAdaptiveMarking may still set this on
  // operation 5.
  header.resets_frame_num = header.IsIdr();
  RbspReader reader(rbsp, size);
  const H264PictureSet *pps = nullptr;
  const H264SequenceSet *sps = nullptr;
  if (!ReadUpToFrameNum(reader, header, sets, pps, sps)) return std::nullopt;
  header.cabac = pps->cabac;
  header.slice_groups = pps->num_slice_groups_minus1 > 0;
  // The stages are evaluated left to right and stop at the first failure, which keeps the reads in
  // stream order. ReadReferenceLists and ReadRest also rely on nal_unit_type, slice_type and the
  // sets being known by now.
  if (!ReadPicOrder(reader, header, *sps, *pps) ||
      !ReadReferenceLists(reader, header, *sps, *pps) || !ReadMarking(reader, header) ||
      !ReadRest(reader, header, *sps, *pps))
    return std::nullopt;
  return header;
}

}  // namespace vz::tool
