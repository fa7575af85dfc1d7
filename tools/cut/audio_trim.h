// The streams of a cut beside its video: audio whose frames present within
// the video's time (PES packets split at frame boundaries); subtitles,
// teletext and other streams by whole PES packets whose PTS lies within it,
// or by their place in the input where they have no PTS on the video's
// clock; with every timestamp moved by the stretch's offset. Each PES is
// held back until it ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cut/output.h"
#include "cut/pes_packets.h"
#include "cut/program.h"
#include "cut/stretch.h"

namespace vz::tool {

class AudioTrimmer {
 public:
  using WarningSink = std::function<void(const std::string &message)>;

  AudioTrimmer(const CutStream &stream, const RangeBounds &bounds, CutOutput &output,
               WarningSink warn);

  // packet: the sync byte of a packet of this stream, read with packet_size.
  void OnPacket(const uint8_t *packet, uint64_t position, size_t packet_size);
  // The window is done: a PES still open is ended or dropped.
  void Finish();

 private:
  bool KeepAt(uint64_t pts) const;
  void CompletePes();
  void EmitPesPackets();
  void EmitPartialPes(size_t header_size, size_t from, size_t to, uint64_t pts_delta);
  // payload_[from, to) in a PES without timestamps.
  void EmitUntimed(size_t from, size_t to);

  CutStream stream_;
  RangeBounds bounds_;
  CutOutput &output_;
  WarningSink warn_;
  PacketRepeats repeats_;
  bool active_ = false;
  bool passthrough_ = false;     // the unit in progress is no PES
  bool previous_whole_ = false;  // the PES before was written to its last byte
  uint64_t start_ = 0;
  size_t expected_ = 0;           // PES bytes from its length field; 0: until the next start
  std::vector<uint8_t> packets_;  // input packets as records
  std::vector<uint8_t> payload_;
};

}  // namespace vz::tool
