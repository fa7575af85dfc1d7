// Fuzz target for the slice rewriting of a splice: arbitrary bytes, split
// into NAL units at 00 00 01 start codes, feed the parameter sets, and
// every other unit is read, made an IDR slice and renumbered.
//
// Invariants checked on every input (a failure aborts):
//   - an edit replaces no more than the unit, and what it writes ends with
//     a nonzero byte unless it replaces the whole unit;
//   - a unit that does not read as a slice is neither made IDR nor
//     renumbered;
//   - the edited unit reads back as asked: IDR with frame_num 0, or the
//     frame_num asked modulo max_frame_num, the other facts kept.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "splice/h264_slices.h"

namespace {

using vz::tool::H264ParameterSets;
using vz::tool::H264Slice;
using vz::tool::H264UnitEdit;

constexpr uint8_t kNalIdrSlice = 5;
constexpr size_t kStartCodeSize = 3;

void Require(bool condition, const char *what) {
  if (condition) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

std::vector<uint8_t> Applied(const uint8_t *unit, size_t size, const H264UnitEdit &edit) {
  Require(edit.replaced <= size, "an edit replaces no more than the unit");
  Require(edit.replaced == size || edit.bytes.empty() || edit.bytes.back() != 0,
          "an edit ends with a nonzero byte before the rest");
  std::vector<uint8_t> out = edit.bytes;
  out.insert(out.end(), unit + edit.replaced, unit + size);
  return out;
}

bool SameFacts(const H264Slice &a, const H264Slice &b) {
  return a.nal_ref_idc == b.nal_ref_idc && a.first_mb_in_slice == b.first_mb_in_slice &&
         a.slice_type == b.slice_type && a.max_frame_num == b.max_frame_num;
}

void CheckSlice(const uint8_t *unit, size_t size, const H264ParameterSets &sets,
                uint32_t frame_num) {
  const std::optional<H264Slice> slice = vz::tool::ReadH264Slice(unit, size, sets);
  const auto idr = vz::tool::MakeH264IdrSlice(unit, size, sets);
  const auto renumbered = vz::tool::RenumberH264Slice(unit, size, sets, frame_num);
  if (!slice) {
    Require(!idr && !renumbered, "a unit that is no slice is left alone");
    return;
  }
  Require(renumbered.has_value(), "a slice that reads is renumbered");
  const std::vector<uint8_t> numbered = Applied(unit, size, *renumbered);
  const auto numbered_slice = vz::tool::ReadH264Slice(numbered.data(), numbered.size(), sets);
  Require(numbered_slice.has_value(), "a renumbered slice reads back");
  Require(numbered_slice->frame_num == frame_num % slice->max_frame_num,
          "the renumbered slice has the frame_num asked");
  Require(SameFacts(*slice, *numbered_slice) &&
              numbered_slice->nal_unit_type == slice->nal_unit_type &&
              numbered_slice->resets_frame_num == slice->resets_frame_num,
          "renumbering keeps the other facts");
  if (!idr) return;
  const std::vector<uint8_t> made = Applied(unit, size, *idr);
  const auto idr_slice = vz::tool::ReadH264Slice(made.data(), made.size(), sets);
  Require(idr_slice.has_value(), "an IDR slice made reads back");
  Require(idr_slice->nal_unit_type == kNalIdrSlice && idr_slice->frame_num == 0 &&
              idr_slice->resets_frame_num && SameFacts(*slice, *idr_slice),
          "the IDR slice made is one, with frame_num 0 and the other facts kept");
}

bool StartCodeAt(const uint8_t *data, size_t size, size_t at) {
  return at + kStartCodeSize <= size && data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  H264ParameterSets sets;
  uint32_t frame_num = size > 0 ? data[0] : 0;
  size_t start = 0;
  for (size_t at = 0; at <= size; ++at) {
    const bool ends = at == size || StartCodeAt(data, size, at);
    if (!ends) continue;
    if (at > start) {
      const uint8_t *unit = data + start;
      const size_t unit_size = at - start;
      sets.Add(unit, unit_size);
      CheckSlice(unit, unit_size, sets, frame_num);
      frame_num = frame_num * 7 + 3;
    }
    start = at + kStartCodeSize;
    if (at < size) at += kStartCodeSize - 1;
  }
  return 0;
}
