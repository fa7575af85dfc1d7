#include "cut/range.h"

#include <algorithm>
#include <cstring>

#include "cut/access_unit.h"
#include "cut/audio_frames.h"
#include "cut/timestamps.h"
#include "ts/packet.h"
#include "ts/pes.h"
#include "ts/timeline.h"

namespace vz::tool {
namespace {

// A PES held back until it ends; larger ones are not audio or subtitles.
constexpr size_t kMaxBufferedPesBytes = size_t{1} << 20;
// The head of the first video PES held back while looking for the keyframe.
constexpr size_t kMaxHeadPackets = 512;
// The most adaptation-field bytes (PCR, flags, private data) a rebuilt first
// packet keeps.
constexpr size_t kMaxKeptAdaptation = 64;
constexpr size_t kPesLengthOffset = 4;
constexpr size_t kPesShortHeaderSize = 6;
constexpr size_t kMaxPesLength = 0xFFFF;
// Packets held back are stored as M2TS-sized records (prefix, then the
// packet; a zero prefix for 188-byte input), since the input's packet size
// may change after lost sync while they wait.
constexpr size_t kRecordSize = ts::kM2tsPacketSize;
constexpr size_t kRecordPrefix = ts::kM2tsPrefixSize;

void PutPesLength(uint8_t *pes, size_t length) {
  pes[kPesLengthOffset] = static_cast<uint8_t>(length >> 8);
  pes[kPesLengthOffset + 1] = static_cast<uint8_t>(length);
}

size_t PesLengthOf(const uint8_t *pes) {
  return (static_cast<size_t>(pes[kPesLengthOffset]) << 8) | pes[kPesLengthOffset + 1];
}

}  // namespace

bool RangeCutter::Repeats::IsRepeat(const uint8_t *packet) {
  // A packet that repeats the one before (same counter, same bytes) carries
  // nothing new; counters are numbered afresh on output, so it must go.
  const bool repeat = have && (packet[3] & ts::kPayloadBit) != 0 &&
                      std::memcmp(packet, last.data(), ts::kTsPacketSize) == 0;
  std::memcpy(last.data(), packet, ts::kTsPacketSize);
  have = true;
  return repeat;
}

RangeCutter::RangeCutter(const CutProgram &program, const RangeBounds &bounds, CutOutput &output,
                         WarningSink warn)
    : program_(program), bounds_(bounds), output_(output), warn_(std::move(warn)) {
  packet_size_ = output.packet_size();
  if (program.pcr_pid != ts::kNullPid) roles_[program.pcr_pid] = Role::kPcr;
  roles_[ts::kPatPid] = Role::kPat;
  for (const CutStream &stream : program.streams) {
    roles_[stream.pid] = Role::kBuffered;
    buffered_index_[stream.pid] = static_cast<uint8_t>(buffered_.size());
    BufferedPes pes;
    pes.stream = stream;
    buffered_.push_back(std::move(pes));
  }
  roles_[program.video.pid] = Role::kVideo;
}

void RangeCutter::StoreRecord(std::vector<uint8_t> &records, const uint8_t *packet) const {
  if (packet_size_ == ts::kM2tsPacketSize) {
    records.insert(records.end(), packet - ts::kM2tsPrefixSize, packet + ts::kTsPacketSize);
    return;
  }
  records.insert(records.end(), kRecordPrefix, 0);
  records.insert(records.end(), packet, packet + ts::kTsPacketSize);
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
      if (position >= bounds_.start && position < bounds_.end) EmitShifted(packet, Prefix(packet));
      return;
    case Role::kPat:
      // Our own tables stand where the input repeats its PAT.
      if (position >= bounds_.start && position < bounds_.end && (packet[1] & ts::kPusiBit) != 0) {
        output_.EmitSection(ts::kPatPid, program_.pat, Prefix(packet));
        output_.EmitSection(program_.pmt_pid, program_.pmt, Prefix(packet));
      }
      return;
    case Role::kBuffered:
      OnBuffered(buffered_[buffered_index_[ts::PacketPid(packet)]], packet, position);
      return;
  }
}

