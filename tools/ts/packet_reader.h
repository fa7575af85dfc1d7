// Splits a byte stream into transport packets of 188 bytes or of 192 bytes
// (M2TS), finds the packet size and the first packet by a run of sync bytes,
// and finds the packets again after garbage or a lost sync byte.
//
// The reader works on a window of contiguous bytes: Process() consumes what
// it can and the caller hands the rest back, followed by more data, on the
// next call. Nothing is copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ts/ts_constants.h"

namespace vz::ts {

// Sync bytes at this many consecutive packet starts make a packet grid.
inline constexpr size_t kSyncRun = 5;
// A stream shorter than the run counts from its first byte on when it holds
// this many whole packets: one sync byte alone says too little.
inline constexpr size_t kShortStreamRun = 2;
// The most bytes Process() may leave unconsumed while waiting for more.
inline constexpr size_t kReaderLookahead = kSyncRun * kMaxPacketSize;

// Sink interface, called inline:
//   void OnPacket(const uint8_t *ts_packet, uint64_t position);
//     ts_packet: the 188 bytes from the sync byte; position: where the packet
//     starts in the stream (at the M2TS prefix for 192-byte packets).
//   void OnSyncFound(uint64_t position, size_t packet_size, uint64_t skipped);
//   void OnSyncLost(uint64_t position);
//   optionally void OnBatchEnd(): Process() returns; the packets it passed
//     are readable until then.
//   optionally size_t TakePackets(const uint8_t *first, size_t count,
//                                 size_t stride, uint64_t position):
//     count packets follow, stride bytes apart, the first (its sync byte
//     checked) at first and `position`. The sink takes as many of the
//     leading ones as it can handle in one step, checking their sync bytes,
//     and returns how many; the others go to OnPacket().
class PacketReader {
 public:
  // data[0] is the stream byte at `position`. at_end: no more bytes follow.
  // Returns the number of bytes consumed; without at_end fewer than
  // kReaderLookahead bytes are left.
  template <class Sink>
  size_t Process(const uint8_t *data, size_t size, uint64_t position, bool at_end, Sink &sink);

  size_t packet_size() const { return packet_size_; }
  bool synced() const { return synced_; }
  uint64_t packets() const { return packets_; }
  uint64_t sync_losses() const { return sync_losses_; }
  uint64_t skipped_bytes() const { return skipped_total_; }

 private:
  enum class Match { kYes, kNo, kNeedMore };

  // A run of kSyncRun sync bytes; at the end of a stream that was in sync
  // before, or that is shorter than the run from its first byte on, as
  // many as there are whole packets left.
  Match MatchRun(const uint8_t *data, size_t size, size_t at, size_t packet_size, bool at_end,
                 bool at_stream_start) const;
  static size_t PrefixFor(size_t packet_size) {
    return packet_size == kM2tsPacketSize ? kM2tsPrefixSize : 0;
  }

  size_t packet_size_ = 0;
  bool synced_ = false;
  bool ever_synced_ = false;
  uint64_t skipped_ = 0;  // bytes passed over in the current hunt
  uint64_t skipped_total_ = 0;
  uint64_t packets_ = 0;
  uint64_t sync_losses_ = 0;
};

inline PacketReader::Match PacketReader::MatchRun(const uint8_t *data, size_t size, size_t at,
                                                  size_t packet_size, bool at_end,
                                                  bool at_stream_start) const {
  const size_t prefix = PrefixFor(packet_size);
  const size_t whole_packets = (size - at) / packet_size;
  size_t needed = kSyncRun;
  if (whole_packets < kSyncRun) {
    if (!at_end) return Match::kNeedMore;
    const size_t least = ever_synced_ ? 1 : at_stream_start ? kShortStreamRun : kSyncRun;
    if (whole_packets < least) return Match::kNo;
    needed = whole_packets;
  }
  for (size_t k = 0; k < needed; ++k) {
    if (data[at + k * packet_size + prefix] != kSyncByte) return Match::kNo;
  }
  return Match::kYes;
}

template <class Sink>
size_t PacketReader::Process(const uint8_t *data, size_t size, uint64_t position, bool at_end,
                             Sink &sink) {
  size_t at = 0;
  while (at < size) {
    if (synced_) {
      // The hot loop: one sync byte check per packet.
      const size_t step = packet_size_;
      const size_t prefix = PrefixFor(step);
      const size_t start = at;
      while (size - at >= step && data[at + prefix] == kSyncByte) {
        sink.OnPacket(data + at + prefix, position + at);
        at += step;
        if constexpr (requires { sink.TakePackets(data, size, step, position); }) {
          if (size - at >= step)
            at += step *
                  sink.TakePackets(data + at + prefix, (size - at) / step, step, position + at);
        }
      }
      packets_ += (at - start) / step;
      if (size - at < step) break;
      synced_ = false;
      ++sync_losses_;
      sink.OnSyncLost(position + at);
      continue;
    }
    // Hunting: a grid of either size may start at `at`; the M2TS grid's sync
    // byte sits kM2tsPrefixSize bytes in.
    bool need_more = false;
    bool found = false;
    for (const size_t candidate : {kTsPacketSize, kM2tsPacketSize}) {
      const Match match = MatchRun(data, size, at, candidate, at_end, position + at == 0);
      if (match == Match::kYes) {
        packet_size_ = candidate;
        found = true;
        break;
      }
      need_more = need_more || match == Match::kNeedMore;
    }
    if (found) {
      synced_ = true;
      ever_synced_ = true;
      sink.OnSyncFound(position + at, packet_size_, skipped_);
      skipped_total_ += skipped_;
      skipped_ = 0;
      continue;
    }
    if (need_more) break;
    // Jump to the next byte that could start either grid.
    const size_t search_from = at + 1;
    const void *next = search_from < size
                           ? std::memchr(data + search_from, kSyncByte, size - search_from)
                           : nullptr;
    // Without a sync byte in sight, the last bytes may still open an M2TS
    // packet whose sync byte has not arrived yet.
    size_t next_at = size;
    if (!at_end)
      next_at = size - search_from > kM2tsPrefixSize ? size - kM2tsPrefixSize : search_from;
    if (next != nullptr) {
      const size_t sync_at = static_cast<size_t>(static_cast<const uint8_t *>(next) - data);
      // The sync byte may belong to a 188 grid here or to an M2TS grid that
      // started kM2tsPrefixSize bytes earlier.
      next_at = sync_at >= search_from + kM2tsPrefixSize ? sync_at - kM2tsPrefixSize : search_from;
    }
    skipped_ += next_at - at;
    at = next_at;
  }
  if (at_end && at < size && !synced_) {
    skipped_ += size - at;
    at = size;
  }
  if constexpr (requires { sink.OnBatchEnd(); }) sink.OnBatchEnd();
  return at;
}

}  // namespace vz::ts
