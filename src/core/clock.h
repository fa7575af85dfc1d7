// The MPEG system clock that PTS values count: 90 kHz.
#pragma once

#include <cstdint>

namespace vz::clock {

inline constexpr uint64_t kTicksPerSecond = 90000;
inline constexpr uint64_t kMillisecondsPerSecond = 1000;
static_assert(kTicksPerSecond % kMillisecondsPerSecond == 0, "whole ticks per millisecond");
inline constexpr uint64_t kTicksPerMillisecond = kTicksPerSecond / kMillisecondsPerSecond;

// Milliseconds as ticks, modulo 2^64 before the division as the seek by
// time has always counted them.
inline constexpr uint64_t TicksFromMs(uint64_t ms) {
  return ms * kTicksPerSecond / kMillisecondsPerSecond;
}

// Whole seconds of a tick count, in milliseconds.
inline constexpr uint64_t WholeSecondsAsMs(uint64_t ticks) {
  return ticks / kTicksPerSecond * kMillisecondsPerSecond;
}

}  // namespace vz::clock
