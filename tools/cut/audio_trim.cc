#include "cut/audio_trim.h"

#include <algorithm>

#include "cut/audio_frames.h"
#include "cut/timestamps.h"
#include "ts/packet.h"
#include "ts/pes.h"
#include "ts/timeline.h"

namespace vz::tool {
namespace {

// A PES held back until it ends; larger ones are not audio or subtitles.
constexpr size_t kMaxBufferedPesBytes = size_t{1} << 20;
// A PTS this far from the video's time is on another clock: after a
// time-base break, or of subtitles or teletext on a clock of their own
// (captures show hours apart).
constexpr int64_t kOtherClockTicks = int64_t{10} * ts::kPtsClockHz;

bool StartsPes(const ts::PacketView &view) {
  return view.payload_size >= ts::kPesShortHeaderSize && view.payload[0] == 0 &&
         view.payload[1] == 0 && view.payload[2] == 1;
}

}  // namespace

AudioTrimmer::AudioTrimmer(const CutStream &stream, const RangeBounds &bounds, CutOutput &output,
                           WarningSink warn)
    : stream_(stream), bounds_(bounds), output_(output), warn_(std::move(warn)) {}

void AudioTrimmer::OnPacket(const uint8_t *packet, uint64_t position, size_t packet_size) {
  const ts::PacketView view = ts::ParsePacket(packet);
  if (view.transport_error || view.malformed || !view.has_payload || view.scrambled) return;
  if (repeats_.IsRepeat(packet)) return;
  if (view.payload_unit_start) {
    if (active_) CompletePes();
    // Sections and other data that is no PES are kept where they lie.
    passthrough_ = stream_.kind != CutStreamKind::kAudio && !StartsPes(view);
    active_ = !passthrough_;
    start_ = position;
    packets_.clear();
    payload_.clear();
    expected_ = 0;
    if (StartsPes(view)) {
      const size_t length = ts::PesLengthOf(view.payload);
      if (length != 0) expected_ = ts::kPesShortHeaderSize + length;
    }
  }
  if (passthrough_) {
    if (position >= bounds_.start && position < bounds_.end)
      output_.EmitShifted(packet, InputPrefix(packet, packet_size), bounds_.pts_offset);
    return;
  }
  if (!active_) return;  // the rest of a PES that began before the window
  StoreRecord(packets_, packet, packet_size);
  payload_.insert(payload_.end(), view.payload, view.payload + view.payload_size);
  if (payload_.size() > kMaxBufferedPesBytes) {
    warn_("PES of more than 1 MiB on PID " + std::to_string(stream_.pid) + " at byte " +
          std::to_string(start_) + " dropped");
    active_ = false;
    return;
  }
  if (expected_ != 0 && payload_.size() >= expected_) CompletePes();
}

bool AudioTrimmer::KeepAt(uint64_t pts) const {
  // Near the ends of the stretch a PES is held to the stretch's times; in
  // between every one is kept, so that a time-base break inside the stretch
  // loses nothing. A PES whose time lies on another clock than the start
  // it is held to comes after a break near the start, and is kept where it
  // lies; so are subtitles or teletext on a clock of their own at either
  // end. Audio on another clock than the end came before a break near the
  // end, and its time says nothing of where the video before the break
  // ends: it goes.
  const bool inside = start_ >= bounds_.start && start_ < bounds_.end;
  const bool check_start = !inside || start_ < bounds_.near_start_end;
  const bool check_end = !inside || start_ >= bounds_.near_end_begin;
  auto on_other_clock = [&](uint64_t reference) {
    const int64_t delta = ts::PtsDelta(pts, reference);
    return inside && (delta > kOtherClockTicks || delta < -kOtherClockTicks);
  };
  if (check_start && ts::PtsDelta(pts, bounds_.first_pts) < 0 &&
      !on_other_clock(bounds_.first_pts)) {
    return false;
  }
  if (check_end && ts::PtsDelta(pts, bounds_.end_pts) >= 0 &&
      !(stream_.kind == CutStreamKind::kTimed && on_other_clock(bounds_.end_pts))) {
    return false;
  }
  return true;
}

void AudioTrimmer::CompletePes() {
  active_ = false;
  const ts::PesHeader header = ts::ParsePesHeader(payload_.data(), payload_.size());
  if (!header.valid) return;
  if (!header.has_pts) {
    if (start_ >= bounds_.start && start_ < bounds_.end) EmitPesPackets();
    return;
  }
  const size_t size = expected_ != 0 ? std::min(expected_, payload_.size()) : payload_.size();
  const size_t header_size = header.header_size;
  std::vector<AudioFrame> frames;
  if (stream_.kind != CutStreamKind::kAudio || size <= header_size ||
      !FindAudioFrames(payload_.data() + header_size, size - header_size, frames)) {
    previous_whole_ = KeepAt(header.pts);
    if (previous_whole_) EmitPesPackets();
    return;
  }
  size_t first = frames.size();
  size_t last = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (!KeepAt((header.pts + AudioFrameOffsetTicks(frames, i)) & ts::kPtsMask)) continue;
    first = std::min(first, i);
    last = i;
  }
  // Bytes before the first frame end the last frame of the PES before:
  // kept where that frame was written.
  const size_t lead = frames.front().offset;
  const bool lead_kept = lead > 0 && previous_whole_;
  if (first == frames.size()) {
    previous_whole_ = false;
    if (lead_kept) EmitUntimed(header_size, header_size + lead);
    return;
  }
  const size_t es_size = size - header_size;
  const size_t from = first == 0 && (lead == 0 || lead_kept) ? 0 : frames[first].offset;
  // The last frame may run on into the next PES, which then holds its end.
  previous_whole_ = last + 1 == frames.size();
  const size_t to = previous_whole_ ? es_size : frames[last].offset + frames[last].size;
  if (from == 0 && previous_whole_) {
    EmitPesPackets();
    return;
  }
  EmitPartialPes(header_size, header_size + from, header_size + to,
                 AudioFrameOffsetTicks(frames, first));
}

