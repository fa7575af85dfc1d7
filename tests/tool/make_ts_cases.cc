// Writes small transport streams whose program tables change on the way,
// for the stream tests of mpegidx:
//   pmt_late.ts       PMT version 1 adds a second video PID (0x200)
//   pmt_move.ts       the program's video moves from 0x100 to 0x200
//   pmt_move_back.ts  ... and back to 0x100
// Each part is three H.264 keyframes, one PES each; after the first part
// come null packets, so that the next PMT version lies past the first
// reads of the stream. And two streams of other faults:
//   pmt_bad_crc.ts    a PMT over three packets whose CRC fails in every copy
//   four_packets.ts   PAT, PMT and a keyframe in two packets: four in all
//   make_ts_cases OUTDIR
#include <cstdio>
#include <string>
#include <vector>

#include "ts_builder.h"

namespace vz::ts::test {
namespace {

constexpr uint16_t kOtherVideoPid = 0x200;
constexpr uint64_t kFrame = 3600;
constexpr int kFramesPerPart = 3;
constexpr size_t kFillerPackets = 8000;  // 1.5 MB
constexpr uint16_t kNullPid = 0x1FFF;

void AddTables(StreamBuilder &builder, const std::vector<Stream> &streams, uint8_t version) {
  for (const Bytes &packet :
       PacketizeSection(0, builder.continuity(0), MakePatSection({{1, kPmtPid}})))
    builder.AddPacket(packet);
  for (const Bytes &packet : PacketizeSection(kPmtPid, builder.continuity(kPmtPid),
                                              MakePmtSection(1, streams, version))) {
    builder.AddPacket(packet);
  }
}

void AddFrames(StreamBuilder &builder, uint16_t pid, uint64_t &pts) {
  for (int i = 0; i < kFramesPerPart; ++i, pts += kFrame) {
    PesPacketing how;
    how.random_access = true;
    builder.AddPes(pid, MakePes({kVideoStreamId, true, pts, false, 0}, H264Au(true, Pic::kI)), how);
  }
}

void AddFiller(StreamBuilder &builder) {
  for (size_t i = 0; i < kFillerPackets; ++i) {
    builder.AddPacket(MakePacket(kNullPid, builder.continuity(kNullPid)++, Bytes(184, 0xFF), {}));
  }
}

// Three keyframes, each after the PAT and a PMT that lists, besides the
// video and audio, enough teletext streams to span three packets, and
// whose CRC is wrong.
StreamBuilder BadCrcPmtStream(const std::vector<Stream> &streams) {
  constexpr uint16_t kFirstTeletextPid = 0x300;
  constexpr uint16_t kTeletextStreams = 72;
  std::vector<Stream> listed = streams;
  for (uint16_t i = 0; i < kTeletextStreams; ++i)
    listed.push_back({0x06, static_cast<uint16_t>(kFirstTeletextPid + i)});
  Bytes pmt = MakePmtSection(1, listed);
  pmt.back() ^= 0xFF;
  StreamBuilder builder;
  uint64_t pts = 900000;
  for (int i = 0; i < kFramesPerPart; ++i, pts += kFrame) {
    for (const Bytes &packet :
         PacketizeSection(0, builder.continuity(0), MakePatSection({{1, kPmtPid}})))
      builder.AddPacket(packet);
    const std::vector<Bytes> pmt_packets =
        PacketizeSection(kPmtPid, builder.continuity(kPmtPid), pmt);
    for (const Bytes &packet : pmt_packets) builder.AddPacket(packet);
    if (pmt_packets.size() != 3)
      std::fprintf(stderr, "the PMT spans %zu packets\n", pmt_packets.size());
    PesPacketing how;
    how.random_access = true;
    builder.AddPes(kVideoPid, MakePes({kVideoStreamId, true, pts, false, 0}, H264Au(true, Pic::kI)),
                   how);
  }
  return builder;
}

// The tables and the first two packets of a keyframe's PES.
StreamBuilder FourPacketStream(const std::vector<Stream> &streams) {
  constexpr size_t kPesBytes = 182 + 184;  // the first packet has an adaptation field
  StreamBuilder builder;
  AddTables(builder, streams, 0);
  const Bytes pes = MakePes({kVideoStreamId, true, 900000, false, 0}, H264Au(true, Pic::kI));
  PesPacketing how;
  how.random_access = true;
  builder.AddPes(kVideoPid, Bytes(pes.begin(), pes.begin() + kPesBytes), how);
  return builder;
}

bool Write(const std::string &path, const StreamBuilder &builder) {
  const Bytes stream = builder.Build();
  std::FILE *file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool ok = std::fwrite(stream.data(), 1, stream.size(), file) == stream.size();
  return std::fclose(file) == 0 && ok;
}

int Main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_ts_cases OUTDIR\n");
    return 2;
  }
  const std::string out = argv[1];
  const Stream first{0x1B, kVideoPid};
  const Stream second{0x1B, kOtherVideoPid};
  const Stream audio{0x0F, kAudioPid};

  StreamBuilder late;
  uint64_t pts = 900000;
  AddTables(late, {first, audio}, 0);
  AddFrames(late, kVideoPid, pts);
  AddFiller(late);
  AddTables(late, {first, second, audio}, 1);
  AddFrames(late, kVideoPid, pts);
  AddFrames(late, kOtherVideoPid, pts);

  StreamBuilder move;
  pts = 900000;
  AddTables(move, {first, audio}, 0);
  AddFrames(move, kVideoPid, pts);
  AddFiller(move);
  AddTables(move, {second, audio}, 1);
  AddFrames(move, kOtherVideoPid, pts);

  StreamBuilder back = move;
  AddTables(back, {first, audio}, 2);
  AddFrames(back, kVideoPid, pts);

  const bool ok = Write(out + "/pmt_late.ts", late) && Write(out + "/pmt_move.ts", move) &&
                  Write(out + "/pmt_move_back.ts", back) &&
                  Write(out + "/pmt_bad_crc.ts", BadCrcPmtStream({first, audio})) &&
                  Write(out + "/four_packets.ts", FourPacketStream({first, audio}));
  if (!ok) std::perror(out.c_str());
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace vz::ts::test

int main(int argc, char **argv) { return vz::ts::test::Main(argc, argv); }
