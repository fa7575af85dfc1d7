// The indexer on what broadcast recordings hold: splices that repeat a
// continuity counter, pictures that start inside a PES, packets flagged in
// error, and scrambled stretches.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "indexer_outcome.h"
#include "ts_builder.h"

namespace vz::ts::test {
namespace {

constexpr uint64_t kFrame = 3600;
constexpr size_t kPayload = 184;
constexpr size_t kPesHeaderWithPts = 14;

size_t CountContaining(const std::vector<std::string> &lines, const std::string &words) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string &l) {
    return l.find(words) != std::string::npos;
  }));
}

Bytes Pes(uint64_t pts, const Bytes &es) {
  return MakePes({kVideoStreamId, true, pts, false, 0}, es);
}

Bytes Packet(const Bytes &stream, size_t index) {
  return Bytes(stream.begin() + static_cast<std::ptrdiff_t>(index * 188),
               stream.begin() + static_cast<std::ptrdiff_t>((index + 1) * 188));
}

// --- Continuity: a splice against a duplicate ---

TEST(SpliceTest, ARepeatedCounterWithOtherBytesKeepsTheKeyframe) {
  StreamBuilder builder;
  builder.AddPsi({{1, kPmtPid}}, {{{0x1B, kVideoPid}}});
  builder.AddPes(kVideoPid, Pes(1000, H264Au(true, Pic::kI)));
  // The second recording's keyframe starts with the counter the first
  // recording's last packet had.
  --builder.continuity(kVideoPid);
  const size_t spliced = builder.AddPes(kVideoPid, Pes(900000, H264Au(true, Pic::kI)));
  builder.AddPes(kVideoPid, Pes(900000 + kFrame, H264Au(true, Pic::kI)));
  const Outcome run = Index(builder.Build(), VideoCodec::kH264);
  ASSERT_EQ(run.entries.size(), 3u);
  EXPECT_EQ(run.entries[1].pts, 900000u);
  EXPECT_EQ(run.entries[1].position, builder.PositionOf(spliced));
  EXPECT_EQ(run.stats.duplicates, 0u);
  EXPECT_EQ(run.stats.continuity_errors, 1u);
}

TEST(SpliceTest, ARepeatedPacketIsDroppedOnce) {
  StreamBuilder builder;
  // Tables first, as many as the sync takes in its first read, so that
  // reads can end between the packet and its copy.
  for (int copy = 0; copy < 3; ++copy) builder.AddPsi({{1, kPmtPid}}, {{{0x1B, kVideoPid}}});
  const size_t first = builder.AddPes(kVideoPid, Pes(1000, H264Au(true, Pic::kI)));
  const size_t last = builder.packet_count() - 1;
  builder.AddPes(kVideoPid, Pes(1000 + kFrame, H264Au(true, Pic::kI)));
  const Bytes built = builder.Build();
  // The keyframe's first packet sent twice: its PES header must not start
  // a second unit.
  const size_t repeated = first;
  Bytes stream(built.begin(), built.begin() + static_cast<std::ptrdiff_t>((repeated + 1) * 188));
  const Bytes copy = Packet(built, repeated);
  stream.insert(stream.end(), copy.begin(), copy.end());
  stream.insert(stream.end(), built.begin() + static_cast<std::ptrdiff_t>((repeated + 1) * 188),
                built.end());
  // Reads that end between the packet and its copy too: the indexer keeps
  // the packet it compares with past the end of a read.
  for (const size_t chunk : {size_t{4096}, (repeated + 1) * 188, size_t{188}}) {
    SCOPED_TRACE("reads of " + std::to_string(chunk) + " bytes");
    const Outcome run = Index(stream, VideoCodec::kH264, true, chunk);
    ASSERT_EQ(run.entries.size(), 2u);
    EXPECT_EQ(run.stats.duplicates, 1u);
    EXPECT_EQ(run.stats.continuity_errors, 0u);
    EXPECT_FALSE(run.entries[0].fields.damaged);
    EXPECT_EQ(run.entries[0].fields.packets, last - first + 2);  // the copy is a packet too
    EXPECT_TRUE(run.warnings.empty());
  }
}

