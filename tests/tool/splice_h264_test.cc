// The slice-header rewriting of a splice, on H.264 units built here bit by
// bit: headers read through every branch the parameter sets open, I slices
// made IDR slices, frame numbers rewritten, escapes made and dropped at the
// seam with the untouched rest, and the slices that must be left alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "splice/bit_writer.h"
#include "splice/h264_slice_header.h"
#include "splice/h264_slices.h"
#include "splice/h264_splice.h"
#include "splice/nal_escape.h"

namespace vz::tool {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kSliceP = 5;  // slice types 5..9: every slice of the picture alike
constexpr uint8_t kSliceB = 6;
constexpr uint8_t kSliceI = 7;
constexpr uint8_t kSliceSp = 8;
constexpr uint8_t kSliceSi = 9;
constexpr uint8_t kNalSlice = 1;
constexpr uint8_t kNalIdr = 5;
// The profile decides whether the SPS carries chroma and scaling fields: BuildSps writes them for
// 100 and 244 and leaves them out for 77.
constexpr uint32_t kMain = 77;
constexpr uint32_t kHigh = 100;
constexpr uint32_t kHigh444 = 244;

// Slice data with bytes that need escaping wherever they lie.
const Bytes kData = {0x9A, 0x00, 0x00, 0x01, 0x77, 0x00, 0x00, 0x00, 0x03, 0x5C, 0x00, 0x00, 0x02};

// What BuildSps writes and BuildSlice consults for field widths, so one spec must serve both. By
// default frame_num has 4 + 4 = 8 bits, pic_order_cnt_lsb has 2 + 4 = 6, and a picture has 20 x 15
// = 300 map units.
struct SpsSpec {
  uint32_t id = 0;
  uint32_t profile_idc = kMain;
  // Written only for the High profiles. Under Main it must stay at 1, since BuildSlice takes it
  // for the chroma weights without looking at the profile.
  uint32_t chroma_format_idc = 1;
  bool separate_colour_plane = false;
  bool scaling_matrix = false;
  uint32_t log2_max_frame_num_minus4 = 4;
  uint32_t poc_type = 0;
  uint32_t log2_max_poc_lsb_minus4 = 2;
  bool delta_pic_order_always_zero = false;
  std::vector<int32_t> offsets_for_ref_frame;
  bool frame_mbs_only = true;
  uint32_t width_mbs_minus1 = 19;
  uint32_t height_map_units_minus1 = 14;
};

// The picture parameter set, which decides many of a slice header's optional fields. A slice finds
// it through pps_id, and it names its SPS through sps_id, so changing an id here means changing
// the matching one too.
struct PpsSpec {
  uint32_t id = 0;
  uint32_t sps_id = 0;
  bool cabac = true;
  bool bottom_field_pic_order_present = false;
  uint32_t num_slice_groups_minus1 = 0;
  uint32_t slice_group_map_type = 0;
  uint32_t slice_group_change_rate_minus1 = 0;
  uint32_t num_ref_idx_default_minus1[2] = {0, 0};
  bool weighted_pred = false;
  uint32_t weighted_bipred_idc = 0;
  bool deblocking_control = true;
  bool redundant_pic_cnt_present = false;
};

// One memory management operation of a reference picture's marking. Lists hold only the real
// operations, as WriteMarking adds the closing 0 itself.
struct Mmco {
  uint32_t operation = 0;
  uint32_t first = 0;   // difference_of_pic_nums_minus1, long_term_pic_num or the index
  uint32_t second = 0;  // long_term_frame_idx of operation 3
};

// One reference list change. The closing idc of 3 is added by WriteModifications and does not
// belong in a list.
struct Modification {
  uint32_t idc = 0;
  uint32_t value = 0;
};

// The fields of one slice. BuildSlice writes a field only where the parameter sets, the slice type
// and the NAL type call for it, so a value set without its flag has no effect: field_pic needs an
// SPS with frame_mbs_only off, and redundant_pic_cnt needs the PPS flag.
struct SliceSpec {
  uint8_t nal_unit_type = kNalSlice;
  uint8_t nal_ref_idc = 3;
  uint32_t first_mb = 0;
  uint32_t slice_type = kSliceI;
  uint32_t pps_id = 0;
  uint32_t colour_plane_id = 0;
  uint32_t frame_num = 5;
  bool field_pic = false;
  bool bottom_field = false;
  uint32_t idr_pic_id = 0;
  uint32_t poc_lsb = 6;
  int32_t delta_poc_bottom = -1;
  int32_t delta_poc[2] = {3, -2};
  uint32_t redundant_pic_cnt = 0;
  bool override_refs = false;
  uint32_t num_ref_idx_minus1[2] = {0, 0};
  std::vector<Modification> modifications[2];
  bool adaptive_marking = false;
  std::vector<Mmco> mmcos;
  uint32_t cabac_init_idc = 1;
  int32_t slice_qp_delta = -3;
  uint32_t disable_deblocking_idc = 0;
  uint32_t slice_group_change_cycle = 0;
  Bytes data = kData;
  // Off together with empty data, the unit ends with its header; off with zeros as data, it ends
  // without a stop bit.
  bool trailing_bits = true;
};

Bytes Escaped(const Bytes &rbsp) {
  Bytes out;
  AppendEscaped(rbsp.data(), rbsp.size(), out);
  return out;
}

// The writer works on raw bits and the escapes come last, over the whole unit. Field order and
// conditions follow the SPS syntax, so a field moved here shifts everything after it.
Bytes BuildSps(const SpsSpec &s) {
  BitWriter w;
  w.WriteBits(0x67, 8);
  w.WriteBits(s.profile_idc, 8);
  w.WriteBits(0, 8);   // constraint flags
  w.WriteBits(40, 8);  // level
  w.WriteUe(s.id);
  if (s.profile_idc == kHigh || s.profile_idc == kHigh444) {
    w.WriteUe(s.chroma_format_idc);
    // The flag exists only in 4:4:4. When it is set, each colour plane is coded like monochrome,
    // which BuildSlice mirrors by writing no chroma weights.
    if (s.chroma_format_idc == 3) w.WriteBit(s.separate_colour_plane);
    w.WriteUe(2);  // bit_depth_luma_minus8
    w.WriteUe(0);
    w.WriteBit(false);
    w.WriteBit(s.scaling_matrix);
    if (s.scaling_matrix) {
      // 4:4:4 has six 8x8 lists in place of two, which gives 12. The first six lists have 16
      // entries each and the others 64.
      const int lists = s.chroma_format_idc == 3 ? 12 : 8;
      for (int i = 0; i < lists; ++i) {
        w.WriteBit(i != 1);  // list 1 takes its fallback
        if (i == 1) continue;
        const int size = i < 6 ? 16 : 64;
        // Even lists code every entry: starting from 8 the deltas 5, -2, -2 give 13, 11, 9, 14,
        // 12, 10 and so on without reaching 0. Odd lists reach 0 at the second delta, 8 + 4 - 12,
        // and a reader must then stop taking deltas, or it loses its place in the bits.
        if (i % 2 == 0) {
          for (int j = 0; j < size; ++j) w.WriteSe(j % 3 == 0 ? 5 : -2);  // every entry
        } else {
          w.WriteSe(4);  // 12, then 0 ends the list early
          w.WriteSe(-12);
        }
      }
    }
  }
  w.WriteUe(s.log2_max_frame_num_minus4);
  w.WriteUe(s.poc_type);
  // Type 2 has no fields of its own, so neither branch writes anything for it.
  if (s.poc_type == 0) {
    w.WriteUe(s.log2_max_poc_lsb_minus4);
  } else if (s.poc_type == 1) {
    w.WriteBit(s.delta_pic_order_always_zero);
    w.WriteSe(-1);
    w.WriteSe(2);
    w.WriteUe(static_cast<uint32_t>(s.offsets_for_ref_frame.size()));
    for (int32_t offset : s.offsets_for_ref_frame) w.WriteSe(offset);
  }
  w.WriteUe(4);  // max_num_ref_frames
  w.WriteBit(false);
  w.WriteUe(s.width_mbs_minus1);
  w.WriteUe(s.height_map_units_minus1);
  w.WriteBit(s.frame_mbs_only);
  if (!s.frame_mbs_only) w.WriteBit(false);  // mb_adaptive_frame_field_flag
  w.WriteBit(true);                          // direct_8x8_inference_flag
  w.WriteBit(false);                         // cropping
  w.WriteBit(false);                         // VUI
  w.WriteTrailingBits();
  return Escaped(w.bytes());
}

// Bits are collected raw and escaped at the end, as in BuildSps. The slice group part takes a
// different form for each map type, and a reader has to get through it exactly to reach the
// reference counts and flags behind it.
Bytes BuildPps(const PpsSpec &p) {
  BitWriter w;
  w.WriteBits(0x68, 8);
  w.WriteUe(p.id);
  w.WriteUe(p.sps_id);
  w.WriteBit(p.cabac);
  w.WriteBit(p.bottom_field_pic_order_present);
  w.WriteUe(p.num_slice_groups_minus1);
  if (p.num_slice_groups_minus1 > 0) {
    w.WriteUe(p.slice_group_map_type);
    if (p.slice_group_map_type == 0) {
      // Type 0 has a run length for every group, so the loop includes the last one. Type 2 below
      // gives two corners per group but none for the last, which takes whatever is left over.
      for (uint32_t i = 0; i <= p.num_slice_groups_minus1; ++i) w.WriteUe(9);
    } else if (p.slice_group_map_type == 2) {
      for (uint32_t i = 0; i < p.num_slice_groups_minus1; ++i) {
        w.WriteUe(21);
        w.WriteUe(63);
      }
    } else if (p.slice_group_map_type >= 3 && p.slice_group_map_type <= 5) {
      w.WriteBit(true);
      w.WriteUe(p.slice_group_change_rate_minus1);
    } else if (p.slice_group_map_type == 6) {
      // Type 6 names a group for each map unit in just enough bits to hold the highest id: 4
      // groups take 2 bits. The 300 units, coded as 299, match the 20 x 15 of the default SPS and
      // must change with it.
      const uint32_t groups = p.num_slice_groups_minus1 + 1;
      int id_bits = 0;
      while ((1u << id_bits) < groups) ++id_bits;
      w.WriteUe(299);
      for (uint32_t i = 0; i < 300; ++i) w.WriteBits(i % groups, id_bits);
    }
  }
  w.WriteUe(p.num_ref_idx_default_minus1[0]);
  w.WriteUe(p.num_ref_idx_default_minus1[1]);
  w.WriteBit(p.weighted_pred);
  w.WriteBits(p.weighted_bipred_idc, 2);
  w.WriteSe(0);
  w.WriteSe(0);
  w.WriteSe(-2);
  w.WriteBit(p.deblocking_control);
  w.WriteBit(false);
  w.WriteBit(p.redundant_pic_cnt_present);
  w.WriteTrailingBits();
  return Escaped(w.bytes());
}

// An empty list is a single 0 bit. Otherwise come the 1 bit, the pairs and the closing 3.
void WriteModifications(BitWriter &w, const std::vector<Modification> &list) {
  w.WriteBit(!list.empty());
  if (list.empty()) return;
  for (const Modification &m : list) {
    w.WriteUe(m.idc);
    w.WriteUe(m.value);
  }
  w.WriteUe(3);
}

// The flags vary with the index so that a reader meets each combination: entry 0 has luma and
// chroma, entry 1 neither, entry 3 chroma alone and entry 4 luma alone. It takes at least five
// references to see them all. A chroma_array_type of 0 drops the chroma flag as well as the
// weights.
void WriteWeights(BitWriter &w, uint32_t count_minus1, uint32_t chroma_array_type) {
  for (uint32_t i = 0; i <= count_minus1; ++i) {
    const bool luma = i % 2 == 0;
    w.WriteBit(luma);
    if (luma) {
      w.WriteSe(static_cast<int32_t>(i) - 3);
      w.WriteSe(7);
    }
    if (chroma_array_type == 0) continue;
    const bool chroma = i % 3 != 1;
    w.WriteBit(chroma);
    if (!chroma) continue;
    for (int j = 0; j < 2; ++j) {
      w.WriteSe(-5);
      w.WriteSe(static_cast<int32_t>(i));
    }
  }
}

void WriteMarking(BitWriter &w, const SliceSpec &s) {
  if (s.nal_ref_idc == 0) return;
  if (s.nal_unit_type == kNalIdr) {
    w.WriteBits(0, 2);
    return;
  }
  w.WriteBit(s.adaptive_marking);
  if (!s.adaptive_marking) return;
  for (const Mmco &m : s.mmcos) {
    w.WriteUe(m.operation);
    // Operation 5 takes no operand, operation 3 takes two and the others used here take one. The
    // closing 0 after the loop ends the list.
    if (m.operation != 5) w.WriteUe(m.first);
    if (m.operation == 3) w.WriteUe(m.second);
  }
  w.WriteUe(0);
}

// A built slice with the length of its header. The bits are counted in the raw unit, NAL byte
// included and escapes left out, so they compare with a parsed header's end and not with offsets
// into unit.
struct Built {
  Bytes unit;  // escaped
  size_t header_bits = 0;
};

// Ceil(Log2(PicSizeInMapUnits / SliceGroupChangeRate + 1)) with doubles,
// apart from the integer form under test.
int ChangeCycleBits(const SpsSpec &sps, const PpsSpec &pps) {
  // With 300 map units and a change rate of 7 the ratio is 300 / 7 + 1, about 43.9. As 32 is too
  // small and 64 is enough, the field takes 6 bits.
  const double units = double(sps.width_mbs_minus1 + 1) * (sps.height_map_units_minus1 + 1);
  const double ratio = units / (pps.slice_group_change_rate_minus1 + 1) + 1;
  int bits = 0;
  while (static_cast<double>(1ull << bits) < ratio) ++bits;
  return bits;
}

// This writer is the reference the edits are measured against: tests build the slice they expect
// with changed fields and compare whole units. A mistake in the order or conditions here would
// show up as a failure of the code under test.
Built BuildSlice(const SpsSpec &sps, const PpsSpec &pps, const SliceSpec &s) {
  // Types 5 to 9 mean the same as 0 to 4, so the remainder gives 0 for P, 1 for B, 2 for I, 3 for
  // SP and 4 for SI.
  const uint32_t kind = s.slice_type % 5;
  const bool b = kind == 1;
  const bool predicted = kind == 0 || kind == 3 || b;
  const uint32_t chroma_array_type = sps.separate_colour_plane ? 0 : sps.chroma_format_idc;
  BitWriter w;
  w.WriteBits((uint32_t{s.nal_ref_idc} << 5) | s.nal_unit_type, 8);
  w.WriteUe(s.first_mb);
  w.WriteUe(s.slice_type);
  w.WriteUe(s.pps_id);
  if (sps.separate_colour_plane) w.WriteBits(s.colour_plane_id, 2);
  w.WriteBits(s.frame_num, static_cast<int>(sps.log2_max_frame_num_minus4 + 4));
  if (!sps.frame_mbs_only) {
    w.WriteBit(s.field_pic);
    if (s.field_pic) w.WriteBit(s.bottom_field);
  }
  if (s.nal_unit_type == kNalIdr) w.WriteUe(s.idr_pic_id);
  // The bottom field's delta belongs to a frame coded as a whole. A field picture leaves it out
  // even when the PPS flag is on.
  const bool bottom = pps.bottom_field_pic_order_present && !s.field_pic;
  if (sps.poc_type == 0) {
    w.WriteBits(s.poc_lsb, static_cast<int>(sps.log2_max_poc_lsb_minus4 + 4));
    if (bottom) w.WriteSe(s.delta_poc_bottom);
  } else if (sps.poc_type == 1 && !sps.delta_pic_order_always_zero) {
    w.WriteSe(s.delta_poc[0]);
    if (bottom) w.WriteSe(s.delta_poc[1]);
  }
  if (pps.redundant_pic_cnt_present) w.WriteUe(s.redundant_pic_cnt);
  if (b) w.WriteBit(true);  // direct_spatial_mv_pred_flag
  // The PPS counts hold unless the slice overrides them. They are kept in refs because the weight
  // tables further down need one entry per reference actually in use.
  uint32_t refs[2] = {pps.num_ref_idx_default_minus1[0], pps.num_ref_idx_default_minus1[1]};
  if (predicted) {
    w.WriteBit(s.override_refs);
    if (s.override_refs) {
      refs[0] = s.num_ref_idx_minus1[0];
      w.WriteUe(refs[0]);
      if (b) {
        refs[1] = s.num_ref_idx_minus1[1];
        w.WriteUe(refs[1]);
      }
    }
    WriteModifications(w, s.modifications[0]);
    if (b) WriteModifications(w, s.modifications[1]);
  }
  // P and SP slices follow weighted_pred, B slices follow weighted_bipred_idc, and only its value
  // 1 puts weights into the header.
  if ((pps.weighted_pred && (kind == 0 || kind == 3)) || (pps.weighted_bipred_idc == 1 && b)) {
    w.WriteUe(5);
    if (chroma_array_type != 0) w.WriteUe(3);
    WriteWeights(w, refs[0], chroma_array_type);
    if (b) WriteWeights(w, refs[1], chroma_array_type);
  }
  WriteMarking(w, s);
  if (pps.cabac && predicted) w.WriteUe(s.cabac_init_idc);
  w.WriteSe(s.slice_qp_delta);
  if (kind == 3 || kind == 4) {
    if (kind == 3) w.WriteBit(true);  // sp_for_switch_flag
    w.WriteSe(-4);
  }
  if (pps.deblocking_control) {
    w.WriteUe(s.disable_deblocking_idc);
    // A value of 1 turns the filter off, and the two offsets are then absent.
    if (s.disable_deblocking_idc != 1) {
      w.WriteSe(2);
      w.WriteSe(-1);
    }
  }
  if (pps.num_slice_groups_minus1 > 0 && pps.slice_group_map_type >= 3 &&
      pps.slice_group_map_type <= 5)
    w.WriteBits(s.slice_group_change_cycle, ChangeCycleBits(sps, pps));
  Built built;
  // Counted before the alignment, since the ones that pad a CABAC slice to a whole byte belong to
  // the slice data.
  built.header_bits = w.bit_count();
  // CABAC data starts on a byte boundary. CAVLC data follows the header's last bit directly, so a
  // header that grows by anything but whole bytes would shift all of it.
  if (pps.cabac) w.AlignWithOnes();
  for (uint8_t byte : s.data) w.WriteBits(byte, 8);
  if (s.trailing_bits) w.WriteTrailingBits();
  built.unit = Escaped(w.bytes());
  return built;
}

// An edit swaps the first replaced bytes of the escaped unit for its own bytes and keeps the rest
// untouched. With replaced at 0 and no bytes the unit comes out as it went in.
Bytes Apply(const Bytes &unit, const H264UnitEdit &edit) {
  Bytes out = edit.bytes;
  out.insert(out.end(), unit.begin() + static_cast<std::ptrdiff_t>(edit.replaced), unit.end());
  return out;
}

// The raw header of an escaped unit, for the facts the public calls keep
// to themselves (where the header ends, idr_pic_id).
std::optional<H264SliceHeader> Header(const Bytes &unit, const H264ParameterSets &sets) {
  // The unit's own size serves as the limit, so the header cannot be cut short by it however long
  // it is.
  const UnescapedPrefix prefix = UnescapeUnit(unit.data(), unit.size(), unit.size());
  return ParseH264SliceHeader(prefix.rbsp.data(), prefix.rbsp.size(), sets);
}

// One named setup of an SPS, a PPS and a slice. The sets for parsing and the slice's bits both
// have to come from the same setup, or the header is read with the wrong field widths.
struct Config {
  std::string name;
  SpsSpec sps;
  PpsSpec pps;
  SliceSpec slice;
};

H264ParameterSets SetsFor(const Config &setup) {
  H264ParameterSets sets;
  const Bytes sps = BuildSps(setup.sps);
  const Bytes pps = BuildPps(setup.pps);
  sets.Add(sps.data(), sps.size());
  sets.Add(pps.data(), pps.size());
  return sets;
}

SpsSpec FieldSps() {
  SpsSpec sps;
  sps.frame_mbs_only = false;
  return sps;
}

// The offsets reach the SPS only for type 1; BuildSps ignores them for the other types.
SpsSpec PocSps(uint32_t type) {
  SpsSpec sps;
  sps.poc_type = type;
  sps.offsets_for_ref_frame = {4, -7, 0, 12};
  return sps;
}

// Profile 244 is taken for 4:4:4 and 100 for the rest. The scaling lists are put in, and frame_num
// is 9 + 4 = 13 bits, wider than a byte.
SpsSpec HighSps(uint32_t chroma_format_idc, bool separate_planes) {
  SpsSpec sps;
  sps.profile_idc = chroma_format_idc == 3 ? kHigh444 : kHigh;
  sps.chroma_format_idc = chroma_format_idc;
  sps.separate_colour_plane = separate_planes;
  sps.scaling_matrix = true;
  sps.log2_max_frame_num_minus4 = 9;
  return sps;
}

PpsSpec Cavlc() {
  PpsSpec pps;
  pps.cabac = false;
  return pps;
}

PpsSpec WithBottomPoc(PpsSpec pps) {
  pps.bottom_field_pic_order_present = true;
  return pps;
}

// Of use only with FieldSps, as a frames-only SPS has no room for the two field flags.
SliceSpec Field(bool bottom) {
  SliceSpec slice;
  slice.field_pic = true;
  slice.bottom_field = bottom;
  return slice;
}

SliceSpec WithFirstMb(uint32_t first_mb) {
  SliceSpec slice;
  slice.first_mb = first_mb;
  return slice;
}

// The list counts only for a reference picture that is no IDR picture, which SliceSpec is by
// default.
SliceSpec WithMarking(std::vector<Mmco> mmcos) {
  SliceSpec slice;
  slice.adaptive_marking = true;
  slice.mmcos = std::move(mmcos);
  return slice;
}

// The I slices of recovery points that can become IDR slices.
std::vector<Config> ConvertibleConfigs() {
  SliceSpec redundant;
  redundant.redundant_pic_cnt = 2;
  PpsSpec with_redundant;
  with_redundant.redundant_pic_cnt_present = true;
  SliceSpec no_deblocking;
  no_deblocking.disable_deblocking_idc = 1;
  SliceSpec plane = WithFirstMb(40);
  plane.colour_plane_id = 2;
  // A delta of 25 is an 11-bit code where the default -3 takes 5, so the header ends at a
  // different bit of its byte.
  SliceSpec long_qp;
  long_qp.slice_qp_delta = 25;
  return {
      {"cabac_frame", {}, {}, {}},
      {"cavlc_frame", {}, Cavlc(), {}},
      {"cabac_later_slice", {}, {}, WithFirstMb(77)},
      {"cavlc_later_slice", {}, Cavlc(), WithFirstMb(77)},
      {"cabac_top_field", FieldSps(), WithBottomPoc({}), Field(false)},
      {"cavlc_bottom_field", FieldSps(), WithBottomPoc(Cavlc()), Field(true)},
      {"cavlc_frame_of_fields_stream", FieldSps(), WithBottomPoc(Cavlc()), {}},
      {"cabac_poc_type_1", PocSps(1), WithBottomPoc({}), {}},
      {"cavlc_poc_type_2", PocSps(2), Cavlc(), {}},
      {"cabac_drops_older", {}, {}, WithMarking({{1, 3}, {2, 0}, {1, 0}})},
      {"cavlc_redundant", {}, with_redundant, redundant},
      {"cavlc_no_deblocking", {}, Cavlc(), no_deblocking},
      {"cavlc_long_qp_delta", {}, Cavlc(), long_qp},
      {"cabac_high_420", HighSps(1, false), {}, {}},
      {"cavlc_high_444_planes", HighSps(3, true), Cavlc(), plane},
  };
}

TEST(SpliceH264Idr, RewritesTheHeaderAndKeepsTheSliceData) {
  for (const Config &setup : ConvertibleConfigs()) {
    SCOPED_TRACE(setup.name);
    const H264ParameterSets sets = SetsFor(setup);
    const Built original = BuildSlice(setup.sps, setup.pps, setup.slice);
    const auto edit = MakeH264IdrSlice(original.unit.data(), original.unit.size(), sets);
    ASSERT_TRUE(edit);
    // Apply adds replaced to the unit's begin, so a value past the end would make the test itself
    // read out of bounds.
    ASSERT_LE(edit->replaced, original.unit.size());
    const Bytes edited = Apply(original.unit, *edit);

    const auto slice = ReadH264Slice(edited.data(), edited.size(), sets);
    ASSERT_TRUE(slice);
    EXPECT_EQ(slice->nal_unit_type, kNalIdr);
    EXPECT_EQ(slice->nal_ref_idc, setup.slice.nal_ref_idc);
    EXPECT_EQ(slice->frame_num, 0u);
    EXPECT_EQ(slice->first_mb_in_slice, setup.slice.first_mb);
    EXPECT_EQ(slice->slice_type, 2);
    EXPECT_TRUE(slice->resets_frame_num);

    // Everything else as it was: the same slice built as an IDR slice.
    const auto header = Header(edited, sets);
    ASSERT_TRUE(header);
    // The idr_pic_id is read back because the code under test chooses it. All else comes from the
    // original spec, so comparing the whole units shows that the remaining header fields and the
    // slice data survived.
    SliceSpec idr = setup.slice;
    idr.nal_unit_type = kNalIdr;
    idr.frame_num = 0;
    idr.idr_pic_id = header->idr_pic_id;
    const Built expected = BuildSlice(setup.sps, setup.pps, idr);
    EXPECT_EQ(edited, expected.unit);
    if (!setup.pps.cabac) {
      // The data of a CAVLC slice keeps its place within the bytes only when the header's length
      // changes by whole bytes. A shorter header would wrap the unsigned difference, which leaves
      // the remainder by 8 right.
      EXPECT_EQ((expected.header_bits - original.header_bits) % 8, 0u);
    }
  }
}

TEST(SpliceH264Idr, IdrPicIdIsFixedForCabacAndMovesCavlcDataByAByte) {
  struct Case {
    std::string name;
    PpsSpec pps;
    uint32_t idr_pic_id;
  };
  // CAVLC: one marking bit becomes two, so a 7-bit code (7..14) makes the
  // header a byte longer; the least such value is taken.
  const std::vector<Case> cases = {{"cabac", {}, 0}, {"cavlc", Cavlc(), 7}};
  // CABAC can take the least value, 0, because the alignment ones before its data take up any
  // change in length.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Config setup{c.name, {}, c.pps, {}};
    const H264ParameterSets sets = SetsFor(setup);
    // Every slice of the picture gets the same idr_pic_id.
    for (uint32_t first_mb : {0u, 1u, 120u}) {
      // The three first_mb codes take 1, 3 and 13 bits, so the header ends at different places
      // while idr_pic_id must come out the same: H.264 wants one value throughout an IDR picture.
      const Built original = BuildSlice(setup.sps, setup.pps, WithFirstMb(first_mb));
      const auto edit = MakeH264IdrSlice(original.unit.data(), original.unit.size(), sets);
      ASSERT_TRUE(edit);
      const auto header = Header(Apply(original.unit, *edit), sets);
      ASSERT_TRUE(header);
      EXPECT_EQ(header->idr_pic_id, c.idr_pic_id);
    }
  }
}