void RangeCutter::EmitShifted(const uint8_t *packet, const uint8_t *prefix) {
  uint8_t *copy = output_.Append(packet, prefix);
  if (bounds_.pts_offset != 0) {
    ShiftPcr(copy, bounds_.pts_offset);
    const ts::PacketView view = ts::ParsePacket(copy);
    if (view.payload_unit_start && view.has_payload) {
      ShiftPesTimestamps(const_cast<uint8_t *>(view.payload), view.payload_size,
                         bounds_.pts_offset);
    }
  }
  output_.Commit(copy);
}

void RangeCutter::OnVideo(const uint8_t *packet, uint64_t position) {
  if (position < bounds_.start) return;
  if (position >= bounds_.end) {
    if (!bounds_.to_file_end) OnVideoAfterEnd(packet, position);
    return;
  }
  if (video_repeats_.IsRepeat(packet)) return;
  const ts::PacketView view = ts::ParsePacket(packet);
  if (view.transport_error || view.malformed) return;
  if (view.payload_unit_start && view.has_payload) {
    // A PES whose picture was not found is written whole, or dropped whole.
    if (head_ == Head::kCutIn || head_ == Head::kResume) FlushHead();
    if (head_ == Head::kTailOnly) DropHead();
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
  if (drop_pes_) return;
  EmitShifted(packet, Prefix(packet));
}

void RangeCutter::OnVideoAfterEnd(const uint8_t *packet, uint64_t position) {
  if (tail_done_) return;
  const ts::PacketView view = ts::ParsePacket(packet);
  if (view.transport_error || view.malformed || !view.has_payload) return;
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
  StoreRecord(head_packets_, packet);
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
    DropHead();
    return;
  }
  if (!begin && head_ == Head::kCutIn) {
    warn_("no keyframe start found in the first PES at byte " + std::to_string(bounds_.start) +
          "; it is kept whole");
  }
  if (!begin || *begin == 0) {
    FlushHead();
    return;
  }
  CutInAt(*begin, keyframe);
}

void RangeCutter::CutInAt(size_t begin, bool keyframe) {
  // Rebuild the PES without the bytes before its picture, keeping the
  // first packet's adaptation field (PCR, random_access_indicator).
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
  const size_t length = PesLengthOf(pes.data());
  if (length != 0) PutPesLength(pes.data(), length > begin ? length - begin : 0);
  if (keyframe) SetPesDts(pes.data(), pes.size(), bounds_.key_dts);
  ShiftPesTimestamps(pes.data(), pes.size(), bounds_.pts_offset);
  output_.EmitPayload(program_.video.pid, pes.data(), pes.size(), head_packets_.data(), adaptation);
  DropHead();
}

