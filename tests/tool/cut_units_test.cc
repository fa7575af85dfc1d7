// The pieces of `mpegidx cut` that need no stream file: time ranges against
// keyframes, audio frame sizes, where a keyframe starts in a PES, timestamp
// rewriting and the cut's PMT.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/time_text.h"
#include "common/tool_error.h"
#include "cut/access_unit.h"
#include "cut/audio_frames.h"
#include "cut/plan.h"
#include "cut/program.h"
#include "cut/timestamps.h"
#include "ts/crc32.h"
#include "ts/pes.h"
#include "ts/psi.h"
#include "ts/ts_constants.h"
#include "ts_builder.h"

namespace vz::tool {
namespace {

using ts::test::Bytes;

// PTS run at 90 kHz, cut times are given in milliseconds.
constexpr uint64_t kTicksPerMs = 90;

TEST(CutTime, ParsesFfmpegDurations) {
  // [-][HH:]MM:SS[.m...], or S[.m...] with an optional s, ms or us; a bare
  // number is seconds.
  const std::vector<std::pair<std::string, std::optional<uint64_t>>> cases = {
      {"30", 30000},
      {"0", 0},
      {"3.5", 3500},
      {"3.5s", 3500},
      {"1500ms", 1500},
      {"1500.9ms", 1500},
      {"2500000us", 2500},
      {"0.0001234", 0},
      {"12.3456789", 12345},
      {"1:02:03.456", 3723456},
      {"100:00:00", 360000000},
      {"02:03", 123000},
      {"2:03.5", 123500},
      {"-0", 0},
      {"-0:00", 0},
      {"-5", std::nullopt},
      {"-1:00", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"s", std::nullopt},
      {"ms", std::nullopt},
      {"5m", std::nullopt},
      {"5 s", std::nullopt},
      {"1:02s", std::nullopt},
      {"1.", std::nullopt},
      {".5", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1:75", std::nullopt},
      {"1:75:00", std::nullopt},
      {"1:2:3:4", std::nullopt},
      {"1234567890123456789", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"1125899906842624ms", std::nullopt}};  // 2^50 ms
  for (const auto &[text, wanted] : cases) EXPECT_EQ(ParseTimeMs(text), wanted) << text;
}

TEST(CutTime, PairsBoundsInCommandLineOrder) {
  const std::vector<TimeRange> ranges =
      PairRanges({{false, "1"}, {true, "2000ms"}, {false, "0:00:03"}});
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0].from_ms, 1000u);
  EXPECT_EQ(ranges[0].to_ms, std::optional<uint64_t>(2000));
  EXPECT_EQ(ranges[1].from_ms, 3000u);
  EXPECT_FALSE(ranges[1].to_ms);
  const std::vector<std::vector<std::pair<bool, std::string>>> bad = {
      {},
      {{true, "1000"}},
      {{false, "1000"}, {false, "2000"}, {true, "3000"}},
      {{false, "1000"}, {true, "2000"}, {true, "3000"}},
      {{false, "x"}}};
  for (const auto &bounds : bad) {
    try {
      PairRanges(bounds);
      ADD_FAILURE() << "accepted " << bounds.size() << " bounds";
    } catch (const ToolError &error) {
      EXPECT_EQ(error.exit_code(), kExitUsage);
    }
  }
}

// Keyframes every second from a relative PTS of 1000 ms; the last picture
// starts at 3.96 s.
CutTimeline FourSeconds() {
  // Cut times count from the first keyframe, so the offset of 1000 ms must drop out: 0, 1000, 2000
  // and 3000 ms fall on keyframes 0 to 3, and the end is at 3960 ms.
  CutTimeline timeline;
  const uint64_t origin = 1000 * kTicksPerMs;
  for (uint64_t s = 0; s < 4; ++s) {
    timeline.keyframes.push_back(
        {origin + s * 1000 * kTicksPerMs, origin + s * 1000 * kTicksPerMs, s * 10000});
  }
  timeline.end_relative = origin + 3960 * kTicksPerMs;
  return timeline;
}

// Spans are half-open keyframe indexes. The range 1500 to 2500 starts after keyframe 1 and ends
// before keyframe 3, giving {1, 3}. An end of 4, one past the last index, means that no keyframe
// closes the stretch and it runs to the end of the stream.
TEST(CutPlan, StretchesRunFromTheKeyframeBeforeToTheKeyframeAfter) {
  struct Case {
    std::vector<TimeRange> ranges;
    std::vector<std::pair<size_t, size_t>> spans;
  };
  const std::vector<Case> cases = {
      {{{1500, 2500, ""}}, {{1, 3}}},
      {{{1000, 2000, ""}}, {{1, 2}}},  // on keyframes: nothing more
      {{{0, 999, ""}}, {{0, 1}}},
      {{{2500, std::nullopt, ""}}, {{2, 4}}},
      {{{100, 500, ""}, {2100, 2900, ""}}, {{0, 1}, {2, 3}}},
      // Sharing a keyframe interval, or meeting: one stretch.
      {{{500, 1200, ""}, {1500, 2500, ""}}, {{0, 3}}},
      {{{0, 1000, ""}, {1000, 2000, ""}}, {{0, 2}}},
  };
  for (const Case &c : cases) {
    const std::vector<KeyframeSpan> spans = PlanCut(FourSeconds(), c.ranges);
    std::vector<std::pair<size_t, size_t>> got;
    for (const KeyframeSpan &span : spans) got.emplace_back(span.first, span.end);
    EXPECT_EQ(got, c.spans) << "first range from " << c.ranges[0].from_ms;
  }
}

TEST(CutPlan, RefusesBadRanges) {
  const std::vector<std::pair<std::vector<TimeRange>, std::string>> cases = {
      {{{4000, std::nullopt, ""}}, "starts beyond the end"},
      {{{1000, 5000, ""}}, "ends beyond the end"},
      {{{2000, 2000, ""}}, "not after"},
      {{{2000, 1000, ""}}, "not after"},
      {{{1000, 2000, ""}, {1500, 2500, ""}}, "overlaps"},
      {{{2000, 2500, ""}, {500, 900, ""}}, "overlaps"},
      {{{1000, std::nullopt, ""}, {2000, 2500, ""}}, "overlaps"},
  };
  for (const auto &[ranges, wanted] : cases) {
    try {
      PlanCut(FourSeconds(), ranges);
      ADD_FAILURE() << "accepted a range: " << wanted;
    } catch (const ToolError &error) {
      EXPECT_NE(std::string(error.what()).find(wanted), std::string::npos) << error.what();
      EXPECT_EQ(error.exit_code(), kExitUsage);
    }
  }
  EXPECT_THROW(PlanCut(CutTimeline{}, {{0, 100, ""}}), ToolError);
  // One picture: a cut from its start holds it; one from later, nothing.
  CutTimeline one_picture;
  one_picture.keyframes.push_back({9000, 9000, 0});
  one_picture.end_relative = 9000;
  const std::vector<KeyframeSpan> spans = PlanCut(one_picture, {{0, std::nullopt, ""}});
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].first, 0u);
  EXPECT_EQ(spans[0].end, 1u);
  EXPECT_THROW(PlanCut(one_picture, {{1, std::nullopt, ""}}), ToolError);
}