// --- Pictures that start inside a PES ---

struct InsideCase {
  const char *name;
  VideoCodec codec;
  uint8_t stream_type;
};

Bytes Au(VideoCodec codec, Pic pic, bool rap) {
  switch (codec) {
    case VideoCodec::kH264:
      return H264Au(rap, pic);
    case VideoCodec::kHevc:
      return HevcAu(rap ? 19 : 1, pic);
    default:
      return Mpeg2Au(pic, rap, true);
  }
}

class InsidePesTest : public ::testing::TestWithParam<InsideCase> {};

// PES boundaries fall inside pictures: every PES after the first starts
// with the tail of a picture, and the second and third hold two picture
// starts each, the random-access one second. Each keyframe's entry names
// the PES its access unit starts in, and spans to its last byte.
TEST_P(InsidePesTest, FindsKeyframesWhereverTheyStartAndSpansThem) {
  const InsideCase &c = GetParam();
  const Pic pattern[] = {Pic::kI, Pic::kP, Pic::kB, Pic::kI, Pic::kP, Pic::kI};
  Bytes es;
  std::vector<size_t> au_starts;
  for (const Pic pic : pattern) {
    au_starts.push_back(es.size());
    const Bytes au = Au(c.codec, pic, pic == Pic::kI);
    es.insert(es.end(), au.begin(), au.end());
  }
  au_starts.push_back(es.size());
  const std::vector<size_t> pes_starts = {0, au_starts[1] + 100, au_starts[4] - 30};
  const std::vector<uint64_t> pes_pts = {10000, 10000 + 3 * kFrame, 10000 + 5 * kFrame};

  StreamBuilder builder;
  builder.AddPsi({{1, kPmtPid}}, {{{c.stream_type, kVideoPid}}});
  std::vector<size_t> pes_first_packet;
  for (size_t k = 0; k < pes_starts.size(); ++k) {
    const size_t end = k + 1 < pes_starts.size() ? pes_starts[k + 1] : es.size();
    const Bytes part(es.begin() + static_cast<std::ptrdiff_t>(pes_starts[k]),
                     es.begin() + static_cast<std::ptrdiff_t>(end));
    pes_first_packet.push_back(builder.AddPes(kVideoPid, Pes(pes_pts[k], part)));
  }
  auto home = [&](size_t es_offset) {
    size_t k = 0;
    while (k + 1 < pes_starts.size() && pes_starts[k + 1] <= es_offset) ++k;
    return k;
  };
  auto packet_of = [&](size_t es_offset) {
    const size_t k = home(es_offset);
    return pes_first_packet[k] + (kPesHeaderWithPts + es_offset - pes_starts[k]) / kPayload;
  };

  const Outcome run = Index(builder.Build(), c.codec);
  ASSERT_EQ(run.entries.size(), 3u);
  size_t n = 0;
  for (size_t i = 0; i < std::size(pattern); ++i) {
    if (pattern[i] != Pic::kI) continue;
    const IndexEntry &entry = run.entries[n++];
    const size_t k = home(au_starts[i]);
    EXPECT_EQ(entry.pts, pes_pts[k]) << i;
    EXPECT_EQ(entry.position, builder.PositionOf(pes_first_packet[k])) << i;
    EXPECT_EQ(entry.fields.picture, PictureType::kI) << i;
    EXPECT_NE(entry.fields.rap, RapKind::kNone) << i;
    EXPECT_EQ(entry.fields.packets, packet_of(au_starts[i + 1] - 1) - pes_first_packet[k] + 1) << i;
  }
  EXPECT_TRUE(run.warnings.empty());
}

