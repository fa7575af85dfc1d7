/*
 * Checks that the 32- and 64-bit big-endian helpers store the exact bytes and read them back;
 * comparing single bytes catches a wrong order that a round trip alone would hide.
 */
#include "core/coding.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace vz {
namespace {

TEST(Coding, BigEndianBytesAreExactAndRoundTrip) {
  uint8_t bytes[8];
  PutBe32(bytes, 0x12DEAD34);
  EXPECT_EQ(bytes[0], 0x12);
  EXPECT_EQ(bytes[1], 0xDE);
  EXPECT_EQ(bytes[2], 0xAD);
  EXPECT_EQ(bytes[3], 0x34);
  PutBe64(bytes, 0x0102030405060708ull);
  for (uint8_t i = 0; i < 8; ++i) {
    EXPECT_EQ(bytes[i], i + 1);
  }
  EXPECT_EQ(GetBe64(bytes), 0x0102030405060708ull);
  PutBe64(bytes, 0xFFFFFFFF00000001ull);
  EXPECT_EQ(GetBe64(bytes), 0xFFFFFFFF00000001ull);
  EXPECT_EQ(GetBe32(bytes + 4), 1u);
}

}  // namespace
}  // namespace vz
