// Turns the packets of one video PID into index entries. The pieces:
// ContinuityChecker (lost and repeated packets), PesAssembler (PES headers),
// StartCodeScanner and PictureParser (pictures in the elementary stream),
// PictureTracker (which picture each PES brings and where it ends), Timeline
// and SectionPlanner (the relative timeline and base increments), the tag,
// and WarningLimiter. An entry is handed on once its picture has ended,
// since only then is its size known.
//
// A PacketReader sink. Memory is fixed: a few small buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "indexing/section_planner.h"
#include "indexing/tag.h"
#include "indexing/warning_limiter.h"
#include "ts/continuity.h"
#include "ts/packet.h"
#include "ts/pes_assembler.h"
#include "ts/timeline.h"
#include "video/continuation_run.h"
#include "video/picture_parser.h"
#include "video/picture_tracker.h"
#include "video/start_code_filter.h"
#include "video/start_code_scanner.h"

namespace vz::tool {

struct IndexerOptions {
  uint16_t pid = 0;
  ts::VideoCodec codec = ts::VideoCodec::kNone;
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
  uint64_t continuity_errors = 0;   // gaps: packets lost before a packet
  uint64_t duplicates = 0;          // repeated packets, dropped
  uint64_t transport_errors = 0;    // packets flagged in error (taken or dropped)
  uint64_t unreadable_packets = 0;  // dropped: the header does not parse
  uint64_t scrambled_packets = 0;
  uint64_t scrambled_pes_starts = 0;
  uint64_t timeline_breaks = 0;
  uint64_t wraps = 0;
  uint64_t sync_losses = 0;
  uint64_t skipped_bytes = 0;
  bool operator==(const IndexerStats &) const = default;
};

class Indexer {
 public:
  // Returns whether the writer applied the entry's base increment.
  using EntrySink = std::function<bool(const IndexEntry &)>;
  using WarningSink = WarningLimiter::Sink;

  Indexer(const IndexerOptions &options, EntrySink entry_sink, WarningSink warning_sink);

  // PacketReader sink.
  void OnPacket(const uint8_t *packet, uint64_t position) {
    ++stats_.packets;
    last_position_ = position;
    if (ts::PacketPid(packet) != options_.pid) return;
    if (!TryContinuePacket(packet)) OnVideoPacket(packet, position);
  }
  // PacketReader sink, the optional bulk form: count packets, stride bytes
  // apart from first (at `position`). Takes those that begin the run of
  // packets that only carry the PES on (ts::ContinuationRun) in one step, as
  // OnPacket() would have, and returns how many.
  size_t TakePackets(const uint8_t *first, size_t count, size_t stride, uint64_t position) {
    if (!continuity_.known() || !pes_.in_body() || scanner_.collecting()) return 0;
    const uint8_t counter = continuity_.Next();
    if (!ts::ContinuationRun::Continues(first, options_.pid, counter)) return 0;
    const size_t taken =
        runs_.Measure(first, count, stride, options_.pid, counter, scanner_.carried_zeros());
    if (taken > 0) TakeRun(taken, first + (taken - 1) * stride, position + (taken - 1) * stride);
    return taken;
  }
  void OnSyncFound(uint64_t position, size_t packet_size, uint64_t skipped);
  void OnSyncLost(uint64_t position);
  // The packets passed since the last call may be overwritten now. A caller
  // that calls this promises that packets stay readable until it does; the
  // indexer then keeps the last packet's payload by reference, not by copy.
  void OnBatchEnd() {
    continuity_.EndBorrowing();
    borrowing_ = true;
  }

  // The stream ended (or indexing stops here): the last picture ends too.
  void Finish();

  const IndexerOptions &options() const { return options_; }
  const IndexerStats &stats() const { return stats_; }
  // The PTS to store as the stream's last (the latest presentation time
  // seen), in the writer's terms; nullopt before the first entry.
  std::optional<uint64_t> WriterLastPts() const;

