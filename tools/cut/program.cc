#include "cut/program.h"

#include <algorithm>
#include <map>
#include <optional>

#include "common/signals.h"
#include "common/tool_error.h"
#include "ts/crc32.h"
#include "ts/packet.h"
#include "ts/packet_pump.h"
#include "ts/psi.h"
#include "ts/section_assembler.h"
#include "ts/stream_type.h"

namespace vz::tool {
namespace {

constexpr uint64_t kProbeLimit = uint64_t{64} << 20;
constexpr size_t kLongHeaderSize = 8;
constexpr size_t kPmtFixedSize = 4;
constexpr size_t kStreamHeaderSize = 5;
constexpr size_t kDescriptorHeaderSize = 2;
constexpr uint8_t kPrivateDataType = 0x06;
constexpr uint8_t kPatTransportIdOffset = 3;

// Descriptors that make a private-data stream (stream_type 0x06) timed text.
constexpr uint8_t kVbiTeletextDescriptor = 0x46;
constexpr uint8_t kTeletextDescriptor = 0x56;
constexpr uint8_t kSubtitlingDescriptor = 0x59;

size_t Length12(const uint8_t *p) { return static_cast<size_t>(((p[0] & 0x0F) << 8) | p[1]); }
uint16_t Pid13(const uint8_t *p) { return static_cast<uint16_t>(((p[0] & 0x1F) << 8) | p[1]); }

void PutLength12(uint8_t *p, size_t length) {
  p[0] = static_cast<uint8_t>((p[0] & 0xF0) | ((length >> 8) & 0x0F));
  p[1] = static_cast<uint8_t>(length & 0xFF);
}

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
  for (size_t at = 0; at + kDescriptorHeaderSize <= size;
       at += kDescriptorHeaderSize + descriptors[at + 1]) {
    switch (descriptors[at]) {
      case kVbiTeletextDescriptor:
      case kTeletextDescriptor:
      case kSubtitlingDescriptor:
        return CutStreamKind::kTimed;
      default:
        break;
    }
  }
  return CutStreamKind::kAudio;
}

// A PAT naming one program.
std::vector<uint8_t> MakePat(uint16_t transport_stream_id, uint16_t program_number,
                             uint16_t pmt_pid) {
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
  PutLength12(pat.data() + 1, pat.size() + ts::kSectionCrcSize - ts::kSectionHeaderSize);
  AppendCrc(pat);
  return pat;
}

// Collects the raw PAT and PMT sections while StreamProbe reads the tables.
class SectionProbe {
 public:
  explicit SectionProbe(std::optional<uint16_t> wanted_pid)
      : probe_(wanted_pid), wanted_(wanted_pid) {}

  void OnPacket(const uint8_t *packet, uint64_t position) {
    probe_.OnPacket(packet, position);
    const uint16_t pid = ts::PacketPid(packet);
    if (pid == ts::kPatPid && pat_.empty()) {
      Assemble(pat_assembler_, packet, [this](const uint8_t *s, size_t n) {
        if (ts::ParsePat(s, n)) pat_.assign(s, s + n);
      });
      return;
    }
    for (const ts::PatProgram &program : probe_.table().programs()) {
      if (program.pmt_pid != pid) continue;
      // The latest version: the video asked for may come with a later one.
      Assemble(pmt_assemblers_[pid], packet, [this](const uint8_t *s, size_t n) {
        if (const std::optional<ts::Pmt> pmt = ts::ParsePmt(s, n))
          pmts_[pmt->program_number] = {std::vector<uint8_t>(s, s + n), *pmt};
      });
      break;
    }
  }
  void OnSyncFound(uint64_t, size_t, uint64_t) {}
  void OnSyncLost(uint64_t) {}

  bool done() const {
    if (!probe_.done() || pat_.empty()) return false;
    const ts::Selection selection = ts::SelectVideoStream(probe_.table(), wanted_);
    return !selection.choice || pmt(selection.choice->program_number, selection.choice->pid);
  }
  const ts::ProgramTable &table() const { return probe_.table(); }
  const std::vector<uint8_t> &pat() const { return pat_; }
  // The program's PMT section, once one that holds the video is found.
  const std::vector<uint8_t> *pmt(uint16_t program, uint16_t video_pid) const {
    const auto found = pmts_.find(program);
    if (found == pmts_.end()) return nullptr;
    for (const ts::PmtStream &stream : found->second.parsed.streams) {
      if (stream.pid == video_pid) return &found->second.section;
    }
    return nullptr;
  }

