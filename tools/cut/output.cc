#include "cut/output.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/tool_error.h"
#include "cut/timestamps.h"
#include "splice/pes_reflow.h"
#include "ts/packet.h"
#include "ts/timeline.h"

namespace vz::tool {
namespace {

constexpr size_t kOutputBufferSize = size_t{1} << 17;
constexpr size_t kPayloadRoom = ts::kTsPacketSize - ts::kTsHeaderSize;
constexpr uint8_t kPayloadOnly = ts::kPayloadBit;
constexpr uint8_t kAdaptationAndPayload = ts::kAdaptationFieldBit | ts::kPayloadBit;
constexpr uint32_t kArrivalMask = (uint32_t{1} << 30) - 1;
constexpr uint8_t kArrivalTopMask = 0x3F;
// Steps between packets' arrival times above this (10 ms) are not taken as
// the spacing at a join.
constexpr uint32_t kMaxArrivalStep = 270000;
// The step from the last PCR before a join to the first after it is kept
// within these (90 kHz): rising, and below the 100 ms that decoders may
// count on.
constexpr int64_t kMinJoinPcrStep = 90;       // 1 ms
constexpr int64_t kMaxJoinPcrStep = 40 * 90;  // 40 ms
// A spliced PES held longer than this is edited as far as it goes and let
// through; a video PES is one picture, far smaller.
constexpr size_t kMaxHeldBytes = size_t{32} << 20;

// The buffer is about to be reused: an indexer that keeps pointers into the
// packets it was given until a batch ends must let go of them first.
template <class Sink>
void EndBatch(Sink &sink) {
  if constexpr (requires { sink.OnBatchEnd(); }) sink.OnBatchEnd();
}

}  // namespace

CutOutput::CutOutput(int fd, std::string path, size_t packet_size, ts::Indexer &indexer)
    : fd_(fd),
      path_(std::move(path)),
      packet_size_(packet_size),
      indexer_(indexer),
      buffer_(kOutputBufferSize / packet_size * packet_size) {}

void CutOutput::StartWithTables(uint16_t pmt_pid, std::vector<uint8_t> pat,
                                std::vector<uint8_t> pmt) {
  tables_pending_ = true;
  pmt_pid_ = pmt_pid;
  pat_ = std::move(pat);
  pmt_ = std::move(pmt);
}

void CutOutput::WritePrefix(uint8_t *out, const uint8_t *prefix) {
  // copy_permission_indicator (2 bits), then a 30-bit 27 MHz arrival time.
  uint32_t arrival = (uint32_t{prefix[0]} << 24 | uint32_t{prefix[1]} << 16 |
                      uint32_t{prefix[2]} << 8 | prefix[3]) &
                     kArrivalMask;
  if (rebase_arrival_ && have_arrival_) {
    arrival_offset_ = (last_arrival_ + arrival_step_ - arrival) & kArrivalMask;
  }
  rebase_arrival_ = false;
  arrival = (arrival + arrival_offset_) & kArrivalMask;
  if (have_arrival_) {
    const uint32_t step = (arrival - last_arrival_) & kArrivalMask;
    if (step != 0 && step < kMaxArrivalStep) arrival_step_ = step;
  }
  have_arrival_ = true;
  last_arrival_ = arrival;
  out[0] = static_cast<uint8_t>((prefix[0] & ~kArrivalTopMask) | (arrival >> 24));
  out[1] = static_cast<uint8_t>(arrival >> 16);
  out[2] = static_cast<uint8_t>(arrival >> 8);
  out[3] = static_cast<uint8_t>(arrival);
}

uint8_t *CutOutput::Append(const uint8_t *packet, const uint8_t *prefix) {
  if (tables_pending_) {
    tables_pending_ = false;
    EmitSection(ts::kPatPid, pat_, prefix);
    EmitSection(pmt_pid_, pmt_, prefix);
  }
  if (buffer_.size() - filled_ < packet_size_) {
    // Held packets stay until their PES ends; those before them can go.
    if (!holding_) {
      Flush();
    } else if (held_from_ > 0) {
      WriteOut(held_from_);
    } else {
      Grow(buffer_.size());
    }
  }
  uint8_t *out = buffer_.data() + filled_;
  if (packet_size_ == ts::kM2tsPacketSize) {
    WritePrefix(out, prefix);
    out += ts::kM2tsPrefixSize;
  }
  std::memcpy(out, packet, ts::kTsPacketSize);
  return out;
}

void CutOutput::KeepPcrRising(uint8_t *packet) {
  const std::optional<uint64_t> pcr = PcrBase(packet);
  if (!pcr) return;
  if (pcr_join_pending_) {
    // A stretch's PCR runs with its timestamps, which a join moves to where
    // the presentation before ends; the PCR before may have been later, or
    // much earlier, than that makes it. Its own clock moves by the
    // difference (a few tens of ms of the decoder's buffering).
    pcr_join_pending_ = false;
    pcr_adjust_ = 0;
    if (have_pcr_) {
      const int64_t step = ts::PtsDelta(*pcr, last_pcr_);
      const int64_t wanted = std::clamp(step, kMinJoinPcrStep, kMaxJoinPcrStep);
      pcr_adjust_ = static_cast<uint64_t>(wanted - step) & ts::kPtsMask;
    }
  }
  ShiftPcr(packet, pcr_adjust_);
  last_pcr_ = (*pcr + pcr_adjust_) & ts::kPtsMask;
  have_pcr_ = true;
}

void CutOutput::Commit(uint8_t *out) {
  if (splice_) {
    const size_t record = HoldForSplice(filled_);
    if (holding_) {
      filled_ += packet_size_;
      return;
    }
    out = PacketAt(record);
  }
  Number(out);
  filled_ += packet_size_;
}

size_t CutOutput::HoldForSplice(size_t record) {
  const uint8_t *packet = PacketAt(record);
  const bool starts_pes = ts::PacketPid(packet) == splice_pid_ && (packet[1] & ts::kPusiBit) != 0;
  if (holding_ && (starts_pes || filled_ - held_from_ > kMaxHeldBytes)) record += ReleaseHeld();
  if (starts_pes) {
    if (splice_->done()) {
      splice_.reset();
    } else {
      holding_ = true;
      held_from_ = record;
    }
  }
  return record;
}

size_t CutOutput::ReleaseHeld() {
  holding_ = false;
  // Kept between PES packets: a picture's bytes are too many to allocate
  // afresh each time.
  std::vector<size_t> &carriers = held_carriers_;
  std::vector<uint8_t> &pes = held_pes_;
  carriers.clear();
  pes.clear();
  for (size_t record = held_from_; record < filled_; record += packet_size_) {
    const ts::PacketView view = ts::ParsePacket(PacketAt(record));
    if (view.pid != splice_pid_ || !view.has_payload || view.malformed) continue;
    carriers.push_back(record);
    pes.insert(pes.end(), view.payload, view.payload + view.payload_size);
  }
  size_t inserted = 0;
  const bool edited = !carriers.empty() && splice_->EditPes(pes);
  if (edited && !splice_->changed_bytes().empty()) {
    PutBackChangedBytes();
  } else if (edited) {
    std::vector<uint8_t *> &packets = held_packets_;
    packets.clear();
    for (const size_t record : carriers) packets.push_back(PacketAt(record));
    const std::vector<uint8_t> extra = ReflowPes(packets, pes.data(), pes.size());
    if (!extra.empty()) {
      InsertRecords(carriers.back() + packet_size_, extra);
      inserted = extra.size() / ts::kTsPacketSize * packet_size_;
    }
  }
  for (size_t record = held_from_; record < filled_; record += packet_size_) {
    Number(PacketAt(record));
  }
  return inserted;
}

void CutOutput::PutBackChangedBytes() {
  // The PES kept its size: only the bytes changed go back, each where its
  // packet carried it.
  size_t carrier = 0;
  size_t carrier_begin = 0;  // the carrier's first byte in the PES
  for (const auto &[first, end] : splice_->changed_bytes()) {
    size_t at = first;
    while (at < end && carrier < held_carriers_.size()) {
      uint8_t *packet = PacketAt(held_carriers_[carrier]);
      const ts::PacketView view = ts::ParsePacket(packet);
      if (at >= carrier_begin + view.payload_size) {
        carrier_begin += view.payload_size;
        ++carrier;
        continue;
      }
      const size_t count = std::min(end, carrier_begin + view.payload_size) - at;
      uint8_t *payload = packet + (view.payload - packet);
      std::memcpy(payload + (at - carrier_begin), held_pes_.data() + at, count);
      at += count;
    }
  }
}

void CutOutput::InsertRecords(size_t at, const std::vector<uint8_t> &packets) {
  // The packet being committed, at filled_, moves along with the rest.
  const size_t count = packets.size() / ts::kTsPacketSize;
  const size_t bytes = count * packet_size_;
  if (buffer_.size() < filled_ + packet_size_ + bytes) Grow(bytes + packet_size_);
  uint8_t *base = buffer_.data();
  std::memmove(base + at + bytes, base + at, filled_ + packet_size_ - at);
  const size_t prefix = packet_size_ - ts::kTsPacketSize;
  for (size_t i = 0; i < count; ++i) {
    uint8_t *record = base + at + i * packet_size_;
    // Arrival as the packet before it: the prefix written for that one.
    if (prefix != 0) std::memcpy(record, base + at - packet_size_, prefix);
    std::memcpy(record + prefix, packets.data() + i * ts::kTsPacketSize, ts::kTsPacketSize);
  }
  filled_ += bytes;
}

void CutOutput::Grow(size_t bytes) {
  // The indexer lets go of the packets it was given before they move.
  EndBatch(indexer_);
  buffer_.resize(buffer_.size() + (bytes + packet_size_ - 1) / packet_size_ * packet_size_);
}

void CutOutput::BeginStretch() {
  if (holding_) ReleaseHeld();
  splice_.reset();
  rebase_arrival_ = true, pcr_join_pending_ = true;
}

void CutOutput::SpliceH264(uint16_t pid) {
  splice_.emplace();
  splice_pid_ = pid;
}

void CutOutput::Number(uint8_t *out) {
  const uint16_t pid = ts::PacketPid(out);
  if (pid == pcr_pid_) KeepPcrRising(out);
  uint8_t &counter = next_counter_[pid];
  // Only packets with payload advance the counter.
  if ((out[3] & ts::kPayloadBit) != 0) {
    out[3] = static_cast<uint8_t>((out[3] & ~ts::kContinuityMask) | counter);
    counter = static_cast<uint8_t>((counter + 1) % ts::kContinuityModulus);
  } else {
    const auto last =
        static_cast<uint8_t>((counter + ts::kContinuityModulus - 1) % ts::kContinuityModulus);
    out[3] = static_cast<uint8_t>((out[3] & ~ts::kContinuityMask) | last);
  }
  indexer_.OnPacket(out, position_);
  position_ += packet_size_;
}

void CutOutput::EmitShifted(const uint8_t *packet, const uint8_t *prefix, uint64_t pts_offset) {
  uint8_t *copy = Append(packet, prefix);
  if (pts_offset != 0) {
    ShiftPcr(copy, pts_offset);
    const ts::PacketView view = ts::ParsePacket(copy);
    if (view.payload_unit_start && view.has_payload) {
      ShiftPesTimestamps(const_cast<uint8_t *>(view.payload), view.payload_size, pts_offset);
    }
  }
  Commit(copy);
}

void CutOutput::EmitPayload(uint16_t pid, const uint8_t *payload, size_t size,
                            const uint8_t *prefix, const std::vector<uint8_t> &first_adaptation) {
  size_t at = 0;
  bool first = true;
  while (first || at < size) {
    uint8_t packet[ts::kTsPacketSize];
    packet[0] = ts::kSyncByte;
    packet[1] = static_cast<uint8_t>((first ? ts::kPusiBit : 0) | (pid >> 8));
    packet[2] = static_cast<uint8_t>(pid);
    const std::vector<uint8_t> no_adaptation;
    const std::vector<uint8_t> &adaptation = first ? first_adaptation : no_adaptation;
    // The adaptation field takes its length byte plus its bytes.
    const size_t fixed = adaptation.empty() ? 0 : 1 + adaptation.size();
    const size_t chunk = std::min(size - at, kPayloadRoom - fixed);
    const size_t field = kPayloadRoom - chunk;  // adaptation field bytes incl. length byte
    uint8_t *body = packet + ts::kTsHeaderSize;
    if (field == 0) {
      packet[3] = kPayloadOnly;
    } else {
      packet[3] = kAdaptationAndPayload;
      body[0] = static_cast<uint8_t>(field - 1);
      size_t filled = 1;
      if (!adaptation.empty()) {
        std::memcpy(body + 1, adaptation.data(), adaptation.size());
        filled += adaptation.size();
      } else if (field > 1) {
        body[1] = 0;  // no flags
        filled = 2;
      }
      std::memset(body + filled, 0xFF, field - filled);
    }
    if (chunk > 0) std::memcpy(body + field, payload + at, chunk);
    at += chunk;
    first = false;
    Emit(packet, prefix);
  }
}

void CutOutput::EmitSection(uint16_t pid, const std::vector<uint8_t> &section,
                            const uint8_t *prefix) {
  std::vector<uint8_t> payload;
  payload.reserve(section.size() + 1);
  payload.push_back(0);  // pointer_field
  payload.insert(payload.end(), section.begin(), section.end());
  // Sections are padded with 0xFF bytes, not adaptation-field stuffing.
  const size_t whole = (payload.size() + kPayloadRoom - 1) / kPayloadRoom * kPayloadRoom;
  payload.resize(whole, 0xFF);
  EmitPayload(pid, payload.data(), payload.size(), prefix);
}

void CutOutput::Flush() {
  if (holding_) ReleaseHeld();
  WriteOut(filled_);
}

void CutOutput::WriteOut(size_t end) {
  EndBatch(indexer_);
  size_t at = 0;
  while (at < end) {
    const ssize_t count = write(fd_, buffer_.data() + at, end - at);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) throw ToolError(path_ + ": write failed: " + std::strerror(errno));
    at += static_cast<size_t>(count);
  }
  // Held records move to the front.
  std::memmove(buffer_.data(), buffer_.data() + end, filled_ - end);
  filled_ -= end;
  held_from_ = held_from_ >= end ? held_from_ - end : 0;
}

}  // namespace vz::tool