TEST(SpliceH264Idr, AnIdrSliceStaysAsItIsButForFrameNum) {
  const Config setup{"idr", {}, Cavlc(), {}};
  const H264ParameterSets sets = SetsFor(setup);
  SliceSpec idr;
  idr.nal_unit_type = kNalIdr;
  idr.frame_num = 0;
  idr.idr_pic_id = 3;
  const Built unit = BuildSlice(setup.sps, setup.pps, idr);
  const auto edit = MakeH264IdrSlice(unit.unit.data(), unit.unit.size(), sets);
  ASSERT_TRUE(edit);
  // An empty edit means there is nothing to change and must be told apart from a refusal, which
  // has no edit at all.
  EXPECT_EQ(edit->replaced, 0u);
  EXPECT_TRUE(edit->bytes.empty());

  // One with a frame_num (which it should not have) gets 0.
  SliceSpec numbered = idr;
  numbered.frame_num = 6;
  const Built odd = BuildSlice(setup.sps, setup.pps, numbered);
  const auto fixed = MakeH264IdrSlice(odd.unit.data(), odd.unit.size(), sets);
  ASSERT_TRUE(fixed);
  // Comparing with the first unit shows that idr_pic_id stays at 3 and that only frame_num is put
  // to 0.
  EXPECT_EQ(Apply(odd.unit, *fixed), unit.unit);
}

