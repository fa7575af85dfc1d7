// Where a cut's packets go: the output file, written in large blocks, and
// the index built from the same packets. Continuity counters are numbered
// afresh per PID so that they run on across joins, and the PCR rises across
// them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "indexing/indexer.h"
#include "splice/h264_splice.h"
#include "ts/ts_constants.h"

namespace vz::tool {

class CutOutput {
 public:
  // fd: the open output file, which stays the caller's. packet_size: 188 or
  // 192 (M2TS, each packet with the 4-byte prefix of the input packet it
  // replaces).
  CutOutput(int fd, std::string path, size_t packet_size, ts::Indexer &indexer);

  // packet: kTsPacketSize bytes from the sync byte; prefix: the M2TS prefix
  // (ignored for 188-byte packets). The continuity counter is rewritten.
  void Emit(const uint8_t *packet, const uint8_t *prefix) { Commit(Append(packet, prefix)); }
  // Emit in two steps, for changes in place: Append copies the packet into
  // the output and returns the copy's kTsPacketSize bytes; Commit numbers
  // and writes it. Nothing else may come between.
  uint8_t *Append(const uint8_t *packet, const uint8_t *prefix);
  void Commit(uint8_t *packet);
  // Emit with the PCR, and the PTS and DTS of a PES that starts in the
  // packet, moved by pts_offset (90 kHz, modulo 2^33).
  void EmitShifted(const uint8_t *packet, const uint8_t *prefix, uint64_t pts_offset);
  // A whole PES or PSI payload in as many packets of `pid` as it needs, the
  // first with payload_unit_start; the last padded with adaptation-field
  // stuffing. The first packet takes `first_adaptation` (adaptation field
  // bytes after the length byte, e.g. a PCR) when not empty.
  void EmitPayload(uint16_t pid, const uint8_t *payload, size_t size, const uint8_t *prefix,
                   const std::vector<uint8_t> &first_adaptation = {});
  // A PSI section behind a pointer field.
  void EmitSection(uint16_t pid, const std::vector<uint8_t> &section, const uint8_t *prefix);
  // The PAT and PMT go first, before the first packet emitted (with its
  // M2TS prefix).
  void StartWithTables(uint16_t pmt_pid, std::vector<uint8_t> pat, std::vector<uint8_t> pmt);
  // The PID whose PCR is kept rising across joins.
  void SetPcrPid(uint16_t pid) { pcr_pid_ = pid; }
  // A stretch joined to the one before starts: M2TS arrival times go on
  // from those written, and its PCR from the last one written.
  void BeginStretch();
  // The stretch begun starts at an H.264 keyframe: each of its video PES
  // packets on `pid` is held, with the packets after it, until it ends, and
  // goes through an H264Splice before they are numbered and indexed.
  void SpliceH264(uint16_t pid);
  // Writes what is buffered; throws ToolError.
  void Flush();

  uint64_t position() const { return position_; }
  size_t packet_size() const { return packet_size_; }

 private:
  void WritePrefix(uint8_t *out, const uint8_t *prefix);
  void KeepPcrRising(uint8_t *packet);
  // The packet of the record at buffer_[record], past its M2TS prefix.
  uint8_t *PacketAt(size_t record) {
    return buffer_.data() + record + (packet_size_ - ts::kTsPacketSize);
  }
  // Numbers the packet's continuity counter, keeps its PCR rising and hands
  // it to the indexer at the next position.
  void Number(uint8_t *packet);
  // Holds the packet at buffer_[filled_] while a spliced PES is open;
  // returns where its record is then (the PES before may have grown).
  size_t HoldForSplice(size_t record);
  // The held PES is over: edits it, numbers the held packets; returns the
  // bytes of packets inserted before buffer_[filled_].
  size_t ReleaseHeld();
  void InsertRecords(size_t at, const std::vector<uint8_t> &packets);
  // The held PES's edited bytes back into its packets, its size unchanged.
  void PutBackChangedBytes();
  // Writes buffer_[0..end), all numbered, and moves the rest to the front.
  void WriteOut(size_t end);
  void Grow(size_t bytes);

  int fd_;
  std::string path_;
  size_t packet_size_;
  ts::Indexer &indexer_;
  std::vector<uint8_t> buffer_;
  size_t filled_ = 0;
  uint64_t position_ = 0;
  std::array<uint8_t, ts::kMaxPid + 1> next_counter_{};
  bool tables_pending_ = false;
  uint16_t pmt_pid_ = 0;
  std::vector<uint8_t> pat_;
  std::vector<uint8_t> pmt_;
  bool have_arrival_ = false;
  bool rebase_arrival_ = false;
  uint32_t arrival_offset_ = 0;
  uint32_t last_arrival_ = 0;
  uint32_t arrival_step_ = 0;
  uint16_t pcr_pid_ = ts::kNullPid;
  bool have_pcr_ = false;
  bool pcr_join_pending_ = false;
  uint64_t last_pcr_ = 0;    // 90 kHz base, as written
  uint64_t pcr_adjust_ = 0;  // added to the stretch's PCR, modulo 2^33
  std::optional<H264Splice> splice_;
  uint16_t splice_pid_ = ts::kNullPid;
  bool holding_ = false;
  size_t held_from_ = 0;               // the first held record in buffer_
  std::vector<size_t> held_carriers_;  // the held records of the PES's payload
  std::vector<uint8_t> held_pes_;
  std::vector<uint8_t *> held_packets_;
};

}  // namespace vz::tool
