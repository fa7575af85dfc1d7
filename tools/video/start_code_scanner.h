// Finds start codes (00 00 01) in elementary-stream bytes that arrive in
// pieces, and hands each unit's first bytes (from the byte after the start
// code) to a handler:
//   size_t WantedPrefix(uint8_t first_byte): bytes of the unit to collect;
//   bool OnUnit(const uint8_t *prefix, size_t size, bool complete):
//     called once per unit, when it has WantedPrefix() bytes or ends;
//     complete: the unit ended before that. Returns true to stop scanning;
//   optionally void OnStartCode(bool after_bytes): a unit starts; after_bytes:
//     bytes of the current piece come before its start code (zeros included),
//     so the unit before it ends in this piece.
// Scanning uses memchr over the payload, so only bytes near start codes
// are looked at one by one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vz::ts {

inline constexpr size_t kMaxUnitPrefix = 4096;

class StartCodeScanner {
 public:
  // Forgets everything: a new access unit starts.
  void Reset() {
    zeros_ = 0, in_unit_ = false, reported_ = false, stopped_ = false, filled_ = 0, wanted_ = 0;
  }
  bool stopped() const { return stopped_; }
  // Whether a piece without a whole start code can be passed over: no
  // zeros carried from the piece before, no unit prefix being collected.
  bool idle() const { return zeros_ == 0 && !collecting(); }
  // A unit's first bytes are being collected.
  bool collecting() const { return in_unit_ && !reported_; }
  // Zero bytes carried from the piece before (at most 2).
  int carried_zeros() const { return zeros_; }
  // Passes over a piece that holds no start code, not even one begun in
  // the carried zeros, while not collecting; it ends in trailing_zeros zero
  // bytes.
  void Skip(int trailing_zeros) { zeros_ = trailing_zeros; }

  template <class Handler>
  void Feed(const uint8_t *data, size_t size, Handler &handler);
  // The data ended: reports the unit in progress.
  template <class Handler>
  void Finish(Handler &handler);

 private:
  template <class Handler>
  void AppendToUnit(const uint8_t *data, size_t size, Handler &handler);
  void TrackZeros(const uint8_t *data, size_t size);

  static constexpr int kStartCodeZeros = 2;
  static constexpr uint8_t kStartCodeByte = 0x01;

  std::array<uint8_t, kMaxUnitPrefix> prefix_{};
  size_t filled_ = 0;
  size_t wanted_ = 0;
  int zeros_ = 0;  // zero bytes just before the next byte, at most 2
  bool in_unit_ = false;
  bool reported_ = false;
  bool stopped_ = false;
};

inline void StartCodeScanner::TrackZeros(const uint8_t *data, size_t size) {
  size_t trailing = 0;
  while (trailing < size && trailing < kStartCodeZeros && data[size - 1 - trailing] == 0)
    ++trailing;
  if (trailing == size) {
    zeros_ = static_cast<int>(trailing) + zeros_ > kStartCodeZeros
                 ? kStartCodeZeros
                 : static_cast<int>(trailing) + zeros_;
  } else {
    zeros_ = static_cast<int>(trailing);
  }
}

template <class Handler>
void StartCodeScanner::AppendToUnit(const uint8_t *data, size_t size, Handler &handler) {
  if (!in_unit_ || reported_ || size == 0) return;
  if (filled_ == 0) {
    wanted_ = handler.WantedPrefix(data[0]);
    if (wanted_ == 0) wanted_ = 1;
    if (wanted_ > kMaxUnitPrefix) wanted_ = kMaxUnitPrefix;
  }
  const size_t count = size < wanted_ - filled_ ? size : wanted_ - filled_;
  std::memcpy(prefix_.data() + filled_, data, count);
  filled_ += count;
  if (filled_ == wanted_) {
    reported_ = true;
    stopped_ = handler.OnUnit(prefix_.data(), filled_, false);
  }
}

template <class Handler>
void StartCodeScanner::Feed(const uint8_t *data, size_t size, Handler &handler) {
  size_t at = 0;
  while (!stopped_ && at < size) {
    const void *hit = std::memchr(data + at, kStartCodeByte, size - at);
    if (hit == nullptr) {
      AppendToUnit(data + at, size - at, handler);
      TrackZeros(data + at, size - at);
      return;
    }
    const size_t one = static_cast<size_t>(static_cast<const uint8_t *>(hit) - data);
    // Zeros before the 01, counting those carried from the previous piece.
    size_t zeros_here = 0;
    while (zeros_here < kStartCodeZeros && one >= at + zeros_here + 1 &&
           data[one - 1 - zeros_here] == 0) {
      ++zeros_here;
    }
    const bool reaches_back = one - zeros_here == at;
    const int zeros = static_cast<int>(zeros_here) + (reaches_back ? zeros_ : 0);
    if (zeros < kStartCodeZeros) {
      AppendToUnit(data + at, one + 1 - at, handler);
      zeros_ = 0;
      at = one + 1;
      continue;
    }
    AppendToUnit(data + at, one - zeros_here - at, handler);
    if (in_unit_ && !reported_ && filled_ > 0) {
      reported_ = true;
      stopped_ = handler.OnUnit(prefix_.data(), filled_, true);
      if (stopped_) return;
    }
    if constexpr (requires { handler.OnStartCode(true); }) {
      size_t lead = one - zeros_here;
      while (lead > 0 && data[lead - 1] == 0) --lead;
      handler.OnStartCode(lead > 0);
    }
    in_unit_ = true;
    reported_ = false;
    filled_ = 0;
    zeros_ = 0;
    at = one + 1;
  }
}

template <class Handler>
void StartCodeScanner::Finish(Handler &handler) {
  if (stopped_ || !in_unit_ || reported_ || filled_ == 0) return;
  reported_ = true;
  stopped_ = handler.OnUnit(prefix_.data(), filled_, true);
}

}  // namespace vz::ts