void RangeCutter::WriteTail(size_t size) {
  if (size == 0) return;
  // The last picture's tail, in a PES of its own without timestamps, so
  // that it continues the picture before.
  const ts::PacketView view = ts::ParsePacket(head_packets_.data() + kRecordPrefix);
  constexpr size_t kStreamIdOffset = 3;
  constexpr uint8_t kMarkerBits = 0x80;
  std::vector<uint8_t> pes = {0, 0, 1, view.payload[kStreamIdOffset], 0, 0, kMarkerBits, 0, 0};
  pes.insert(pes.end(), head_es_.begin(), head_es_.begin() + static_cast<std::ptrdiff_t>(size));
  const size_t length = pes.size() - kPesShortHeaderSize;
  if (length <= kMaxPesLength) PutPesLength(pes.data(), length);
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

void RangeCutter::OnBuffered(BufferedPes &pes, const uint8_t *packet, uint64_t position) {
  const ts::PacketView view = ts::ParsePacket(packet);
  if (view.transport_error || view.malformed || !view.has_payload || view.scrambled) return;
  if (pes.repeats.IsRepeat(packet)) return;
  if (view.payload_unit_start) {
    if (pes.active) CompletePes(pes);
    pes.active = true;
    pes.start = position;
    pes.packets.clear();
    pes.payload.clear();
    pes.expected = 0;
    if (view.payload_size >= kPesShortHeaderSize) {
      const size_t length = PesLengthOf(view.payload);
      if (length != 0) pes.expected = kPesShortHeaderSize + length;
    }
  } else if (!pes.active) {
    return;  // the rest of a PES that began before the window
  }
  StoreRecord(pes.packets, packet);
  pes.payload.insert(pes.payload.end(), view.payload, view.payload + view.payload_size);
  if (pes.payload.size() > kMaxBufferedPesBytes) {
    warn_("PES of more than 1 MiB on PID " + std::to_string(pes.stream.pid) + " at byte " +
          std::to_string(pes.start) + " dropped");
    pes.active = false;
    return;
  }
  if (pes.expected != 0 && pes.payload.size() >= pes.expected) CompletePes(pes);
}

bool RangeCutter::KeepAt(const BufferedPes &pes, uint64_t pts) const {
  // Near the ends of the stretch a PES is held to the stretch's times; in
  // between every one is kept, so that a time-base break inside the stretch
  // loses nothing.
  const bool inside = pes.start >= bounds_.start && pes.start < bounds_.end;
  const bool check_start = !inside || pes.start < bounds_.near_start_end;
  const bool check_end = !inside || pes.start >= bounds_.near_end_begin;
  if (check_start && ts::PtsDelta(pts, bounds_.first_pts) < 0) return false;
  if (check_end && ts::PtsDelta(pts, bounds_.end_pts) >= 0) return false;
  return true;
}

void RangeCutter::CompletePes(BufferedPes &pes) {
  pes.active = false;
  const ts::PesHeader header = ts::ParsePesHeader(pes.payload.data(), pes.payload.size());
  if (!header.valid) return;
  if (!header.has_pts) {
    if (pes.start >= bounds_.start && pes.start < bounds_.end) EmitPesPackets(pes);
    return;
  }
  const size_t size =
      pes.expected != 0 ? std::min(pes.expected, pes.payload.size()) : pes.payload.size();
  std::vector<AudioFrame> frames;
  if (pes.stream.kind != CutStreamKind::kAudio || size <= header.header_size ||
      !SplitAudioFrames(pes.payload.data() + header.header_size, size - header.header_size,
                        frames)) {
    if (KeepAt(pes, header.pts)) EmitPesPackets(pes);
    return;
  }
  size_t first = frames.size();
  size_t last = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (!KeepAt(pes, (header.pts + AudioFrameOffsetTicks(frames, i)) & ts::kPtsMask)) continue;
    first = std::min(first, i);
    last = i;
  }
  if (first == frames.size()) return;
  if (first == 0 && last + 1 == frames.size()) {
    EmitPesPackets(pes);
    return;
  }
  EmitPartialPes(pes, header.header_size, header.header_size + frames[first].offset,
                 header.header_size + frames[last].offset + frames[last].size,
                 AudioFrameOffsetTicks(frames, first));
}

void RangeCutter::EmitPesPackets(const BufferedPes &pes) {
  for (size_t at = 0; at < pes.packets.size(); at += kRecordSize) {
    EmitShifted(pes.packets.data() + at + kRecordPrefix, pes.packets.data() + at);
  }
}

void RangeCutter::EmitPartialPes(const BufferedPes &pes, size_t header_size, size_t from, size_t to,
                                 uint64_t pts_delta) {
  std::vector<uint8_t> out(pes.payload.begin(),
                           pes.payload.begin() + static_cast<std::ptrdiff_t>(header_size));
  out.insert(out.end(), pes.payload.begin() + static_cast<std::ptrdiff_t>(from),
             pes.payload.begin() + static_cast<std::ptrdiff_t>(to));
  const size_t length = out.size() - kPesShortHeaderSize;
  PutPesLength(out.data(), length <= kMaxPesLength ? length : 0);
  ShiftPesTimestamps(out.data(), out.size(), (pts_delta + bounds_.pts_offset) & ts::kPtsMask);
  output_.EmitPayload(pes.stream.pid, out.data(), out.size(), pes.packets.data());
}

void RangeCutter::Finish() {
  if (head_ == Head::kCutIn || head_ == Head::kResume) FlushHead();
  DropHead();
  for (BufferedPes &pes : buffered_) {
    // A PES without a length ends with the input; any other open one is cut
    // short by the window and is not written.
    if (pes.active && pes.expected == 0 && bounds_.to_file_end) CompletePes(pes);
    pes.active = false;
  }
}

}  // namespace vz::tool