 private:
  template <class Sink>
  static void Assemble(ts::SectionAssembler &assembler, const uint8_t *packet, Sink &&sink) {
    const ts::PacketView view = ts::ParsePacket(packet);
    if (view.transport_error || !view.has_payload) return;
    assembler.Push(view.payload, view.payload_size, view.payload_unit_start, sink);
  }

  ts::StreamProbe probe_;
  std::optional<uint16_t> wanted_;
  ts::SectionAssembler pat_assembler_;
  std::map<uint16_t, ts::SectionAssembler> pmt_assemblers_;
  std::vector<uint8_t> pat_;
  struct PmtSection {
    std::vector<uint8_t> section;
    ts::Pmt parsed;
  };
  std::map<uint16_t, PmtSection> pmts_;
};

}  // namespace

std::vector<uint8_t> FilterPmt(const uint8_t *section, size_t size, uint16_t video_pid,
                               std::vector<CutStream> &streams) {
  streams.clear();
  const size_t body_end = size - ts::kSectionCrcSize;
  const size_t loop_start =
      kLongHeaderSize + kPmtFixedSize + Length12(section + kLongHeaderSize + 2);
  std::vector<uint8_t> out(section, section + std::min(loop_start, body_end));
  const uint16_t pcr_pid = Pid13(section + kLongHeaderSize);
  for (size_t at = loop_start; at + kStreamHeaderSize <= body_end;) {
    const uint8_t type = section[at];
    const uint16_t pid = Pid13(section + at + 1);
    const size_t info_length = Length12(section + at + 3);
    const size_t next = at + kStreamHeaderSize + info_length;
    if (next > body_end) break;
    bool keep = pid == video_pid;
    if (!keep) {
      if (const std::optional<CutStreamKind> kind =
              Classify(type, section + at + kStreamHeaderSize, info_length)) {
        streams.push_back({pid, *kind});
        keep = true;
      }
    }
    if (keep) out.insert(out.end(), section + at, section + next);
    // The PCR of a stream left out goes on the video's PID.
    if (!keep && pid == pcr_pid) {
      out[kLongHeaderSize] = static_cast<uint8_t>((out[kLongHeaderSize] & 0xE0) | (video_pid >> 8));
      out[kLongHeaderSize + 1] = static_cast<uint8_t>(video_pid);
    }
    at = next;
  }
  PutLength12(out.data() + 1, out.size() + ts::kSectionCrcSize - ts::kSectionHeaderSize);
  AppendCrc(out);
  return out;
}

CutProgram ReadCutProgram(StreamFile &file, std::optional<uint16_t> wanted_pid) {
  SectionProbe probe(wanted_pid);
  ts::PacketPump pump;
  uint64_t bytes_read = 0;
  auto read = [&](uint8_t *buffer, size_t size) {
    const size_t count = file.Read(buffer, size);
    bytes_read += count;
    return count;
  };
  pump.Pump(read, probe,
            [&] { return probe.done() || bytes_read >= kProbeLimit || StopRequested(); });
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
  const std::vector<uint8_t> *pmt = probe.pmt(program.video.program_number, program.video.pid);
  if (pmt == nullptr || probe.pat().empty()) {
    throw ToolError(file.path() + ": the program tables are not complete in the first 64 MiB");
  }
  for (const ts::PatProgram &entry : probe.table().programs()) {
    if (entry.program_number == program.video.program_number) program.pmt_pid = entry.pmt_pid;
  }
  program.pcr_pid = Pid13(pmt->data() + kLongHeaderSize);
  program.pmt = FilterPmt(pmt->data(), pmt->size(), program.video.pid, program.streams);
  program.output_pcr_pid = Pid13(program.pmt.data() + kLongHeaderSize);
  const uint16_t transport_stream_id = static_cast<uint16_t>(
      (probe.pat()[kPatTransportIdOffset] << 8) | probe.pat()[kPatTransportIdOffset + 1]);
  program.pat = MakePat(transport_stream_id, program.video.program_number, program.pmt_pid);
  return program;
}

}  // namespace vz::tool
