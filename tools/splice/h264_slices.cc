// Edits work on the raw bytes of a prefix of the unit, long enough for the
// header; the prefix is escaped again and ends at a nonzero byte, so the
// unit after it stays as it lies.
#include "splice/h264_slices.h"

#include <cstdint>
#include <limits>

#include "splice/bit_writer.h"
#include "splice/h264_slice_header.h"
#include "splice/nal_escape.h"
#include "splice/rbsp_reader.h"
#include "video/h264_nal.h"

namespace vz::tool {
namespace {

constexpr size_t kNalHeaderBits = 8;
constexpr size_t kBitsPerByte = 8;
// Raw bytes copied for a header: most fit the first try, which a range's
// every slice pays; pred_weight_table can take up to the second.
constexpr size_t kShortHeaderCopyBytes = 128;
constexpr size_t kHeaderCopyBytes = 2048;
constexpr int kIdrMarkingBits = 2;        // no_output_of_prior_pics_flag, long_term_reference_flag
constexpr int kMaxIdrPicIdCodeBits = 33;  // ue(v) of 65535
constexpr uint32_t kCabacIdrPicId = 0;

size_t BytesFor(size_t bits) { return (bits + kBitsPerByte - 1) / kBitsPerByte; }

void CopyBits(const std::vector<uint8_t> &rbsp, size_t from, size_t to, BitWriter &writer) {
  RbspReader reader(rbsp.data(), rbsp.size());
  reader.SkipBits(from);
  for (size_t i = from; i < to; ++i) writer.WriteBit(reader.ReadBit() != 0);
}

// The rewritten raw prefix, given the old raw bytes and the raw length the
// edit covers.
template <typename Rewrite>
H264UnitEdit EditPrefix(const uint8_t *unit, size_t size, UnescapedPrefix prefix,
                        size_t first_untouched, const Rewrite &rewrite) {
  size_t cut = SeamAfter(prefix, first_untouched);
  if (cut == 0 && !prefix.whole) {
    prefix = UnescapeUnit(unit, size, std::numeric_limits<size_t>::max());
    cut = SeamAfter(prefix, first_untouched);
  }
  H264UnitEdit edit;
  if (cut == 0) {
    // Zeros up to the end: the whole unit is written again.
    cut = prefix.rbsp.size();
    edit.replaced = size;
  } else {
    edit.replaced = prefix.EscapedOffset(cut - 1) + 1;
  }
  const std::vector<uint8_t> rbsp = rewrite(prefix.rbsp, cut);
  AppendEscaped(rbsp.data(), rbsp.size(), edit.bytes);
  return edit;
}

// The header, read from a raw copy of the unit's first bytes, which is left
// in *prefix: a short copy first, the longest only when the header runs past it.
std::optional<H264SliceHeader> ReadHeader(const uint8_t *unit, size_t size,
                                          const H264ParameterSets &sets, UnescapedPrefix *prefix) {
  *prefix = UnescapeUnit(unit, size, kShortHeaderCopyBytes);
  auto header = ParseH264SliceHeader(prefix->rbsp.data(), prefix->rbsp.size(), sets);
  if (header || prefix->whole) return header;
  *prefix = UnescapeUnit(unit, size, kHeaderCopyBytes);
  return ParseH264SliceHeader(prefix->rbsp.data(), prefix->rbsp.size(), sets);
}

// An idr_pic_id whose code moves CAVLC slice data by whole bytes when the
// marking of marking_bits becomes the IDR's; nullopt when none does.
std::optional<uint32_t> WholeByteIdrPicId(size_t marking_bits) {
  for (int length = 1; length <= kMaxIdrPicIdCodeBits; length += 2) {
    const auto change =
        static_cast<int64_t>(length + kIdrMarkingBits) - static_cast<int64_t>(marking_bits);
    if (change % static_cast<int64_t>(kBitsPerByte) == 0)
      return (uint32_t{1} << (length / 2)) - 1;  // the least value of that length
  }
  return std::nullopt;
}

bool CanBecomeIdr(const H264SliceHeader &header) {
  return header.SliceKind() == ts::kH264KindI && !header.slice_groups && header.marking_only_drops;
}

std::vector<uint8_t> IdrRbsp(const H264SliceHeader &header, uint32_t idr_pic_id,
                             const std::vector<uint8_t> &old, size_t cut) {
  BitWriter writer;
  writer.WriteBits((old[0] & ~ts::kH264NalTypeMask) | ts::kH264IdrSlice, kNalHeaderBits);
  CopyBits(old, kNalHeaderBits, header.frame_num_position, writer);
  writer.WriteBits(0, header.frame_num_bits);
  CopyBits(old, header.frame_num_position + static_cast<size_t>(header.frame_num_bits),
           header.idr_pic_id_position, writer);
  writer.WriteUe(idr_pic_id);
  CopyBits(old, header.after_idr_pic_id, header.marking_position, writer);
  writer.WriteBits(0, kIdrMarkingBits);
  if (header.cabac) {
    CopyBits(old, header.marking_end, header.end, writer);
    writer.AlignWithOnes();  // cabac_alignment_one_bit
    CopyBits(old, BytesFor(header.end) * kBitsPerByte, cut * kBitsPerByte, writer);
  } else {
    CopyBits(old, header.marking_end, cut * kBitsPerByte, writer);
  }
  return writer.TakeBytes();
}

}  // namespace

void H264ParameterSets::Add(const uint8_t *unit, size_t size) {
  if (size <= ts::kH264NalHeaderSize) return;
  const uint8_t type = unit[0] & ts::kH264NalTypeMask;
  std::optional<uint32_t> id;
  if (type == ts::kH264Sps) {
    auto set =
        ParseH264SequenceSet(unit + ts::kH264NalHeaderSize, size - ts::kH264NalHeaderSize, id);
    if (id) sequence_sets_[*id] = set;
  } else if (type == ts::kH264Pps) {
    auto set =
        ParseH264PictureSet(unit + ts::kH264NalHeaderSize, size - ts::kH264NalHeaderSize, id);
    if (id) picture_sets_[*id] = set;
  }
}

const H264SequenceSet *H264ParameterSets::sequence_set(uint32_t id) const {
  if (id >= kH264SequenceSetIds || !sequence_sets_[id]) return nullptr;
  return &*sequence_sets_[id];
}

const H264PictureSet *H264ParameterSets::picture_set(uint32_t id) const {
  if (id >= kH264PictureSetIds || !picture_sets_[id]) return nullptr;
  return &*picture_sets_[id];
}

std::optional<H264Slice> ReadH264Slice(const uint8_t *unit, size_t size,
                                       const H264ParameterSets &sets) {
  UnescapedPrefix prefix;
  const auto header = ReadHeader(unit, size, sets, &prefix);
  if (!header) return std::nullopt;
  H264Slice slice;
  slice.nal_unit_type = header->nal_unit_type;
  slice.nal_ref_idc = header->nal_ref_idc;
  slice.first_mb_in_slice = header->first_mb_in_slice;
  slice.slice_type = static_cast<uint8_t>(header->SliceKind());
  slice.frame_num = header->frame_num;
  slice.max_frame_num = uint32_t{1} << header->frame_num_bits;
  slice.resets_frame_num = header->resets_frame_num;
  return slice;
}

std::optional<H264UnitEdit> MakeH264IdrSlice(const uint8_t *unit, size_t size,
                                             const H264ParameterSets &sets) {
  UnescapedPrefix prefix;
  const auto header = ReadHeader(unit, size, sets, &prefix);
  if (!header) return std::nullopt;
  if (header->nal_ref_idc == 0) return std::nullopt;
  // Already one: frame_num 0 is all it may lack.
  if (header->IsIdr()) {
    if (header->frame_num == 0) return H264UnitEdit{};
    return RenumberH264Slice(unit, size, sets, 0);
  }
  if (!CanBecomeIdr(*header)) return std::nullopt;
  std::optional<uint32_t> idr_pic_id = kCabacIdrPicId;
  if (!header->cabac)
    idr_pic_id = WholeByteIdrPicId(header->marking_end - header->marking_position);
  if (!idr_pic_id) return std::nullopt;
  // The IDR header, longer by up to a few bytes, must still be read back.
  const size_t idr_end = header->end - (header->marking_end - header->marking_position) +
                         static_cast<size_t>(BitWriter::UeLength(*idr_pic_id) + kIdrMarkingBits);
  if (BytesFor(idr_end) > kHeaderCopyBytes) return std::nullopt;
  return EditPrefix(unit, size, std::move(prefix), BytesFor(header->end),
                    [&](const std::vector<uint8_t> &old, size_t cut) {
                      return IdrRbsp(*header, *idr_pic_id, old, cut);
                    });
}

std::optional<H264UnitEdit> RenumberH264Slice(const uint8_t *unit, size_t size,
                                              const H264ParameterSets &sets, uint32_t frame_num) {
  UnescapedPrefix prefix;
  const auto header = ReadHeader(unit, size, sets, &prefix);
  if (!header) return std::nullopt;
  const size_t width = static_cast<size_t>(header->frame_num_bits);
  const uint32_t value = frame_num & ((uint32_t{1} << width) - 1);
  const size_t frame_num_end = header->frame_num_position + width;
  return EditPrefix(unit, size, std::move(prefix), BytesFor(frame_num_end),
                    [&](const std::vector<uint8_t> &old, size_t cut) {
                      BitWriter writer;
                      CopyBits(old, 0, header->frame_num_position, writer);
                      writer.WriteBits(value, static_cast<int>(width));
                      CopyBits(old, frame_num_end, cut * kBitsPerByte, writer);
                      return writer.TakeBytes();
                    });
}

}  // namespace vz::tool
