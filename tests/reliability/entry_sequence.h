// The entries a test writer appends, generated from a seed: a test knows
// what a killed or followed writer appended without asking it.
#pragma once

#include <cstdint>

namespace vz::reliability {

struct SequenceEntry {
  uint64_t pts = 0;
  uint64_t position = 0;
  uint32_t tag = 0;
  uint64_t base_increment = 0;
};

// A recording of `count` entries on a 33-bit PTS clock: steps of half to one
// and a half times a mean, a splice to a random PTS every count/10 entries,
// and wraps at 2^33, each with the increment that keeps the relative
// timeline going. The mean is chosen so that the whole recording fits the
// 256 sections of one stream (about 180 from rollovers, a dozen from jumps).
class EntrySequence {
 public:
  static constexpr uint64_t kPtsModulus = uint64_t{1} << 33;

  EntrySequence(uint64_t seed, uint64_t count)
      : state_(seed * 0x9E3779B97F4A7C15ull + 1),
        mean_step_(count > 0 && kTotalTicks / count > kMinMeanStep ? kTotalTicks / count
                                                                   : kMinMeanStep),
        splice_every_(count >= 20 ? count / 10 : 0) {
    pts_ = Random() % kPtsModulus;
    position_ = 188 * (Random() % 1000);
  }

  SequenceEntry Next() {
    SequenceEntry e;
    const uint64_t step = mean_step_ / 2 + Random() % mean_step_;
    if (index_ == 0) {
      e.pts = pts_;
    } else if (splice_every_ != 0 && index_ % splice_every_ == 0) {
      e.pts = Random() % kPtsModulus;
      e.base_increment = e.pts - (pts_ + step);
    } else {
      e.pts = (pts_ + step) % kPtsModulus;
      e.base_increment = e.pts - (pts_ + step);  // 0, or -2^33 at a wrap
    }
    position_ += 188 * (1 + Random() % 2000);
    e.position = position_;
    e.tag = static_cast<uint32_t>(Random());
    pts_ = e.pts;
    ++index_;
    return e;
  }

 private:
  static constexpr uint64_t kTotalTicks = 1500000000;  // about 4.6 hours
  static constexpr uint64_t kMinMeanStep = 900;

  // splitmix64: the same sequence on every platform and build.
  uint64_t Random() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

  uint64_t state_;
  uint64_t mean_step_;
  uint64_t splice_every_;
  uint64_t pts_ = 0;
  uint64_t position_ = 0;
  uint64_t index_ = 0;
};

}  // namespace vz::reliability
