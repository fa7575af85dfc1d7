/*
 * Computes a CRC-32 a byte at a time, most significant bit first, from a 256-entry table built at
 * compile time.
 */
#include "ts/crc32.h"

#include <array>

namespace vz::ts {
namespace {

constexpr uint32_t kPolynomial = 0x04C11DB7u;
constexpr uint32_t kInitialValue = 0xFFFFFFFFu;
constexpr uint32_t kTopBit = 0x80000000u;
constexpr int kBitsPerByte = 8;
constexpr int kTableShift = 24;

constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t byte = 0; byte < table.size(); ++byte) {
    uint32_t crc = byte << kTableShift;
    for (int bit = 0; bit < kBitsPerByte; ++bit) {
      crc = (crc & kTopBit) != 0 ? (crc << 1) ^ kPolynomial : crc << 1;
    }
    table[byte] = crc;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

}  // namespace

uint32_t Crc32Mpeg(const uint8_t *data, size_t size) {
  uint32_t crc = kInitialValue;
  for (size_t i = 0; i < size; ++i) {
    // The register's top byte XORed with the input byte picks the entry that equals eight
    // single-bit steps. With size 0 the loop is skipped and 0xFFFFFFFF comes back.
    crc = (crc << kBitsPerByte) ^ kTable[((crc >> kTableShift) ^ data[i]) & 0xFFu];
  }
  return crc;
}

}  // namespace vz::ts