TEST(SpliceH264Idr, RefusesWhatItCannotDoFaithfully) {
  SliceSpec p_slice;
  p_slice.slice_type = kSliceP;
  SliceSpec b_slice;
  b_slice.slice_type = kSliceB;
  SliceSpec si_slice;
  si_slice.slice_type = kSliceSi;
  SliceSpec not_reference;
  // An IDR picture has to be a reference, so a nal_ref_idc of 0 rules out the rewrite.
  not_reference.nal_ref_idc = 0;
  SliceSpec idr_not_reference = not_reference;  // not a valid IDR slice either
  idr_not_reference.nal_unit_type = kNalIdr;
  PpsSpec slice_groups = Cavlc();
  slice_groups.num_slice_groups_minus1 = 1;
  slice_groups.slice_group_map_type = 2;
  SliceSpec truncated;
  truncated.data.clear();
  truncated.trailing_bits = false;
  // The slice still asks for PPS 0 while the only one added has id 3, so its header cannot be
  // read.
  PpsSpec other_pps;
  other_pps.id = 3;
  // For cavlc_drops_older the marking is 1 + 3 + 1 + 1 = 6 bits. Two flags and any odd-length code
  // make an odd number, so the difference is odd and cannot be a multiple of 8.
  const std::vector<Config> cases = {
      {"p_slice", {}, {}, p_slice},
      {"b_slice", {}, {}, b_slice},
      {"si_slice", {}, {}, si_slice},
      {"not_a_reference", {}, {}, not_reference},
      {"idr_not_a_reference", {}, {}, idr_not_reference},
      {"marks_long_term", {}, {}, WithMarking({{3, 1, 0}})},
      {"limits_long_term", {}, {}, WithMarking({{4, 2}})},
      {"resets_frame_num", {}, {}, WithMarking({{1, 0}, {5, 0}})},
      {"marks_itself_long_term", {}, {}, WithMarking({{6, 1}})},
      // CAVLC: a marking with operations has an even bit count, which two
      // bits and an odd idr_pic_id code cannot replace on whole bytes.
      {"cavlc_drops_older", {}, Cavlc(), WithMarking({{1, 0}})},
      {"cavlc_drops_older_long_term", {}, Cavlc(), WithMarking({{2, 1}, {1, 0}})},
      {"slice_groups", {}, slice_groups, {}},
      {"unknown_picture_set", {}, other_pps, {}},
  };
  for (const Config &setup : cases) {
    SCOPED_TRACE(setup.name);
    const H264ParameterSets sets = SetsFor(setup);
    const Built unit = BuildSlice(setup.sps, setup.pps, setup.slice);
    EXPECT_FALSE(MakeH264IdrSlice(unit.unit.data(), unit.unit.size(), sets));
  }
}