// Builds the 7 header bytes alone; length is that of the whole frame, header included, and must
// fit in 13 bits. blocks is the number of AAC blocks beyond the first. Adts(371, 4, 1) stores 371
// as 0x80, 0x2E and 0x7F and ends in 0xFD.
Bytes Adts(size_t length, uint8_t rate_index, uint8_t blocks = 0) {
  return {0xFF,
          0xF1,
          static_cast<uint8_t>(0x40 | (rate_index << 2)),
          static_cast<uint8_t>(0x80 | (length >> 11)),
          static_cast<uint8_t>(length >> 3),
          static_cast<uint8_t>(((length & 7) << 5) | 0x1F),
          static_cast<uint8_t>(0xFC | blocks)};
}

TEST(CutAudio, FrameSizesAndDurationsFromHeaders) {
  struct Case {
    Bytes header;
    size_t size;
    uint32_t samples;
    uint32_t rate;
  };
  const std::vector<Case> cases = {
      {Adts(200, 3), 200, 1024, 48000},
      {Adts(371, 4, 1), 371, 2048, 44100},
      {{0xFF, 0xFD, 0x84, 0x00}, 384, 1152, 48000},              // MPEG-1 layer II, 128 kbit/s
      {{0xFF, 0xFB, 0x92, 0x00}, 418, 1152, 44100},              // MPEG-1 layer III, 128, padded
      {{0xFF, 0xF3, 0x84, 0x00}, 192, 576, 24000},               // MPEG-2 layer III, 64 kbit/s
      {{0xFF, 0xFF, 0x84, 0x00}, 256, 384, 48000},               // MPEG-1 layer I, 256 kbit/s
      {{0x0B, 0x77, 0, 0, 0x14, 0x40}, 768, 1536, 48000},        // AC-3 192 kbit/s
      {{0x0B, 0x77, 0, 0, 0x55, 0x40}, 836, 1536, 44100},        // AC-3 192, odd code
      {{0x0B, 0x77, 0x01, 0x7F, 0x30, 0x80}, 768, 1536, 48000},  // E-AC-3, 6 blocks
      // Opus: control header, size 255 + 45, start trim; CELT 20 ms, one frame.
      {{0x7F, 0xF0, 0xFF, 0x2D, 0x01, 0x38, 0xF8}, 306, 960, 48000},
      // Opus: size 100, code 3 with 3 SILK 60 ms frames.
      {{0x7F, 0xE0, 0x64, 0x1B, 0x03}, 103, 3 * 2880, 48000},
  };
  for (const Case &c : cases) {
    const std::optional<AudioFrame> frame = ParseAudioFrame(c.header.data(), c.header.size());
    ASSERT_TRUE(frame) << static_cast<int>(c.header[1]);
    EXPECT_EQ(frame->size, c.size) << static_cast<int>(c.header[1]);
    EXPECT_EQ(frame->samples, c.samples);
    EXPECT_EQ(frame->sample_rate, c.rate);
  }
  const std::vector<Bytes> refused = {
      {0xFF, 0xFD, 0x04, 0x00},  // free format
      {0xFF, 0xFD, 0xF4, 0x00},  // bad bitrate
      {0xFF, 0xEB, 0x94, 0x00},  // reserved version
      {0x47, 0x40, 0x00, 0x10},  // not audio
      {0xFF},
  };
  for (const Bytes &header : refused) {
    EXPECT_FALSE(ParseAudioFrame(header.data(), header.size()));
  }
}

