// Indexer: which access units become entries, with which PTS, position,
// size and tag, across codecs, packet sizes, damage and timeline changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "indexer_outcome.h"
#include "ts/packet_pump.h"
#include "ts_builder.h"

namespace vz::ts::test {
namespace {

// PTS values tick at 90 kHz, so 3600 ticks are 40 ms, one frame at 25 frames per second.
constexpr uint64_t kFrame = 3600;
// A PTS has 33 bits, so stream values run from 0 to kWrap - 1 and then start again at 0.
constexpr uint64_t kWrap = uint64_t{1} << 33;

struct Frame {
  Bytes au;
  uint64_t pts;
  // Build turns this into the packet's random-access flag and nothing else. How the picture is
  // coded comes from au, so a test can clear the flag and still have a keyframe.
  bool rap;
  PictureType type;
  bool has_dts = false;
  uint64_t dts = 0;
};

struct Built {
  Bytes stream;
  std::vector<uint64_t> positions;  // per frame
  // The span runs from the frame's first packet to its last and counts the audio packet between
  // them, because it measures distance in the stream rather than video packets.
  std::vector<uint32_t> spans;      // per frame, in packets
};

// PSI, then each frame as a PES, an audio packet inside every frame.
Built Build(const std::vector<Frame> &frames, uint8_t stream_type, bool m2ts = false,
            const Bytes &garbage_before_third = {}) {
  StreamBuilder builder;
  builder.AddPsi({{1, kPmtPid}}, {{{stream_type, kVideoPid}, {0x0F, kAudioPid}}});
  std::vector<size_t> first_packets;
  std::vector<size_t> last_packets;
  for (size_t i = 0; i < frames.size(); ++i) {
    // Garbage goes in front of frame index 2, so two frames are indexed before sync is lost and
    // the rest must be found after it.
    if (i == 2 && !garbage_before_third.empty()) builder.AddGarbage(garbage_before_third);
    const Bytes audio_pes =
        MakePes({kAudioStreamId, true, frames[i].pts, false, 0}, Bytes(100, 0x11));
    PacketFlags audio_flags;
    audio_flags.unit_start = true;
    // The post-increment advances the builder's own audio counter, since this packet is made by
    // hand. Without it the audio packets would all carry the same counter.
    const Bytes audio =
        MakePacket(kAudioPid, builder.continuity(kAudioPid)++, audio_pes, audio_flags);
    PesPacketing how;
    how.random_access = frames[i].rap;
    // The builder gets a pointer to a local, so audio has to stay alive until AddPes below has
    // returned.
    how.interleave = &audio;
    const Bytes pes = MakePes(
        {kVideoStreamId, true, frames[i].pts, frames[i].has_dts, frames[i].dts}, frames[i].au);
    first_packets.push_back(builder.AddPes(kVideoPid, pes, how));
    // This must be read right after AddPes, while the newest packet is still the last one of this
    // frame.
    last_packets.push_back(builder.packet_count() - 1);
  }
  Built built;
  built.stream = builder.Build(m2ts);
  for (size_t i = 0; i < frames.size(); ++i) {
    // Positions are byte offsets and depend on the packet size, so m2ts has to match the value
    // given to Build above.
    built.positions.push_back(builder.PositionOf(first_packets[i], m2ts));
    built.spans.push_back(static_cast<uint32_t>(last_packets[i] - first_packets[i] + 1));
  }
  return built;
}

std::vector<Frame> Gop(VideoCodec codec, uint64_t first_pts) {
  auto au = [codec](bool rap, Pic pic) {
    switch (codec) {
      case VideoCodec::kH264:
        return H264Au(rap, pic);
      case VideoCodec::kHevc:
        return HevcAu(rap ? 19 : 1, pic);
      default:
        return Mpeg2Au(pic, rap, rap);
    }
  };
  std::vector<Frame> frames;
  const Pic pattern[] = {Pic::kI, Pic::kP, Pic::kB, Pic::kP, Pic::kI, Pic::kP, Pic::kI};
  for (size_t i = 0; i < std::size(pattern); ++i) {
    const bool rap = pattern[i] == Pic::kI;
    const PictureType type = pattern[i] == Pic::kI   ? PictureType::kI
                             : pattern[i] == Pic::kP ? PictureType::kP
                                                     : PictureType::kB;
    frames.push_back({au(rap, pattern[i]), first_pts + i * kFrame, rap, type});
  }
  return frames;
}

struct CodecCase {
  const char *name;
  VideoCodec codec;
  uint8_t stream_type;
  bool m2ts;
};

class CodecTest : public ::testing::TestWithParam<CodecCase> {};

TEST_P(CodecTest, OneEntryPerRandomAccessPoint) {
  const CodecCase &c = GetParam();
  const std::vector<Frame> frames = Gop(c.codec, 900000);
  const Built built = Build(frames, c.stream_type, c.m2ts);
  // A chunk of 1000 bytes is no multiple of either packet size (5 * 188 = 940, 5 * 192 = 960), so
  // packets are cut at chunk ends. The second pass hands over the stream in one piece, and both
  // must give the same entries.
  for (const size_t chunk : {size_t{1000}, built.stream.size()}) {
    const Outcome run = Index(built.stream, c.codec, false, chunk);
    std::vector<size_t> expected;
    for (size_t i = 0; i < frames.size(); ++i) {
      if (frames[i].rap) expected.push_back(i);
    }
    ASSERT_EQ(run.entries.size(), expected.size()) << chunk;
    for (size_t k = 0; k < expected.size(); ++k) {
      const IndexEntry &entry = run.entries[k];
      const size_t i = expected[k];
      EXPECT_EQ(entry.pts, frames[i].pts);
      // With no jump in the timeline the base stays 0, so the relative PTS equals the stream's own
      // and no entry asks for an increment.
      EXPECT_EQ(entry.relative_pts, frames[i].pts);
      EXPECT_EQ(entry.position, built.positions[i]);
      EXPECT_EQ(entry.base_increment, 0u);
      EXPECT_EQ(entry.fields.picture, PictureType::kI);
      EXPECT_NE(entry.fields.rap, RapKind::kNone);
      EXPECT_TRUE(entry.fields.random_access_indicator);
      EXPECT_FALSE(entry.fields.damaged);
      EXPECT_EQ(entry.fields.codec, c.codec);
      EXPECT_EQ(entry.fields.packets, built.spans[i]);
      // The span is checked a second time through the tag, which shows that it survives being
      // packed and decoded.
      EXPECT_EQ(DecodeTag(entry.tag).packets, built.spans[i]);
    }
    EXPECT_TRUE(run.warnings.empty());
  }
}

TEST_P(CodecTest, AllFramesIndexesEveryPesWithItsType) {
  const CodecCase &c = GetParam();
  const std::vector<Frame> frames = Gop(c.codec, 4000);
  const Built built = Build(frames, c.stream_type, c.m2ts);
  // With the third argument true, P and B pictures get entries as well, so entry i belongs to
  // frame i and needs no lookup as in the test above.
  const Outcome run = Index(built.stream, c.codec, true);
  ASSERT_EQ(run.entries.size(), frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(run.entries[i].pts, frames[i].pts);
    EXPECT_EQ(run.entries[i].position, built.positions[i]);
    EXPECT_EQ(run.entries[i].fields.picture, frames[i].type);
    EXPECT_EQ(run.entries[i].fields.rap != RapKind::kNone, frames[i].rap);
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, CodecTest,
                         ::testing::Values(CodecCase{"h264", VideoCodec::kH264, 0x1B, false},
                                           CodecCase{"hevc", VideoCodec::kHevc, 0x24, false},
                                           CodecCase{"mpeg2", VideoCodec::kMpeg2, 0x02, false},
                                           CodecCase{"h264_m2ts", VideoCodec::kH264, 0x1B, true}),
                         [](const auto &test_info) { return std::string(test_info.param.name); });

TEST(IndexerTest, FindsKeyframesWithoutTheRandomAccessIndicator) {
  std::vector<Frame> frames = Gop(VideoCodec::kH264, 1000);
  for (Frame &frame : frames) frame.rap = false;  // the indicator only
  const Outcome run = Index(Build(frames, 0x1B).stream, VideoCodec::kH264);
  ASSERT_EQ(run.entries.size(), 3u);
  for (const IndexEntry &entry : run.entries) {
    // The access units are still coded as IDR, so the three entries must come from reading the
    // video data, while the indicator is reported as it was in the packets.
    EXPECT_EQ(entry.fields.rap, RapKind::kIdr);
    EXPECT_FALSE(entry.fields.random_access_indicator);
  }
}

TEST(IndexerTest, KeepsPositionsExactAfterGarbage) {
  const std::vector<Frame> frames = Gop(VideoCodec::kH264, 1000);
  // 333 is not a multiple of 188, so the packets after the garbage leave the old 188-byte grid and
  // a reader that kept stepping along it would miss them.
  Bytes garbage(333, 0x5A);
  // A false sync byte inside the garbage: locking on to it would put the positions that follow
  // wrong.
  garbage[17] = 0x47;
  const Built built = Build(frames, 0x1B, false, garbage);
  const Outcome run = Index(built.stream, VideoCodec::kH264, true, 777);
  ASSERT_EQ(run.entries.size(), frames.size());
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(run.entries[i].position, built.positions[i]);
  EXPECT_EQ(run.stats.sync_losses, 1u);
  // Exactly the garbage is skipped, no packet along with it, and the false sync byte does not
  // count as a second loss.
  EXPECT_EQ(run.stats.skipped_bytes, garbage.size());
  EXPECT_FALSE(run.warnings.empty());
}

TEST(IndexerTest, SplitPesHeaderAndPesWithoutPts) {
  StreamBuilder builder;
  builder.AddPsi({{1, kPmtPid}}, {{{0x1B, kVideoPid}}});
  PesPacketing split;
  // Four bytes hold just the 00 00 01 prefix and the stream id, so the PTS can't be read before
  // the second packet. The entry must still point at the first.
  split.first_payload = 4;  // the header continues in the next packet
  split.random_access = true;
  const size_t first = builder.AddPes(
      kVideoPid, MakePes({kVideoStreamId, true, 7000, false, 0}, H264Au(true, Pic::kI)), split);
  // A PES without PTS carries on the same access unit.
  builder.AddPes(kVideoPid, MakePes({kVideoStreamId, false, 0, false, 0}, Bytes(300, 0x33)));
  // Taken before the next PES is added, so the expected span covers the keyframe's PES and the one
  // without PTS, but not the P picture.
  const size_t last = builder.packet_count() - 1;
  builder.AddPes(kVideoPid,
                 MakePes({kVideoStreamId, true, 7000 + kFrame, false, 0}, H264Au(false, Pic::kP)));
  const Outcome run = Index(builder.Build(), VideoCodec::kH264, true);
  // Three PES give two entries even with all frames wanted, because the one without a PTS extends
  // the unit before it and opens none of its own.
  ASSERT_EQ(run.entries.size(), 2u);
  EXPECT_EQ(run.entries[0].pts, 7000u);
  EXPECT_EQ(run.entries[0].position, builder.PositionOf(first));
  EXPECT_EQ(run.entries[0].fields.packets, last - first + 1);
  EXPECT_EQ(run.entries[0].fields.rap, RapKind::kIdr);
}

// A picture whose end never comes holds the units after it (PES with a PTS
// but no start code) until more than kMaxWaitingUnits wait: it then ends
// with the bytes seen, and every unit comes out in stream order.
TEST(IndexerTest, APictureWithoutEndHoldsTheUnitsBehindItOnlySoLong) {
  StreamBuilder builder;
  builder.AddPsi({{1, kPmtPid}}, {{{0x1B, kVideoPid}}});
  // Twenty units beyond the limit make sure that the wait overflows well before the P picture
  // arrives, whose start code would otherwise end the keyframe.
  const size_t waiting = kMaxWaitingUnits + 20;
  std::vector<size_t> firsts;
  firsts.push_back(builder.AddPes(
      kVideoPid, MakePes({kVideoStreamId, true, 1000, false, 0}, H264Au(true, Pic::kI))));
  size_t held_until = 0;  // the last packet of the unit that overflowed the wait
  for (size_t k = 1; k <= waiting; ++k) {
    firsts.push_back(builder.AddPes(
        kVideoPid, MakePes({kVideoStreamId, true, 1000 + k * kFrame, false, 0}, Bytes(300, 0x33))));
    // With the keyframe itself counted, this unit is number kMaxWaitingUnits + 1 and so the first
    // past the limit. Its last packet is where the keyframe is made to end.
    if (k == kMaxWaitingUnits) held_until = builder.packet_count() - 1;
  }
  firsts.push_back(builder.AddPes(
      kVideoPid, MakePes({kVideoStreamId, true, 1000 + (waiting + 1) * kFrame, false, 0},
                         H264Au(false, Pic::kP))));
  const Outcome run = Index(builder.Build(), VideoCodec::kH264, true);
  // One keyframe, the waiting units and the closing P picture: waiting + 2 entries, none dropped
  // or merged by the forced end.
  ASSERT_EQ(run.entries.size(), firsts.size());
  for (size_t i = 0; i < firsts.size(); ++i) {
    EXPECT_EQ(run.entries[i].pts, 1000 + i * kFrame) << i;
    EXPECT_EQ(run.entries[i].position, builder.PositionOf(firsts[i])) << i;
  }
  EXPECT_EQ(run.entries[0].fields.picture, PictureType::kI);
  // The keyframe's span reaches over the units held behind it, because its picture was still open
  // while their bytes went by.
  EXPECT_EQ(run.entries[0].fields.packets, held_until - firsts[0] + 1);
  EXPECT_EQ(run.entries.back().fields.picture, PictureType::kP);
}

TEST(IndexerTest, MarksFramesWithLostPacketsDamaged) {
  StreamBuilder builder;
  builder.AddPsi({{1, kPmtPid}}, {{{0x1B, kVideoPid}}});
  std::vector<size_t> firsts;
  for (uint64_t i = 0; i < 3; ++i) {
    firsts.push_back(builder.AddPes(
        kVideoPid,
        MakePes({kVideoStreamId, true, 1000 + i * kFrame, false, 0}, H264Au(true, Pic::kI))));
  }
  // The second frame needs at least three packets, so that the one removed below is neither its
  // first, which carries the PTS, nor its last.
  ASSERT_GT(firsts[2] - firsts[1], 2u);
  Bytes stream = builder.Build();
  // The second frame loses its second packet.
  const auto lost = stream.begin() + static_cast<std::ptrdiff_t>(builder.PositionOf(firsts[1] + 1));
  // Removing one whole packet keeps the 188-byte grid intact, so the loss shows as a gap in the
  // continuity counter and not as lost sync.
  stream.erase(lost, lost + 188);
  const Outcome run = Index(stream, VideoCodec::kH264);
  ASSERT_EQ(run.entries.size(), 3u);
  EXPECT_FALSE(run.entries[0].fields.damaged);
  EXPECT_TRUE(run.entries[1].fields.damaged);
  // Damage belongs to the frame that lost the packet and must not spread to the next one.
  EXPECT_FALSE(run.entries[2].fields.damaged);
  EXPECT_EQ(run.stats.continuity_errors, 1u);
}

struct TimelineCase {
  const char *name;
  uint64_t second_start;  // PTS of the second group of frames
  bool discontinuity;     // flagged on the second group's first packet
  bool new_section;
};

class IndexerTimelineTest : public ::testing::TestWithParam<TimelineCase> {};

TEST_P(IndexerTimelineTest, RelativeTimelineStaysContinuous) {
  const TimelineCase &c = GetParam();
  StreamBuilder builder;
  builder.AddPsi({{1, kPmtPid}}, {{{0x1B, kVideoPid}}});
  // Frames 0 to 2 lie before the wrap and frame 3 has PTS 0. Frame 5 has 2 * 3600 = 7200, so a
  // second group that simply continues starts at 3 * kFrame = 10800.
  const uint64_t first_start = kWrap - 3 * kFrame;  // wraps inside the first group
  std::vector<uint64_t> pts;
  for (uint64_t i = 0; i < 6; ++i) pts.push_back((first_start + i * kFrame) % kWrap);
  for (uint64_t i = 0; i < 3; ++i) pts.push_back((c.second_start + i * kFrame) % kWrap);
  for (size_t i = 0; i < pts.size(); ++i) {
    PesPacketing how;
    // Frame 6 is the first of the second group, so the flag sits exactly where the timeline may
    // jump.
    how.discontinuity = c.discontinuity && i == 6;
    builder.AddPes(kVideoPid,
                   MakePes({kVideoStreamId, true, pts[i], false, 0}, H264Au(true, Pic::kI)), how);
  }
  const Outcome run = Index(builder.Build(), VideoCodec::kH264);
  ASSERT_EQ(run.entries.size(), pts.size());
  uint64_t base = 0;
  for (size_t i = 0; i < pts.size(); ++i) {
    const IndexEntry &entry = run.entries[i];
    // Increments add up modulo 2^64, so a negative base is held as a large unsigned number. At
    // frame 3 the base becomes -2^33, and 0 - (-2^33) gives the relative PTS 2^33, one frame after
    // frame 2.
    base += entry.base_increment;
    EXPECT_EQ(entry.pts, pts[i]);
    EXPECT_EQ(entry.pts - base, entry.relative_pts);
    // One frame apart all the way, across the wrap and the second group.
    EXPECT_EQ(entry.relative_pts, first_start + i * kFrame) << i;
  }
  EXPECT_EQ(run.entries[3].base_increment, uint64_t{0} - kWrap);
  EXPECT_TRUE(run.entries[3].fields.new_section);
  EXPECT_EQ(run.entries[6].fields.new_section, c.new_section);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IndexerTimelineTest,
    ::testing::Values(TimelineCase{"joined_recording", kWrap - 100 * kFrame, false, true},
                      TimelineCase{"announced_discontinuity", 3 * kFrame + 90000, true, true},
                      TimelineCase{"continuing", 3 * kFrame, false, false}),
    [](const auto &test_info) { return std::string(test_info.param.name); });

TEST(IndexerTest, FindsAnAccessUnitThatStartsInAPacketWithAnAdaptationField) {
  // The second PES begins with the tail of the first picture; its own access
  // unit starts in its last packet, which stuffing fills up.
  StreamBuilder builder;
  builder.AddPsi({{1, kPmtPid}}, {{{0x1B, kVideoPid}}});
  PesPacketing key;
  key.random_access = true;
  const size_t first = builder.AddPes(
      kVideoPid, MakePes({kVideoStreamId, true, 9000, false, 0}, H264Au(true, Pic::kI)), key);
  // Two full payloads hold 2 * 184 = 368 bytes, fewer than this tail, so the access unit can't
  // start before the third packet. The assertion on three packets below then makes that packet the
  // last.
  constexpr size_t kTail = 394;  // the access unit starts in the third packet
  const Bytes au = H264Au(false, Pic::kP);
  // The access unit is cut to 60 bytes to keep the third packet partly empty, which is what forces
  // the stuffing. The picture type must still be found in those bytes.
  const Bytes es = Concat({Bytes(kTail, 0x55), Bytes(au.begin(), au.begin() + 60)});
  const size_t second =
      builder.AddPes(kVideoPid, MakePes({kVideoStreamId, true, 9000 + kFrame, false, 0}, es));
  ASSERT_EQ(builder.packet_count() - second, 3u);
  const Outcome run = Index(builder.Build(), VideoCodec::kH264, true);
  ASSERT_EQ(run.entries.size(), 2u);
  EXPECT_EQ(run.entries[0].position, builder.PositionOf(first));
  // The position is that of the packet where the PES starts, two packets before the one in which
  // its access unit begins.
  EXPECT_EQ(run.entries[1].position, builder.PositionOf(second));
  EXPECT_EQ(run.entries[1].fields.picture, PictureType::kP);
}

struct RepeatedCounterJoinCase {
  const char *name;
  size_t cut_off_bytes;  // of the first recording's last PES: its only packet
  bool cut_off_picture;  // those bytes reach into its picture
};

class RepeatedCounterJoinTest : public ::testing::TestWithParam<RepeatedCounterJoinCase> {};

TEST_P(RepeatedCounterJoinTest, TheNewRecordingStartsAtItsOwnPes) {
  // Two recordings joined: the first ends in the first packet of a
  // keyframe's PES, and the first packet after the join, a PES start too,
  // repeats its continuity counter.
  const RepeatedCounterJoinCase &c = GetParam();
  StreamBuilder builder;
  builder.AddPsi({{1, kPmtPid}}, {{{0x1B, kVideoPid}}});
  struct Expected {
    uint64_t pts;
    uint64_t position;
    bool damaged;
  };
  std::vector<Expected> expected;
  auto add_keyframe = [&](uint64_t pts) {
    PesPacketing how;
    how.random_access = true;
    const size_t first = builder.AddPes(
        kVideoPid, MakePes({kVideoStreamId, true, pts, false, 0}, H264Au(true, Pic::kI)), how);
    expected.push_back({pts, builder.PositionOf(first), false});
  };
  for (uint64_t i = 0; i < 3; ++i) add_keyframe(900000 + i * kFrame);
  const uint64_t cut_off_pts = 900000 + 3 * kFrame;
  const Bytes cut_off =
      MakePes({kVideoStreamId, true, cut_off_pts, false, 0}, H264Au(true, Pic::kI));
  PacketFlags start;
  start.unit_start = true;
  start.random_access = true;
  // Recorded before the packet is added, since NextPosition tells where that packet will land.
  // When the cut comes before any picture data, no entry is expected for this PES at all.
  if (c.cut_off_picture) expected.push_back({cut_off_pts, builder.NextPosition(), true});
  const uint8_t last_counter = builder.continuity(kVideoPid);
  builder.AddPacket(MakePacket(
      kVideoPid, last_counter,
      Bytes(cut_off.begin(), cut_off.begin() + static_cast<std::ptrdiff_t>(c.cut_off_bytes)),
      start));
  // Puts the counter back to the value just used, so the first packet after the join carries it
  // again. Without this the two recordings would join with no counter error.
  builder.continuity(kVideoPid) = last_counter;
  // This is index 4 when the cut-off picture gets an entry and 3 when it doesn't.
  const size_t first_after_join = expected.size();
  for (uint64_t i = 0; i < 3; ++i) add_keyframe(5000000 + i * kFrame);

  const Outcome run = Index(builder.Build(), VideoCodec::kH264);
  ASSERT_EQ(run.entries.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(run.entries[i].pts, expected[i].pts) << i;
    EXPECT_EQ(run.entries[i].position, expected[i].position) << i;
    EXPECT_EQ(run.entries[i].fields.damaged, expected[i].damaged) << i;
    // The time base changes at the first keyframe after the join.
    EXPECT_EQ(run.entries[i].fields.new_section, i == first_after_join) << i;
  }
  EXPECT_EQ(run.stats.continuity_errors, 1u);
  // A repeated counter can also mean a packet sent twice. Taken for that, the first packet after
  // the join would be dropped, and with it the start and PTS of the new recording's first
  // keyframe.
  EXPECT_EQ(run.stats.duplicates, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, RepeatedCounterJoinTest,
                         ::testing::Values(RepeatedCounterJoinCase{"delimiter_only", 20, false},
                                           RepeatedCounterJoinCase{"picture_begun", 182, true}),
                         [](const auto &test_info) { return std::string(test_info.param.name); });

TEST(IndexerTest, PlansAgainFromTheWritersBaseWhenAnIncrementIsRefused) {
  StreamBuilder builder;
  builder.AddPsi({{1, kPmtPid}}, {{{0x1B, kVideoPid}}});
  // The jump back comes at index 2. That entry should continue at relative PTS 900000 + 2 * 3600 =
  // 907200, so the base it needs is 9000 - 907200 = -898200.
  const uint64_t pts[] = {900000, 900000 + kFrame, 9000, 9000 + kFrame, 9000 + 2 * kFrame};
  for (const uint64_t value : pts) {
    builder.AddPes(kVideoPid,
                   MakePes({kVideoStreamId, true, value, false, 0}, H264Au(true, Pic::kI)));
  }
  // The writer refuses the first non-zero increment (no section left),
  // then takes the next one.
  std::vector<IndexEntry> entries;
  bool refused = false;
  uint64_t writer_base = 0;
  Indexer indexer({kVideoPid, VideoCodec::kH264, false},
                  [&](const IndexEntry &entry) {
                    // The entry is stored before the answer is decided, so a refused one is kept
                    // too and all five can be compared.
                    entries.push_back(entry);
                    if (entry.base_increment != 0 && !refused) {
                      refused = true;
                      // Returning false leaves writer_base where it was, and the indexer has to
                      // plan its next increment from that unchanged base.
                      return false;
                    }
                    writer_base += entry.base_increment;
                    return true;
                  },
                  {});
  const Bytes stream = builder.Build();
  PacketReader reader;
  reader.Process(stream.data(), stream.size(), 0, true, indexer);
  indexer.Finish();
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_NE(entries[2].base_increment, 0u);
  // Entry 3 needs 12600 - 910800 = -898200, the same base as entry 2. Had the indexer counted the
  // refused increment as applied, it would ask for 0 here.
  EXPECT_EQ(entries[3].base_increment, entries[2].base_increment);  // the same base, wanted again
  EXPECT_EQ(entries[4].base_increment, 0u);
  EXPECT_EQ(entries[4].pts - writer_base, entries[4].relative_pts);
  // Entry 4 has PTS 16200, and 16200 + 898200 = 914400, so the timeline is continuous again
  // despite the refusal.
  EXPECT_EQ(entries[4].relative_pts, 900000 + 4 * kFrame);
}

TEST(IndexerTest, WriterLastPtsIsTheLatestPresentationOnTheLastSection) {
  std::vector<Frame> frames = Gop(VideoCodec::kH264, kWrap - 2 * kFrame);
  // The wrap falls between frames 1 and 2, so frame 2 has PTS 0 and frame 6 has 4 * 3600 = 14400.
  for (Frame &frame : frames) frame.pts %= kWrap;
  Indexer indexer({kVideoPid, VideoCodec::kH264, false}, [](const IndexEntry &) { return true; },
                  {});
  // Before any entry has been written there is no last PTS, and the result is empty rather than 0,
  // which would be a valid PTS.
  EXPECT_FALSE(indexer.WriterLastPts());
  const Bytes stream = Build(frames, 0x1B).stream;
  PacketPump pump;
  size_t at = 0;
  pump.Pump(
      [&](uint8_t *buffer, size_t size) {
        // The count is limited by both the buffer offered and the bytes left, so a call at the end
        // of the stream copies nothing and returns 0. Because at is captured by reference, each
        // call goes on where the last one stopped.
        const size_t count = std::min(size, stream.size() - at);
        std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(at), count, buffer);
        at += count;
        return count;
      },
      indexer);
  // The pump is finished first because it is handed the indexer, which must still be open to take
  // packets at that point.
  pump.Finish(indexer);
  indexer.Finish();
  // The last entry (frame 6) is after the wrap; its section's base is -2^33.
  ASSERT_TRUE(indexer.WriterLastPts());
  // The result is a stream PTS, 14400, and not the relative one, which for this frame is 2^33 +
  // 14400.
  EXPECT_EQ(*indexer.WriterLastPts(), frames.back().pts);
}

}  // namespace
}  // namespace vz::ts::test
