// PES headers: timestamps, headers split over packets, bad headers.
#include <gtest/gtest.h>

#include "ts/pes.h"
#include "ts_builder.h"

namespace vz::ts::test {
namespace {

// Tries both ends of the 33-bit range and values on either side of bit 32, which a 32-bit variable
// would lose.
TEST(PesTest, ReadsPtsAndDtsOverTheWhole33Bits) {
  for (const uint64_t pts : {uint64_t{0}, uint64_t{1}, uint64_t{0x12345678}, (uint64_t{1} << 32),
                             (uint64_t{1} << 33) - 1}) {
    // Flips every other bit, so the two timestamps always differ and a mix-up shows: a PTS of 0
    // goes with a DTS of 0x155555555.
    const uint64_t dts = (pts ^ 0x155555555u) & ((uint64_t{1} << 33) - 1);
    const Bytes pes = MakePes({kVideoStreamId, true, pts, true, dts}, {0xAA});
    const PesHeader header = ParsePesHeader(pes.data(), pes.size());
    ASSERT_TRUE(header.valid);
    EXPECT_TRUE(header.has_pts);
    EXPECT_EQ(header.pts, pts);
    EXPECT_TRUE(header.has_dts);
    EXPECT_EQ(header.dts, dts);
    EXPECT_EQ(header.header_size, pes.size() - 1);
  }
}

TEST(PesTest, CollectsAHeaderSplitAnywhere) {
  const Bytes pes = MakePes({kVideoStreamId, true, 900000, false, 0}, {0x00, 0x00, 0x01, 0x09});
  // Runs from single bytes up to the whole PES at once, so every header field gets split
  // somewhere.
  for (size_t piece = 1; piece <= pes.size(); ++piece) {
    PesHeaderCollector collector;
    collector.Start();
    size_t at = 0;
    size_t header_bytes = 0;
    while (!collector.done() && at < pes.size()) {
      const size_t count = std::min(piece, pes.size() - at);
      // Add returns how many bytes of the piece belong to the header. The piece that completes it
      // may also hold payload, which must stay out of the sum.
      header_bytes += collector.Add(pes.data() + at, count);
      at += count;
    }
    ASSERT_TRUE(collector.done()) << piece;
    EXPECT_EQ(collector.header().pts, 900000u);
    EXPECT_FALSE(collector.header().has_dts);
    EXPECT_EQ(header_bytes, collector.header().header_size) << piece;
  }
}

TEST(PesTest, TellsHeadersWithoutTimestampsFromBadOnes) {
  const Bytes plain = MakePes({kVideoStreamId, false, 0, false, 0}, {0x01});
  const PesHeader no_pts = ParsePesHeader(plain.data(), plain.size());
  EXPECT_TRUE(no_pts.valid);
  EXPECT_FALSE(no_pts.has_pts);

  Bytes wrong_prefix = plain;
  // Spoils the last byte of the 00 00 01 start code.
  wrong_prefix[2] = 0x02;
  EXPECT_FALSE(ParsePesHeader(wrong_prefix.data(), wrong_prefix.size()).valid);

  Bytes short_fields = MakePes({kVideoStreamId, true, 5, false, 0}, {});
  // Byte 8 is the length of the optional header fields, and a PTS takes five bytes. The header
  // still counts as valid, but the PTS must not be read from bytes beyond the stated length.
  short_fields[8] = 2;  // PTS flagged, but only 2 header bytes
  const PesHeader truncated = ParsePesHeader(short_fields.data(), short_fields.size());
  EXPECT_TRUE(truncated.valid);
  EXPECT_FALSE(truncated.has_pts);
}

}  // namespace
}  // namespace vz::ts::test
