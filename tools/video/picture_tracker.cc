/*
 * Ties each picture to the unit in which its access unit starts, and hands units to the sink once
 * their last packet is settled. A unit sits in open_ until BeginUnit() or EndAll() moves it to
 * waiting_. The two holder fields, of which at most one is set at a time, name the unit that still
 * awaits a picture or a picture's end. Units leave through Flush() alone.
 */
#include "video/picture_tracker.h"

#include <algorithm>

namespace vz::ts {

FoundUnit *PictureTracker::Held(Holder holder) {
  if (holder == Holder::kOpen) return open_ ? &*open_ : nullptr;
  if (holder == Holder::kFront) return waiting_.empty() ? nullptr : &waiting_.front().unit;
  return nullptr;
}

void PictureTracker::BeginUnit(const UnitStart &start) {
  // Must come before open_ is overwritten: it turns a kOpen holder into kFront, so that a picture
  // in progress stays with its own unit.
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

void PictureTracker::OpenAccessUnit() {
  // Opening an access unit ends whatever came before, even where bytes
  // lost on the way hid the picture's end.
  if (picture_holder_ != Holder::kNone) EndPicture(unit_end_candidate_);
  if (access_unit_holder_ == Holder::kFront) ReleaseFront();
  access_unit_holder_ = open_ ? Holder::kOpen : Holder::kNone;
}

void PictureTracker::StartPicture(const PictureInfo &picture) {
  if (picture_holder_ != Holder::kNone) EndPicture(unit_end_candidate_);
  const Holder holder = access_unit_holder_;
  access_unit_holder_ = Holder::kNone;
  FoundUnit *unit = Held(holder);
  if (unit == nullptr) return;
  const bool better =
      unit->has_picture && picture.rap != RapKind::kNone && unit->picture.rap == RapKind::kNone;
  if (unit->has_picture && !better) {
    // The access unit it was held for brought nothing better, and later ones belong to later
    // units.
    if (holder == Holder::kFront) ReleaseFront();
    return;
  }
  unit->has_picture = true;
  unit->picture = picture;
  picture_holder_ = holder;
}

void PictureTracker::EndPicture(uint64_t last_packet) {
  const Holder holder = picture_holder_;
  picture_holder_ = Holder::kNone;
  if (FoundUnit *unit = Held(holder)) unit->last_packet = std::max(last_packet, unit->first_packet);
  if (holder == Holder::kFront) ReleaseFront();
}

void PictureTracker::ReleaseFront() {
  if (waiting_.empty()) return;
  waiting_.front().complete = true;
  Flush();
}

void PictureTracker::CloseOpen() {
  if (!open_) return;
  Pending pending{*open_, true};
  open_.reset();
  if (!pending.unit.has_picture) {
    // A unit opened at packet 40 before any of its bytes were scanned, with last_es_packet_ at 37,
    // ends at 40, not before its start.
    pending.unit.last_packet = std::max(last_es_packet_, pending.unit.first_packet);
  }
  const bool held = picture_holder_ == Holder::kOpen || access_unit_holder_ == Holder::kOpen;
  if (held) {
    // At most one unit is held at a time, so nothing waits before it.
    pending.complete = false;
    if (picture_holder_ == Holder::kOpen) picture_holder_ = Holder::kFront;
    if (access_unit_holder_ == Holder::kOpen) access_unit_holder_ = Holder::kFront;
  }
  waiting_.push_back(pending);
  if (waiting_.size() > kMaxWaitingUnits) {
    // A picture without end in sight: it ends here.
    if (picture_holder_ == Holder::kFront) EndPicture(last_es_packet_);
    // Left at kFront, the holder would come to mean whichever unit is first next.
    if (access_unit_holder_ == Holder::kFront) access_unit_holder_ = Holder::kNone;
    ReleaseFront();
  }
  Flush();
}

void PictureTracker::MarkDamaged() {
  if (open_) open_->damaged = true;
  if (!waiting_.empty() && !waiting_.front().complete) waiting_.front().unit.damaged = true;
}

void PictureTracker::EndAll() {
  if (picture_holder_ != Holder::kNone) EndPicture(last_es_packet_);
  if (access_unit_holder_ == Holder::kFront) ReleaseFront();
  // No picture will come for this access unit; cleared first, it lets CloseOpen() queue the open
  // unit as complete.
  access_unit_holder_ = Holder::kNone;
  CloseOpen();
  Flush();
}

void PictureTracker::Flush() {
  // Stops at the first incomplete unit, even if complete ones wait behind it, which keeps stream
  // order.
  while (!waiting_.empty() && waiting_.front().complete) {
    const FoundUnit unit = waiting_.front().unit;
    waiting_.pop_front();
    const bool wanted = every_unit_ || (unit.has_picture && unit.picture.rap != RapKind::kNone);
    if (wanted) sink_(unit);
  }
}

}  // namespace vz::ts
