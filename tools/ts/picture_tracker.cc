/*
 * Turns unit starts and picture events into finished units, given to sink_ in the order they
 * began. BeginUnit closes the open unit and opens the next, while StartPicture and EndPicture
 * bracket a picture. owner_ says where that picture's end belongs: to open_, or to the front of
 * waiting_ once its unit was closed with the picture still running. Such an incomplete front holds
 * back the units behind it until EndPicture completes it.
 */
#include "picture_tracker.h"

#include <algorithm>

namespace vz::ts {

void PictureTracker::BeginUnit(const UnitStart &start) {
  CloseOpen();
  FoundUnit unit;
  unit.pts = start.pts;
  unit.continuous_pts = start.continuous_pts;
  unit.position = start.position;
  unit.first_packet = start.packet;
  unit.last_packet = start.packet;
  unit.random_access_indicator = start.random_access_indicator;
  open_ = unit;
}

void PictureTracker::StartPicture(const PictureInfo &picture) {
  // A picture in progress that no unit closed (bytes were lost) ends here.
  if (owner_ != Owner::kNone) EndPicture(unit_end_candidate_);
  if (!open_) return;
  // The first picture stands for the unit unless a later one is a random-access point and the
  // first is not.
  const bool better =
      open_->has_picture && picture.rap != RapKind::kNone && open_->picture.rap == RapKind::kNone;
  if (open_->has_picture && !better) return;
  open_->has_picture = true;
  open_->picture = picture;
  owner_ = Owner::kOpen;
}

void PictureTracker::EndPicture(uint64_t last_packet) {
  if (owner_ == Owner::kOpen) {
    // A unit never ends before its own first packet, whatever position the caller passes.
    open_->last_packet = std::max(last_packet, open_->first_packet);
  } else if (owner_ == Owner::kFront) {
    Pending &front = waiting_.front();
    front.unit.last_packet = std::max(last_packet, front.unit.first_packet);
    front.complete = true;
  }
  owner_ = Owner::kNone;
  Flush();
}

void PictureTracker::CloseOpen() {
  if (!open_) return;
  Pending pending{*open_, true};
  open_.reset();
  const bool wanted =
      every_unit_ || (pending.unit.has_picture && pending.unit.picture.rap != RapKind::kNone);
  if (owner_ == Owner::kOpen) {
    if (!wanted) {
      // With no owner, the later end of this dropped picture changes no unit.
      owner_ = Owner::kNone;
      return;
    }
    // Nothing waits while the open unit's picture is in progress.
    pending.complete = false;
    waiting_.push_back(pending);
    owner_ = Owner::kFront;
    return;
  }
  if (!wanted) return;
  if (!pending.unit.has_picture)
    pending.unit.last_packet = std::max(last_es_packet_, pending.unit.first_packet);
  waiting_.push_back(pending);
  // Bounds the queue: a front picture whose end never comes is ended at the last packet seen.
  if (waiting_.size() > kMaxWaitingUnits && owner_ == Owner::kFront) EndPicture(last_es_packet_);
  Flush();
}

void PictureTracker::MarkDamaged() {
  if (open_) open_->damaged = true;
  if (owner_ == Owner::kFront) waiting_.front().unit.damaged = true;
}

void PictureTracker::EndAll() {
  if (owner_ != Owner::kNone) EndPicture(last_es_packet_);
  CloseOpen();
  Flush();
}

void PictureTracker::Flush() {
  while (!waiting_.empty() && waiting_.front().complete) {
    // Copied because pop_front() destroys the element before the sink runs.
    const FoundUnit unit = waiting_.front().unit;
    waiting_.pop_front();
    sink_(unit);
  }
}

}  // namespace vz::ts
