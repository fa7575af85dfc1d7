/*
 * Pumps the first bytes of a stream into a StartScanner, which keeps the newest whole PAT packet,
 * pairs it with a PMT packet listing the wanted video PID, and gathers PTS values from that PID.
 * Pumping stops once done() holds or limited_read reports the end. Finish then turns what was
 * gathered into the result, so it comes last. Positions count from where read begins, which need
 * not be the start of the file.
 */
#include "hls/program_packets.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "hls/browser_check.h"
#include "ts/packet.h"
#include "ts/packet_pump.h"
#include "ts/pes.h"
#include "ts/program_table.h"
#include "ts/psi.h"

namespace vz::hls {
namespace {

// A frame duration is never longer than this (a gap in the timestamps is
// not a frame).
constexpr uint64_t kMaxFrameTicks = ts::kPtsClockHz;

// The packet starts a section that ends inside it.
bool HoldsWholeSection(const ts::PacketView &view) {
  return view.payload_unit_start && ts::StartsWholeSection(view.payload, view.payload_size);
}

class StartScanner {
 public:
  explicit StartScanner(uint16_t video_pid) : video_pid_(video_pid) {}

  void OnSyncFound(uint64_t, size_t packet_size, uint64_t) {
    // The first grid size stays: finding sync again later does not alter it, and 0 means no sync
    // was found.
    if (result_.packet_size == 0) result_.packet_size = packet_size;
  }
  void OnSyncLost(uint64_t) {}
  void OnPacket(const uint8_t *packet, uint64_t position) {
    position_ = position;
    const ts::PacketView view = ts::ParsePacket(packet);
    table_.OnPacket(packet);
    const bool whole = !view.transport_error && !view.scrambled && HoldsWholeSection(view);
    if (view.pid == ts::kPatPid && whole) {
      std::memcpy(pat_.data(), packet, ts::kTsPacketSize);
      pat_position_ = position;
      have_pat_ = true;
    } else if (have_pat_ && whole && IsVideoPmt(view.pid)) {
      OnPmtPacket(packet, position);
    } else if (view.pid == video_pid_ && view.payload_unit_start && view.has_payload) {
      OnVideoPes(view);
    }
  }

  bool done() const {
    if (result_.packet_size == ts::kM2tsPacketSize) return true;
    if (!result_.program) return false;
    // From 4 MiB on, the scan settles for a pair that is apart and for fewer than 32 timestamps;
    // without a program it goes on to the read cap.
    const bool far = position_ >= kAdjacentScanLimit;
    return (result_.program->adjacent_offset.has_value() || far) &&
           (timestamps_.size() >= kFrameTimestamps || far);
  }

  StreamStart Finish() {
    result_.frame_ticks = FrameTicks();
    result_.browser_obstacles =
        BrowserObstacles(table_, have_pat_ ? pat_.data() : nullptr, video_pid_);
    return result_;
  }

 private:
  bool IsVideoPmt(uint16_t pid) {
    for (const ts::PatProgram &program : table_.programs()) {
      if (program.pmt_pid != pid) continue;
      const ts::Pmt *pmt = table_.FindPmt(program.program_number);
      if (pmt == nullptr) continue;
      for (const ts::PmtStream &stream : pmt->streams) {
        if (stream.pid == video_pid_) return true;
      }
    }
    return false;
  }

  void OnPmtPacket(const uint8_t *packet, uint64_t position) {
    // An adjacent pair is final; until one turns up, each later PMT packet replaces the stored
    // pair, with the latest PAT in front. A PAT at 376 and a PMT at 564 are adjacent, since 376 +
    // 188 = 564, and give offset 376.
    if (result_.program && result_.program->adjacent_offset) return;
    ProgramPackets program;
    std::memcpy(program.bytes.data(), pat_.data(), ts::kTsPacketSize);
    std::memcpy(program.bytes.data() + ts::kTsPacketSize, packet, ts::kTsPacketSize);
    // M2TS never gets here with a pair (it is refused), so 188 bytes apart
    // means adjacent.
    if (position == pat_position_ + ts::kTsPacketSize) program.adjacent_offset = pat_position_;
    result_.program = program;
    result_.pmt_pid = ts::PacketPid(packet);
  }

  void OnVideoPes(const ts::PacketView &view) {
    if (timestamps_.size() >= kFrameTimestamps) return;
    const size_t needed = ts::PesHeaderSize(view.payload, view.payload_size);
    // A header running past this packet is skipped, not joined with the next packet; a later PES
    // start can supply a timestamp instead.
    if (needed == 0 || needed > view.payload_size) return;
    const ts::PesHeader header = ts::ParsePesHeader(view.payload, view.payload_size);
    if (header.valid && header.has_pts) timestamps_.push_back(header.pts);
  }

  // The smallest step between the presentation times: one frame.
  uint64_t FrameTicks() {
    // Pictures can arrive out of presentation order, so the times are sorted first: 0, 10800,
    // 3600, 7200 gives steps of 3600. Equal times (step 0) and gaps over one second are ignored,
    // and fewer than two times leave 0, unknown.
    std::sort(timestamps_.begin(), timestamps_.end());
    uint64_t best = 0;
    for (size_t i = 1; i < timestamps_.size(); ++i) {
      const uint64_t step = timestamps_[i] - timestamps_[i - 1];
      if (step > 0 && step <= kMaxFrameTicks && (best == 0 || step < best)) best = step;
    }
    return best;
  }

  uint16_t video_pid_;
  ts::ProgramTable table_;
  std::array<uint8_t, ts::kTsPacketSize> pat_{};
  uint64_t pat_position_ = 0;
  bool have_pat_ = false;
  uint64_t position_ = 0;
  std::vector<uint64_t> timestamps_;
  StreamStart result_;
};

}  // namespace

StreamStart ScanStreamStart(const std::function<size_t(uint8_t *, size_t)> &read,
                            uint16_t video_pid) {
  StartScanner scanner(video_pid);
  ts::PacketPump pump;
  uint64_t total = 0;
  auto limited_read = [&](uint8_t *buffer, size_t size) -> size_t {
    // Returning 0 looks like the end of the stream to the pump, which caps the scan at 64 MiB even
    // when nothing was found.
    if (total >= kProgramScanLimit) return 0;
    const size_t count = read(buffer, std::min<uint64_t>(size, kProgramScanLimit - total));
    total += count;
    return count;
  };
  pump.Pump(limited_read, scanner, [&] { return scanner.done(); });
  if (!scanner.done()) pump.Finish(scanner);
  return scanner.Finish();
}

}  // namespace vz::hls
