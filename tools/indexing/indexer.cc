#include "indexing/indexer.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "ts/hex_text.h"

namespace vz::tool {
namespace {

uint32_t SpanPackets(const ts::FoundUnit &unit) {
  const uint64_t packets = unit.last_packet - unit.first_packet + 1;
  return packets < kTagPacketsMax ? static_cast<uint32_t>(packets) : kTagPacketsMax;
}

}  // namespace

Indexer::Indexer(const IndexerOptions &options, EntrySink entry_sink, WarningSink warning_sink)
    : options_(options),
      entry_sink_(std::move(entry_sink)),
      warnings_(std::move(warning_sink)),
      parser_(options.codec),
      tracker_(options.all_frames, [this](const ts::FoundUnit &unit) { OnUnitFound(unit); }) {}

std::string Indexer::PidText() const { return ts::HexText(options_.pid); }

void Indexer::OnSyncFound(uint64_t position, size_t /*packet_size*/, uint64_t skipped) {
  stats_.skipped_bytes += skipped;
  if (skipped > 0 && warnings_.Count(WarningKind::kSync)) {
    warnings_.Show(position,
                   "sync found again after skipping " + std::to_string(skipped) + " bytes");
  }
}

void Indexer::OnSyncLost(uint64_t position) {
  ++stats_.sync_losses;
  LoseBytes();
  continuity_.Forget();
  if (warnings_.Count(WarningKind::kSync)) warnings_.Show(position, "lost transport packet sync");
}

void Indexer::LoseBytes() {
  // Whatever was in flight may have lost bytes; a start code cut in two
  // must not be pieced together from both sides of the hole.
  tracker_.MarkDamaged();
  scanner_.Reset();
  parser_.Reset();
}

bool Indexer::CheckContinuity(const ts::PacketView &view, uint64_t position) {
  if (!view.has_payload) return true;  // the counter only counts payload
  switch (continuity_.Check(view)) {
    case ts::ContinuityChecker::Verdict::kDuplicate:
      ++stats_.duplicates;
      return false;
    case ts::ContinuityChecker::Verdict::kGap:
      ++stats_.continuity_errors;
      LoseBytes();
      if (warnings_.Count(WarningKind::kLostPackets))
        warnings_.Show(position, "continuity counter breaks on PID " + PidText() +
                                     " (packets lost, or recordings joined); the frame is "
                                     "marked damaged");
      break;
    case ts::ContinuityChecker::Verdict::kInOrder:
      break;
  }
  Accept(view);
  return true;
}

void Indexer::Accept(const ts::PacketView &view) {
  if (borrowing_) {
    continuity_.AcceptBorrowed(view.continuity_counter, view.payload, view.payload_size);
  } else {
    continuity_.Accept(view.continuity_counter, view.payload, view.payload_size);
  }
}

void Indexer::OnScrambled(const ts::PacketView &view, uint64_t position) {
  ++stats_.scrambled_packets;
  if (view.payload_unit_start) ++stats_.scrambled_pes_starts;
  if (view.has_payload) Accept(view);
  if (scrambled_) return;
  // The picture in progress ends with the last clear bytes; nothing is
  // read again before a clear PES starts.
  scrambled_ = true;
  tracker_.MarkDamaged();
  tracker_.EndAll();
  pes_.Drop();
  scanner_.Reset();
  parser_.Reset();
  if (warnings_.Count(WarningKind::kScrambled))
    warnings_.Show(position,
                   "scrambled packets on PID " + PidText() + " skipped until a clear PES starts");
}

void Indexer::TakeRun(size_t taken, const uint8_t *last, uint64_t last_position) {
  stats_.packets += taken;
  stats_.video_packets += taken;
  last_position_ = last_position;
  const uint8_t counter = last[3] & ts::kContinuityMask;
  const uint8_t *payload = last + ts::kTsHeaderSize;
  if (borrowing_) {
    continuity_.AcceptBorrowed(counter, payload);
  } else {
    std::memcpy(continuity_.AcceptFull(counter), payload, ts::kMaxPayloadSize);
  }
  scanner_.Skip(ts::ContinuationRun::TrailingZeros(payload));
  tracker_.PassedEs(stats_.packets);
}

void Indexer::OnVideoPacket(const uint8_t *packet, uint64_t position) {
  ++stats_.video_packets;
  const ts::PacketView view = ts::ParsePacket(packet);
  if (view.transport_error) ++stats_.transport_errors;
  if (view.malformed) {
    // Nothing of it can be trusted, its counter neither: the gap it leaves
    // is this drop, not a loss to report again.
    ++stats_.unreadable_packets;
    LoseBytes();
    continuity_.Forget();
    if (warnings_.Count(WarningKind::kUnreadable))
      warnings_.Show(position,
                     std::string(view.transport_error ? "packet flagged in error" : "packet") +
                         " on PID " + PidText() +
                         " dropped: its adaptation field overruns the packet");
    return;
  }
  if (view.scrambled) {
    OnScrambled(view, position);
    return;
  }
  scrambled_ = false;
  if (!CheckContinuity(view, position)) return;
  if (view.discontinuity) pending_discontinuity_ = true;
  if (view.has_payload) {
    if (view.payload_unit_start) {
      pes_position_ = position;
      pes_packet_ = stats_.packets;
      pes_random_access_ = view.random_access;
    }
    const ts::PesAssembler::Piece piece =
        pes_.Push(view.payload, view.payload_size, view.payload_unit_start);
    if (piece.header_done) OnPesHeader(pes_.header());
    if (piece.es_size > 0) FeedPiece(packet, piece);
  }
  if (view.transport_error) {
    // Taken, since its header reads; its bytes may still be wrong.
    tracker_.MarkDamaged();
    if (warnings_.Count(WarningKind::kFlagged))
      warnings_.Show(position, "packet flagged in error on PID " + PidText() +
                                   " read as it is; the frame is marked damaged");
  }
}

void Indexer::FeedPiece(const uint8_t *packet, const ts::PesAssembler::Piece &piece) {
  // A piece after an adaptation field (a PCR, the stuffing that ends a PES)
  // ends the packet: the filter of full payloads tells it holds no start
  // code as for the packets of a run, the field's bytes before it at worst
  // making it look closer.
  const uint8_t *payload = packet + ts::kTsHeaderSize;
  if (!piece.header_done && piece.es_size >= ts::kStartCodeSize && scanner_.idle() &&
      !start_codes_.Find(payload)) {
    scanner_.Skip(ts::StartCodeFilter::TrailingZeros(payload));
    tracker_.PassedEs(stats_.packets);
    return;
  }
  FeedEs(piece.es, piece.es_size);
}

void Indexer::OnPesHeader(const ts::PesHeader &header) {
  ++stats_.pes_headers;
  if (!header.valid) {
    ++stats_.invalid_pes_headers;
    LoseBytes();
    if (warnings_.Count(WarningKind::kPesHeader))
      warnings_.Show(pes_position_, "bad PES header on PID " + PidText() + "; the PES is skipped");
    return;
  }
  // A PES without a PTS carries on the unit in progress.
  if (!header.has_pts) return;
  const uint64_t decode_ts = header.has_dts ? header.dts : header.pts;
  const ts::Timeline::Step step = timeline_.Advance(decode_ts, pending_discontinuity_);
  pending_discontinuity_ = false;
  if (step.broke) {
    ++stats_.timeline_breaks;
    if (warnings_.Count(WarningKind::kTimeBase))
      warnings_.Show(pes_position_, "new time base (PTS " + std::to_string(header.pts) + ")");
  }
  if (step.wrapped) ++stats_.wraps;
  const uint64_t extended = timeline_.Extend(header.pts);
  if (!have_extended_max_ || extended > extended_max_) extended_max_ = extended;
  have_extended_max_ = true;
  ++stats_.access_units;
  tracker_.BeginUnit({header.pts, extended, pes_position_, pes_packet_, pes_random_access_});
}

void Indexer::OnUnitFound(const ts::FoundUnit &unit) {
  const SectionPlanner::Plan plan = planner_.PlanEntry(unit.pts, unit.continuous_pts);
  IndexEntry entry;
  entry.pts = unit.pts;
  entry.relative_pts = plan.relative_pts;
  entry.position = unit.position;
  entry.base_increment = plan.base_increment;
  entry.fields.picture = unit.has_picture ? unit.picture.type : ts::PictureType::kUnknown;
  entry.fields.rap = unit.has_picture ? unit.picture.rap : ts::RapKind::kNone;
  entry.fields.new_section = plan.base_increment != 0;
  entry.fields.random_access_indicator = unit.random_access_indicator;
  entry.fields.damaged = unit.damaged;
  entry.fields.codec = options_.codec;
  entry.fields.packets = SpanPackets(unit);
  entry.tag = EncodeTag(entry.fields);
  ++stats_.entries;
  if (entry_sink_(entry)) planner_.Commit(plan);
}

void Indexer::Finish() {
  tracker_.EndAll();
  warnings_.Finish(last_position_);
}

std::optional<uint64_t> Indexer::WriterLastPts() const {
  if (!planner_.anchored() || !have_extended_max_) return std::nullopt;
  return planner_.WriterPts(extended_max_);
}

}  // namespace vz::tool
