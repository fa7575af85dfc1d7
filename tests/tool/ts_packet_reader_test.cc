// Packet reader: grid detection for 188/192-byte packets, resync after
// garbage, and independence from how the bytes are split into reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "ts/packet_pump.h"
#include "ts/packet_reader.h"
#include "ts_builder.h"

namespace vz::ts::test {
namespace {

// Stands in for the sink that the pump and the reader call back, and keeps what they report so
// that a test can compare it afterwards. The packet pointer starts at the sync byte even in a
// 192-byte grid, while the position is that of the unit's first byte, four bytes earlier. Skipped
// bytes add up over every sync found, whereas packet_size keeps the latest.
struct Recorder {
  std::vector<uint64_t> positions;
  std::vector<uint8_t> counters;  // continuity counters identify packets
  std::vector<uint64_t> losses;
  uint64_t skipped = 0;
  size_t packet_size = 0;
  void OnPacket(const uint8_t *packet, uint64_t position) {
    ASSERT_EQ(packet[0], 0x47);
    positions.push_back(position);
    counters.push_back(packet[3] & 0x0F);
  }
  void OnSyncFound(uint64_t, size_t size, uint64_t skipped_bytes) {
    packet_size = size;
    skipped += skipped_bytes;
  }
  void OnSyncLost(uint64_t position) { losses.push_back(position); }
};

// Feeds `stream` through a pump whose reads return at most `chunk` bytes.
Recorder ReadAll(const Bytes &stream, size_t chunk, uint64_t *trailing = nullptr) {
  Recorder recorder;
  PacketPump pump(4096);
  pump.Pump(ChunkedReads(stream, chunk), recorder);
  // Finish gets the recorder as well, since packets can still be settled once the input has ended.
  // It returns the bytes left over, so the results are complete only after this call.
  const uint64_t rest = pump.Finish(recorder);
  if (trailing != nullptr) *trailing = rest;
  return recorder;
}

// Numbers the packets through their continuity counters, which have four bits, so packet 16 reads
// as 0 again. The zero payload holds no 0x47, which leaves the real sync bytes as the only ones in
// the stream.
StreamBuilder CountingStream(size_t packets) {
  StreamBuilder builder;
  for (size_t i = 0; i < packets; ++i) {
    builder.AddPacket(MakePacket(0x42, static_cast<uint8_t>(i), Bytes(184, 0x00), {}));
  }
  return builder;
}

struct GridCase {
  const char *name;
  bool m2ts;
  size_t leading_garbage;
};

class GridTest : public ::testing::TestWithParam<GridCase> {};

TEST_P(GridTest, FindsEveryPacketAtItsPosition) {
  const GridCase &c = GetParam();
  StreamBuilder builder;
  if (c.leading_garbage > 0) builder.AddGarbage(Bytes(c.leading_garbage, 0x00));
  // Taken after the garbage and before the first packet, so it is where packet 0 must be reported:
  // 77 for ts_after_garbage, with packet 1 at 77 + 188 = 265.
  const uint64_t first = builder.NextPosition(c.m2ts);
  for (size_t i = 0; i < 12; ++i)
    builder.AddPacket(MakePacket(0x42, static_cast<uint8_t>(i), {}, {}));
  const Bytes stream = builder.Build(c.m2ts);
  const size_t size = c.m2ts ? 192 : 188;
  // The same stream must give the same result for every read size. Reads of 188 bytes line up with
  // a plain grid but drift against a 192-byte one.
  for (const size_t chunk : {size_t{1}, size_t{7}, size_t{188}, size_t{1000}, stream.size()}) {
    const Recorder r = ReadAll(stream, chunk);
    ASSERT_EQ(r.positions.size(), 12u) << "chunk " << chunk;
    EXPECT_EQ(r.packet_size, size);
    EXPECT_EQ(r.skipped, c.leading_garbage);
    for (size_t i = 0; i < r.positions.size(); ++i) EXPECT_EQ(r.positions[i], first + i * size);
    // Garbage before the first sync counts as skipped, not as a loss.
    EXPECT_TRUE(r.losses.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Grids, GridTest,
                         ::testing::Values(GridCase{"ts", false, 0}, GridCase{"m2ts", true, 0},
                                           GridCase{"ts_after_garbage", false, 77},
                                           GridCase{"m2ts_after_garbage", true, 301}),
                         [](const auto &test_info) { return std::string(test_info.param.name); });

TEST(PacketReaderTest, RecoversAfterGarbageWithSyncBytesInside) {
  StreamBuilder builder = CountingStream(6);
  // Garbage that holds sync bytes but no grid of them.
  Bytes garbage(500, 0x11);
  // These three are exactly 188 bytes apart. A fourth would fall at offset 567, which is 67 bytes
  // into the packet after the garbage, where a zero breaks the run. A reader that settled for
  // three would lock on here and report false packets.
  garbage[3] = garbage[191] = garbage[379] = 0x47;
  builder.AddGarbage(garbage);
  for (size_t i = 6; i < 16; ++i)
    builder.AddPacket(MakePacket(0x42, static_cast<uint8_t>(i), Bytes(184, 0x00), {}));
  const Bytes stream = builder.Build();
  for (const size_t chunk : {size_t{3}, size_t{190}, stream.size()}) {
    const Recorder r = ReadAll(stream, chunk);
    ASSERT_EQ(r.counters.size(), 16u) << "chunk " << chunk;
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(r.counters[i], i % 16);
    ASSERT_EQ(r.losses.size(), 1u);
    // The loss is placed where packet 6 was due, at 1128, and the next good packet starts 500
    // bytes later, at 1628.
    EXPECT_EQ(r.losses[0], 6u * 188);
    EXPECT_EQ(r.skipped, garbage.size());
    EXPECT_EQ(r.positions[6], 6u * 188 + garbage.size());
  }
}

TEST(PacketReaderTest, KeepsAnM2tsPrefixThatAReadCutOffFromItsSyncByte) {
  StreamBuilder builder;
  builder.AddGarbage(Bytes(2000, 0x00));
  for (size_t i = 0; i < 8; ++i)
    builder.AddPacket(MakePacket(0x42, static_cast<uint8_t>(i), {}, {}));
  const Bytes stream = builder.Build(true);
  // Every split point around the first packet's prefix and sync byte.
  for (size_t cut = 2000; cut <= 2005; ++cut) {
    Recorder recorder;
    PacketPump pump(8192);
    size_t at = 0;
    pump.Pump(
        [&](uint8_t *buffer, size_t size) {
          // The first reads stop at the cut and later ones run to the end of the stream. The
          // prefix fills bytes 2000 to 2003 and the sync byte is at 2004, so a cut at 2004 parts
          // them exactly. At the end the count is 0, which ends the input.
          const size_t end = at < cut ? cut : stream.size();
          const size_t count = std::min(size, end - at);
          std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(at), count, buffer);
          at += count;
          return count;
        },
        recorder);
    pump.Finish(recorder);
    ASSERT_EQ(recorder.positions.size(), 8u) << "cut at " << cut;
    EXPECT_EQ(recorder.positions[0], 2000u) << "cut at " << cut;
  }
}

TEST(PacketReaderTest, DropsAPacketWhoseSyncByteIsHitAndKeepsTheRest) {
  Bytes stream = CountingStream(20).Build();
  stream[5 * 188] = 0x00;  // packet 5 lost its sync byte
  const Recorder r = ReadAll(stream, 1000);
  ASSERT_EQ(r.losses.size(), 1u);
  std::vector<uint8_t> expected;
  for (uint8_t i = 0; i < 20; ++i) {
    if (i != 5) expected.push_back(i % 16);
  }
  EXPECT_EQ(r.counters, expected);
}

TEST(PacketReaderTest, ReportsTrailingBytesOfATruncatedPacket) {
  const Bytes whole = CountingStream(8).Build();
  // Eight packets make 1504 bytes. Cutting 100 leaves 1404, which is seven packets (1316) and 88
  // bytes over.
  const Bytes stream(whole.begin(), whole.end() - 100);
  uint64_t trailing = 0;
  const Recorder r = ReadAll(stream, 512, &trailing);
  EXPECT_EQ(r.positions.size(), 7u);
  EXPECT_EQ(trailing, 88u);
}

TEST(PacketReaderTest, ReadsAStreamShorterThanTheSyncRun) {
  // (packets, garbage before them, packets found): a stream too short for a
  // whole run of sync bytes is read from its first byte when it holds two
  // packets or more, not after garbage.
  struct Case {
    size_t packets;
    size_t garbage;
    size_t found;
  };
  for (const Case &c : {Case{4, 0, 4}, Case{2, 0, 2}, Case{1, 0, 0}, Case{4, 50, 0}}) {
    StreamBuilder builder = CountingStream(0);
    if (c.garbage > 0) builder.AddGarbage(Bytes(c.garbage, 0x00));
    for (size_t i = 0; i < c.packets; ++i)
      builder.AddPacket(MakePacket(0x42, static_cast<uint8_t>(i), Bytes(184, 0x00), {}));
    const Bytes stream = builder.Build();
    for (const size_t chunk : {size_t{100}, stream.size()}) {
      const Recorder r = ReadAll(stream, chunk);
      ASSERT_EQ(r.positions.size(), c.found) << c.packets << " packets, chunk " << chunk;
      // Packets are expected only in the cases without garbage, so the grid starts at 0.
      for (size_t i = 0; i < r.positions.size(); ++i) EXPECT_EQ(r.positions[i], i * 188);
    }
  }
}

TEST(PacketReaderTest, NeverSyncsOnBytesWithoutAGrid) {
  Bytes noise(20000);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>((i * 7919u) >> 3);
  // After both loops the sync bytes stand at 188, 376 and 564, then 752 is zero, and so on. No run
  // is longer than three, which must not be enough.
  for (size_t i = 0; i < noise.size(); i += 188) noise[i] = 0x47;  // a grid broken every 4th
  for (size_t i = 0; i < noise.size(); i += 4 * 188) noise[i] = 0x00;
  const Recorder r = ReadAll(noise, 4096);
  EXPECT_TRUE(r.positions.empty());
  // Driven without the pump, because synced() is asked of the reader itself.
  PacketReader reader;
  Recorder sink;
  const Bytes zeros(5000, 0x00);
  reader.Process(zeros.data(), zeros.size(), 0, true, sink);
  EXPECT_FALSE(reader.synced());
  EXPECT_TRUE(sink.positions.empty());
}

}  // namespace
}  // namespace vz::ts::test