// Headers through the branches of the parameter sets, read and renumbered.
std::vector<Config> ReadableConfigs() {
  std::vector<Config> setups = ConvertibleConfigs();
  // These counts give three list 0 entries and two list 1 entries when a slice does not override
  // them. With both weight settings on, one PPS serves the P and the B cases.
  PpsSpec weighted;
  weighted.weighted_pred = true;
  weighted.weighted_bipred_idc = 1;
  weighted.num_ref_idx_default_minus1[0] = 2;
  weighted.num_ref_idx_default_minus1[1] = 1;
  SliceSpec p_slice;
  p_slice.slice_type = kSliceP;
  p_slice.modifications[0] = {{0, 2}, {2, 1}, {1, 0}};
  // The override to 5 makes six weight entries, enough to pass through every luma and chroma
  // combination of WriteWeights.
  SliceSpec p_override = p_slice;
  p_override.override_refs = true;
  p_override.num_ref_idx_minus1[0] = 5;
  // As no reference it carries no marking, so the weights run straight into cabac_init_idc. Only
  // list 1 is modified, which leaves list 0 with a single 0 bit.
  SliceSpec b_slice;
  b_slice.slice_type = kSliceB;
  b_slice.nal_ref_idc = 0;
  b_slice.override_refs = true;
  b_slice.num_ref_idx_minus1[0] = 3;
  b_slice.num_ref_idx_minus1[1] = 2;
  b_slice.modifications[1] = {{1, 4}};
  SliceSpec sp_slice;
  sp_slice.slice_type = kSliceSp;
  SliceSpec si_slice;
  si_slice.slice_type = kSliceSi;
  SliceSpec idr;
  idr.nal_unit_type = kNalIdr;
  idr.frame_num = 0;
  // 300 needs a 17-bit code, so idr_pic_id reaches over more than two bytes.
  idr.idr_pic_id = 300;
  PpsSpec changing_groups = Cavlc();
  changing_groups.num_slice_groups_minus1 = 1;
  changing_groups.slice_group_map_type = 4;
  // The rate of 7 with 300 map units gives a 6-bit slice_group_change_cycle, the last header
  // field, which the 33 of with_cycle fits into.
  changing_groups.slice_group_change_rate_minus1 = 6;
  SliceSpec with_cycle;
  with_cycle.slice_group_change_cycle = 33;
  PpsSpec explicit_groups;
  explicit_groups.num_slice_groups_minus1 = 3;
  explicit_groups.slice_group_map_type = 6;
  PpsSpec interleaved_groups;
  interleaved_groups.num_slice_groups_minus1 = 2;
  // Monochrome drops the chroma denominator and the chroma flags of the weights, in contrast to
  // the 4:2:0 cases.
  SpsSpec mono = HighSps(0, false);
  SliceSpec p_mono = p_override;
  p_mono.cabac_init_idc = 2;
  const std::vector<Config> more = {
      {"p_weighted_defaults", {}, weighted, p_slice},
      {"p_weighted_override", {}, weighted, p_override},
      {"b_bipred_weights", {}, weighted, b_slice},
      {"b_weights_in_fields", FieldSps(), weighted,
       [] {
         // No override here, so the weight tables must take their lengths from the PPS defaults.
         SliceSpec s;
         s.slice_type = kSliceB;
         s.field_pic = true;
         s.nal_ref_idc = 0;
         return s;
       }()},
      {"p_weighted_monochrome", mono, weighted, p_mono},
      {"p_weighted_planes", HighSps(3, true), weighted, p_override},
      {"sp_slice", {}, {}, sp_slice},
      {"si_slice", {}, {}, si_slice},
      {"idr_slice", {}, Cavlc(), idr},
      {"long_term_marking", {}, {}, WithMarking({{3, 1, 0}, {4, 2}, {6, 1}})},
      {"slice_groups_changing", {}, changing_groups, with_cycle},
      {"slice_groups_explicit", {}, explicit_groups, {}},
      {"slice_groups_interleaved", {}, interleaved_groups, {}},
  };
  setups.insert(setups.end(), more.begin(), more.end());
  return setups;
}