INSTANTIATE_TEST_SUITE_P(Codecs, InsidePesTest,
                         ::testing::Values(InsideCase{"h264", VideoCodec::kH264, 0x1B},
                                           InsideCase{"hevc", VideoCodec::kHevc, 0x24},
                                           InsideCase{"mpeg2", VideoCodec::kMpeg2, 0x02}),
                         [](const auto &test_info) { return std::string(test_info.param.name); });

// A start code split between two packets, at each of its bytes: the
// keyframe after it is still found (payloads are passed over only when no
// start code can touch them).
TEST(InsidePesSplitTest, FindsAStartCodeSplitBetweenPackets) {
  const Bytes p_frame = H264Au(false, Pic::kP);
  const Bytes i_frame = H264Au(true, Pic::kI);  // opens with 00 00 00 01 09
  const size_t before = kPesHeaderWithPts + p_frame.size();
  const size_t boundary = (before / kPayload + 2) * kPayload;
  for (size_t split = 1; split < 5; ++split) {
    Bytes es = p_frame;
    es.insert(es.end(), boundary - before - split, 0xA5);  // more slice data
    es.insert(es.end(), i_frame.begin(), i_frame.end());
    StreamBuilder builder;
    builder.AddPsi({{1, kPmtPid}}, {{{0x1B, kVideoPid}}});
    builder.AddPes(kVideoPid, Pes(5000, es));
    builder.AddPes(kVideoPid, Pes(5000 + 2 * kFrame, p_frame));
    // Reads of all sizes put the packets before the split first in a read,
    // in the middle, or last.
    const Bytes stream = builder.Build();
    for (size_t chunk = kTsPacketSize; chunk <= 8 * kTsPacketSize; chunk += kTsPacketSize) {
      const Outcome run = Index(stream, VideoCodec::kH264, false, chunk);
      ASSERT_EQ(run.entries.size(), 1u) << split << " " << chunk;
      EXPECT_EQ(run.entries[0].pts, 5000u) << split;
      EXPECT_EQ(run.entries[0].fields.rap, RapKind::kIdr) << split;
    }
  }
}

// --- Packets flagged in error ---

struct Flagged {
  Bytes stream;
  std::vector<size_t> firsts;  // each keyframe's first packet
};

// Keyframes of four packets or more; flag(stream, firsts) edits packets.
Flagged KeyframesWith(size_t frames) {
  Flagged f;
  StreamBuilder builder;
  builder.AddPsi({{1, kPmtPid}}, {{{0x1B, kVideoPid}}});
  Bytes big = H264Au(true, Pic::kI);
  big.insert(big.end(), 400, 0xA5);
  for (size_t i = 0; i < frames; ++i)
    f.firsts.push_back(builder.AddPes(kVideoPid, Pes(1000 + i * kFrame, big)));
  f.stream = builder.Build();
  return f;
}

void FlagInError(Bytes &stream, size_t packet) { stream[packet * 188 + 1] |= 0x80; }

TEST(FlaggedPacketTest, AKeyframeWhosePesHeaderIsFlaggedIsTakenAndMarkedDamaged) {
  Flagged f = KeyframesWith(3);
  FlagInError(f.stream, f.firsts[1]);
  const Outcome run = Index(f.stream, VideoCodec::kH264);
  ASSERT_EQ(run.entries.size(), 3u);
  EXPECT_FALSE(run.entries[0].fields.damaged);
  EXPECT_TRUE(run.entries[1].fields.damaged);
  EXPECT_TRUE(DecodeTag(run.entries[1].tag).damaged);
  EXPECT_FALSE(run.entries[2].fields.damaged);
  EXPECT_EQ(run.stats.transport_errors, 1u);
  EXPECT_EQ(run.stats.continuity_errors, 0u);
  EXPECT_EQ(CountContaining(run.warnings, "flagged in error"), 1u);
}

