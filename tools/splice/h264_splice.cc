#include "splice/h264_splice.h"

#include <algorithm>
#include <optional>

#include "ts/pes.h"
#include "video/h264_nal.h"
#include "video/start_code_filter.h"

namespace vz::tool {
namespace {

bool IsSlice(uint8_t type) { return type == ts::kH264Slice || type == ts::kH264IdrSlice; }

bool OpensAccessUnit(uint8_t type) {
  return type >= ts::kH264Sei && type <= ts::kH264LastOpener && type != ts::kH264FillerData;
}

void AdjustPesLength(std::vector<uint8_t> &pes) {
  // A video PES may leave its length open (0); one that no longer fits
  // the field does.
  if (ts::PesLengthOf(pes.data()) == 0) return;
  const size_t now = pes.size() - ts::kPesShortHeaderSize;
  ts::PutPesLength(pes.data(), now <= ts::kMaxPesLength ? now : 0);
}

}  // namespace

bool H264Splice::EditPes(std::vector<uint8_t> &pes) {
  changed_bytes_.clear();
  if (done()) return false;
  const ts::PesHeader header = ts::ParsePesHeader(pes.data(), pes.size());
  if (!header.valid || header.header_size > pes.size()) return false;
  const size_t es_begin = header.header_size;
  const uint8_t *es = pes.data() + es_begin;
  const size_t size = pes.size() - es_begin;
  std::vector<Edit> edits;
  // Bytes before the first start code carry on a unit of the PES before.
  std::optional<size_t> unit;
  ts::VisitStartCodes(es, size, [&](size_t at) -> std::optional<size_t> {
    if (unit) OnUnit(es_begin + *unit, es + *unit, at - *unit, edits);
    unit = at + ts::kStartCodeSize;
    return done() ? std::optional<size_t>(at) : std::nullopt;
  });
  if (unit && !done()) OnUnit(es_begin + *unit, es + *unit, size - *unit, edits);
  return Apply(pes, edits);
}

void H264Splice::OnUnit(size_t at, const uint8_t *unit, size_t size, std::vector<Edit> &edits) {
  if (size == 0) return;
  const uint8_t type = unit[0] & ts::kH264NalTypeMask;
  if (!IsSlice(type)) {
    if (OpensAccessUnit(type)) EndPicture();
    if (type == ts::kH264Sps || type == ts::kH264Pps) sets_.Add(unit, size);
    return;
  }
  const std::optional<H264Slice> slice = ReadH264Slice(unit, size, sets_);
  if (!slice) {
    // A keyframe whose header cannot be read stays as it is, and so do the
    // pictures after it.
    if (phase_ == Phase::kKeyframe) phase_ = Phase::kDone, edits.clear();
    return;
  }
  if (slice->first_mb_in_slice == 0 && in_picture_) EndPicture();
  if (done()) return;
  in_picture_ = true;
  if (phase_ == Phase::kKeyframe) {
    OnKeyframeSlice(at, unit, size, *slice, edits);
  } else {
    OnLaterSlice(at, unit, size, *slice, edits);
  }
}

void H264Splice::OnKeyframeSlice(size_t at, const uint8_t *unit, size_t size,
                                 const H264Slice &slice, std::vector<Edit> &edits) {
  if (slice.nal_unit_type == ts::kH264IdrSlice) {
    phase_ = Phase::kDone;  // an IDR picture starts afresh as it is
    return;
  }
  if (!keyframe_seen_) {
    keyframe_seen_ = true;
    keyframe_frame_num_ = slice.frame_num;
  }
  std::optional<H264UnitEdit> idr = MakeH264IdrSlice(unit, size, sets_);
  if (!idr) {
    // A picture of IDR and other slices would be worse than none changed.
    phase_ = Phase::kDone;
    edits.clear();
    return;
  }
  edits.push_back({at, std::move(*idr)});
}

void H264Splice::OnLaterSlice(size_t at, const uint8_t *unit, size_t size, const H264Slice &slice,
                              std::vector<Edit> &edits) {
  if (slice.nal_unit_type == ts::kH264IdrSlice || slice.max_frame_num == 0) {
    phase_ = Phase::kDone;  // frame numbers start again here as they are
    return;
  }
  const uint32_t max = slice.max_frame_num;
  const uint32_t wanted = (slice.frame_num + max - keyframe_frame_num_ % max) % max;
  if (wanted != slice.frame_num) {
    if (std::optional<H264UnitEdit> renumbered = RenumberH264Slice(unit, size, sets_, wanted)) {
      edits.push_back({at, std::move(*renumbered)});
    }
  }
  if (slice.resets_frame_num) reset_after_ = true;
}

void H264Splice::EndPicture() {
  if (!in_picture_) return;
  in_picture_ = false;
  if (phase_ == Phase::kKeyframe && keyframe_seen_) {
    // Counted from 0 already, the pictures after it need nothing.
    phase_ = keyframe_frame_num_ == 0 ? Phase::kDone : Phase::kRenumber;
  } else if (phase_ == Phase::kRenumber && reset_after_) {
    phase_ = Phase::kDone;
  }
  reset_after_ = false;
}

bool H264Splice::Apply(std::vector<uint8_t> &pes, const std::vector<Edit> &edits) {
  if (edits.empty()) return false;
  for (const Edit &edit : edits) {
    changed_bytes_.emplace_back(edit.at, edit.at + edit.change.replaced);
  }
  // From the last edit back, so that each lands where it was found; the
  // PES moves only past an edit that changes its size.
  bool resized = false;
  for (auto edit = edits.rbegin(); edit != edits.rend(); ++edit) {
    const H264UnitEdit &change = edit->change;
    const auto at = pes.begin() + static_cast<std::ptrdiff_t>(edit->at);
    if (change.bytes.size() == change.replaced) {
      std::copy(change.bytes.begin(), change.bytes.end(), at);
      continue;
    }
    resized = true;
    const size_t common = std::min(change.bytes.size(), change.replaced);
    std::copy(change.bytes.begin(), change.bytes.begin() + static_cast<std::ptrdiff_t>(common), at);
    if (change.bytes.size() > change.replaced) {
      pes.insert(at + static_cast<std::ptrdiff_t>(common),
                 change.bytes.begin() + static_cast<std::ptrdiff_t>(common), change.bytes.end());
    } else {
      pes.erase(at + static_cast<std::ptrdiff_t>(common),
                at + static_cast<std::ptrdiff_t>(change.replaced));
    }
  }
  if (resized) {
    changed_bytes_.clear();
    AdjustPesLength(pes);
  }
  return true;
}

}  // namespace vz::tool