TEST(SpliceH264Read, ReadsTheHeaderToItsEnd) {
  for (const Config &setup : ReadableConfigs()) {
    SCOPED_TRACE(setup.name);
    const H264ParameterSets sets = SetsFor(setup);
    const Built unit = BuildSlice(setup.sps, setup.pps, setup.slice);
    const auto slice = ReadH264Slice(unit.unit.data(), unit.unit.size(), sets);
    ASSERT_TRUE(slice);
    EXPECT_EQ(slice->nal_unit_type, setup.slice.nal_unit_type);
    EXPECT_EQ(slice->nal_ref_idc, setup.slice.nal_ref_idc);
    EXPECT_EQ(slice->first_mb_in_slice, setup.slice.first_mb);
    EXPECT_EQ(slice->slice_type, setup.slice.slice_type % 5);
    EXPECT_EQ(slice->frame_num, setup.slice.frame_num);
    EXPECT_EQ(slice->max_frame_num, 1u << (setup.sps.log2_max_frame_num_minus4 + 4));
    EXPECT_EQ(slice->resets_frame_num, setup.slice.nal_unit_type == kNalIdr);
    const auto header = Header(unit.unit, sets);
    ASSERT_TRUE(header);
    // The strictest check of the loop: a field skipped or read with a wrong width leaves the end
    // at another bit even when the values above happen to match.
    EXPECT_EQ(header->end, unit.header_bits);
  }
}

TEST(SpliceH264Read, OperationFiveResetsFrameNumbers) {
  // Operation 5 stands alone, last and in the middle, so it has to be noticed wherever it comes in
  // the list. The slices are ordinary ones, not IDR, and still report a reset.
  const std::vector<std::vector<Mmco>> markings = {{{5}}, {{1, 2}, {5}}, {{2, 0}, {5}, {6, 0}}};
  for (const auto &mmcos : markings) {
    const Config setup{"mmco5", {}, {}, WithMarking(mmcos)};
    const H264ParameterSets sets = SetsFor(setup);
    const Built unit = BuildSlice(setup.sps, setup.pps, setup.slice);
    const auto slice = ReadH264Slice(unit.unit.data(), unit.unit.size(), sets);
    ASSERT_TRUE(slice);
    EXPECT_TRUE(slice->resets_frame_num);
  }
}

TEST(SpliceH264Renumber, RewritesFrameNumAlone) {
  for (const Config &setup : ReadableConfigs()) {
    SCOPED_TRACE(setup.name);
    const H264ParameterSets sets = SetsFor(setup);
    const Built original = BuildSlice(setup.sps, setup.pps, setup.slice);
    const uint32_t max_frame_num = 1u << (setup.sps.log2_max_frame_num_minus4 + 4);
    // The last two are the highest number that fits and one past the range: with 8 bits, 255 stays
    // and 259 becomes 3.
    for (uint32_t frame_num : {0u, 1u, 9u, max_frame_num - 1, max_frame_num + 3}) {
      const auto edit =
          RenumberH264Slice(original.unit.data(), original.unit.size(), sets, frame_num);
      ASSERT_TRUE(edit);
      ASSERT_LE(edit->replaced, original.unit.size());
      const Bytes edited = Apply(original.unit, *edit);
      SliceSpec renumbered = setup.slice;
      renumbered.frame_num = frame_num % max_frame_num;
      // The expected unit differs from the original only in frame_num, so any other changed bit,
      // or an escape missing or left over, fails here.
      EXPECT_EQ(edited, BuildSlice(setup.sps, setup.pps, renumbered).unit);
      const auto slice = ReadH264Slice(edited.data(), edited.size(), sets);
      ASSERT_TRUE(slice);
      EXPECT_EQ(slice->frame_num, frame_num % max_frame_num);
    }
  }
}

size_t EscapeCount(const Bytes &unit) {
  return UnescapeUnit(unit.data(), unit.size(), unit.size()).escapes.size();
}

// 16-bit frame_num from bit 17, then a 16-bit pic_order_cnt_lsb of 1: with
// frame_num bits 8..0 clear the bytes from 3 on read 00 00 00, escaped.
struct ZerosAfterFrameNum : ::testing::Test {
  // The 17 bits ahead of frame_num are the NAL byte, first_mb 0 in 1 bit, slice type 7 in 7 bits
  // and pps_id 0 in 1 bit. The fields after the order count are kept few: no marking and no
  // deblocking. A test that changes the SPS or PPS in setup must build sets again.
  ZerosAfterFrameNum() {
    setup.sps.log2_max_frame_num_minus4 = 12;
    setup.sps.log2_max_poc_lsb_minus4 = 12;
    setup.pps = Cavlc();
    setup.pps.deblocking_control = false;
    setup.slice.nal_ref_idc = 0;
    setup.slice.poc_lsb = 1;
    sets = SetsFor(setup);
  }
  // No pic_order_cnt_lsb: the header's last 1 (slice_qp_delta 0) right
  // after frame_num, in the byte with frame_num's last bit.
  void EndHeaderAtFrameNum() {
    setup.sps.poc_type = 2;
    // A delta of 0 is the single bit 1. Byte 4 then holds frame_num's lowest bit, this 1 and the
    // first six bits of slice data.
    setup.slice.slice_qp_delta = 0;
    sets = SetsFor(setup);
  }
  // Works on a copy, so units with several numbers can be built from one setup and compared.
  Built WithFrameNum(uint32_t frame_num) const {
    SliceSpec slice = setup.slice;
    slice.frame_num = frame_num;
    return BuildSlice(setup.sps, setup.pps, slice);
  }
  Config setup;
  H264ParameterSets sets;
};

