// The video of a range joined at an H.264 keyframe, made to start afresh:
// its first picture becomes an IDR picture (when every slice of it can),
// and the frame_num of the pictures after it is counted from it, until an
// IDR picture or one that starts frame numbers again itself. Fed the
// range's video PES packets in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "splice/h264_slices.h"

namespace vz::tool {

class H264Splice {
 public:
  // pes: one whole PES packet, its header included. Changes it in place
  // (its size may change) and returns whether it did.
  bool EditPes(std::vector<uint8_t> &pes);
  // Where the last EditPes changed bytes, [first, second) each, when it
  // kept the PES's size; empty when it changed the size.
  const std::vector<std::pair<size_t, size_t>> &changed_bytes() const { return changed_bytes_; }
  // Nothing more will change.
  bool done() const { return phase_ == Phase::kDone; }

 private:
  enum class Phase : uint8_t { kKeyframe, kRenumber, kDone };
  struct Edit {
    size_t at;  // the unit's first byte in the PES
    H264UnitEdit change;
  };

  // One unit of the PES at its offset: parameter sets are taken, slices
  // edited as the phase asks.
  void OnUnit(size_t at, const uint8_t *unit, size_t size, std::vector<Edit> &edits);
  void OnKeyframeSlice(size_t at, const uint8_t *unit, size_t size, const H264Slice &slice,
                       std::vector<Edit> &edits);
  void OnLaterSlice(size_t at, const uint8_t *unit, size_t size, const H264Slice &slice,
                    std::vector<Edit> &edits);
  // A unit that is not a slice, or a slice opening a picture, ends the
  // picture before.
  void EndPicture();
  bool Apply(std::vector<uint8_t> &pes, const std::vector<Edit> &edits);

  H264ParameterSets sets_;
  Phase phase_ = Phase::kKeyframe;
  bool in_picture_ = false;     // slices of the current picture were seen
  bool keyframe_seen_ = false;  // the first picture's first slice
  bool reset_after_ = false;    // the current picture starts frame numbers again
  uint32_t keyframe_frame_num_ = 0;
  std::vector<std::pair<size_t, size_t>> changed_bytes_;
};

}  // namespace vz::tool
