// Copies one stretch of a recording into a cut: the video PES packets from
// the keyframe on and before the end keyframe (leading pictures that refer
// to the GOP before dropped, and the tail of an earlier picture at the start
// of the first PES), the streams beside it (AudioTrimmer), and the PCR; with
// every timestamp moved by the stretch's offset. A PacketReader sink over a
// window of the input a little wider than the stretch, since audio is
// multiplexed ahead of or behind its video.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cut/audio_trim.h"
#include "cut/output.h"
#include "cut/pes_packets.h"
#include "cut/program.h"
#include "cut/stretch.h"
#include "ts/packet.h"
#include "ts/ts_constants.h"

namespace vz::tool {

class RangeCutter {
 public:
  using WarningSink = AudioTrimmer::WarningSink;

  RangeCutter(const CutProgram &program, const RangeBounds &bounds, CutOutput &output,
              WarningSink warn);

  void OnPacket(const uint8_t *packet, uint64_t position);
  void OnSyncFound(uint64_t /*position*/, size_t packet_size, uint64_t /*skipped*/) {
    packet_size_ = packet_size;
  }
  void OnSyncLost(uint64_t /*position*/) {}
  // The window is done: PES packets still open are ended or dropped.
  void Finish();

 private:
  enum class Role : uint8_t { kNone, kVideo, kPcr, kPat, kBeside };
  // The head of a video PES held back until the picture that starts in it
  // is found, since a PES may open with the tail of the picture before:
  //   kCutIn: the first PES of the stretch, written from its keyframe on;
  //   kCutOut: the end keyframe's PES, of which only the tail of the last
  //     picture before it is written;
  //   kTailOnly: a dropped leading picture's PES, of which only the tail of
  //     the kept picture before it is written;
  //   kResume: the first PES kept after dropped ones, written from its own
  //     picture on, without the dropped picture's tail.
  enum class Head : uint8_t { kNone, kCutIn, kCutOut, kTailOnly, kResume };

  const uint8_t *Prefix(const uint8_t *packet) const { return InputPrefix(packet, packet_size_); }
  void OnVideo(const uint8_t *packet, uint64_t position);
  void EmitShifted(const uint8_t *packet, const uint8_t *prefix) {
    output_.EmitShifted(packet, prefix, bounds_.pts_offset);
  }
  void OnVideoAfterEnd(const uint8_t *packet, uint64_t position);
  void KeepPcr(const uint8_t *packet, const uint8_t *prefix);
  void KeepHeadPcrs(size_t first_record);
  void StartHead(Head head, const ts::PacketView &view);
  void AddHead(const uint8_t *packet);
  void CutInAt(size_t begin, bool keyframe, size_t inserted);
  void WriteTail(size_t size);
  void FlushHead();
  void DropHead();

  const CutProgram &program_;
  RangeBounds bounds_;
  CutOutput &output_;
  WarningSink warn_;
  size_t packet_size_ = ts::kTsPacketSize;
  std::array<Role, ts::kMaxPid + 1> roles_{};
  std::vector<AudioTrimmer> beside_;  // the streams beside the video
  std::array<uint8_t, ts::kMaxPid + 1> beside_index_{};

  PacketRepeats video_repeats_;
  bool drop_pes_ = false;
  Head head_ = Head::kNone;
  bool tail_done_ = false;
  std::vector<uint8_t> head_packets_;
  std::vector<uint8_t> head_es_;
  size_t head_header_size_ = 0;
  size_t head_skip_ = 0;  // PES header bytes not yet passed
};

}  // namespace vz::tool