void AudioTrimmer::EmitPesPackets() {
  for (size_t at = 0; at < packets_.size(); at += kRecordSize) {
    output_.EmitShifted(packets_.data() + at + kRecordPrefix, packets_.data() + at,
                        bounds_.pts_offset);
  }
}

void AudioTrimmer::EmitPartialPes(size_t header_size, size_t from, size_t to, uint64_t pts_delta) {
  std::vector<uint8_t> out(payload_.begin(),
                           payload_.begin() + static_cast<std::ptrdiff_t>(header_size));
  out.insert(out.end(), payload_.begin() + static_cast<std::ptrdiff_t>(from),
             payload_.begin() + static_cast<std::ptrdiff_t>(to));
  const size_t length = out.size() - ts::kPesShortHeaderSize;
  ts::PutPesLength(out.data(), length <= ts::kMaxPesLength ? length : 0);
  ShiftPesTimestamps(out.data(), out.size(), (pts_delta + bounds_.pts_offset) & ts::kPtsMask);
  output_.EmitPayload(stream_.pid, out.data(), out.size(), packets_.data());
}

void AudioTrimmer::EmitUntimed(size_t from, size_t to) {
  const std::vector<uint8_t> pes =
      MakeUntimedPes(payload_[ts::kPesStreamIdOffset], payload_.data() + from, to - from);
  output_.EmitPayload(stream_.pid, pes.data(), pes.size(), packets_.data());
}

void AudioTrimmer::Finish() {
  // A PES without a length ends with the input; any other open one is cut
  // short by the window and is not written.
  if (active_ && expected_ == 0 && bounds_.to_file_end) CompletePes();
  active_ = false;
}

}  // namespace vz::tool
