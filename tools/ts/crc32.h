// The CRC-32 that closes PSI sections (polynomial 0x04C11DB7, MSB first,
// initial value all ones, no final inversion).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vz::ts {

uint32_t Crc32Mpeg(const uint8_t *data, size_t size);

}  // namespace vz::ts