TEST(FlaggedPacketTest, AnUnreadableFlaggedPacketIsDroppedWithoutALossReported) {
  Flagged f = KeyframesWith(3);
  const size_t broken = f.firsts[1] + 2;
  FlagInError(f.stream, broken);
  f.stream[broken * 188 + 3] |= 0x20;  // an adaptation field ...
  f.stream[broken * 188 + 4] = 200;    // ... longer than the packet
  const Outcome run = Index(f.stream, VideoCodec::kH264);
  ASSERT_EQ(run.entries.size(), 3u);
  EXPECT_TRUE(run.entries[1].fields.damaged);
  EXPECT_EQ(run.stats.unreadable_packets, 1u);
  EXPECT_EQ(run.stats.continuity_errors, 0u);
  EXPECT_EQ(CountContaining(run.warnings, "continuity"), 0u);
  EXPECT_EQ(CountContaining(run.warnings, "dropped"), 1u);
}

// Warnings past the limit are counted, and said so only when there are any.
TEST(FlaggedPacketTest, SaysHowManyWarningsWereNotShownOnlyWhenSomeWerent) {
  for (const size_t flagged : {kMaxWarningsPerKind, kMaxWarningsPerKind + 2}) {
    Flagged f = KeyframesWith(flagged);
    for (const size_t first : f.firsts) FlagInError(f.stream, first + 1);
    const Outcome run = Index(f.stream, VideoCodec::kH264);
    EXPECT_EQ(CountContaining(run.warnings, "flagged in error"), kMaxWarningsPerKind) << flagged;
    const size_t hidden = flagged - kMaxWarningsPerKind;
    EXPECT_EQ(CountContaining(run.warnings, "not shown"), hidden > 0 ? 1u : 0u) << flagged;
    if (hidden > 0) {
      EXPECT_EQ(CountContaining(run.warnings, "2 more"), 1u);
    }
    EXPECT_EQ(run.stats.transport_errors, flagged);
  }
}

// --- Scrambled stretches ---

TEST(ScrambledTest, AScrambledPacketEndsTheFrameAndIsCounted) {
  StreamBuilder builder;
  builder.AddPsi({{1, kPmtPid}}, {{{0x1B, kVideoPid}, {0x0F, kAudioPid}}});
  Bytes big = H264Au(true, Pic::kI);
  big.insert(big.end(), 600, 0xA5);
  const Bytes audio = MakePacket(kAudioPid, 0, Bytes(184, 0x11), {});
  PesPacketing with_audio;
  with_audio.interleave = &audio;  // after the first packet: all PIDs count
  const size_t first = builder.AddPes(kVideoPid, Pes(1000, big), with_audio);
  const size_t end = builder.packet_count();
  const size_t second = builder.AddPes(kVideoPid, Pes(1000 + kFrame, big));
  builder.AddPes(kVideoPid, Pes(1000 + 2 * kFrame, big));
  Bytes stream = builder.Build();
  // The first keyframe's fourth packet on, and the second keyframe's first
  // packet (a PES start), are scrambled.
  const size_t scrambled_from = first + 4;
  for (size_t p = scrambled_from; p <= second; ++p) stream[p * 188 + 3] |= 0x80;
  const Outcome run = Index(stream, VideoCodec::kH264);
  ASSERT_EQ(run.entries.size(), 2u);
  EXPECT_EQ(run.entries[0].position, builder.PositionOf(first));
  EXPECT_EQ(run.entries[0].fields.packets, scrambled_from - first);
  EXPECT_TRUE(run.entries[0].fields.damaged);
  EXPECT_EQ(run.entries[1].pts, 1000 + 2 * kFrame);
  EXPECT_EQ(run.stats.scrambled_packets, end - scrambled_from + 1);
  EXPECT_EQ(run.stats.scrambled_pes_starts, 1u);
  EXPECT_EQ(CountContaining(run.warnings, "scrambled"), 1u);
}

TEST(FrameSizeTest, SaturatesAtTheFieldsMaximum) {
  TagFields fields;
  fields.packets = kTagPacketsMax + 5;
  EXPECT_EQ(DecodeTag(EncodeTag(fields)).packets, kTagPacketsMax);
}

}  // namespace
}  // namespace vz::ts::test