TEST_F(ZerosAfterFrameNum, RenumberingMakesOrDropsAnEscape) {
  // Bit 9 lies in byte 2, next to pps_id, so 0x0200 leaves byte 3 at 00. Bit 1 lies in byte 3, so
  // 0x0202 makes it 01 and breaks the run of zeros.
  constexpr uint32_t kEscaped = 0x0200;
  constexpr uint32_t kPlain = 0x0202;
  const Built escaped = WithFrameNum(kEscaped);
  const Built plain = WithFrameNum(kPlain);
  // The fixture: one escape more in the header with the escaped number.
  ASSERT_EQ(EscapeCount(escaped.unit), EscapeCount(plain.unit) + 1);
  // Both directions are needed: one has to add an escape byte that the original lacks, the other
  // has to take one away, and the length of the unit changes each time.
  const std::vector<std::pair<const Built *, uint32_t>> cases = {{&plain, kEscaped},
                                                                 {&escaped, kPlain}};
  for (const auto &[from, to] : cases) {
    SCOPED_TRACE(to);
    const auto edit = RenumberH264Slice(from->unit.data(), from->unit.size(), sets, to);
    ASSERT_TRUE(edit);
    EXPECT_EQ(Apply(from->unit, *edit), WithFrameNum(to).unit);
  }
}

TEST_F(ZerosAfterFrameNum, IdrRewriteDropsAnEscape) {
  // A reference picture is needed for the rewrite, and it brings back the marking flag that the
  // fixture leaves out.
  setup.slice.nal_ref_idc = 1;
  sets = SetsFor(setup);
  const Built original = WithFrameNum(0x0200);
  SliceSpec idr = setup.slice;
  idr.nal_unit_type = kNalIdr;
  idr.frame_num = 0;
  idr.idr_pic_id = 7;  // 0001000 after frame_num: 80 00 08 00 01, no escape
  const Built expected = BuildSlice(setup.sps, setup.pps, idr);
  // Makes sure the setup really has an escape to lose, without which the final comparison would
  // prove less.
  ASSERT_LT(EscapeCount(expected.unit), EscapeCount(original.unit));
  const auto edit = MakeH264IdrSlice(original.unit.data(), original.unit.size(), sets);
  ASSERT_TRUE(edit);
  EXPECT_EQ(Apply(original.unit, *edit), expected.unit);
}

TEST_F(ZerosAfterFrameNum, ZerosUpToTheEndAreWrittenAgain) {
  // After the header only zeros (no stop bit): no byte to end the edit at
  // but the unit's end; and past the raw bytes read for a header.
  EndHeaderAtFrameNum();
  for (size_t zeros : {size_t{5}, size_t{3000}}) {
    SCOPED_TRACE(zeros);
    setup.slice.data.assign(zeros, 0);
    setup.slice.trailing_bits = false;
    const Built original = WithFrameNum(0x0201);
    const auto edit = RenumberH264Slice(original.unit.data(), original.unit.size(), sets, 0x0200);
    ASSERT_TRUE(edit);
    // In a run of zeros the place of each escape depends on the zeros before it. With no nonzero
    // byte to break the run, the edit has to reach the end of the unit.
    EXPECT_EQ(edit->replaced, original.unit.size());
    EXPECT_EQ(Apply(original.unit, *edit), WithFrameNum(0x0200).unit);
  }
}

TEST_F(ZerosAfterFrameNum, EditEndsAtTheFirstNonzeroByteAfterTheHeader) {
  EndHeaderAtFrameNum();
  for (size_t zeros : {size_t{0}, size_t{2}, size_t{3000}}) {
    SCOPED_TRACE(zeros);
    setup.slice.data.assign(zeros, 0);
    // The header ends two bits into a byte, so 0x40 lands as 0x10 and the byte that takes it is
    // nonzero whatever follows. It closes the run of zeros before kData, which has escapes of its
    // own.
    setup.slice.data.push_back(0x40);
    setup.slice.data.insert(setup.slice.data.end(), kData.begin(), kData.end());
    const Built original = WithFrameNum(0x0201);
    const auto edit = RenumberH264Slice(original.unit.data(), original.unit.size(), sets, 0x0200);
    ASSERT_TRUE(edit);
    EXPECT_LT(edit->replaced, original.unit.size());
    EXPECT_EQ(Apply(original.unit, *edit), WithFrameNum(0x0200).unit);
    // The last byte replaced is nonzero, so no count of zeros carries over the seam and the
    // escapes in the untouched rest stay right.
    EXPECT_NE(original.unit[edit->replaced - 1], 0);
  }
}

TEST(SpliceH264Sets, SliceResolvesItsSetsWhenRead) {
  SpsSpec sps;
  sps.log2_max_frame_num_minus4 = 0;
  PpsSpec pps;
  pps.id = 9;
  pps.sps_id = 4;
  sps.id = 4;
  SliceSpec slice;
  slice.pps_id = 9;
  slice.frame_num = 0x0B;
  const Built unit = BuildSlice(sps, pps, slice);

  H264ParameterSets sets;
  const Bytes pps_unit = BuildPps(pps);
  // The PPS comes before the SPS it names. It has to be kept, since the read further down succeeds
  // without adding it again.
  sets.Add(pps_unit.data(), pps_unit.size());
  EXPECT_FALSE(ReadH264Slice(unit.unit.data(), unit.unit.size(), sets));  // no SPS yet
  const Bytes sps_unit = BuildSps(sps);
  sets.Add(sps_unit.data(), sps_unit.size());
  auto read = ReadH264Slice(unit.unit.data(), unit.unit.size(), sets);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->frame_num, 0x0Bu);
  EXPECT_EQ(read->max_frame_num, 16u);

  // A new SPS of the id changes how the same slice reads (one bit more
  // frame_num, one less pic_order_cnt_lsb, so the rest still parses).
  SpsSpec wider = sps;
  wider.log2_max_frame_num_minus4 = 1;
  // The order count gives up the bit that frame_num gains, 5 + 5 in place of 4 + 6, so the fields
  // behind them stay where they were.
  wider.log2_max_poc_lsb_minus4 = sps.log2_max_poc_lsb_minus4 - 1;
  const Bytes wider_unit = BuildSps(wider);
  sets.Add(wider_unit.data(), wider_unit.size());
  read = ReadH264Slice(unit.unit.data(), unit.unit.size(), sets);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->max_frame_num, 32u);
  // The four bits 1011 and the 0 that follows them read as 10110, which is 0x16.
  EXPECT_EQ(read->frame_num, 0x16u);  // and the lsb's first bit, 0

  // One that does not parse is forgotten.
  Bytes broken = sps_unit;
  broken.resize(5);  // in pic_order_cnt's fields
  sets.Add(broken.data(), broken.size());
  // Falling back on the earlier SPS of the same id would let the slice parse here; a failed set
  // has to leave nothing behind.
  EXPECT_FALSE(ReadH264Slice(unit.unit.data(), unit.unit.size(), sets));
}

TEST(SpliceH264Sets, RefusesSetsOutOfRange) {
  struct Case {
    std::string name;
    SpsSpec sps;
    PpsSpec pps;
  };
  SpsSpec long_frame_num;
  // 13 + 4 would make a 17-bit frame_num, one more than the 16 allowed. The order count below
  // oversteps in the same way.
  long_frame_num.log2_max_frame_num_minus4 = 13;
  SpsSpec long_poc;
  long_poc.log2_max_poc_lsb_minus4 = 13;
  SpsSpec poc_type_3;
  poc_type_3.poc_type = 3;
  SpsSpec bad_chroma = HighSps(4, false);
  PpsSpec too_many_refs;
  // One past the limit, as a list has at most 32 references and the field holds the count less
  // one.
  too_many_refs.num_ref_idx_default_minus1[1] = 32;
  PpsSpec bipred_3;
  bipred_3.weighted_bipred_idc = 3;
  PpsSpec many_groups;
  many_groups.num_slice_groups_minus1 = 8;
  const std::vector<Case> cases = {
      {"long_frame_num", long_frame_num, {}}, {"long_poc_lsb", long_poc, {}},
      {"poc_type_3", poc_type_3, {}},         {"chroma_format_4", bad_chroma, {}},
      {"too_many_refs", {}, too_many_refs},   {"weighted_bipred_3", {}, bipred_3},
      {"nine_slice_groups", {}, many_groups},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Only one set of each pair is out of range, the other being the default, so a refusal is due
    // to the named field.
    const H264ParameterSets sets = SetsFor({c.name, c.sps, c.pps, {}});
    SliceSpec slice;
    slice.frame_num = 0;
    const Built unit = BuildSlice(c.sps, c.pps, slice);
    EXPECT_FALSE(ReadH264Slice(unit.unit.data(), unit.unit.size(), sets));
  }
}

