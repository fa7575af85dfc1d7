// RangeCutter on a small built stream: what of each PID lands in the cut,
// with which timestamps and continuity counters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

#include "cut/output.h"
#include "cut/program.h"
#include "cut/range.h"
#include "cut/timestamps.h"
#include "ts/packet.h"
#include "ts/pes.h"
#include "ts/timeline.h"
#include "ts/ts_constants.h"
#include "ts_builder.h"

namespace vz::tool {
namespace {

using ts::test::Bytes;

constexpr uint16_t kVideo = ts::test::kVideoPid;
constexpr uint16_t kAudio = ts::test::kAudioPid;
// The PMT that TestProgram builds does not list this PID; the cutter learns of it from
// program.streams alone.
constexpr uint16_t kSubtitles = 0x102;
constexpr uint64_t kFrame = 3600;     // 25 Hz
constexpr uint64_t kAacFrame = 1920;  // 1024 samples at 48 kHz
constexpr uint64_t kKeyPts = 900000;  // S
constexpr uint64_t kOffset = 1000;    // moves every timestamp
// Counts the 7 header bytes too, so a frame has 33 bytes of payload.
constexpr size_t kAdtsFrameSize = 40;

// Frames with a header that reads as ADTS without CRC, AAC-LC, 48 kHz, stereo. The 13-bit frame
// length is spread over three bytes: for 40 they are 0x80 (40 >> 11 is 0), 0x05 (40 >> 3) and 0x1F
// (the low three bits are 0). A length that disagrees with the real size would make a splitter
// look for the next header in the wrong place.
Bytes AdtsFrames(size_t count) {
  Bytes es;
  for (size_t i = 0; i < count; ++i) {
    const size_t n = kAdtsFrameSize;
    const Bytes header = {0xFF,
                          0xF1,
                          0x4C,
                          static_cast<uint8_t>(0x80 | (n >> 11)),
                          static_cast<uint8_t>(n >> 3),
                          static_cast<uint8_t>(((n & 7) << 5) | 0x1F),
                          0xFC};
    es.insert(es.end(), header.begin(), header.end());
    // Fills the 33 bytes after the header with the frame's index, so the frames of one PES differ
    // in content.
    es.resize(es.size() + n - header.size(), static_cast<uint8_t>(i));
  }
  return es;
}

// MPEG-1 layer II frames, 128 kbit/s at 48 kHz: 384 bytes, 1152 samples.
constexpr size_t kMp2FrameSize = 384;
constexpr uint64_t kMp2Frame = 2160;
Bytes Mp2Frames(size_t first, size_t count) {
  Bytes es;
  for (size_t i = first; i < first + count; ++i) {
    const Bytes header = {0xFF, 0xFD, 0x84, 0xC4};
    es.insert(es.end(), header.begin(), header.end());
    es.resize(es.size() + kMp2FrameSize - header.size(), static_cast<uint8_t>(i));
  }
  return es;
}

// With with_length false the length field stays as MakePes wrote it; the video units here use
// that. Without a dts the flag passed on is false and the 0 beside it is a filler.
Bytes Pes(uint8_t stream_id, uint64_t pts, const Bytes &es, bool with_length,
          std::optional<uint64_t> dts = std::nullopt) {
  Bytes pes = ts::test::MakePes({stream_id, true, pts, dts.has_value(), dts.value_or(0)}, es);
  if (with_length) {
    // The field counts the bytes after the first six and has 16 bits, so the unit may not exceed
    // 65541 bytes.
    pes[4] = static_cast<uint8_t>((pes.size() - 6) >> 8);
    pes[5] = static_cast<uint8_t>(pes.size() - 6);
  }
  return pes;
}

struct WrittenPes {
  uint16_t pid;
  Bytes bytes;
};

// Every PES (or PSI payload) of the cut, in order, and each PID's counters.
std::vector<WrittenPes> ReadBack(std::FILE *file, std::map<uint16_t, std::vector<int>> &counters) {
  // The cut was written through the file's descriptor, which may have left the shared offset at
  // the end, so rewind before reading.
  std::fseek(file, 0, SEEK_SET);
  std::vector<WrittenPes> units;
  // Index into units of the latest unit begun on each PID. PIDs interleave, so the unit to extend
  // need not be the last one; an index also survives the reallocation a push_back may cause, where
  // a pointer would not.
  std::map<uint16_t, size_t> open;
  uint8_t packet[ts::kTsPacketSize];
  while (std::fread(packet, 1, sizeof packet, file) == sizeof packet) {
    const ts::PacketView view = ts::ParsePacket(packet);
    counters[view.pid].push_back(view.continuity_counter);
    if (view.payload_unit_start) {
      open[view.pid] = units.size();
      units.push_back({view.pid, {}});
    }
    // Payload that comes before its PID's first unit start belongs to no unit and is skipped,
    // though its counter has been recorded.
    if (open.count(view.pid) != 0) {
      Bytes &bytes = units[open[view.pid]].bytes;
      bytes.insert(bytes.end(), view.payload, view.payload + view.payload_size);
    }
  }
  return units;
}

// The 90 kHz PCR bases of a PID in the cut, in order.
std::vector<uint64_t> PcrsOf(std::FILE *file, uint16_t pid) {
  std::fseek(file, 0, SEEK_SET);
  std::vector<uint64_t> pcrs;
  uint8_t packet[ts::kTsPacketSize];
  while (std::fread(packet, 1, sizeof packet, file) == sizeof packet) {
    if (ts::PacketPid(packet) != pid) continue;
    if (const std::optional<uint64_t> pcr = PcrBase(packet)) pcrs.push_back(*pcr);
  }
  return pcrs;
}

Bytes Concat(const std::vector<Bytes> &parts) {
  Bytes out;
  for (const Bytes &part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The program of the built streams: H.264 video, AAC, subtitles.
CutProgram TestProgram() {
  CutProgram program;
  program.video = {kVideo, 0x1B, ts::VideoCodec::kH264, 1};
  program.pmt_pid = ts::test::kPmtPid;
  program.pcr_pid = kVideo;
  program.output_pcr_pid = kVideo;
  program.packet_size = ts::kTsPacketSize;
  program.streams = {{kAudio, CutStreamKind::kAudio}, {kSubtitles, CutStreamKind::kTimed}};
  program.pat = ts::test::MakePatSection({{1, ts::test::kPmtPid}});
  program.pmt = ts::test::MakePmtSection(1, {{0x1B, kVideo}, {0x0F, kAudio}});
  return program;
}

// Bounds of a short stretch [start, end): both ends' checks everywhere.
RangeBounds ShortStretch(uint64_t start, uint64_t end, uint64_t window_end, uint64_t end_pts) {
  // The start must be the position of a keyframe shown at kKeyPts and decoded one frame earlier,
  // as the tests build it. A window_end past the end lets the cutter see packets behind the
  // closing keyframe that may still belong to the stretch.
  RangeBounds bounds;
  bounds.start = start;
  bounds.end = end;
  bounds.near_start_end = end;
  bounds.near_end_begin = start;
  bounds.window_end = window_end;
  bounds.leading_limit = end;
  bounds.first_pts = kKeyPts;
  bounds.key_dts = kKeyPts - kFrame;
  bounds.end_pts = end_pts;
  bounds.pts_offset = kOffset;
  return bounds;
}

struct CutResult {
  std::vector<WrittenPes> units;
  std::map<uint16_t, std::vector<int>> counters;
  std::vector<uint64_t> entries;  // PTS of the index entries
  std::vector<std::string> warnings;
  std::vector<uint64_t> video_pcrs;
};

CutResult CutStretch(const Bytes &bytes, const RangeBounds &bounds,
                     const CutProgram &program = TestProgram()) {
  CutResult result;
  ts::Indexer indexer(
      {kVideo, program.video.codec, false},
      [&](const ts::IndexEntry &entry) {
        result.entries.push_back(entry.pts);
        return true;
      },
      nullptr);
  std::FILE *file = std::tmpfile();
  if (file == nullptr) return result;
  {
    CutOutput output(fileno(file), "cut", ts::kTsPacketSize, indexer);
    RangeCutter cutter(program, bounds, output,
                       [&](const std::string &message) { result.warnings.push_back(message); });
    for (size_t at = 0; at + ts::kTsPacketSize <= bytes.size(); at += ts::kTsPacketSize) {
      cutter.OnPacket(bytes.data() + at, at);
    }
    cutter.Finish();
    output.Flush();
    indexer.Finish();
  }
  result.units = ReadBack(file, result.counters);
  result.video_pcrs = PcrsOf(file, kVideo);
  std::fclose(file);
  return result;
}

// The elementary-stream bytes of every PES of a PID, in order.
Bytes EsOf(const std::vector<WrittenPes> &units, uint16_t pid) {
  // Dropping each PES header and joining the rest shows the stream as a decoder gets it, however
  // the pictures were divided among PES packets.
  Bytes es;
  for (const WrittenPes &unit : units) {
    if (unit.pid != pid) continue;
    const ts::PesHeader header = ts::ParsePesHeader(unit.bytes.data(), unit.bytes.size());
    es.insert(es.end(), unit.bytes.begin() + static_cast<std::ptrdiff_t>(header.header_size),
              unit.bytes.end());
  }
  return es;
}

TEST(CutRange, KeepsWhatPresentsWithinTheStretchAndMovesItsTimes) {
  ts::test::StreamBuilder stream;
  const Bytes tail = {0x12, 0x34, 0x56, 0x78, 0x9A};  // the end of the picture before
  Bytes key_es = tail;
  const Bytes key_au = ts::test::H264Au(true, ts::test::Pic::kI);
  key_es.insert(key_es.end(), key_au.begin(), key_au.end());
  const uint64_t end_pts = kKeyPts + 4 * kFrame;
  // Before the keyframe: a subtitle shown before it, audio whose first two
  // frames are shown before it.
  stream.AddPes(kSubtitles, Pes(0xBD, kKeyPts - 9000, Bytes(20, 0x11), true));
  // The frames are shown at 896170, 898090, 900010 and 901930; with the keyframe at 900000 the
  // last two stay.
  stream.AddPes(kAudio, Pes(0xC0, kKeyPts - 2 * kAacFrame + 10, AdtsFrames(4), true));
  const size_t key = stream.AddPes(kVideo, Pes(0xE0, kKeyPts, key_es, false, kKeyPts - kFrame));
  // A leading picture, then a trailing one.
  stream.AddPes(kVideo, Pes(0xE0, kKeyPts - 2 * kFrame, ts::test::H264Au(false, ts::test::Pic::kB),
                            false, kKeyPts - kFrame / 2));
  // Shown at 910800, between the keyframe and the end at 914400.
  stream.AddPes(kVideo, Pes(0xE0, kKeyPts + 3 * kFrame, ts::test::H264Au(false, ts::test::Pic::kP),
                            false, kKeyPts));
  uint8_t pat_counter = 0;
  // A lone PAT placed among the pictures. The expected order has a PAT and a PMT here, after the
  // trailing picture, although the test adds no PMT.
  for (const Bytes &packet : ts::test::PacketizeSection(
           ts::kPatPid, pat_counter, ts::test::MakePatSection({{1, ts::test::kPmtPid}}))) {
    stream.AddPacket(packet);
  }
  stream.AddPes(kSubtitles, Pes(0xBD, kKeyPts + 1000, Bytes(20, 0x22), true));
  // Two frames from 907200 last until 911040, before the end, so this PES stays whole.
  stream.AddPes(kAudio, Pes(0xC0, kKeyPts + 2 * kFrame, AdtsFrames(2), true));
  // The next keyframe ends the stretch; after it, a subtitle shown later.
  const size_t next_key =
      stream.AddPes(kVideo, Pes(0xE0, end_pts, ts::test::H264Au(true, ts::test::Pic::kI), false));
  stream.AddPes(kSubtitles, Pes(0xBD, end_pts + 1000, Bytes(20, 0x33), true));
  const Bytes bytes = stream.Build();

  const CutResult cut = CutStretch(
      bytes,
      ShortStretch(stream.PositionOf(key), stream.PositionOf(next_key), bytes.size(), end_pts));
  EXPECT_TRUE(cut.warnings.empty());
  const std::vector<WrittenPes> &units = cut.units;

  std::vector<uint16_t> pids;
  for (const WrittenPes &unit : units) pids.push_back(unit.pid);
  // The first audio unit lies before the keyframe in the stream and is still kept: audio and
  // subtitles are judged by their times, not by their position alone. The subtitles at either side
  // of the stretch are missing.
  EXPECT_EQ(pids, (std::vector<uint16_t>{kAudio, kVideo, kVideo, ts::kPatPid, ts::test::kPmtPid,
                                         kSubtitles, kAudio}));
  ASSERT_EQ(units.size(), pids.size());
  auto header = [](const WrittenPes &unit) {
    return ts::ParsePesHeader(unit.bytes.data(), unit.bytes.size());
  };
  // The audio PES that straddles the keyframe keeps its last two frames.
  EXPECT_EQ(header(units[0]).pts, kKeyPts + 10 + kOffset);
  EXPECT_EQ(units[0].bytes.size(), header(units[0]).header_size + 2 * kAdtsFrameSize);
  // Dropping two frames shortens the PES, so its length field has to be rewritten to match.
  EXPECT_EQ(units[0].bytes[4] << 8 | units[0].bytes[5], units[0].bytes.size() - 6);
  // The keyframe from its access unit delimiter on, its times moved.
  const ts::PesHeader key_header = header(units[1]);
  EXPECT_EQ(key_header.pts, kKeyPts + kOffset);
  EXPECT_EQ(key_header.dts, kKeyPts - kFrame + kOffset);
  // The five tail bytes stood before key_au in the same PES; equality from the first payload byte
  // on shows that they are gone.
  EXPECT_EQ(Bytes(units[1].bytes.begin() + key_header.header_size,
                  units[1].bytes.begin() + key_header.header_size + key_au.size()),
            key_au);
  // The leading picture is gone; the trailing one follows.
  EXPECT_EQ(header(units[2]).pts, kKeyPts + 3 * kFrame + kOffset);
  EXPECT_EQ(header(units[5]).pts, kKeyPts + 1000 + kOffset);
  EXPECT_EQ(header(units[6]).pts, kKeyPts + 2 * kFrame + kOffset);
  // Counters start at 0 and run on for every PID.
  for (const auto &[pid, values] : cut.counters) {
    for (size_t i = 0; i < values.size(); ++i)
      EXPECT_EQ(values[i], static_cast<int>(i % 16)) << pid;
  }
  // A single entry at 901000: the closing keyframe is not part of the cut.
  EXPECT_EQ(cut.entries, (std::vector<uint64_t>{kKeyPts + kOffset}));
}

TEST(CutRange, PicturesSplitOverPesPacketsStayWhole) {
  // Each PES opens with the last bytes of the picture before (in decode
  // order): the keyframe's tail lies in the leading picture's PES and the
  // leading picture's tail in the trailing picture's.
  constexpr size_t kMoved = 7;
  const Bytes tail = {0x12, 0x34, 0x56, 0x78, 0x9A};
  const Bytes key = ts::test::H264Au(true, ts::test::Pic::kI);
  const Bytes leading = ts::test::H264Au(false, ts::test::Pic::kB);
  const Bytes trailing = ts::test::H264Au(false, ts::test::Pic::kP);
  const Bytes next_key = ts::test::H264Au(true, ts::test::Pic::kI);
  // Pictures must be longer than kMoved bytes for head and end to divide them into two parts that
  // join up again.
  auto head = [&](const Bytes &au) { return Bytes(au.begin(), au.end() - kMoved); };
  auto end = [&](const Bytes &au) { return Bytes(au.end() - kMoved, au.end()); };
  ts::test::StreamBuilder stream;
  const size_t first =
      stream.AddPes(kVideo, Pes(0xE0, kKeyPts, Concat({tail, head(key)}), false, kKeyPts - kFrame));
  // This PES is dropped by its time, 896400, except for its first 7 bytes, which complete the
  // keyframe.
  stream.AddPes(kVideo, Pes(0xE0, kKeyPts - kFrame, Concat({end(key), head(leading)}), false,
                            kKeyPts - kFrame / 2));
  stream.AddPes(kVideo,
                Pes(0xE0, kKeyPts + 2 * kFrame, Concat({end(leading), trailing}), false, kKeyPts));
  const size_t last = stream.AddPes(kVideo, Pes(0xE0, kKeyPts + 3 * kFrame, next_key, false));
  const Bytes bytes = stream.Build();

  const CutResult cut =
      CutStretch(bytes, ShortStretch(stream.PositionOf(first), stream.PositionOf(last),
                                     bytes.size(), kKeyPts + 3 * kFrame));
  EXPECT_TRUE(cut.warnings.empty());
  // Compared as joined bytes because the keyframe is spread over two PES packets; a leftover byte
  // of the leading picture or a lost one of the keyframe would show.
  EXPECT_EQ(EsOf(cut.units, kVideo), Concat({key, trailing}));
}

TEST(CutRange, TheLastPictureKeepsItsTailFromTheEndKeyframesPes) {
  constexpr size_t kMoved = 7;
  const Bytes key = ts::test::H264Au(true, ts::test::Pic::kI);
  const Bytes trailing = ts::test::H264Au(false, ts::test::Pic::kP);
  const Bytes next_key = ts::test::H264Au(true, ts::test::Pic::kI);
  ts::test::StreamBuilder stream;
  const size_t first = stream.AddPes(kVideo, Pes(0xE0, kKeyPts, key, false, kKeyPts - kFrame));
  stream.AddPes(kVideo, Pes(0xE0, kKeyPts + kFrame,
                            Bytes(trailing.begin(), trailing.end() - kMoved), false, kKeyPts));
  // The last 7 bytes of the trailing picture lie past the end bound, in the PES that opens the
  // next stretch.
  const Bytes next_es = Concat({Bytes(trailing.end() - kMoved, trailing.end()), next_key});
  const size_t last =
      stream.AddPes(kVideo, Pes(0xE0, kKeyPts + 2 * kFrame, next_es, false, kKeyPts + kFrame));
  const Bytes bytes = stream.Build();
  const CutResult cut =
      CutStretch(bytes, ShortStretch(stream.PositionOf(first), stream.PositionOf(last),
                                     bytes.size(), kKeyPts + 2 * kFrame));
  EXPECT_EQ(EsOf(cut.units, kVideo), Concat({key, trailing}));
  // The tail goes in a PES of its own without timestamps.
  ASSERT_EQ(cut.units.size(), 3u);
  // A PES timestamp belongs to the first picture that begins in the packet, and none begins in
  // this one.
  EXPECT_FALSE(ts::ParsePesHeader(cut.units[2].bytes.data(), cut.units[2].bytes.size()).has_pts);
}

TEST(CutRange, VideoPacketsFlaggedInErrorAreKeptAsTheIndexerTakesThem) {
  // The keyframe's PES spans three packets; its first packet, or one in the
  // middle, is flagged in error. The indexer reads such packets, so the cut
  // keeps them: it starts on the keyframe and the picture stays whole.
  const Bytes key = Concat({ts::test::H264Au(true, ts::test::Pic::kI), Bytes(400, 0x55)});
  const Bytes trailing = ts::test::H264Au(false, ts::test::Pic::kP);
  for (const size_t flagged : {size_t{0}, size_t{1}}) {
    ts::test::StreamBuilder stream;
    const size_t first = stream.AddPes(kVideo, Pes(0xE0, kKeyPts, key, false, kKeyPts - kFrame));
    stream.AddPes(kVideo, Pes(0xE0, kKeyPts + kFrame, trailing, false, kKeyPts));
    const size_t last = stream.AddPes(
        kVideo, Pes(0xE0, kKeyPts + 2 * kFrame, ts::test::H264Au(true, ts::test::Pic::kI), false));
    Bytes bytes = stream.Build();
    bytes[stream.PositionOf(first + flagged) + 1] |= 0x80;  // transport_error_indicator
    const CutResult cut =
        CutStretch(bytes, ShortStretch(stream.PositionOf(first), stream.PositionOf(last),
                                       bytes.size(), kKeyPts + 2 * kFrame));
    EXPECT_EQ(EsOf(cut.units, kVideo), Concat({key, trailing})) << flagged;
    EXPECT_EQ(cut.entries, (std::vector<uint64_t>{kKeyPts + kOffset})) << flagged;
  }
}

TEST(CutRange, StreamsWithoutTimesOnTheVideosClockAreKeptByPosition) {
  // Teletext on a clock four hours away from the video's, a stream of
  // sections (no PES), and DTS: what lies between the stretch's keyframes
  // is kept, what lies before them is not.
  constexpr uint16_t kTeletext = 0x103;
  constexpr uint16_t kSections = 0x104;
  constexpr uint16_t kDts = 0x106;
  constexpr uint64_t kFourHours = uint64_t{4} * 3600 * 90000;
  CutProgram program = TestProgram();
  program.streams = {{kTeletext, CutStreamKind::kTimed},
                     {kSections, CutStreamKind::kTimed},
                     {kDts, CutStreamKind::kTimed}};
  uint8_t section_counter = 0;
  auto add_section = [&](ts::test::StreamBuilder &stream, uint8_t table_id) {
    const Bytes section = {table_id, 0xB0, 0x05, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xAA, 0xBB};
    for (const Bytes &packet : ts::test::PacketizeSection(kSections, section_counter, section))
      stream.AddPacket(packet);
  };
  ts::test::StreamBuilder stream;
  stream.AddPes(kTeletext, Pes(0xBD, kKeyPts + kFourHours - 9000, Bytes(30, 0x10), true));
  add_section(stream, 0xFC);
  const size_t key = stream.AddPes(
      kVideo,
      Pes(0xE0, kKeyPts, ts::test::H264Au(true, ts::test::Pic::kI), false, kKeyPts - kFrame));
  stream.AddPes(kTeletext, Pes(0xBD, kKeyPts + kFourHours, Bytes(30, 0x20), true));
  add_section(stream, 0xFD);
  stream.AddPes(kDts, Pes(0xBD, kKeyPts + kFrame, Bytes(50, 0x7F), true));
  stream.AddPes(kTeletext, Pes(0xBD, kKeyPts + kFourHours + kFrame, Bytes(30, 0x30), true));
  const size_t next_key = stream.AddPes(
      kVideo, Pes(0xE0, kKeyPts + 2 * kFrame, ts::test::H264Au(true, ts::test::Pic::kI), false));
  add_section(stream, 0xFE);
  const Bytes bytes = stream.Build();
  const CutResult cut = CutStretch(bytes,
                                   ShortStretch(stream.PositionOf(key), stream.PositionOf(next_key),
                                                bytes.size(), kKeyPts + 2 * kFrame),
                                   program);
  std::vector<std::pair<uint16_t, uint8_t>> kept;  // PID and first ES or table byte
  for (const WrittenPes &unit : cut.units) {
    if (unit.pid == kVideo) continue;
    const ts::PesHeader header = ts::ParsePesHeader(unit.bytes.data(), unit.bytes.size());
    kept.emplace_back(unit.pid, header.valid ? unit.bytes[header.header_size] : unit.bytes[1]);
  }
  EXPECT_EQ(kept, (std::vector<std::pair<uint16_t, uint8_t>>{
                      {kTeletext, 0x20}, {kSections, 0xFD}, {kDts, 0x7F}, {kTeletext, 0x30}}));
}

TEST(CutRange, ThePcrOfDroppedLeadingPicturesIsKept) {
  // The leading picture's packet carries a PCR; the picture goes, its PCR
  // stays, so that the PCRs keep their spacing.
  ts::test::StreamBuilder stream;
  ts::test::PesPacketing with_pcr;
  const uint64_t first_pcr = kKeyPts - 20 * kFrame;
  with_pcr.pcr = first_pcr;
  const size_t key = stream.AddPes(
      kVideo,
      Pes(0xE0, kKeyPts, ts::test::H264Au(true, ts::test::Pic::kI), false, kKeyPts - kFrame),
      with_pcr);
  with_pcr.pcr = first_pcr + kFrame;
  stream.AddPes(kVideo,
                Pes(0xE0, kKeyPts - 2 * kFrame, ts::test::H264Au(false, ts::test::Pic::kB), false,
                    kKeyPts - kFrame / 2),
                with_pcr);
  with_pcr.pcr = first_pcr + 2 * kFrame;
  stream.AddPes(
      kVideo,
      Pes(0xE0, kKeyPts + 3 * kFrame, ts::test::H264Au(false, ts::test::Pic::kP), false, kKeyPts),
      with_pcr);
  const size_t next_key = stream.AddPes(
      kVideo, Pes(0xE0, kKeyPts + 4 * kFrame, ts::test::H264Au(true, ts::test::Pic::kI), false));
  const Bytes bytes = stream.Build();
  const CutResult cut =
      CutStretch(bytes, ShortStretch(stream.PositionOf(key), stream.PositionOf(next_key),
                                     bytes.size(), kKeyPts + 4 * kFrame));
  EXPECT_EQ(cut.video_pcrs,
            (std::vector<uint64_t>{first_pcr + kOffset, first_pcr + kFrame + kOffset,
                                   first_pcr + 2 * kFrame + kOffset}));
  EXPECT_EQ(EsOf(cut.units, kVideo), Concat({ts::test::H264Au(true, ts::test::Pic::kI),
                                             ts::test::H264Au(false, ts::test::Pic::kP)}));
}

TEST(CutOutput, ThePcrRisesAcrossJoinsByLessThan100Ms) {
  // Two stretches whose PCRs, as their timestamps move them, step from the
  // first to the second by `step`: back, not at all, forward a little or
  // much. Within each stretch the PCRs keep their 40 ms spacing.
  constexpr int64_t kMs = 90;
  constexpr int64_t kSpacing = 40 * kMs;
  struct Case {
    int64_t step;
    int64_t written;
  };
  const std::vector<Case> cases = {{-50 * kMs, 1 * kMs},
                                   {0, 1 * kMs},
                                   {20 * kMs, 20 * kMs},
                                   {300 * kMs, 40 * kMs},
                                   {-(int64_t{1} << 31), 1 * kMs}};
  for (const Case &c : cases) {
    ts::Indexer indexer(
        {kVideo, ts::VideoCodec::kH264, false}, [](const ts::IndexEntry &) { return true; },
        nullptr);
    std::FILE *file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    {
      CutOutput output(fileno(file), "cut", ts::kTsPacketSize, indexer);
      output.SetPcrPid(kVideo);
      uint8_t counter = 0;
      auto emit_pcr = [&](uint64_t pcr) {
        ts::test::PacketFlags flags;
        flags.pcr = pcr & ts::kPtsMask;
        const Bytes packet = ts::test::MakePacket(kVideo, counter++, {}, flags);
        output.Emit(packet.data(), packet.data());
      };
      const uint64_t start = 1000 * kMs;
      emit_pcr(start);
      emit_pcr(start + kSpacing);
      output.BeginStretch();
      const uint64_t joined =
          static_cast<uint64_t>(static_cast<int64_t>(start + kSpacing) + c.step);
      emit_pcr(joined);
      emit_pcr(joined + kSpacing);
      output.Flush();
    }
    const std::vector<uint64_t> pcrs = PcrsOf(file, kVideo);
    std::fclose(file);
    ASSERT_EQ(pcrs.size(), 4u) << c.step;
    const uint64_t start = 1000 * kMs;
    EXPECT_EQ(pcrs[0], start) << c.step;
    EXPECT_EQ(pcrs[1], start + kSpacing) << c.step;
    EXPECT_EQ(ts::PtsDelta(pcrs[2], pcrs[1]), c.written) << c.step;
    EXPECT_EQ(ts::PtsDelta(pcrs[3], pcrs[2]), kSpacing) << c.step;
  }
}

TEST(CutRange, AudioPesNotStartingOnAFrameIsTrimmedAtFrames) {
  // MPEG audio with two and a half frames per PES: each PES opens with the
  // end of a frame and its PTS is that of the first frame starting in it.
  // The cut keeps exactly the frames presented from the keyframe until the
  // end of the stretch, however the PES packets split them.
  constexpr size_t kFrames = 20;
  constexpr size_t kPesBytes = 5 * kMp2FrameSize / 2;
  const uint64_t audio_start = kKeyPts - 6 * kMp2Frame - 500;  // frame 7 is the first kept
  const uint64_t end_pts = kKeyPts + 20 * kFrame;              // the next keyframe
  const Bytes all = Mp2Frames(0, kFrames);
  ts::test::StreamBuilder stream;
  std::vector<size_t> pes_packets;
  size_t key = 0;
  for (size_t at = 0; at < all.size(); at += kPesBytes) {
    if (at >= 2 * kPesBytes && key == 0) {
      key = stream.AddPes(kVideo, Pes(0xE0, kKeyPts, ts::test::H264Au(true, ts::test::Pic::kI),
                                      false, kKeyPts - kFrame));
    }
    const size_t first_frame = (at + kMp2FrameSize - 1) / kMp2FrameSize;
    const Bytes es(all.begin() + static_cast<std::ptrdiff_t>(at),
                   all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), at + kPesBytes)));
    stream.AddPes(kAudio, Pes(0xC0, audio_start + first_frame * kMp2Frame, es, true));
  }
  const size_t next_key =
      stream.AddPes(kVideo, Pes(0xE0, end_pts, ts::test::H264Au(true, ts::test::Pic::kI), false));
  const Bytes bytes = stream.Build();
  // The stretch ends after frame 13 starts: frames 7 to 13 are kept.
  const uint64_t stretch_end = audio_start + 13 * kMp2Frame + 1;
  RangeBounds bounds =
      ShortStretch(stream.PositionOf(key), stream.PositionOf(next_key), bytes.size(), stretch_end);
  bounds.window_begin = 0;
  const CutResult cut = CutStretch(bytes, bounds);
  EXPECT_EQ(EsOf(cut.units, kAudio), Mp2Frames(7, 7));
  const auto first_audio = std::find_if(cut.units.begin(), cut.units.end(),
                                        [](const WrittenPes &unit) { return unit.pid == kAudio; });
  ASSERT_NE(first_audio, cut.units.end());
  const ts::PesHeader header =
      ts::ParsePesHeader(first_audio->bytes.data(), first_audio->bytes.size());
  EXPECT_EQ(header.pts, audio_start + 7 * kMp2Frame + kOffset);
}

TEST(CutRange, AJoinedKeyframeStartsItsCodedSequenceAfresh) {
  // HEVC: an end of sequence before the joined CRA picture, so that its
  // picture order counts do not continue those before; MPEG-2: an open
  // GOP gets broken_link; a closed one, and H.264, stay as they are. The
  // first stretch of a cut changes nothing.
  struct Case {
    ts::VideoCodec codec;
    uint8_t stream_type;
    Bytes key;
    bool joined;
    Bytes wanted;  // the video ES of the cut
  };
  const Bytes cra = ts::test::HevcAu(21, ts::test::Pic::kI);
  // closed_gop 0x40 and broken_link 0x20 in the GOP header's fourth byte.
  Bytes open_gop = ts::test::Mpeg2Au(ts::test::Pic::kI, true, true);
  Bytes broken = open_gop;
  Bytes closed = open_gop;
  for (size_t at = 0; at + 8 <= open_gop.size(); ++at) {
    if (open_gop[at] == 0 && open_gop[at + 1] == 0 && open_gop[at + 2] == 1 &&
        open_gop[at + 3] == 0xB8) {
      open_gop[at + 7] &= 0x9F;
      broken[at + 7] = static_cast<uint8_t>((open_gop[at + 7]) | 0x20);
      closed[at + 7] = static_cast<uint8_t>((open_gop[at + 7]) | 0x40);
    }
  }
  const Bytes idr = ts::test::H264Au(true, ts::test::Pic::kI);
  const Bytes recovery = ts::test::H264Au(false, ts::test::Pic::kI, true);
  const Bytes end_of_sequence = {0, 0, 1, 0x48, 0x01};
  const std::vector<Case> cases = {
      {ts::VideoCodec::kHevc, 0x24, cra, true, Concat({end_of_sequence, cra})},
      {ts::VideoCodec::kHevc, 0x24, cra, false, cra},
      {ts::VideoCodec::kMpeg2, 0x02, open_gop, true, broken},
      {ts::VideoCodec::kMpeg2, 0x02, open_gop, false, open_gop},
      {ts::VideoCodec::kMpeg2, 0x02, closed, true, closed},
      {ts::VideoCodec::kH264, 0x1B, idr, true, idr},
      {ts::VideoCodec::kH264, 0x1B, recovery, true, recovery},
  };
  for (const Case &c : cases) {
    CutProgram program = TestProgram();
    program.video = {kVideo, c.stream_type, c.codec, 1};
    ts::test::StreamBuilder stream;
    const size_t key = stream.AddPes(kVideo, Pes(0xE0, kKeyPts, c.key, false, kKeyPts - kFrame));
    const size_t next_key = stream.AddPes(kVideo, Pes(0xE0, kKeyPts + kFrame, c.key, false));
    const Bytes bytes = stream.Build();
    RangeBounds bounds = ShortStretch(stream.PositionOf(key), stream.PositionOf(next_key),
                                      bytes.size(), kKeyPts + kFrame);
    bounds.joined = c.joined;
    const CutResult cut = CutStretch(bytes, bounds, program);
    EXPECT_EQ(EsOf(cut.units, kVideo), c.wanted)
        << static_cast<int>(c.codec) << (c.joined ? " joined" : "");
    EXPECT_EQ(cut.entries, (std::vector<uint64_t>{kKeyPts + kOffset}))
        << static_cast<int>(c.codec) << (c.joined ? " joined" : "");
  }
}

}  // namespace
}  // namespace vz::tool
