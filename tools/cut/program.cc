/*
 * Finds the program of the chosen video at the start of a stream and builds the PAT and PMT that
 * its cut carries. ReadCutProgram pumps packets into a StreamProbe, selects the video and passes
 * that program's PMT section to FilterPmt. There, one decision by Classify both copies a stream's
 * entry and lists it in `streams`, so table and list agree on what is kept besides the video.
 * MakePat then points at the PMT's input PID. Both sections close in a fixed order: PutLength12
 * first, with the CRC already counted, then AppendCrc.
 */
#include "cut/program.h"

#include <optional>

#include "common/signals.h"
#include "common/tool_error.h"
#include "ts/crc32.h"
#include "ts/packet_pump.h"
#include "ts/psi.h"
#include "ts/stream_type.h"

namespace vz::tool {
namespace {

// The error for incomplete tables spells this limit out as 64 MiB, so the two change together.
constexpr uint64_t kProbeLimit = uint64_t{64} << 20;
constexpr uint8_t kPrivateDataType = 0x06;

// Descriptors that make a private-data stream (stream_type 0x06) timed text.
constexpr uint8_t kVbiTeletextDescriptor = 0x46;
constexpr uint8_t kTeletextDescriptor = 0x56;
constexpr uint8_t kSubtitlingDescriptor = 0x59;
// PCR_PID follows the section's long header (table_id up to last_section_number).
constexpr size_t kPcrPidOffset = 8;

// The high four bits of the first byte are flags and survive; `length` must fit in 12 bits, since
// anything above is masked off.
void PutLength12(uint8_t *p, size_t length) {
  p[0] = static_cast<uint8_t>((p[0] & 0xF0) | ((length >> 8) & 0x0F));
  p[1] = static_cast<uint8_t>(length & 0xFF);
}

// The CRC covers every byte present, so nothing before it may change afterwards. It goes out most
// significant byte first.
void AppendCrc(std::vector<uint8_t> &section) {
  const uint32_t crc = ts::Crc32Mpeg(section.data(), section.size());
  for (int shift = 24; shift >= 0; shift -= 8)
    section.push_back(static_cast<uint8_t>(crc >> shift));
}

// Private data (stream_type 0x06) is audio, subtitles or teletext as its
// descriptors say; without a telling descriptor it is kept as audio, whose
// PES packets are split at frames only where frames are found. Streams of
// other types (DTS, data, sections) are kept whole; only other video, which
// cannot be cut at this video's keyframes, is left out.
std::optional<CutStreamKind> Classify(uint8_t type, const uint8_t *descriptors, size_t size) {
  const ts::StreamKind kind = ts::DescribeStreamType(type).kind;
  if (kind == ts::StreamKind::kAudio) return CutStreamKind::kAudio;
  if (kind == ts::StreamKind::kVideo || kind == ts::StreamKind::kUnsupportedVideo)
    return std::nullopt;
  if (type != kPrivateDataType) return CutStreamKind::kTimed;
  for (const uint8_t tag : {kVbiTeletextDescriptor, kTeletextDescriptor, kSubtitlingDescriptor}) {
    if (ts::HasDescriptor(descriptors, size, tag)) return CutStreamKind::kTimed;
  }
  return CutStreamKind::kAudio;
}

// A PAT naming one program.
std::vector<uint8_t> MakePat(uint16_t transport_stream_id, uint16_t program_number,
                             uint16_t pmt_pid) {
  // The two length bits and byte left zero here are filled in below. 0xE0 sets the reserved bits
  // above the 13-bit PID: PID 0x0100 is written as E1 00.
  std::vector<uint8_t> pat = {ts::kPatTableId,
                              0xB0,
                              0,
                              static_cast<uint8_t>(transport_stream_id >> 8),
                              static_cast<uint8_t>(transport_stream_id),
                              0xC1,  // version 0, current
                              0,
                              0,
                              static_cast<uint8_t>(program_number >> 8),
                              static_cast<uint8_t>(program_number),
                              static_cast<uint8_t>(0xE0 | (pmt_pid >> 8)),
                              static_cast<uint8_t>(pmt_pid)};
  // The length counts what follows the length field, CRC included: 12 bytes + 4 - 3 = 13, so the
  // bytes become B0 0D.
  PutLength12(pat.data() + 1, pat.size() + ts::kSectionCrcSize - ts::kSectionHeaderSize);
  AppendCrc(pat);
  return pat;
}

}  // namespace

std::vector<uint8_t> FilterPmt(const uint8_t *section, size_t size, uint16_t video_pid,
                               std::vector<CutStream> &streams) {
  // Cleared before parsing, so a section that does not parse leaves an empty list along with the
  // empty result.
  streams.clear();
  const std::optional<ts::Pmt> pmt = ts::ParsePmt(section, size);
  if (!pmt) return {};
  std::vector<uint8_t> out(section, section + pmt->stream_loop_offset);
  for (const ts::PmtStream &stream : pmt->streams) {
    const uint8_t *entry = section + stream.entry_offset;
    // The video is kept whatever its stream type and is not added to `streams`.
    bool keep = stream.pid == video_pid;
    if (!keep) {
      if (const std::optional<CutStreamKind> kind =
              Classify(stream.stream_type, entry + ts::kPmtStreamHeaderSize,
                       stream.entry_size - ts::kPmtStreamHeaderSize)) {
        streams.push_back({stream.pid, *kind});
        keep = true;
      }
    }
    if (keep) out.insert(out.end(), entry, entry + stream.entry_size);
    // The PCR of a stream left out goes on the video's PID.
    if (!keep && stream.pid == pmt->pcr_pid) {
      // The three reserved bits stay: F0 01 (PID 0x1001) becomes E1 01 for video PID 0x0101. A PCR
      // PID that has no entry in the stream loop never gets here and stays as it was.
      out[kPcrPidOffset] = static_cast<uint8_t>((out[kPcrPidOffset] & 0xE0) | (video_pid >> 8));
      out[kPcrPidOffset + 1] = static_cast<uint8_t>(video_pid);
    }
  }
  PutLength12(out.data() + 1, out.size() + ts::kSectionCrcSize - ts::kSectionHeaderSize);
  AppendCrc(out);
  return out;
}

CutProgram ReadCutProgram(StreamFile &file, std::optional<uint16_t> wanted_pid) {
  ts::StreamProbe probe(wanted_pid);
  ts::PacketPump pump;
  uint64_t bytes_read = 0;
  auto read = [&](uint8_t *buffer, size_t size) {
    const size_t count = file.Read(buffer, size);
    bytes_read += count;
    return count;
  };
  pump.Pump(read, probe,
            [&] { return probe.done() || bytes_read >= kProbeLimit || StopRequested(); });
  // Tested before the packet count, since an interrupt also ends the pump and could otherwise be
  // reported as a file that is no transport stream.
  if (StopRequested()) throw ToolError(file.path() + ": interrupted");
  if (!probe.done()) pump.Finish(probe);
  if (pump.reader().packets() == 0) {
    throw ToolError(file.path() +
                    ": not a transport stream (no sync bytes 188 or 192 bytes apart)");
  }
  const ts::Selection selection = ts::SelectVideoStream(probe.table(), wanted_pid);
  if (!selection.choice) throw ToolError(file.path() + ": " + selection.error);
  CutProgram program;
  program.video = *selection.choice;
  program.packet_size = pump.reader().packet_size();
  const ts::Pmt *pmt = probe.table().FindPmt(program.video.program_number);
  if (pmt == nullptr) {
    throw ToolError(file.path() + ": the program tables are not complete in the first 64 MiB");
  }
  program.pmt_pid = probe.table().PmtPidOf(program.video.program_number).value_or(0);
  program.pcr_pid = pmt->pcr_pid;
  program.pmt_warning = probe.table().FailedCrcWarning(program.video.program_number);
  program.pmt =
      FilterPmt(pmt->section.data(), pmt->section.size(), program.video.pid, program.streams);
  // Parsed back to learn which PCR PID FilterPmt settled on. RangeCutter compares it with pcr_pid:
  // where they are equal it copies packets of a separate PCR PID, otherwise it moves their PCRs to
  // this PID.
  const std::optional<ts::Pmt> written = ts::ParsePmt(program.pmt.data(), program.pmt.size());
  program.output_pcr_pid = written ? written->pcr_pid : program.pcr_pid;
  program.pat =
      MakePat(probe.table().transport_stream_id(), program.video.program_number, program.pmt_pid);
  return program;
}

}  // namespace vz::tool