TEST(SpliceH264Read, LeavesWhatIsNoSliceOrDoesNotParse) {
  const Config setup{"plain", {}, {}, {}};
  const H264ParameterSets sets = SetsFor(setup);
  const Built slice = BuildSlice(setup.sps, setup.pps, setup.slice);
  struct Case {
    std::string name;
    Bytes unit;
  };
  Bytes extension = slice.unit;
  // Keeps nal_ref_idc and changes just the type to 20, so the bytes behind would still parse as a
  // slice header if the type were not looked at.
  extension[0] = (extension[0] & 0xE0) | 20;
  Bytes forbidden = slice.unit;
  // The top bit of a NAL header must be 0; all else in this unit is in order.
  forbidden[0] |= 0x80;
  const std::vector<Case> cases = {
      {"empty", {}},
      {"header_byte_only", {0x65}},
      {"sps", BuildSps(setup.sps)},
      {"extension_slice", extension},
      {"forbidden_bit", forbidden},
      {"first_mb_of_40_zeros", {0x41, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80}},
      {"slice_type_10", {0x41, 0x8B, 0x80}},  // first_mb 0, then ue 10: 0001011
  };
  // All three entry points have to refuse the same units. The empty case also makes sure that a
  // size of 0 is handled before the first byte is looked at.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ReadH264Slice(c.unit.data(), c.unit.size(), sets));
    EXPECT_FALSE(MakeH264IdrSlice(c.unit.data(), c.unit.size(), sets));
    EXPECT_FALSE(RenumberH264Slice(c.unit.data(), c.unit.size(), sets, 1));
  }
}

TEST(SpliceH264Read, TruncatedHeadersDoNotParse) {
  for (const Config &setup : ReadableConfigs()) {
    SCOPED_TRACE(setup.name);
    const H264ParameterSets sets = SetsFor(setup);
    SliceSpec slice = setup.slice;
    slice.data.clear();
    slice.trailing_bits = false;
    const Built unit = BuildSlice(setup.sps, setup.pps, slice);
    const UnescapedPrefix raw = UnescapeUnit(unit.unit.data(), unit.unit.size(), unit.unit.size());
    // Every cut short of the full unit is tried, down to nothing. The read must succeed exactly
    // when the raw bytes left cover the header, which may already be so one byte before the end,
    // when only an escape is missing.
    for (size_t size = 0; size < unit.unit.size(); ++size) {
      const bool whole_header =
          UnescapeUnit(unit.unit.data(), size, size).rbsp.size() * 8 >= unit.header_bits;
      EXPECT_EQ(ReadH264Slice(unit.unit.data(), size, sets).has_value(), whole_header) << size;
      const auto renumbered = RenumberH264Slice(unit.unit.data(), size, sets, 3);
      if (renumbered) {
        // Whether a cut unit can be edited is left open, but an edit must not claim more bytes
        // than it was given.
        EXPECT_LE(renumbered->replaced, size);
      }
      const auto idr = MakeH264IdrSlice(unit.unit.data(), size, sets);
      if (idr) {
        EXPECT_LE(idr->replaced, size);
      }
    }
    // Confirms that the built unit has no bytes beyond the header's own, so the loop did cut
    // inside the header.
    EXPECT_EQ(raw.rbsp.size(), (unit.header_bits + 7) / 8);
  }
}

TEST(SpliceNalEscape, EscapesWhatTwoZerosWouldEnd) {
  struct Case {
    Bytes rbsp;
    Bytes escaped;
  };
  // Besides 00, 01 and 02 a 03 after two zeros is escaped too, or it would be taken for an escape
  // when read back. 04 needs none. Zeros at the very end get a closing 03, while a single 0 does
  // not.
  const std::vector<Case> cases = {
      {{0x00, 0x00, 0x00}, {0x00, 0x00, 0x03, 0x00}},
      {{0x00, 0x00, 0x01, 0x00, 0x00, 0x02}, {0x00, 0x00, 0x03, 0x01, 0x00, 0x00, 0x03, 0x02}},
      {{0x00, 0x00, 0x03, 0x00}, {0x00, 0x00, 0x03, 0x03, 0x00}},
      {{0x00, 0x00, 0x04}, {0x00, 0x00, 0x04}},
      {{0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x03, 0x00, 0x00, 0x03}},  // zeros at the end
      {{0x00, 0x00}, {0x00, 0x00, 0x03}},
      {{0x00, 0x05, 0x00}, {0x00, 0x05, 0x00}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Escaped(c.rbsp), c.escaped);
    // The limit of 100 is above every case's length, so each unit is read whole.
    const UnescapedPrefix back = UnescapeUnit(c.escaped.data(), c.escaped.size(), 100);
    EXPECT_EQ(back.rbsp, c.rbsp);
    EXPECT_TRUE(back.whole);
    // Each raw byte where it lies in the escaped bytes.
    for (size_t i = 0; i < back.rbsp.size(); ++i)
      EXPECT_EQ(c.escaped[back.EscapedOffset(i)], back.rbsp[i]);
  }
}

TEST(SpliceNalEscape, PrefixStopsAtItsLimit) {
  const Bytes escaped = {0x00, 0x00, 0x03, 0x01, 0x00, 0x00, 0x03};
  const UnescapedPrefix two = UnescapeUnit(escaped.data(), escaped.size(), 2);
  EXPECT_EQ(two.rbsp, (Bytes{0x00, 0x00}));
  EXPECT_FALSE(two.whole);
  // The escape byte ending the unit goes with its zeros.
  const UnescapedPrefix five = UnescapeUnit(escaped.data(), escaped.size(), 5);
  EXPECT_EQ(five.rbsp, (Bytes{0x00, 0x00, 0x01, 0x00, 0x00}));
  EXPECT_TRUE(five.whole);
  // From raw byte 0 there is a nonzero byte ahead, the 01, for the seam to follow. From raw byte 3
  // only zeros are left, and 0 says that there is no such place.
  EXPECT_EQ(SeamAfter(five, 0), 3u);
  EXPECT_EQ(SeamAfter(five, 3), 0u);
}

// --- A joined range's PES packets, in order ---

constexpr uint8_t kAud[] = {0x09, 0xF0};

// A video PES (PTS only, length given or open) of the units, each behind a
// four-byte start code.
Bytes MakePes(const std::vector<Bytes> &units, bool with_length = false) {
  // The header is 14 bytes: start code, stream id, a length of 0 for open, two flag bytes, the
  // header length of 5 and the five PTS bytes. SlicesOf starts its search at that offset, so the
  // two must change together.
  Bytes pes = {0, 0, 1, 0xE0, 0, 0, 0x80, 0x80, 5, 0x21, 0, 1, 0, 1};
  for (const Bytes &unit : units) {
    pes.insert(pes.end(), {0, 0, 0, 1});
    pes.insert(pes.end(), unit.begin(), unit.end());
  }
  if (with_length) {
    // The PES length counts what follows the length field itself, hence 6 less. It has 16 bits, so
    // with_length suits only small packets.
    const size_t length = pes.size() - 6;
    pes[4] = static_cast<uint8_t>(length >> 8);
    pes[5] = static_cast<uint8_t>(length);
  }
  return pes;
}

Bytes Aud() { return Bytes(std::begin(kAud), std::end(kAud)); }

// The slices of a PES as read back: (nal_unit_type, frame_num) each.
std::vector<std::pair<int, uint32_t>> SlicesOf(const Bytes &pes, H264ParameterSets &sets) {
  std::vector<std::pair<int, uint32_t>> slices;
  std::vector<size_t> starts;
  for (size_t at = 14; at + 3 < pes.size(); ++at) {
    // Escaping keeps 00 00 01 out of the units, so every match is a start code. What is noted is
    // the offset of the unit's first byte.
    if (pes[at] == 0 && pes[at + 1] == 0 && pes[at + 2] == 1) starts.push_back(at + 3);
  }
  for (size_t i = 0; i < starts.size(); ++i) {
    // Going back 4 drops the whole next start code, which works only while each unit has the
    // four-byte form; with three bytes it would cut off the unit's last byte.
    const size_t end = i + 1 < starts.size() ? starts[i + 1] - 4 : pes.size();
    const uint8_t *unit = pes.data() + starts[i];
    const size_t size = end - starts[i];
    // Each unit is offered to the sets first, so a slice can be read with parameter sets from its
    // own packet. The caller keeps sets from one PES to the next, as only the first carries them.
    sets.Add(unit, size);
    if (const std::optional<H264Slice> slice = ReadH264Slice(unit, size, sets))
      slices.emplace_back(slice->nal_unit_type, slice->frame_num);
  }
  return slices;
}

