/*
 * Collects the timestamps of one PID's pictures from a stretch of the file. ReadWindow feeds the
 * packets to PictureScan, which keeps a pair of times for each usable PES start and hands its list
 * over at the end.
 */
#include "cut/window.h"

#include "ts/packet.h"
#include "ts/pes.h"

namespace vz::tool {
namespace {

class PictureScan {
 public:
  PictureScan(uint16_t pid, uint64_t end) : pid_(pid), end_(end) {}

  void OnPacket(const uint8_t *packet, uint64_t position) {
    // The lookahead can bring in packets from past the end, which do not belong to this stretch.
    if (position >= end_ || ts::PacketPid(packet) != pid_ || (packet[1] & ts::kPusiBit) == 0)
      return;
    const ts::PacketView view = ts::ParsePacket(packet);
    if (!view.has_payload || view.transport_error) return;
    const ts::PesHeader header = ts::ParsePesHeader(view.payload, view.payload_size);
    if (!header.valid || !header.has_pts || times_.size() >= kMaxScannedPictures) return;
    times_.push_back({header.pts, header.has_dts ? header.dts : header.pts});
  }
  void OnSyncFound(uint64_t, size_t, uint64_t) {}
  void OnSyncLost(uint64_t) {}

  std::vector<PictureTime> &times() { return times_; }

 private:
  uint16_t pid_;
  uint64_t end_;
  std::vector<PictureTime> times_;
};

}  // namespace

std::vector<PictureTime> ScanPictureTimes(StreamFile &file, uint16_t video_pid, uint64_t begin,
                                          uint64_t end) {
  PictureScan scan(video_pid, end);
  ReadWindow(file, begin, end, scan);
  // times() returns a reference, so without the move the whole list would be copied.
  return std::move(scan.times());
}

}  // namespace vz::tool
