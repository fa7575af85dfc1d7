// How much of each unit the per-codec parsers want to see.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vz::ts {

// Units whose type byte says all that matters.
inline constexpr size_t kTypeOnlyPrefix = 1;

size_t H264WantedPrefix(uint8_t first_byte);
size_t HevcWantedPrefix(uint8_t first_byte);
size_t Mpeg2WantedPrefix(uint8_t first_byte);

}  // namespace vz::ts
