// Copies one stretch of a recording into a cut: the video PES packets from
// the keyframe on and before the end keyframe (leading pictures that refer
// to the GOP before dropped, and the tail of an earlier picture at the start
// of the first PES), the audio whose frames present within the video's time
// (PES packets split at frame boundaries), subtitles and teletext whose PTS
// lies within it, and the PCR; with every timestamp moved by the stretch's
// offset. A PacketReader sink over a window of the input a little wider
// than the stretch, since audio is multiplexed ahead of or behind its video.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cut/output.h"
#include "cut/program.h"
#include "ts/packet.h"
#include "ts/ts_constants.h"

namespace vz::tool {

// Byte positions in the input and 33-bit times of one stretch.
struct RangeBounds {
  uint64_t window_begin = 0;    // a packet start at or before `start`
  uint64_t start = 0;           // the keyframe's PES
  uint64_t near_start_end = 0;  // audio starting before here is checked against first_pts
  uint64_t near_end_begin = 0;  // audio starting from here on is checked against end_pts
  uint64_t end = 0;             // video stops before this byte
  uint64_t window_end = 0;      // nothing at or after this byte is looked at
  uint64_t leading_limit = 0;   // leading pictures are looked for before this byte
  bool to_file_end = false;     // `end` is the end of the input
  uint64_t first_pts = 0;       // the keyframe's PTS
  uint64_t key_dts = 0;         // its DTS, later where dropped leading pictures free the room
  uint64_t end_pts = 0;         // where the last picture's presentation ends
  uint64_t pts_offset = 0;      // added to every timestamp, modulo 2^33
};

class RangeCutter {
 public:
  using WarningSink = std::function<void(const std::string &message)>;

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
  enum class Role : uint8_t { kNone, kVideo, kPcr, kPat, kBuffered };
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

  // The last packet of a PID, to tell a repeated packet from a new one.
  struct Repeats {
    bool have = false;
    std::array<uint8_t, ts::kTsPacketSize> last{};
    bool IsRepeat(const uint8_t *packet);
  };

  struct BufferedPes {
    CutStream stream;
    Repeats repeats;
    bool active = false;
    uint64_t start = 0;
    size_t expected = 0;           // PES bytes from its length field; 0: until the next start
    std::vector<uint8_t> packets;  // input packets as prefixed records
    std::vector<uint8_t> payload;
  };

  const uint8_t *Prefix(const uint8_t *packet) const {
    return packet_size_ == ts::kM2tsPacketSize ? packet - ts::kM2tsPrefixSize : packet;
  }
  void StoreRecord(std::vector<uint8_t> &records, const uint8_t *packet) const;
  void OnVideo(const uint8_t *packet, uint64_t position);
  void OnBuffered(BufferedPes &pes, const uint8_t *packet, uint64_t position);
  void EmitShifted(const uint8_t *packet, const uint8_t *prefix);
  void OnVideoAfterEnd(const uint8_t *packet, uint64_t position);
  void StartHead(Head head, const ts::PacketView &view);
  void AddHead(const uint8_t *packet);
  void CutInAt(size_t begin, bool keyframe);
  void WriteTail(size_t size);
  void FlushHead();
  void DropHead();
  void CompletePes(BufferedPes &pes);
  bool KeepAt(const BufferedPes &pes, uint64_t pts) const;
  void EmitPesPackets(const BufferedPes &pes);
  void EmitPartialPes(const BufferedPes &pes, size_t header_size, size_t from, size_t to,
                      uint64_t pts_delta);

  const CutProgram &program_;
  RangeBounds bounds_;
  CutOutput &output_;
  WarningSink warn_;
  size_t packet_size_ = ts::kTsPacketSize;
  std::array<Role, ts::kMaxPid + 1> roles_{};
  std::vector<BufferedPes> buffered_;
  std::array<uint8_t, ts::kMaxPid + 1> buffered_index_{};

  Repeats video_repeats_;
  bool drop_pes_ = false;
  Head head_ = Head::kNone;
  bool tail_done_ = false;
  std::vector<uint8_t> head_packets_;
  std::vector<uint8_t> head_es_;
  size_t head_header_size_ = 0;
  size_t head_skip_ = 0;  // PES header bytes not yet passed
};

}  // namespace vz::tool