struct Picture {
  SliceSpec slice;
  int slices = 1;  // slices of the picture, each with its first_mb
};

// The units of one access unit: a delimiter, parameter sets when asked,
// then its slices.
std::vector<Bytes> AccessUnit(const SpsSpec &sps, const PpsSpec &pps, const Picture &picture,
                              bool parameter_sets) {
  std::vector<Bytes> units = {Aud()};
  if (parameter_sets) {
    units.push_back(BuildSps(sps));
    units.push_back(BuildPps(pps));
  }
  for (int i = 0; i < picture.slices; ++i) {
    SliceSpec slice = picture.slice;
    // Slices start 100 macroblocks apart, so up to three fit into the 300 of the default picture.
    slice.first_mb = static_cast<uint32_t>(i * 100);
    units.push_back(BuildSlice(sps, pps, slice).unit);
  }
  return units;
}

SliceSpec Coded(uint8_t nal_unit_type, uint32_t slice_type, uint32_t frame_num,
                uint8_t nal_ref_idc = 2) {
  SliceSpec slice;
  slice.nal_unit_type = nal_unit_type;
  slice.slice_type = slice_type;
  slice.frame_num = frame_num;
  slice.nal_ref_idc = nal_ref_idc;
  return slice;
}

// Runs a splice over one PES per picture (the first with parameter sets)
// and gives the slices of each edited PES.
std::vector<std::vector<std::pair<int, uint32_t>>> Splice(const SpsSpec &sps, const PpsSpec &pps,
                                                          const std::vector<Picture> &pictures,
                                                          bool parameter_sets = true) {
  // One splice object sees all the packets in order, since what it does to later frames depends on
  // the keyframe it met first. The sets used for reading back are separate, so the check does not
  // lean on the splice's own state.
  H264Splice splice;
  H264ParameterSets sets;
  std::vector<std::vector<std::pair<int, uint32_t>>> out;
  for (size_t i = 0; i < pictures.size(); ++i) {
    Bytes pes = MakePes(AccessUnit(sps, pps, pictures[i], parameter_sets && i == 0));
    splice.EditPes(pes);
    out.push_back(SlicesOf(pes, sets));
  }
  return out;
}

using Slices = std::vector<std::pair<int, uint32_t>>;

TEST(SpliceH264Range, TheKeyframeBecomesIdrAndLaterFramesCountFromIt) {
  // frame_num of 4 bits: 14, 15, then 0 and 1 after the wrap.
  SpsSpec sps;
  sps.log2_max_frame_num_minus4 = 0;
  for (const PpsSpec &pps : {PpsSpec{}, Cavlc()}) {
    SCOPED_TRACE(pps.cabac ? "CABAC" : "CAVLC");
    // The keyframe's 14 is taken off modulo 16: 15 gives 1, 0 gives 2 and 1 gives 3. The B picture
    // is no reference, so it shares its number with the P picture after it, before and after the
    // edit.
    const auto out = Splice(sps, pps,
                            {{Coded(kNalSlice, kSliceI, 14), 3},
                             {Coded(kNalSlice, kSliceP, 15), 2},
                             {Coded(kNalSlice, kSliceB, 0, 0), 1},
                             {Coded(kNalSlice, kSliceP, 0), 1},
                             {Coded(kNalSlice, kSliceP, 1), 1}});
    EXPECT_EQ(out[0], (Slices{{kNalIdr, 0}, {kNalIdr, 0}, {kNalIdr, 0}}));
    EXPECT_EQ(out[1], (Slices{{kNalSlice, 1}, {kNalSlice, 1}}));
    EXPECT_EQ(out[2], (Slices{{kNalSlice, 2}}));
    EXPECT_EQ(out[3], (Slices{{kNalSlice, 2}}));
    EXPECT_EQ(out[4], (Slices{{kNalSlice, 3}}));
  }
}

TEST(SpliceH264Range, CountingEndsWhereFrameNumbersStartAgain) {
  const SpsSpec sps;
  // The resetting picture still counts from the keyframe, 8 - 6 = 2. The number after it, 1, is
  // relative to the reset and has to stay 1.
  SliceSpec reset = Coded(kNalSlice, kSliceP, 8);
  reset.adaptive_marking = true;
  reset.mmcos = {{5, 0, 0}};
  struct Case {
    const char *name;
    std::vector<Picture> pictures;
    std::vector<Slices> expected;
  };
  const std::vector<Case> cases = {
      {"an IDR picture",
       {{Coded(kNalSlice, kSliceI, 6)},
        {Coded(kNalSlice, kSliceP, 7)},
        {Coded(kNalIdr, kSliceI, 0)},
        {Coded(kNalSlice, kSliceP, 1)}},
       {{{kNalIdr, 0}}, {{kNalSlice, 1}}, {{kNalIdr, 0}}, {{kNalSlice, 1}}}},
      {"a picture with operation 5, itself counted",
       {{Coded(kNalSlice, kSliceI, 6)}, {reset}, {Coded(kNalSlice, kSliceP, 1)}},
       {{{kNalIdr, 0}}, {{kNalSlice, 2}}, {{kNalSlice, 1}}}},
      {"a keyframe counted from 0 already",
       {{Coded(kNalSlice, kSliceI, 0)}, {Coded(kNalSlice, kSliceP, 1)}},
       {{{kNalIdr, 0}}, {{kNalSlice, 1}}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Splice(sps, PpsSpec{}, c.pictures), c.expected);
  }
}

TEST(SpliceH264Range, AKeyframeThatCannotBecomeIdrLeavesTheRangeAsItIs) {
  const SpsSpec sps;
  SliceSpec long_term = Coded(kNalSlice, kSliceI, 6);
  long_term.adaptive_marking = true;
  long_term.mmcos = {{6, 0, 0}};
  struct Case {
    const char *name;
    std::vector<Picture> pictures;
    bool parameter_sets;
  };
  const std::vector<Case> cases = {
      {"a P picture with a recovery point", {{Coded(kNalSlice, kSliceP, 6)}}, true},
      {"a marking that keeps it long-term", {{long_term}}, true},
      {"no parameter sets seen", {{Coded(kNalSlice, kSliceI, 6)}}, false},
      {"already an IDR picture", {{Coded(kNalIdr, kSliceI, 0)}}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A P picture is added behind each keyframe to show that later packets are left alone too, not
    // just the keyframe's.
    std::vector<Picture> pictures = c.pictures;
    pictures.push_back({Coded(kNalSlice, kSliceP, 7)});
    H264Splice splice;
    for (size_t i = 0; i < pictures.size(); ++i) {
      Bytes pes = MakePes(AccessUnit(sps, PpsSpec{}, pictures[i], c.parameter_sets && i == 0));
      const Bytes before = pes;
      EXPECT_FALSE(splice.EditPes(pes)) << "picture " << i;
      EXPECT_EQ(pes, before);
    }
    // Done even though nothing was changed: the splice has settled that this range needs no edits.
    EXPECT_TRUE(splice.done());
  }
}

TEST(SpliceH264Range, AMixedKeyframeChangesNone) {
  // One slice of the keyframe cannot become IDR: none of them does.
  const SpsSpec sps;
  std::vector<Bytes> units = AccessUnit(sps, PpsSpec{}, {Coded(kNalSlice, kSliceI, 6), 2}, true);
  SliceSpec p = Coded(kNalSlice, kSliceP, 6);
  p.first_mb = 200;
  units.push_back(BuildSlice(sps, PpsSpec{}, p).unit);
  Bytes pes = MakePes(units);
  const Bytes before = pes;
  H264Splice splice;
  EXPECT_FALSE(splice.EditPes(pes));
  EXPECT_EQ(pes, before);
}

TEST(SpliceH264Range, APesLengthFollowsItsBytes) {
  const SpsSpec sps;
  H264Splice splice;
  // CAVLC is chosen because its header grows by a whole byte, and the length is filled in so that
  // there is a value to keep up to date.
  Bytes pes = MakePes(AccessUnit(sps, Cavlc(), {Coded(kNalSlice, kSliceI, 6)}, true), true);
  const size_t before = pes.size();
  ASSERT_TRUE(splice.EditPes(pes));
  EXPECT_GT(pes.size(), before);  // idr_pic_id and the marking: a byte more
  EXPECT_EQ((size_t{pes[4]} << 8 | pes[5]), pes.size() - 6);
}

}  // namespace
}  // namespace vz::tool