// Splitting is all or nothing: one bad frame refuses the whole buffer, so a caller never has to
// deal with a partly divided payload.
TEST(CutAudio, SplitsWholeFramesOnly) {
  Bytes es;
  for (int i = 0; i < 3; ++i) {
    Bytes frame = Adts(100, 3);
    // Pads the header to the length it states, so that the next header stands where the splitter
    // looks for it.
    frame.resize(100, 0x55);
    es.insert(es.end(), frame.begin(), frame.end());
  }
  std::vector<AudioFrame> frames;
  ASSERT_TRUE(SplitAudioFrames(es.data(), es.size(), frames));
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[2].offset, 200u);
  EXPECT_EQ(AudioFrameOffsetTicks(frames, 2), 2u * 1920);  // 1024 samples at 48 kHz
  // A frame cut short, bytes that are no frame, another sample rate.
  EXPECT_FALSE(SplitAudioFrames(es.data(), es.size() - 1, frames));
  Bytes garbage = es;
  // Destroys the sync byte of the second frame; the first one is still good.
  garbage[100] = 0x00;
  EXPECT_FALSE(SplitAudioFrames(garbage.data(), garbage.size(), frames));
  Bytes mixed = es;
  const Bytes other = Adts(100, 4);
  // The new header states the same length of 100, so the frame still ends in the right place and
  // the rate of 44.1 kHz is the one thing that differs.
  std::copy(other.begin(), other.end(), mixed.begin() + 100);
  EXPECT_FALSE(SplitAudioFrames(mixed.data(), mixed.size(), frames));
}