 private:
  // Scanner events go to the parser, and what they mean to the tracker.
  struct EsEvents {
    ts::PictureParser &parser;
    ts::PictureTracker &tracker;
    size_t WantedPrefix(uint8_t first_byte) const { return parser.WantedPrefix(first_byte); }
    void OnStartCode(bool after_bytes) { tracker.OnStartCode(after_bytes); }
    bool OnUnit(const uint8_t *unit, size_t size, bool complete) {
      parser.OnUnit(unit, size, complete);
      tracker.OnUnit(parser.unit());
      return false;
    }
  };

  // Most video packets only carry a PES on: payload only, the next
  // continuity counter. Those take this path, which reads two header bytes.
  bool TryContinuePacket(const uint8_t *packet) {
    constexpr uint8_t kSlowFlags1 = ts::kTeiBit | ts::kPusiBit;
    constexpr uint8_t kSlowFlags3 = ts::kScramblingMask | ts::kAdaptationFieldBit;
    const uint8_t flags1 = packet[1];
    const uint8_t flags3 = packet[3];
    if ((flags1 & kSlowFlags1) != 0 || (flags3 & kSlowFlags3) != 0 ||
        (flags3 & ts::kPayloadBit) == 0) {
      return false;
    }
    const uint8_t counter = flags3 & ts::kContinuityMask;
    if (!continuity_.Follows(counter) || !pes_.in_body()) return false;
    ++stats_.video_packets;
    const uint8_t *payload = packet + ts::kTsHeaderSize;
    bool start_code = false;
    if (borrowing_) {
      continuity_.AcceptBorrowed(counter, payload);
      start_code = start_codes_.Find(payload);
    } else {
      start_code = start_codes_.CopyFind(payload, continuity_.AcceptFull(counter));
    }
    if (start_code || !scanner_.idle()) {
      FeedEs(payload, ts::kMaxPayloadSize);
    } else {
      scanner_.Skip(ts::StartCodeFilter::TrailingZeros(payload));
      tracker_.PassedEs(stats_.packets);
    }
    return true;
  }
  void FeedEs(const uint8_t *data, size_t size) {
    tracker_.BeforeEs(stats_.packets);
    scanner_.Feed(data, size, es_events_);
    tracker_.AfterEs();
  }
  // Packets of a run, the last one at `last`, were taken.
  void TakeRun(size_t taken, const uint8_t *last, uint64_t last_position);
  void OnVideoPacket(const uint8_t *packet, uint64_t position);
  // The elementary-stream bytes of a packet the slow way took.
  void FeedPiece(const uint8_t *packet, const ts::PesAssembler::Piece &piece);
  void OnScrambled(const ts::PacketView &view, uint64_t position);
  // The continuity checker takes the packet's payload (which has one).
  void Accept(const ts::PacketView &view);
  // False when the packet is a duplicate, to be dropped.
  bool CheckContinuity(const ts::PacketView &view, uint64_t position);
  void OnPesHeader(const ts::PesHeader &header);
  void OnUnitFound(const ts::FoundUnit &unit);
  // Bytes of the elementary stream went missing.
  void LoseBytes();
  std::string PidText() const;

  IndexerOptions options_;
  EntrySink entry_sink_;
  WarningLimiter warnings_;
  IndexerStats stats_;
  uint64_t last_position_ = 0;

  ts::StartCodeFilter start_codes_;
  ts::ContinuationRun runs_;
  ts::ContinuityChecker continuity_;
  bool borrowing_ = false;  // see OnBatchEnd()
  ts::PesAssembler pes_;
  uint64_t pes_position_ = 0;
  uint64_t pes_packet_ = 0;
  bool pes_random_access_ = false;
  bool pending_discontinuity_ = false;
  bool scrambled_ = false;  // in a stretch of scrambled packets

  ts::StartCodeScanner scanner_;
  ts::PictureParser parser_;
  ts::PictureTracker tracker_;
  EsEvents es_events_{parser_, tracker_};
  ts::Timeline timeline_;
  SectionPlanner planner_;
  bool have_extended_max_ = false;
  uint64_t extended_max_ = 0;
};

}  // namespace vz::tool

// The names callers used while the indexer lived with the stream parser.
namespace vz::ts {
using tool::IndexEntry;
using tool::Indexer;
using tool::IndexerOptions;
using tool::IndexerStats;
using tool::kMaxWarningsPerKind;
}  // namespace vz::ts
