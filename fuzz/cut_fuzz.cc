// Fuzz target for the cutting pieces of mpegidx: arbitrary bytes, taken as a
// transport stream, go through RangeCutter into CutOutput and the indexer,
// with the stretch's positions and times drawn from the input (H.264 with
// its slices rewritten as at a range's start, or not); the audio frame
// parser gets the bytes too.
//
// Invariants checked on every input (a failure aborts):
//   - the cut is whole packets, each with its sync byte;
//   - every PID's continuity counter runs on from 0 over its payload packets;
//   - index entries lie inside the cut, at packet starts, in order;
//   - audio frames found cover the bytes they were split from, in order.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "cut/audio_frames.h"
#include "cut/output.h"
#include "cut/program.h"
#include "cut/range.h"
#include "indexing/indexer.h"
#include "memory_reads.h"
#include "ts/packet.h"
#include "ts/packet_pump.h"

namespace {

using vz::tool::CutOutput;
using vz::tool::CutProgram;
using vz::tool::CutStreamKind;
using vz::tool::RangeBounds;
using vz::tool::RangeCutter;

// Cuts a stretch out of the input twice, each time under a layout hashed from its first bytes and
// size, then reads the cut back from a temporary file and checks it. The pump hands packets to the
// cutter, which writes through the output; the output holds the indexer, whose entry positions are
// collected for the check. The audio splitter gets the same bytes on its own.
constexpr uint16_t kVideoPid = 0x100;
constexpr uint16_t kAudioPid = 0x101;
constexpr uint16_t kTextPid = 0x102;
constexpr uint16_t kPmtPid = 0x1000;
constexpr size_t kReadPiece = 4096;
constexpr uint64_t kPtsMask = (uint64_t{1} << 33) - 1;

void Require(bool condition, const char *what) {
  if (condition) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// 64-bit FNV-1a over the first bytes and the size: the stretch's layout.
uint64_t Draw(const uint8_t *data, size_t size, uint64_t salt) {
  // Only the first 64 bytes are hashed, so the size is mixed in to give longer inputs with the
  // same beginning different draws.
  uint64_t hash = 14695981039346656037ull ^ salt ^ size;
  for (size_t i = 0; i < std::min<size_t>(size, 64); ++i)
    hash = (hash ^ data[i]) * 1099511628211ull;
  return hash;
}

// Positions are whole numbers of packets. For 1000 bytes in 188-byte packets, packets is 6, so
// start is at most 940 and end at most 1880: the stretch may be empty or reach past the input.
RangeBounds BoundsFrom(uint64_t draw, size_t size, size_t packet_size) {
  const uint64_t packets = size / packet_size + 1;
  // The shift masks no high bits, so the picks share bits and are not independent.
  auto pick = [&](int shift, uint64_t range) { return (draw >> shift) % (range == 0 ? 1 : range); };
  RangeBounds bounds;
  bounds.start = pick(0, packets) * packet_size;
  bounds.end = bounds.start + pick(12, packets) * packet_size;
  // Clamped because the arithmetic is unsigned: with start at 376 and a pick of 5 packets (940
  // bytes), the window begins at 0.
  bounds.window_begin = bounds.start - std::min<uint64_t>(bounds.start, pick(24, 8) * packet_size);
  bounds.window_end = bounds.end + pick(28, 8) * packet_size;
  bounds.near_start_end = bounds.start + pick(32, 16) * packet_size;
  bounds.near_end_begin = bounds.end - std::min<uint64_t>(bounds.end, pick(36, 16) * packet_size);
  bounds.leading_limit = bounds.start + pick(40, 32) * packet_size;
  bounds.to_file_end = pick(45, 2) == 1;
  bounds.first_pts = (draw * 2654435761u) & kPtsMask;
  // The mask wraps times at 33 bits: 100 less 5000 becomes 2^33 - 4900. Likewise end_pts can come
  // out below first_pts.
  bounds.key_dts = (bounds.first_pts - pick(46, 10000)) & kPtsMask;
  bounds.end_pts = (bounds.first_pts + pick(50, 900000)) & kPtsMask;
  bounds.pts_offset = (draw >> 7) & kPtsMask;
  return bounds;
}

void CheckCut(std::FILE *file, size_t packet_size, const std::vector<uint64_t> &entries) {
  std::fseek(file, 0, SEEK_END);
  const long end = std::ftell(file);
  Require(end >= 0 && static_cast<size_t>(end) % packet_size == 0, "the cut is whole packets");
  std::fseek(file, 0, SEEK_SET);
  std::vector<uint8_t> bytes(static_cast<size_t>(end));
  Require(std::fread(bytes.data(), 1, bytes.size(), file) == bytes.size(), "the cut reads back");
  // An M2TS packet has its extra bytes in front of the sync byte; for plain packets the prefix is
  // 0.
  const size_t prefix = packet_size - vz::ts::kTsPacketSize;
  std::map<uint16_t, int> counters;
  for (size_t at = 0; at < bytes.size(); at += packet_size) {
    const uint8_t *packet = bytes.data() + at + prefix;
    Require(packet[0] == vz::ts::kSyncByte, "every packet has its sync byte");
    // Packets without payload do not advance the continuity counter.
    if ((packet[3] & vz::ts::kPayloadBit) == 0) continue;
    // A PID seen for the first time is entered with 0, so its first payload packet must carry 0.
    int &next = counters.try_emplace(vz::ts::PacketPid(packet), 0).first->second;
    Require((packet[3] & vz::ts::kContinuityMask) == next, "counters run on");
    next = (next + 1) % 16;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    Require(entries[i] < bytes.size() && entries[i] % packet_size == 0, "entries at packets");
    // Strictly greater, so two entries at one packet fail too.
    Require(i == 0 || entries[i] > entries[i - 1], "entries in order");
  }
}

void Cut(const uint8_t *data, size_t size, uint64_t draw) {
  const size_t packet_size = (draw >> 60) & 1 ? vz::ts::kM2tsPacketSize : vz::ts::kTsPacketSize;
  CutProgram program;
  program.video = {kVideoPid, 0x1B, static_cast<vz::ts::VideoCodec>(draw % 3 + 1), 1};
  program.pmt_pid = kPmtPid;
  program.pcr_pid = kVideoPid;
  program.packet_size = packet_size;
  program.streams = {{kAudioPid, CutStreamKind::kAudio}, {kTextPid, CutStreamKind::kTimed}};
  program.pat = {0x00, 0xB0, 0x0D, 0, 1, 0xC1, 0, 0, 0, 1, 0xF0, 0x00, 0, 0, 0, 0};
  program.pmt = {0x02, 0xB0, 0x0D, 0, 1, 0xC1, 0, 0, 0xE1, 0x00, 0xF0, 0x00, 0, 0, 0, 0};
  const RangeBounds bounds = BoundsFrom(draw, size, packet_size);

  std::vector<uint64_t> entries;
  vz::ts::Indexer indexer({kVideoPid, program.video.codec, false},
                          [&entries](const vz::ts::IndexEntry &entry) {
                            entries.push_back(entry.position);
                            return true;
                          },
                          {});
  std::FILE *file = std::tmpfile();
  Require(file != nullptr, "a temporary file");
  {
    CutOutput output(fileno(file), "cut", packet_size, indexer);
    output.StartWithTables(kPmtPid, program.pat, program.pmt);
    // H.264 slices rewritten as a range's start: PES packets held, edited
    // and put back into their packets.
    if (program.video.codec == vz::ts::VideoCodec::kH264 && ((draw >> 58) & 1) != 0)
      output.SpliceH264(kVideoPid);
    RangeCutter cutter(program, bounds, output, [](const std::string &) {});
    vz::ts::PacketPump pump(kReadPiece);
    pump.Pump(vz::fuzz::MemoryReads(data, size, kReadPiece), cutter);
    pump.Finish(cutter);
    cutter.Finish();
    output.Flush();
    indexer.Finish();
  }
  CheckCut(file, packet_size, entries);
  std::fclose(file);
}

void SplitAudio(const uint8_t *data, size_t size) {
  std::vector<vz::tool::AudioFrame> frames;
  if (!vz::tool::SplitAudioFrames(data, size, frames)) return;
  size_t next = 0;
  for (const vz::tool::AudioFrame &frame : frames) {
    // Frames of 100 and 50 bytes need offsets 0 and 100 and an input of 150.
    Require(frame.offset == next && frame.size > 0, "frames follow each other");
    next += frame.size;
  }
  Require(next == size, "frames cover the bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  for (uint64_t salt = 0; salt < 2; ++salt) Cut(data, size, Draw(data, size, salt));
  SplitAudio(data, size);
  return 0;
}