TEST(CutAudio, FindsFramesInPesNotAlignedToThem) {
  // Three 100-byte frames; PES bytes from `from` to `to` of them.
  Bytes es;
  for (int i = 0; i < 3; ++i) {
    Bytes frame = Adts(100, 3);
    frame.resize(100, 0x55);
    es.insert(es.end(), frame.begin(), frame.end());
  }
  struct Case {
    size_t from, to;
    std::vector<size_t> offsets;  // of the frames found; empty: none
  };
  const std::vector<Case> cases = {
      {0, 300, {0, 100, 200}},  // aligned
      {0, 250, {0, 100, 200}},  // the last runs on
      {0, 203, {0, 100, 200}},  // ... with its header cut short
      {30, 300, {70, 170}},     // the end of a frame first
      {30, 250, {70, 170}},
      {130, 300, {70}},  // one frame, ending on the last byte
      {130, 250, {}},    // one frame running on: too little to tell
      {1, 99, {}},
  };
  for (const Case &c : cases) {
    std::vector<AudioFrame> frames;
    const bool found = FindAudioFrames(es.data() + c.from, c.to - c.from, frames);
    std::vector<size_t> offsets;
    for (const AudioFrame &frame : frames) offsets.push_back(frame.offset);
    EXPECT_EQ(found, !c.offsets.empty()) << c.from << "-" << c.to;
    EXPECT_EQ(offsets, c.offsets) << c.from << "-" << c.to;
  }
  std::vector<AudioFrame> frames;
  EXPECT_FALSE(SplitAudioFrames(es.data(), 250, frames));
  EXPECT_FALSE(SplitAudioFrames(es.data(), 203, frames));
}

