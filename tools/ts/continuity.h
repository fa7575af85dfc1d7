// Continuity-counter checks for the packets of one PID. A packet that
// repeats the previous one (same counter, same payload) is a duplicate the
// multiplexer may send once; a repeated counter with other bytes, as where
// two recordings were joined, is a discontinuity and the packet is kept.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ts/packet.h"

namespace vz::ts {

inline constexpr size_t kMaxPayloadSize = kTsPacketSize - kTsHeaderSize;

class ContinuityChecker {
 public:
  enum class Verdict : uint8_t { kInOrder, kDuplicate, kGap };

  // True when counter is the one expected next: the common case.
  bool Follows(uint8_t counter) const { return known_ && counter == Next(); }
  bool known() const { return known_; }
  // The counter a packet in order carries next; meaningful when known().
  uint8_t Next() const { return static_cast<uint8_t>((last_ + 1) % kContinuityModulus); }
  // A packet with payload. kDuplicate packets are to be dropped.
  Verdict Check(const PacketView &view) const {
    if (!known_ || view.discontinuity) return Verdict::kInOrder;
    if (Follows(view.continuity_counter)) return Verdict::kInOrder;
    if (view.continuity_counter == last_ && view.payload_size == last_size_ &&
        std::memcmp(view.payload, borrowed_ != nullptr ? borrowed_ : last_payload_.data(),
                    last_size_) == 0) {
      return Verdict::kDuplicate;
    }
    return Verdict::kGap;
  }
  // The packet was taken: the next one is checked against it.
  void Accept(uint8_t counter, const uint8_t *payload, size_t size) {
    known_ = true;
    last_ = counter;
    last_size_ = size;
    borrowed_ = nullptr;
    std::memcpy(last_payload_.data(), payload, size);
  }
  // As Accept() for a full payload, whose bytes the caller copies to the
  // buffer returned.
  uint8_t *AcceptFull(uint8_t counter) {
    known_ = true;
    last_ = counter;
    last_size_ = kMaxPayloadSize;
    borrowed_ = nullptr;
    return last_payload_.data();
  }
  // As Accept() for a payload that stays readable until EndBorrowing(),
  // which copies it.
  void AcceptBorrowed(uint8_t counter, const uint8_t *payload, size_t size = kMaxPayloadSize) {
    known_ = true;
    last_ = counter;
    last_size_ = size;
    borrowed_ = payload;
  }
  void EndBorrowing() {
    if (borrowed_ == nullptr) return;
    std::memcpy(last_payload_.data(), borrowed_, last_size_);
    borrowed_ = nullptr;
  }
  // Nothing is known about the next counter (after lost sync or a packet
  // that could not be read).
  void Forget() { known_ = false, borrowed_ = nullptr; }

 private:
  std::array<uint8_t, kMaxPayloadSize> last_payload_{};
  const uint8_t *borrowed_ = nullptr;  // the last payload, where it still is
  size_t last_size_ = 0;
  bool known_ = false;
  uint8_t last_ = 0;
};

}  // namespace vz::ts
