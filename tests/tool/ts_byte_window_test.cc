// The window that reads fill: bytes come out in stream order whatever the
// fills and consumes, a fill never runs past the buffer, and each byte sits
// at an address congruent to its file offset (what keeps the kernel's copy
// into it line for line).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "ts/byte_window.h"

namespace vz::ts::test {
namespace {

constexpr size_t kCacheLine = 64;

uint8_t StreamByte(uint64_t offset) { return static_cast<uint8_t>(offset * 131 + (offset >> 8)); }

bool AtItsOffset(const uint8_t *address, uint64_t offset) {
  return (reinterpret_cast<uintptr_t>(address) - offset) % kCacheLine == 0;
}

TEST(ByteWindowTest, FillsAndConsumesKeepOrderRoomAndAlignment) {
  constexpr size_t kCapacity = 1000;
  // Fill amounts and how much of the window is consumed after each.
  struct Step {
    size_t fill;
    size_t consume;
  };
  const Step steps[] = {{1000, 1}, {1, 0},     {5, 999}, {1000, 0},    {7, 333},   {333, 700},
                        {63, 64},  {999, 998}, {2, 1},   {1000, 1000}, {1000, 13}, {13, 1000}};
  ByteWindow window(kCapacity);
  uint64_t written = 0;
  for (const Step &step : steps) {
    const size_t room = window.WritableSize();
    EXPECT_EQ(room, kCapacity - window.size());
    uint8_t *target = window.WritePointer();
    EXPECT_TRUE(AtItsOffset(target, window.position() + window.size()));
    const size_t fill = step.fill < room ? step.fill : room;
    for (size_t i = 0; i < fill; ++i) target[i] = StreamByte(written + i);
    window.Commit(fill);
    written += fill;

    ASSERT_EQ(window.position() + window.size(), written);
    EXPECT_TRUE(AtItsOffset(window.data(), window.position()));
    for (size_t i = 0; i < window.size(); ++i) {
      ASSERT_EQ(window.data()[i], StreamByte(window.position() + i)) << "offset " << i;
    }
    window.Consume(step.consume < window.size() ? step.consume : window.size());
  }
}

TEST(ByteWindowTest, AWindowFromAnOffsetAlignsToTheFile) {
  constexpr uint64_t kFirst = 1000037;
  ByteWindow window(500, kFirst);
  for (int round = 0; round < 3; ++round) {
    EXPECT_TRUE(AtItsOffset(window.WritePointer(), kFirst + window.position() + window.size()));
    window.Commit(window.WritableSize() - 7);
    window.Consume(window.size() - 5 - static_cast<size_t>(round));
  }
}

TEST(ByteWindowTest, AppendTakesWhatFits) {
  ByteWindow window(100);
  std::vector<uint8_t> bytes(150);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = StreamByte(i);
  EXPECT_EQ(window.Append(bytes.data(), 60), 60u);
  window.Consume(10);
  EXPECT_EQ(window.Append(bytes.data() + 60, 90), 50u);
  ASSERT_EQ(window.size(), 100u);
  EXPECT_EQ(std::memcmp(window.data(), bytes.data() + 10, 100), 0);
  EXPECT_TRUE(AtItsOffset(window.data(), window.position()));
}

}  // namespace
}  // namespace vz::ts::test