Bytes Concat(const std::vector<Bytes> &parts) {
  Bytes out;
  for (const Bytes &part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(CutAccessUnit, FindsTheKeyframeAfterThePictureTail) {
  // Holds 00 00 03, which resembles a start code but is none, and ends in a zero byte, which makes
  // the border with the next unit ambiguous.
  const Bytes tail = {0x9A, 0x00, 0x00, 0x03, 0x42, 0x17, 0x00};  // slice data of a picture
  const Bytes aud = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};
  const Bytes slice_before = {0x00, 0x00, 0x01, 0x01, 0x9A, 0x20};  // another slice, non-IDR
  const Bytes sps = {0x00, 0x00, 0x00, 0x01, 0x67, 0x64, 0x00, 0x1E};
  const Bytes idr = {0x00, 0x00, 0x01, 0x65, 0x88, 0x84};
  struct Case {
    ts::VideoCodec codec;
    Bytes es;
    std::optional<size_t> start;
  };
  // For H.264 and HEVC one zero before a 3-byte start code counts as part of the unit. After the
  // 7-byte tail a unit with a 4-byte start code begins at 7, although the tail's own last zero
  // precedes it; the IDR with a 3-byte code begins at 6, taking that zero along.
  const std::vector<Case> cases = {
      {ts::VideoCodec::kH264, Concat({aud, sps, idr}), 0},
      {ts::VideoCodec::kH264, Concat({tail, aud, sps, idr}), tail.size()},
      {ts::VideoCodec::kH264, Concat({tail, slice_before, aud, sps, idr}),
       tail.size() + slice_before.size()},
      // A zero byte before a 3-byte start code goes with the unit.
      {ts::VideoCodec::kH264, Concat({tail, idr}), tail.size() - 1},
      {ts::VideoCodec::kH264, tail, std::nullopt},
      // The delimiter of a picture between is no keyframe start.
      {ts::VideoCodec::kH264, Concat({tail, aud, slice_before, idr}),
       tail.size() + aud.size() + slice_before.size()},
      // An SEI opens the picture before; the recovery point's SEI the keyframe.
      {ts::VideoCodec::kH264,
       Concat({tail,
               aud,
               {0, 0, 1, 0x06, 0x01, 0x01, 0x00, 0x80},
               slice_before,
               ts::test::H264Au(false, ts::test::Pic::kI, true)}),
       tail.size() + aud.size() + 8 + slice_before.size()},
      {ts::VideoCodec::kMpeg2, Concat({tail, {0, 0, 1, 0x01, 0x12}, {0, 0, 1, 0xB3, 0x14}}),
       tail.size() + 5},
      // MPEG-2 slice data may end in a zero byte: it stays with the slice.
      {ts::VideoCodec::kMpeg2, Concat({tail, {0, 0, 1, 0xB3, 0x14}}), tail.size()},
      {ts::VideoCodec::kHevc,
       Concat({tail, {0, 0, 0, 1, 0x46, 0x01, 0x50}, {0, 0, 0, 1, 0x40, 0x01, 0x0C}}), tail.size()},
      {ts::VideoCodec::kHevc, Concat({tail, {0, 0, 1, 0x02, 0x01, 0xD0}, {0, 0, 1, 0x2A, 0x01}}),
       tail.size() + 6},  // a trailing picture's slice, then a CRA
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case &c = cases[i];
    // A size_t offset or nullopt; the latter says that no keyframe begins in these bytes.
    EXPECT_EQ(FindKeyframeStart(c.codec, c.es.data(), c.es.size()), c.start) << "case " << i;
  }
}

// Unlike FindKeyframeStart, this accepts the start of any picture. H.264 slices are told apart by
// the first bits after the unit header: 0x40 starts with 010, macroblock 1, so the picture goes
// on, while 0x88 starts with a 1, macroblock 0, a new picture. HEVC has a flag in the top bit:
// 0x40 has it clear, 0xC0 set.
TEST(CutAccessUnit, FindsThePictureAfterThePictureTail) {
  const Bytes tail = {0x9A, 0x00, 0x00, 0x03, 0x42, 0x17, 0x00};
  struct Case {
    ts::VideoCodec codec;
    Bytes es;
    std::optional<size_t> start;
  };
  const std::vector<Case> cases = {
      // Another slice of the same picture (first_mb_in_slice not 0), then a
      // picture's first slice.
      {ts::VideoCodec::kH264,
       Concat({tail, {0, 0, 1, 0x01, 0x40, 0x11}, {0, 0, 1, 0x01, 0x88, 0x22}}), tail.size() + 6},
      {ts::VideoCodec::kH264, Concat({tail, {0, 0, 0, 1, 0x09, 0xF0}}), tail.size()},
      {ts::VideoCodec::kH264, tail, std::nullopt},
      {ts::VideoCodec::kH264, Concat({tail, {0, 0, 1, 0x01}}), std::nullopt},  // more bytes tell
      {ts::VideoCodec::kMpeg2, Concat({tail, {0, 0, 1, 0x05, 0x11}, {0, 0, 1, 0x00, 0x12, 0x34}}),
       tail.size() + 5},
      {ts::VideoCodec::kHevc,
       Concat({tail, {0, 0, 1, 0x02, 0x01, 0x40}, {0, 0, 1, 0x02, 0x01, 0xC0}}), tail.size() + 6},
      {ts::VideoCodec::kHevc, Concat({tail, {0, 0, 1, 0x4E, 0x01, 0x05}}), tail.size() - 1},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case &c = cases[i];
    EXPECT_EQ(FindAccessUnitStart(c.codec, c.es.data(), c.es.size()), c.start) << "case " << i;
  }
}

TEST(CutTimestamps, ShiftsPtsDtsAndPcrModulo33Bits) {
  // PTS and DTS wrap each on its own. Adding 1000 takes the PTS past 2^33 to 900, while the DTS,
  // 3600 lower, ends at 2^33 - 2700 and does not wrap.
  const uint64_t near_wrap = ts::kPtsModulus - 100;
  Bytes pes = ts::test::MakePes({ts::test::kVideoStreamId, true, near_wrap, true, near_wrap - 3600},
                                Bytes(20, 0xAB));
  ASSERT_TRUE(ShiftPesTimestamps(pes.data(), pes.size(), 1000));
  ts::PesHeader header = ts::ParsePesHeader(pes.data(), pes.size());
  ASSERT_TRUE(header.valid);
  EXPECT_EQ(header.pts, 900u);
  EXPECT_EQ(header.dts, ts::kPtsModulus - 2700);
  // Replaces the DTS alone; the PTS checked below must still be 900.
  SetPesDts(pes.data(), pes.size(), 123456);
  header = ts::ParsePesHeader(pes.data(), pes.size());
  EXPECT_EQ(header.dts, 123456u);
  EXPECT_EQ(header.pts, 900u);
  // Too few bytes for the fields: refused, untouched.
  Bytes short_pes(pes.begin(), pes.begin() + 12);
  EXPECT_FALSE(ShiftPesTimestamps(short_pes.data(), short_pes.size(), 1000));

  // A packet with a PCR of base 2^33 - 10 and extension 299.
  uint8_t packet[ts::kTsPacketSize] = {0x47, 0x01, 0x00, 0x30, 7, 0x10};
  const uint64_t base = ts::kPtsModulus - 10;
  const uint16_t extension = 299;
  // The 33-bit base fills four bytes and the top bit of the fifth; six reserved one bits and the
  // 9-bit extension follow. 299 is the highest extension and needs the ninth bit, so the test also
  // covers the bit that shares a byte with the base.
  packet[6] = static_cast<uint8_t>(base >> 25);
  packet[7] = static_cast<uint8_t>(base >> 17);
  packet[8] = static_cast<uint8_t>(base >> 9);
  packet[9] = static_cast<uint8_t>(base >> 1);
  packet[10] = static_cast<uint8_t>(((base & 1) << 7) | 0x7E | (extension >> 8));
  packet[11] = static_cast<uint8_t>(extension);
  // The shift is in 90 kHz ticks and moves the base: 2^33 - 10 + 25 wraps to 15. Extension and
  // reserved bits must come through unchanged.
  ShiftPcr(packet, 25);
  const uint64_t shifted = (uint64_t{packet[6]} << 25) | (uint64_t{packet[7]} << 17) |
                           (uint64_t{packet[8]} << 9) | (uint64_t{packet[9]} << 1) |
                           (packet[10] >> 7);
  EXPECT_EQ(shifted, 15u);
  EXPECT_EQ(((packet[10] & 1) << 8) | packet[11], extension);
  EXPECT_EQ(packet[10] & 0x7E, 0x7E);
}

TEST(CutProgram, PmtKeepsEveryStreamButOtherVideo) {
  // program_info with one descriptor; streams: video, AAC, a data stream,
  // private data with a subtitling descriptor, private data without one,
  // a second video, DTS (0x82, 0x86).
  Bytes section = {0x02, 0xB0, 0x00, 0x00, 0x01, 0xC1, 0x00, 0x00,
                   0xE1, 0x00, 0xF0, 0x03, 0x0E, 0x01, 0x00};
  const std::vector<Bytes> streams = {
      {0x1B, 0xE1, 0x00, 0xF0, 0x00},
      {0x0F, 0xE1, 0x01, 0xF0, 0x06, 0x0A, 0x04, 'e', 'n', 'g', 0x00},
      {0x05, 0xE1, 0x02, 0xF0, 0x00},
      {0x06, 0xE1, 0x03, 0xF0, 0x02, 0x59, 0x00},
      {0x06, 0xE1, 0x04, 0xF0, 0x00},
      {0x02, 0xE1, 0x05, 0xF0, 0x00},
      {0x82, 0xE1, 0x06, 0xF0, 0x00},
      {0x86, 0xE1, 0x07, 0xF0, 0x00},
  };
  for (const Bytes &stream : streams) section.insert(section.end(), stream.begin(), stream.end());
  const size_t length = section.size() + 4 - 3;
  section[1] = static_cast<uint8_t>(0xB0 | (length >> 8));
  section[2] = static_cast<uint8_t>(length);
  const uint32_t crc = ts::Crc32Mpeg(section.data(), section.size());
  for (int shift = 24; shift >= 0; shift -= 8)
    section.push_back(static_cast<uint8_t>(crc >> shift));

  std::vector<CutStream> kept;
  const std::vector<uint8_t> pmt = FilterPmt(section.data(), section.size(), 0x100, kept);
  const std::optional<ts::Pmt> parsed = ts::ParsePmt(pmt.data(), pmt.size());
  ASSERT_TRUE(parsed) << "bad length or CRC";
  EXPECT_EQ(ts::Crc32Mpeg(pmt.data(), pmt.size() - 4),
            (uint32_t{pmt[pmt.size() - 4]} << 24) | (uint32_t{pmt[pmt.size() - 3]} << 16) |
                (uint32_t{pmt[pmt.size() - 2]} << 8) | pmt[pmt.size() - 1]);
  EXPECT_EQ(parsed->pcr_pid, 0x100);
  std::vector<uint16_t> pids;
  for (const ts::PmtStream &stream : parsed->streams) pids.push_back(stream.pid);
  EXPECT_EQ(pids, (std::vector<uint16_t>{0x100, 0x101, 0x102, 0x103, 0x104, 0x106, 0x107}));
  std::vector<std::pair<uint16_t, CutStreamKind>> kinds;
  for (const CutStream &stream : kept) kinds.emplace_back(stream.pid, stream.kind);
  EXPECT_EQ(kinds,
            (std::vector<std::pair<uint16_t, CutStreamKind>>{{0x101, CutStreamKind::kAudio},
                                                             {0x102, CutStreamKind::kTimed},
                                                             {0x103, CutStreamKind::kTimed},
                                                             {0x104, CutStreamKind::kAudio},
                                                             {0x106, CutStreamKind::kTimed},
                                                             {0x107, CutStreamKind::kTimed}}));
  // The language descriptor travels with its stream, program_info too.
  EXPECT_EQ(pmt[12], 0x0E);
  EXPECT_EQ(pmt.size(), section.size() - 5);
  // A PCR on the second video, which is left out, goes to the video's PID.
  Bytes pcr_elsewhere(section.begin(), section.end() - 4);
  pcr_elsewhere[9] = 0x05;
  const uint32_t pcr_crc = ts::Crc32Mpeg(pcr_elsewhere.data(), pcr_elsewhere.size());
  for (int shift = 24; shift >= 0; shift -= 8)
    pcr_elsewhere.push_back(static_cast<uint8_t>(pcr_crc >> shift));
  const std::vector<uint8_t> moved =
      FilterPmt(pcr_elsewhere.data(), pcr_elsewhere.size(), 0x100, kept);
  const std::optional<ts::Pmt> moved_parsed = ts::ParsePmt(moved.data(), moved.size());
  ASSERT_TRUE(moved_parsed);
  EXPECT_EQ(moved_parsed->pcr_pid, 0x100);
}

}  // namespace
}  // namespace vz::tool
