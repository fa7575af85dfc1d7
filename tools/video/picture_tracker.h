// Which picture each PES with a PTS brings, and where that picture ends.
// A PES may start with the tail of the picture before and may hold several
// pictures. A picture belongs to the PES in which its access unit starts
// (its delimiter, parameter sets or sequence header, else the picture
// itself), since a decoder starting there needs all of it. The unit a PES
// opens (it and the PES packets without PTS after it) is described by the
// first random-access picture that belongs to it, or else by its first
// picture. That picture ends where the next access unit starts, which may
// be in a later PES, so a unit is handed on only once its picture has ended;
// units are handed on in stream order.
//
// Packets are counted by the caller (all PIDs); a unit's span runs from its
// first packet to its picture's last.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "video/picture_info.h"
#include "video/picture_parser.h"

namespace vz::ts {

struct FoundUnit {
  uint64_t pts = 0;
  uint64_t continuous_pts = 0;  // the caller's, handed back
  uint64_t position = 0;        // of the PES's first packet
  uint64_t first_packet = 0;    // packet numbers, as the caller counts
  uint64_t last_packet = 0;     // the picture's last packet (or the unit's)
  bool has_picture = false;
  PictureInfo picture;
  bool random_access_indicator = false;
  bool damaged = false;
};

// Closed units that may wait behind one whose picture is still in progress.
inline constexpr size_t kMaxWaitingUnits = 64;

class PictureTracker {
 public:
  using Sink = std::function<void(const FoundUnit &)>;
  struct UnitStart {
    uint64_t pts = 0;
    uint64_t continuous_pts = 0;
    uint64_t position = 0;
    uint64_t packet = 0;
    bool random_access_indicator = false;
  };

  // every_unit: hand on every unit; otherwise only those whose picture is
  // a random-access point.
  PictureTracker(bool every_unit, Sink sink) : every_unit_(every_unit), sink_(std::move(sink)) {}

  // A PES with a PTS starts: the unit in progress closes.
  void BeginUnit(const UnitStart &start);
  // Elementary-stream bytes of packet number `packet` are about to be
  // scanned, and have been.
  void BeforeEs(uint64_t packet) { current_packet_ = packet; }
  void AfterEs() { last_es_packet_ = current_packet_; }
  // Bytes of packet `packet` were passed over: they hold no start code.
  void PassedEs(uint64_t packet) { last_es_packet_ = packet; }
  // Scanner and parser events for the bytes being scanned.
  void OnStartCode(bool after_bytes) {
    unit_end_candidate_ = after_bytes ? current_packet_ : last_es_packet_;
  }
  void OnUnit(const UnitMeaning &meaning) {
    if (meaning.ends_picture) EndPicture(unit_end_candidate_);
    if (meaning.opens_access_unit) OpenAccessUnit();
    if (meaning.starts_picture) StartPicture(meaning.picture);
  }
  // Something went wrong in the bytes of the units in progress.
  void MarkDamaged();
  // The picture and the unit in progress end with the last bytes scanned
  // (the stream ended, or what follows cannot be read); every unit goes.
  void EndAll();

 private:
  struct Pending {
    FoundUnit unit;
    bool complete = false;
  };
  // The waiting units in stream order, in fixed room: one more than
  // kMaxWaitingUnits for a moment, before the first is let go. Emptied, it
  // starts again at its first slot, which thus stays in the cache: mostly
  // one unit waits at a time.
  class WaitingUnits {
   public:
    bool empty() const { return count_ == 0; }
    size_t size() const { return count_; }
    Pending &front() { return slots_[head_]; }
    void push_back(const Pending &pending) {
      size_t at = head_ + count_;
      if (at >= kSlots) at -= kSlots;
      slots_[at] = pending;
      ++count_;
    }
    void pop_front() {
      --count_;
      head_ = count_ == 0 || head_ + 1 == kSlots ? 0 : head_ + 1;
    }

   private:
    static constexpr size_t kSlots = kMaxWaitingUnits + 1;
    std::array<Pending, kSlots> slots_{};
    size_t head_ = 0;
    size_t count_ = 0;
  };
  // The unit a picture in progress, or an access unit whose picture has
  // not started, belongs to: the open one or the first waiting one.
  enum class Holder : uint8_t { kNone, kOpen, kFront };

  FoundUnit *Held(Holder holder);
  void OpenAccessUnit();
  void StartPicture(const PictureInfo &picture);
  void EndPicture(uint64_t last_packet);
  // The first waiting unit is no longer held.
  void ReleaseFront();
  void CloseOpen();
  void Flush();

  bool every_unit_;
  Sink sink_;
  std::optional<FoundUnit> open_;
  WaitingUnits waiting_;
  Holder picture_holder_ = Holder::kNone;      // whose picture is in progress
  Holder access_unit_holder_ = Holder::kNone;  // whose access unit awaits its picture
  uint64_t current_packet_ = 0;
  uint64_t last_es_packet_ = 0;
  uint64_t unit_end_candidate_ = 0;
};

}  // namespace vz::ts
