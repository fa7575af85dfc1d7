#include "cut/range.h"

#include <algorithm>
#include <cstring>

#include "cut/access_unit.h"
#include "cut/timestamps.h"
#include "ts/packet.h"
#include "ts/pes.h"
#include "ts/timeline.h"

namespace vz::tool {
namespace {

// The head of the first video PES held back while looking for the keyframe.
constexpr size_t kMaxHeadPackets = 512;
// The most adaptation-field bytes (PCR, flags, private data) a rebuilt first
// packet keeps.
constexpr size_t kMaxKeptAdaptation = 64;
}  // namespace

RangeCutter::RangeCutter(const CutProgram &program, const RangeBounds &bounds, CutOutput &output,
                         WarningSink warn)
    : program_(program), bounds_(bounds), output_(output), warn_(std::move(warn)) {
  packet_size_ = output.packet_size();
  if (program.pcr_pid != ts::kNullPid) roles_[program.pcr_pid] = Role::kPcr;
  roles_[ts::kPatPid] = Role::kPat;
  for (const CutStream &stream : program.streams) {
    roles_[stream.pid] = Role::kBeside;
    beside_index_[stream.pid] = static_cast<uint8_t>(beside_.size());
    beside_.emplace_back(stream, bounds, output, warn_);
  }
  roles_[program.video.pid] = Role::kVideo;
}

void RangeCutter::OnPacket(const uint8_t *packet, uint64_t position) {
  if (position >= bounds_.window_end) return;
  switch (roles_[ts::PacketPid(packet)]) {
    case Role::kNone:
      return;
    case Role::kVideo:
      OnVideo(packet, position);
      return;
    case Role::kPcr:
      if (position < bounds_.start || position >= bounds_.end) return;
      // A PCR PID of its own is copied; the PCR of a stream left out goes
      // on the video's PID.
      if (program_.output_pcr_pid == program_.pcr_pid) {
        EmitShifted(packet, Prefix(packet));
      } else {
        KeepPcr(packet, Prefix(packet));
      }
      return;
    case Role::kPat:
      // Our own tables stand where the input repeats its PAT.
      if (position >= bounds_.start && position < bounds_.end && (packet[1] & ts::kPusiBit) != 0) {
        output_.EmitSection(ts::kPatPid, program_.pat, Prefix(packet));
        output_.EmitSection(program_.pmt_pid, program_.pmt, Prefix(packet));
      }
      return;
    case Role::kBeside:
      beside_[beside_index_[ts::PacketPid(packet)]].OnPacket(packet, position, packet_size_);
      return;
  }
}

void RangeCutter::OnVideo(const uint8_t *packet, uint64_t position) {
  if (position < bounds_.start) return;
  if (position >= bounds_.end) {
    if (!bounds_.to_file_end) OnVideoAfterEnd(packet, position);
    return;
  }
  if (video_repeats_.IsRepeat(packet)) return;
  const ts::PacketView view = ts::ParsePacket(packet);
  // Packets flagged in error are taken as the indexer takes them (their
  // bytes may be right), so that the cut and its index agree.
  if (view.malformed) return;
  if (view.payload_unit_start && view.has_payload) {
    // A PES whose picture was not found is written whole, or dropped whole.
    if (head_ == Head::kCutIn || head_ == Head::kResume) FlushHead();
    if (head_ == Head::kTailOnly) {
      KeepHeadPcrs(0);
      DropHead();
    }
    const ts::PesHeader header = ts::ParsePesHeader(view.payload, view.payload_size);
    if (position == bounds_.start) {
      drop_pes_ = false;
      StartHead(Head::kCutIn, view);
    } else if (header.has_pts) {
      // Pictures shown before the keyframe, decoded after it, lean on the
      // GOP before, which is not in the cut.
      const bool drop =
          position < bounds_.leading_limit && ts::PtsDelta(header.pts, bounds_.first_pts) < 0;
      if (drop != drop_pes_) StartHead(drop ? Head::kTailOnly : Head::kResume, view);
      drop_pes_ = drop;
    }
  }
  if (head_ != Head::kNone) {
    AddHead(packet);
    return;
  }
  if (drop_pes_) {
    KeepPcr(packet, Prefix(packet));
    return;
  }
  EmitShifted(packet, Prefix(packet));
}

void RangeCutter::KeepPcr(const uint8_t *packet, const uint8_t *prefix) {
  // The PCR of a dropped packet is kept in a packet of its own, so that no
  // gap opens between PCRs where leading pictures or a tail are dropped.
  if (ts::PacketPid(packet) != program_.pcr_pid || !PcrBase(packet)) return;
  uint8_t pcr_packet[ts::kTsPacketSize];
  MakePcrPacket(packet, program_.output_pcr_pid, pcr_packet);
  EmitShifted(pcr_packet, prefix);
}

void RangeCutter::KeepHeadPcrs(size_t first_record) {
  for (size_t at = first_record * kRecordSize; at < head_packets_.size(); at += kRecordSize) {
    KeepPcr(head_packets_.data() + at + kRecordPrefix, head_packets_.data() + at);
  }
}

void RangeCutter::OnVideoAfterEnd(const uint8_t *packet, uint64_t position) {
  if (tail_done_) return;
  const ts::PacketView view = ts::ParsePacket(packet);
  if (view.malformed || !view.has_payload) return;
  if (view.payload_unit_start) {
    if (head_ == Head::kCutOut || position != bounds_.end) {
      // The end keyframe's PES is over without showing its keyframe.
      DropHead();
      tail_done_ = true;
      return;
    }
    StartHead(Head::kCutOut, view);
  }
  if (head_ == Head::kCutOut) AddHead(packet);
}

void RangeCutter::StartHead(Head head, const ts::PacketView &view) {
  const ts::PesHeader header = ts::ParsePesHeader(view.payload, view.payload_size);
  head_ = header.valid && header.header_size <= view.payload_size ? head : Head::kNone;
  head_header_size_ = header.header_size;
  head_skip_ = header.header_size;
  if (head == Head::kCutOut && head_ == Head::kNone) tail_done_ = true;
}

void RangeCutter::AddHead(const uint8_t *packet) {
  StoreRecord(head_packets_, packet, packet_size_);
  const ts::PacketView view = ts::ParsePacket(packet);
  const uint8_t *data = view.payload;
  size_t size = view.payload_size;
  // The PES header lies in the packet that started the head.
  const size_t skip = std::min(head_skip_, size);
  head_skip_ -= skip;
  if (size > skip) head_es_.insert(head_es_.end(), data + skip, data + size);
  const bool keyframe = head_ == Head::kCutIn || head_ == Head::kCutOut;
  const std::optional<size_t> begin =
      keyframe ? FindKeyframeStart(program_.video.codec, head_es_.data(), head_es_.size())
               : FindAccessUnitStart(program_.video.codec, head_es_.data(), head_es_.size());
  if (!begin && head_packets_.size() < kMaxHeadPackets * kRecordSize) return;
  if (head_ == Head::kCutOut || head_ == Head::kTailOnly) {
    if (begin) WriteTail(*begin);
    if (head_ == Head::kCutOut) tail_done_ = true;
    if (head_ == Head::kTailOnly) KeepHeadPcrs(0);
    DropHead();
    return;
  }
  if (!begin && head_ == Head::kCutIn) {
    warn_("no keyframe start found in the first PES at byte " + std::to_string(bounds_.start) +
          "; it is kept whole");
  }
  // A keyframe joined to the stretch before starts its coded sequence
  // afresh, in a PES rebuilt from the changed bytes.
  const bool splice = begin && head_ == Head::kCutIn && bounds_.joined;
  std::optional<size_t> inserted;
  if (splice) {
    inserted = StartAfterSplice(program_.video.codec, head_es_, *begin);
    if (!inserted && head_packets_.size() < kMaxHeadPackets * kRecordSize) return;
  }
  if (!begin || (*begin == 0 && !inserted)) {
    FlushHead();
    return;
  }
  CutInAt(*begin, keyframe, inserted.value_or(0));
}

void RangeCutter::CutInAt(size_t begin, bool keyframe, size_t inserted) {
  // Rebuild the PES without the bytes before its picture (and with those
  // inserted there), keeping the first packet's adaptation field (PCR,
  // random_access_indicator).
  uint8_t first[ts::kTsPacketSize];
  std::memcpy(first, head_packets_.data() + kRecordPrefix, ts::kTsPacketSize);
  ShiftPcr(first, bounds_.pts_offset);
  const ts::PacketView first_view = ts::ParsePacket(first);
  std::vector<uint8_t> adaptation;
  if ((first[3] & ts::kAdaptationFieldBit) != 0 && first[ts::kTsHeaderSize] > 0) {
    adaptation.assign(first + ts::kTsHeaderSize + 1,
                      first + ts::kTsHeaderSize + 1 + first[ts::kTsHeaderSize]);
    // Stuffing is made afresh; a field that leaves no room for the PES
    // header is not kept.
    while (adaptation.size() > 1 && adaptation.back() == 0xFF) adaptation.pop_back();
    if (adaptation.size() > kMaxKeptAdaptation) adaptation.clear();
  }
  std::vector<uint8_t> pes(first_view.payload, first_view.payload + head_header_size_);
  pes.insert(pes.end(), head_es_.begin() + static_cast<std::ptrdiff_t>(begin), head_es_.end());
  const size_t length = ts::PesLengthOf(pes.data());
  if (length != 0) {
    const size_t kept = length > begin ? length - begin + inserted : 0;
    ts::PutPesLength(pes.data(), kept <= ts::kMaxPesLength ? kept : 0);
  }
  if (keyframe) SetPesDts(pes.data(), pes.size(), bounds_.key_dts);
  ShiftPesTimestamps(pes.data(), pes.size(), bounds_.pts_offset);
  output_.EmitPayload(program_.video.pid, pes.data(), pes.size(), head_packets_.data(), adaptation);
  KeepHeadPcrs(1);  // the first packet's is in the rebuilt one
  DropHead();
}

void RangeCutter::WriteTail(size_t size) {
  if (size == 0) return;
  // The last picture's tail, in a PES of its own without timestamps, so
  // that it continues the picture before.
  const ts::PacketView view = ts::ParsePacket(head_packets_.data() + kRecordPrefix);
  const std::vector<uint8_t> pes =
      MakeUntimedPes(view.payload[ts::kPesStreamIdOffset], head_es_.data(), size);
  output_.EmitPayload(program_.video.pid, pes.data(), pes.size(), head_packets_.data());
}

void RangeCutter::FlushHead() {
  for (size_t at = 0; at < head_packets_.size(); at += kRecordSize) {
    uint8_t *packet = head_packets_.data() + at + kRecordPrefix;
    if (at == 0 && head_ == Head::kCutIn) {
      const ts::PacketView view = ts::ParsePacket(packet);
      SetPesDts(const_cast<uint8_t *>(view.payload), view.payload_size, bounds_.key_dts);
    }
    EmitShifted(packet, head_packets_.data() + at);
  }
  DropHead();
}

void RangeCutter::DropHead() {
  head_ = Head::kNone;
  head_packets_.clear();
  head_es_.clear();
}

void RangeCutter::Finish() {
  if (head_ == Head::kCutIn || head_ == Head::kResume) FlushHead();
  if (head_ == Head::kTailOnly) KeepHeadPcrs(0);
  DropHead();
  for (AudioTrimmer &stream : beside_) stream.Finish();
}

}  // namespace vz::tool
