// Turns the packets of one video PID into index entries: assembles PES
// headers, finds each access unit's first picture in the elementary stream,
// keeps the timeline continuous and emits an entry when an access unit that
// is a random-access point (or any unit with a PTS, in all-frames mode)
// ends, since only then is its size known.
//
// A PacketReader sink. Memory is fixed: a few small buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "packet.h"
#include "pes.h"
#include "picture_parser.h"
#include "start_code_scanner.h"
#include "tag.h"
#include "timeline.h"

namespace vz::ts {

struct IndexerOptions {
  uint16_t pid = 0;
  VideoCodec codec = VideoCodec::kNone;
  bool all_frames = false;
};

struct IndexEntry {
  uint64_t pts = 0;           // as read: 33 bits
  uint64_t relative_pts = 0;  // on the continuous timeline
  uint64_t position = 0;      // first packet of the PES
  uint64_t base_increment = 0;
  TagFields fields;
  uint32_t tag = 0;
};

struct IndexerStats {
  uint64_t packets = 0;
  uint64_t video_packets = 0;
  uint64_t pes_headers = 0;
  uint64_t invalid_pes_headers = 0;
  uint64_t access_units = 0;
  uint64_t entries = 0;
  uint64_t continuity_errors = 0;
  uint64_t transport_errors = 0;
  uint64_t scrambled_packets = 0;
  uint64_t timeline_breaks = 0;
  uint64_t wraps = 0;
  uint64_t sync_losses = 0;
  uint64_t skipped_bytes = 0;
};

// Warnings past this many of one kind are only counted.
inline constexpr uint64_t kMaxWarningsPerKind = 5;

class Indexer {
 public:
  // Returns whether the writer applied the entry's base increment.
  using EntrySink = std::function<bool(const IndexEntry &)>;
  using WarningSink = std::function<void(uint64_t position, const std::string &message)>;

  Indexer(const IndexerOptions &options, EntrySink entry_sink, WarningSink warning_sink);

  // PacketReader sink.
  void OnPacket(const uint8_t *packet, uint64_t position) {
    ++stats_.packets;
    if (PacketPid(packet) != options_.pid) return;
    if (!TryContinuePacket(packet, position)) OnVideoPacket(packet, position);
  }
  void OnSyncFound(uint64_t position, size_t packet_size, uint64_t skipped);
  void OnSyncLost(uint64_t position);

  // The stream ended: the last access unit ends too.
  void Finish() { EndAccessUnit(); }

  const IndexerStats &stats() const { return stats_; }
  // The PTS to store as the stream's last (the latest presentation time
  // seen), in the writer's terms; nullopt before the first entry.
  std::optional<uint64_t> WriterLastPts() const;

 private:
  struct AccessUnit {
    bool open = false;
    uint64_t pts = 0;
    uint64_t extended_pts = 0;
    uint64_t position = 0;
    uint64_t last_packet_position = 0;
    bool random_access_indicator = false;
    bool damaged = false;
  };

  // Most video packets only carry an access unit on: payload only, next
  // continuity counter, nothing left to parse in the unit. Those take this
  // path, which reads two header bytes.
  bool TryContinuePacket(const uint8_t *packet, uint64_t position) {
    constexpr uint8_t kSlowFlags1 = kTeiBit | kPusiBit;
    constexpr uint8_t kSlowFlags3 = kScramblingMask | kAdaptationFieldBit;
    const uint8_t flags1 = packet[1];
    const uint8_t flags3 = packet[3];
    if ((flags1 & kSlowFlags1) != 0 || (flags3 & kSlowFlags3) != 0 || (flags3 & kPayloadBit) == 0) {
      return false;
    }
    if (!au_.open || collecting_header_ || (payload_usable_ && !scanner_.stopped())) return false;
    const uint8_t counter = flags3 & kContinuityMask;
    if (!have_continuity_ || counter != (last_continuity_ + 1) % kContinuityModulus) return false;
    last_continuity_ = counter;
    au_.last_packet_position = position;
    ++stats_.video_packets;
    return true;
  }
  void OnVideoPacket(const uint8_t *packet, uint64_t position);
  // False for a duplicate packet, which is dropped.
  bool CheckContinuity(const PacketView &view, uint64_t position);
  void OnPesHeader(const PesHeader &header, uint64_t position);
  void BeginAccessUnit(const PesHeader &header);
  void EndAccessUnit();
  void MarkDamaged() { au_.damaged = au_.damaged || au_.open; }
  uint32_t PacketSpan() const;
  // Counts a warning of a kind; true while such warnings are still shown.
  bool ShouldWarn(uint64_t &count);
  void Warn(uint64_t count, uint64_t position, const std::string &message);

  IndexerOptions options_;
  EntrySink entry_sink_;
  WarningSink warning_sink_;
  IndexerStats stats_;

  size_t packet_size_ = kTsPacketSize;
  bool have_continuity_ = false;
  uint8_t last_continuity_ = 0;
  bool pending_discontinuity_ = false;

  PesHeaderCollector header_;
  bool collecting_header_ = false;
  bool payload_usable_ = false;  // the current PES's bytes go to the scanner
  uint64_t pes_position_ = 0;
  bool pes_random_access_ = false;

  AccessUnit au_;
  StartCodeScanner scanner_;
  PictureParser parser_;
  Timeline timeline_;
  SectionPlanner planner_;
  bool have_extended_max_ = false;
  uint64_t extended_max_ = 0;

  uint64_t sync_warnings_ = 0;
  uint64_t continuity_warnings_ = 0;
  uint64_t pes_warnings_ = 0;
  uint64_t scrambled_warnings_ = 0;
  uint64_t timeline_warnings_ = 0;
};

}  // namespace vz::ts
