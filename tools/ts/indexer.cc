/*
 * Follows one PID's packets and emits an index entry when an access unit closes. A packet passes
 * the error, continuity and scrambling checks, then its bytes go to the PES header collector until
 * the header is complete, and after that to the start-code scanner, which feeds the picture
 * parser. A header with a PTS closes the open unit and opens the next; Finish() closes the last
 * one. Losses mark the open unit damaged without closing it.
 */
#include "indexer.h"

#include <cstdio>
#include <utility>

namespace vz::ts {
namespace {

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

Indexer::Indexer(const IndexerOptions &options, EntrySink entry_sink, WarningSink warning_sink)
    : options_(options),
      entry_sink_(std::move(entry_sink)),
      warning_sink_(std::move(warning_sink)),
      parser_(options.codec) {}

// Counts even when no sink is set. The caller hands the raised count on to Warn(), so with a limit
// of 5 the fifth warning carries the closing note and the sixth is not sent.
bool Indexer::ShouldWarn(uint64_t &count) {
  return ++count <= kMaxWarningsPerKind && warning_sink_ != nullptr;
}

void Indexer::Warn(uint64_t count, uint64_t position, const std::string &message) {
  warning_sink_(position,
                count == kMaxWarningsPerKind ? message + " (further ones not shown)" : message);
}

void Indexer::OnSyncFound(uint64_t position, size_t packet_size, uint64_t skipped) {
  packet_size_ = packet_size;
  stats_.skipped_bytes += skipped;
  if (skipped > 0) {
    if (ShouldWarn(sync_warnings_))
      Warn(sync_warnings_, position,
           "sync found again after skipping " + std::to_string(skipped) + " bytes");
  }
}

void Indexer::OnSyncLost(uint64_t position) {
  ++stats_.sync_losses;
  // Whatever was in flight may have lost bytes.
  MarkDamaged();
  // The next packet with payload may then carry any counter, so one loss is not reported again as
  // a continuity error.
  have_continuity_ = false;
  if (ShouldWarn(sync_warnings_)) Warn(sync_warnings_, position, "lost transport packet sync");
}

bool Indexer::CheckContinuity(const PacketView &view, uint64_t position) {
  if (!view.has_payload) return true;  // the counter only counts payload
  const uint8_t counter = view.continuity_counter;
  if (have_continuity_ && !view.discontinuity) {
    if (counter == last_continuity_) return false;
    // The counter is 4 bits wide: after 15 comes 0, since (15 + 1) % 16 = 0.
    if (counter != (last_continuity_ + 1) % kContinuityModulus) {
      ++stats_.continuity_errors;
      MarkDamaged();
      if (ShouldWarn(continuity_warnings_))
        Warn(continuity_warnings_, position, "packets lost on PID " + Hex(options_.pid));
    }
  }
  have_continuity_ = true;
  last_continuity_ = counter;
  return true;
}

void Indexer::OnVideoPacket(const uint8_t *packet, uint64_t position) {
  ++stats_.video_packets;
  const PacketView view = ParsePacket(packet);
  if (view.transport_error || view.malformed) {
    ++stats_.transport_errors;
    MarkDamaged();
    return;
  }
  if (!CheckContinuity(view, position)) return;
  // Kept until the next access unit begins, because the flag may come on a packet that starts no
  // PES.
  if (view.discontinuity) pending_discontinuity_ = true;
  if (view.scrambled) {
    ++stats_.scrambled_packets;
    MarkDamaged();
    if (ShouldWarn(scrambled_warnings_))
      Warn(scrambled_warnings_, position, "scrambled packet on PID " + Hex(options_.pid));
    return;
  }
  const uint8_t *data = view.payload;
  size_t size = view.payload_size;
  if (view.payload_unit_start) {
    header_.Start();
    collecting_header_ = true;
    pes_position_ = position;
    pes_random_access_ = view.random_access;
  }
  if (collecting_header_) {
    // A header can span packets; what follows it in this packet is already elementary stream and
    // goes on to the scanner.
    const size_t taken = header_.Add(data, size);
    if (!header_.done()) return;
    collecting_header_ = false;
    OnPesHeader(header_.header(), position);
    data += taken;
    size -= taken;
  }
  if (!au_.open) return;
  au_.last_packet_position = position;
  if (payload_usable_ && !scanner_.stopped()) scanner_.Feed(data, size, parser_);
}

void Indexer::OnPesHeader(const PesHeader &header, uint64_t position) {
  ++stats_.pes_headers;
  if (!header.valid) {
    ++stats_.invalid_pes_headers;
    MarkDamaged();
    // Bytes are withheld from the scanner until a valid header arrives, while an open unit stays
    // open and keeps growing.
    payload_usable_ = false;
    if (ShouldWarn(pes_warnings_))
      Warn(pes_warnings_, position, "bad PES header on PID " + Hex(options_.pid));
    return;
  }
  payload_usable_ = true;
  // A PES without a PTS carries on the access unit in progress.
  if (!header.has_pts) return;
  // Must come first: the old entry is built from au_, parser_ and scanner_, which
  // BeginAccessUnit() starts afresh.
  EndAccessUnit();
  BeginAccessUnit(header);
}

void Indexer::BeginAccessUnit(const PesHeader &header) {
  // Decode times rise from unit to unit, while a PTS steps back at B pictures.
  const uint64_t decode_ts = header.has_dts ? header.dts : header.pts;
  const Timeline::Step step = timeline_.Advance(decode_ts, pending_discontinuity_);
  pending_discontinuity_ = false;
  if (step.broke) {
    ++stats_.timeline_breaks;
    if (ShouldWarn(timeline_warnings_))
      Warn(timeline_warnings_, pes_position_,
           "new time base (PTS " + std::to_string(header.pts) + ")");
  }
  if (step.wrapped) ++stats_.wraps;
  au_ = AccessUnit{};
  au_.open = true;
  au_.pts = header.pts;
  au_.extended_pts = timeline_.Extend(header.pts);
  au_.position = pes_position_;
  au_.last_packet_position = pes_position_;
  au_.random_access_indicator = pes_random_access_;
  if (!have_extended_max_ || au_.extended_pts > extended_max_) extended_max_ = au_.extended_pts;
  have_extended_max_ = true;
  parser_.StartAccessUnit();
  scanner_.Reset();
}

// With 188-byte packets, the first at 1000 and the last at 1376, bytes is 564 and the span 3.
// Rounding up counts a partial packet's worth left by skipped garbage.
uint32_t Indexer::PacketSpan() const {
  const uint64_t bytes = au_.last_packet_position + packet_size_ - au_.position;
  const uint64_t packets = (bytes + packet_size_ - 1) / packet_size_;
  return packets < kTagPacketsMax ? static_cast<uint32_t>(packets) : kTagPacketsMax;
}

void Indexer::EndAccessUnit() {
  if (!au_.open) return;
  // Runs before info() is read, as it may still hand units to parser_.
  scanner_.Finish(parser_);
  au_.open = false;
  ++stats_.access_units;
  const PictureInfo &info = parser_.info();
  if (!options_.all_frames && info.rap == RapKind::kNone) return;
  const SectionPlanner::Plan plan = planner_.PlanEntry(au_.pts, au_.extended_pts);
  IndexEntry entry;
  entry.pts = au_.pts;
  entry.relative_pts = plan.relative_pts;
  entry.position = au_.position;
  entry.base_increment = plan.base_increment;
  entry.fields.picture = info.type;
  entry.fields.rap = info.rap;
  entry.fields.new_section = plan.base_increment != 0;
  entry.fields.random_access_indicator = au_.random_access_indicator;
  entry.fields.damaged = au_.damaged;
  entry.fields.codec = options_.codec;
  entry.fields.packets = PacketSpan();
  entry.tag = EncodeTag(entry.fields);
  ++stats_.entries;
  // The plan is committed only if the sink reports the increment as applied.
  if (entry_sink_(entry)) planner_.Commit(plan);
}

std::optional<uint64_t> Indexer::WriterLastPts() const {
  if (!planner_.anchored() || !have_extended_max_) return std::nullopt;
  return planner_.WriterPts(extended_max_);
}

}  // namespace vz::ts
