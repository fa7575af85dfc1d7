// Elementary streams: start codes found across any split, and the picture
// type and random-access status of H.264, HEVC and MPEG-2 access units.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ts_builder.h"
#include "video/bit_reader.h"
#include "video/picture_parser.h"
#include "video/start_code_filter.h"
#include "video/start_code_scanner.h"

namespace vz::ts::test {
namespace {

// Handler the scanner reports to. WantedPrefix limits how many bytes of a unit are handed over,
// counted from the byte after 00 00 01, and the result of OnUnit says whether to stop. The bytes
// are copied at once, so they can be compared after later Feed calls.
struct UnitRecorder {
  std::vector<Bytes> units;
  size_t wanted = 3;
  size_t WantedPrefix(uint8_t) const { return wanted; }
  bool OnUnit(const uint8_t *prefix, size_t size, bool) {
    units.emplace_back(prefix, prefix + size);
    return false;
  }
};

// `first_piece` must not exceed the size of `es`. It goes in as one Feed and the rest follows byte
// by byte, so a start code can be cut by the first piece or spread over several calls.
std::vector<Bytes> ScanInPieces(const Bytes &es, size_t first_piece) {
  StartCodeScanner scanner;
  scanner.Reset();
  UnitRecorder recorder;
  scanner.Feed(es.data(), first_piece, recorder);
  for (size_t at = first_piece; at < es.size(); ++at) scanner.Feed(es.data() + at, 1, recorder);
  scanner.Finish(recorder);
  return recorder.units;
}

TEST(StartCodeScannerTest, FindsStartCodesWhereverThePiecesSplit) {
  // 3- and 4-byte start codes, zeros that are no start code, a unit cut
  // short at the end.
  const Bytes es = {0x00, 0x00, 0x01, 0xB3, 0x11, 0x22, 0x33, 0x00, 0x00, 0x00, 0x01, 0x09,
                    0x10, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x01, 0x65, 0x88};
  // With three bytes wanted, B3 11 22 33 is cut to B3 11 22. In the second unit 00 00 02 and 00 01
  // open nothing new, so its first three bytes stay 09 10 00. 65 88 ends with the data and is
  // expected short.
  const std::vector<Bytes> expected = {{0xB3, 0x11, 0x22}, {0x09, 0x10, 0x00}, {0x65, 0x88}};
  // Both bounds count: 0 begins with an empty Feed, and es.size() passes everything in one call.
  for (size_t first = 0; first <= es.size(); ++first) {
    EXPECT_EQ(ScanInPieces(es, first), expected) << "first piece " << first;
  }
}

TEST(StartCodeScannerTest, StopsWhenTheHandlerHasWhatItNeeds) {
  // OnUnit is not virtual, so this one hides the base's and is reached through the handler's own
  // type. The base stores the unit before the count is tested, so the second unit is already
  // recorded when true asks for the stop.
  struct StopAtSecond : UnitRecorder {
    bool OnUnit(const uint8_t *prefix, size_t size, bool complete) {
      UnitRecorder::OnUnit(prefix, size, complete);
      return units.size() == 2;
    }
  } handler;
  const Bytes es = {0, 0, 1, 0xA0, 0, 0, 1, 0xA1, 0xA2, 0xA3, 0, 0, 1, 0xA4};
  StartCodeScanner scanner;
  scanner.Reset();
  scanner.Feed(es.data(), es.size(), handler);
  // Finish after a stop must not report the unit that A4 begins, or there would be three.
  scanner.Finish(handler);
  EXPECT_TRUE(scanner.stopped());
  ASSERT_EQ(handler.units.size(), 2u);
  EXPECT_EQ(handler.units[1], (Bytes{0xA1, 0xA2, 0xA3}));
}

// `name` becomes the test's suffix, so it has to be unique and hold only letters, digits and
// underscores.
struct PictureCase {
  const char *name;
  VideoCodec codec;
  Bytes au;
  PictureType type;
  RapKind rap;
};

// Runs one access unit through a fresh parser, which is itself the scanner's handler. The loop
// ends early once the parser has asked to stop. `piece` must be above 0, or `at` would not
// advance.
PictureInfo Analyse(VideoCodec codec, const Bytes &au, size_t piece) {
  PictureParser parser(codec);
  StartCodeScanner scanner;
  parser.StartAccessUnit();
  scanner.Reset();
  for (size_t at = 0; at < au.size() && !scanner.stopped(); at += piece) {
    scanner.Feed(au.data() + at, std::min(piece, au.size() - at), parser);
  }
  scanner.Finish(parser);
  return parser.info();
}

class PictureTest : public ::testing::TestWithParam<PictureCase> {};

TEST_P(PictureTest, TellsTypeAndRandomAccess) {
  const PictureCase &c = GetParam();
  // 1 splits the unit everywhere, 184 is the payload of a transport packet without adaptation
  // field, and the last value passes the unit whole. The result has to be the same for each.
  for (const size_t piece : {size_t{1}, size_t{5}, size_t{184}, c.au.size()}) {
    const PictureInfo info = Analyse(c.codec, c.au, piece);
    EXPECT_TRUE(info.decided) << piece;
    EXPECT_EQ(info.type, c.type) << piece;
    EXPECT_EQ(info.rap, c.rap) << piece;
  }
}

constexpr auto kH264 = VideoCodec::kH264;
constexpr auto kHevc = VideoCodec::kHevc;
constexpr auto kMpeg2 = VideoCodec::kMpeg2;

// The number in the HEVC rows is the NAL unit type, which decides the expected RapKind: 19 is IDR,
// 21 CRA, 16 BLA, 0 and 1 trailing pictures. The recovery-point row expects a P picture, so
// picture type and random access are judged apart. With both MPEG-2 flags set, the sequence start
// is reported rather than the GOP.
INSTANTIATE_TEST_SUITE_P(
    Codecs, PictureTest,
    ::testing::Values(
        PictureCase{"h264_idr", kH264, H264Au(true, Pic::kI), PictureType::kI, RapKind::kIdr},
        PictureCase{"h264_i_not_idr", kH264, H264Au(false, Pic::kI), PictureType::kI,
                    RapKind::kNone},
        PictureCase{"h264_recovery_point", kH264, H264Au(false, Pic::kP, true), PictureType::kP,
                    RapKind::kRecoveryPoint},
        PictureCase{"h264_p", kH264, H264Au(false, Pic::kP), PictureType::kP, RapKind::kNone},
        PictureCase{"h264_b", kH264, H264Au(false, Pic::kB), PictureType::kB, RapKind::kNone},
        PictureCase{"hevc_idr", kHevc, HevcAu(19, Pic::kI), PictureType::kI, RapKind::kIdr},
        PictureCase{"hevc_cra", kHevc, HevcAu(21, Pic::kI), PictureType::kI, RapKind::kCra},
        PictureCase{"hevc_bla", kHevc, HevcAu(16, Pic::kI), PictureType::kI, RapKind::kBla},
        PictureCase{"hevc_trail_p", kHevc, HevcAu(1, Pic::kP), PictureType::kP, RapKind::kNone},
        PictureCase{"hevc_trail_b", kHevc, HevcAu(0, Pic::kB), PictureType::kB, RapKind::kNone},
        PictureCase{"hevc_trail_i", kHevc, HevcAu(1, Pic::kI), PictureType::kI, RapKind::kNone},
        PictureCase{"mpeg2_sequence_i", kMpeg2, Mpeg2Au(Pic::kI, true, true), PictureType::kI,
                    RapKind::kSequenceStart},
        PictureCase{"mpeg2_gop_i", kMpeg2, Mpeg2Au(Pic::kI, false, true), PictureType::kI,
                    RapKind::kGopStart},
        PictureCase{"mpeg2_bare_i", kMpeg2, Mpeg2Au(Pic::kI, false, false), PictureType::kI,
                    RapKind::kNone},
        PictureCase{"mpeg2_p", kMpeg2, Mpeg2Au(Pic::kP, false, false), PictureType::kP,
                    RapKind::kNone},
        PictureCase{"mpeg2_b", kMpeg2, Mpeg2Au(Pic::kB, false, false), PictureType::kB,
                    RapKind::kNone}),
    [](const auto &test_info) { return std::string(test_info.param.name); });

TEST(PictureParserTest, HevcSliceTypeNeedsThePpsItNames) {
  // Without the PPS the extra header bits are unknown: type unknown, but
  // an IRAP is still a random-access point.
  EXPECT_EQ(Analyse(kHevc, HevcAu(1, Pic::kP, false), 64).type, PictureType::kUnknown);
  // The NAL unit type stands in the NAL header, so the CRA is recognised without any parameter
  // set.
  const PictureInfo cra = Analyse(kHevc, HevcAu(21, Pic::kI, false), 64);
  EXPECT_EQ(cra.rap, RapKind::kCra);
}

TEST(BitReaderTest, SkipsEmulationPreventionBytes) {
  // 00 00 03 80 carries the bits 00 00 80.
  const Bytes escaped = {0x00, 0x00, 0x03, 0x80};
  BitReader reader(escaped.data(), escaped.size());
  EXPECT_EQ(reader.ReadBits(16), 0u);
  // The top bit of 80. Had the 03 been kept, its leading 0 would be read here instead.
  EXPECT_EQ(reader.ReadBit(), 1u);
  EXPECT_FALSE(reader.failed());
  // ue(v) 6 is 00111; after it, slice_type-like reads run out and fail.
  const Bytes ue = {0x38};
  // 0x38 is 00111 000: two leading zeros, the 1, then the bits 11, which gives 2^2 - 1 + 3 = 6.
  BitReader small(ue.data(), ue.size());
  EXPECT_EQ(small.ReadUe(), 6u);
  // Only 000 is left, with no 1 to end the run of zeros; what matters is the failure, not the
  // value returned.
  small.ReadUe();
  EXPECT_TRUE(small.failed());
}

// The reader against a plain model of the syntax: the bytes unescaped
// first, then read bit by bit, zeros and failure past the end, a ue(v)
// with more than 31 leading zeros failing after 32 of them. Bytes full of
// zeros and escapes, so that words loaded at once meet every kind of byte.
struct PlainBits {
  std::vector<uint8_t> bits;
  size_t at = 0;
  bool failed = false;
  explicit PlainBits(const Bytes &bytes) {
    int zeros = 0;
    for (const uint8_t byte : bytes) {
      if (zeros >= 2 && byte == 0x03) {
        zeros = 0;
        continue;
      }
      zeros = byte == 0 ? zeros + 1 : 0;
      for (int k = 7; k >= 0; --k) bits.push_back((byte >> k) & 1);
    }
  }
  uint32_t Bit() {
    if (at < bits.size()) return bits[at++];
    failed = true;
    return 0;
  }
  uint32_t Bits(int count) {
    uint32_t value = 0;
    for (int k = 0; k < count; ++k) value = value << 1 | Bit();
    return value;
  }
  uint32_t Ue() {
    int zeros = 0;
    while (Bit() == 0) {
      if (failed || ++zeros > 31) {
        failed = true;
        return 0;
      }
    }
    return zeros == 0 ? 0 : ((1u << zeros) - 1u) + Bits(zeros);
  }
};

TEST(BitReaderTest, ReadsAsThePlainModelDoes) {
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  const uint8_t kBytes[] = {0x00, 0x00, 0x00, 0x03, 0x01, 0x80, 0xFF, 0x5A};
  for (int round = 0; round < 4000; ++round) {
    Bytes bytes(next() % 40);
    for (uint8_t &byte : bytes)
      byte = next() % 3 == 0 ? static_cast<uint8_t>(next()) : kBytes[next() % 8];
    BitReader reader(bytes.data(), bytes.size());
    PlainBits model(bytes);
    for (int step = 0; step < 24; ++step) {
      const int count = static_cast<int>(next() % 72);  // past 32 too
      const std::string what = "round " + std::to_string(round) + " step " + std::to_string(step);
      switch (next() % 4) {
        case 0:
          ASSERT_EQ(reader.ReadUe(), model.Ue()) << what;
          break;
        case 1:
          ASSERT_EQ(reader.ReadBit(), model.Bit()) << what;
          break;
        case 2:
          ASSERT_EQ(reader.ReadBits(count), model.Bits(count)) << what;
          break;
        default:
          reader.SkipBits(count);
          for (int k = 0; k < count && !model.failed; ++k) model.Bit();
          break;
      }
      ASSERT_EQ(reader.failed(), model.failed) << what;
    }
  }
}

// Every form of the filter (the one the CPU picks and each it could pick)
// finds a start code at every offset of a payload and none where there is
// only a part of one, and copies the payload whole.
TEST(StartCodeFilterTest, EveryFormFindsStartCodesAtEveryOffset) {
  using Form = bool (*)(const uint8_t *, uint8_t *);
  std::vector<std::pair<const char *, Form>> forms = {
      {"plain", start_code_filter_detail::CopyFindPlain}};
#ifdef VZ_TS_X86_SIMD
  forms.push_back({"sse2", start_code_filter_detail::CopyFindSse2});
  // A form may be called only where the CPU has its instructions; elsewhere it would end the test
  // with an illegal instruction.
  if (__builtin_cpu_supports("avx2"))
    forms.push_back({"avx2", start_code_filter_detail::CopyFindAvx2});
  if (__builtin_cpu_supports("avx512bw"))
    forms.push_back({"avx512", start_code_filter_detail::CopyFindAvx512});
#endif
  const StartCodeFilter chosen;
  Bytes payload(kFullPayloadSize);
  // The set top bit keeps 00 and 01 out of the filler, so the only start codes are those planted
  // below. Neighbouring bytes differ, which exposes a copy that is shifted.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(0x80 | (i * 7));
  auto check = [&](const Bytes &bytes, bool expected, const std::string &what) {
    for (const auto &[name, form] : forms) {
      // Filled beforehand so that a stretch the form fails to write differs from the payload.
      Bytes copy(kFullPayloadSize, 0xEE);
      EXPECT_EQ(form(bytes.data(), copy.data()), expected) << name << " " << what;
      EXPECT_EQ(copy, bytes) << name << " " << what;
    }
    Bytes copy(kFullPayloadSize);
    EXPECT_EQ(chosen.CopyFind(bytes.data(), copy.data()), expected) << what;
  };
  check(payload, false, "none");
  // The last offset puts the 01 on the payload's final byte. Going through every offset also
  // covers codes that straddle two vector loads.
  for (size_t at = 0; at + kStartCodeSize <= kFullPayloadSize; ++at) {
    Bytes with = payload;
    with[at] = 0, with[at + 1] = 0, with[at + 2] = 1;
    check(with, true, "at " + std::to_string(at));
    Bytes emulation = with;
    emulation[at + 2] = 3;  // 00 00 03: no start code
    check(emulation, false, "00 00 03 at " + std::to_string(at));
  }
  // Zeros at the end and a 01 at the start are halves of start codes that
  // span payloads, left to the scanner.
  Bytes halves = payload;
  // Two zeros at the end are what a following payload that begins with 01 needs to complete a
  // start code, hence the count of 2 expected from TrailingZeros.
  halves[0] = 1, halves[kFullPayloadSize - 2] = 0, halves[kFullPayloadSize - 1] = 0;
  check(halves, false, "halves");
  EXPECT_EQ(StartCodeFilter::TrailingZeros(halves.data()), 2);
}

TEST(StartCodeFilterTest, VisitStartCodesFindsEachAsAPlainScanDoes) {
  // Start codes at block seams (the blocks step by 182 bytes), back to
  // back, at the very end with and without a byte after, among many zeros.
  const std::vector<std::vector<size_t>> placements = {
      {}, {0}, {179, 180}, {181}, {182}, {183}, {363, 364, 365, 366}, {500}, {597}, {596}};
  for (const std::vector<size_t> &starts : placements) {
    for (const bool zero_heavy : {false, true}) {
      Bytes es(600);
      for (size_t i = 0; i < es.size(); ++i) {
        es[i] = zero_heavy && i % 3 != 2 ? 0 : static_cast<uint8_t>(0x80 | (i * 13));
      }
      for (const size_t at : starts) es[at] = 0, es[at + 1] = 0, es[at + 2] = 1;
      std::vector<size_t> plain;
      for (size_t at = 0; at + kStartCodeSize < es.size(); ++at) {
        if (es[at] == 0 && es[at + 1] == 0 && es[at + 2] == 1) plain.push_back(at);
      }
      std::vector<size_t> seen;
      VisitStartCodes(es.data(), es.size(), [&](size_t at) -> std::optional<size_t> {
        seen.push_back(at);
        return std::nullopt;
      });
      EXPECT_EQ(seen, plain) << "zero_heavy " << zero_heavy << ", codes " << starts.size();
    }
  }
}

}  // namespace
}  // namespace vz::ts::test
