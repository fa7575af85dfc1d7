/*
 * Follows the PAT, then the PMTs it names, to keep one current PMT for each listed program.
 * OnPacket routes a packet by PID to an assembler, which calls back into OnPatSection,
 * OnPmtSection or OnFailedPmtSection. AddProgram creates the PMT assemblers, so PMT packets are
 * ignored until a PAT section has named their PID. A change of PAT version discards everything
 * learned from the old one.
 */
#include "ts/program_table.h"

#include <utility>

#include "ts/hex_text.h"
#include "ts/packet.h"

namespace vz::ts {

void ProgramTable::OnPacket(const uint8_t *packet) {
  const uint16_t pid = PacketPid(packet);
  SectionAssembler *assembler = nullptr;
  bool is_pat = false;
  if (pid == kPatPid) {
    assembler = &pat_assembler_;
    is_pat = true;
  } else {
    for (PidAssembler &entry : pmt_assemblers_) {
      if (entry.pid == pid) assembler = &entry.assembler;
    }
  }
  if (assembler == nullptr) return;
  const PacketView view = ParsePacket(packet);
  if (view.transport_error || view.scrambled || !view.has_payload) return;
  if (is_pat) {
    assembler->Push(view.payload, view.payload_size, view.payload_unit_start,
                    [this](const uint8_t *section, size_t size) { OnPatSection(section, size); });
    return;
  }
  // Only PMTs get a handler for failed CRCs; a PAT section that fails is dropped.
  assembler->Push(
      view.payload, view.payload_size, view.payload_unit_start,
      [this](const uint8_t *section, size_t size) { OnPmtSection(section, size); },
      [this](const uint8_t *section, size_t size) { OnFailedPmtSection(section, size); });
}

void ProgramTable::OnPatSection(const uint8_t *section, size_t size) {
  const std::optional<Pat> pat = ParsePat(section, size);
  if (!pat) return;
  ++pat_sections_taken_;
  // Sections of the same version add to each other; only a different version clears what was
  // gathered.
  if (have_pat_version_ && pat->version != pat_version_) {
    // A new PAT replaces the old one whole.
    programs_.clear();
    // This runs inside pat_assembler_'s Push, so no assembler destroyed here is in the middle of a
    // call.
    pmt_assemblers_.clear();
    pmts_.clear();
    failed_pmts_.clear();
    pat_sections_.reset();
    pat_complete_ = false;
  }
  have_pat_version_ = true;
  pat_version_ = pat->version;
  transport_stream_id_ = pat->transport_stream_id;
  pat_last_section_ = pat->last_section_number;
  pat_sections_.set(pat->section_number);
  for (const PatProgram &program : pat->programs) AddProgram(program);
  bool all = true;
  // With a last section number of 2, bits 0, 1 and 2 must all be set, in whatever order they came.
  // The counter is wider than uint8_t because at 255 a byte would wrap to 0 and the loop would not
  // end.
  for (size_t number = 0; number <= pat_last_section_; ++number)
    all = all && pat_sections_.test(number);
  pat_complete_ = all;
}

void ProgramTable::AddProgram(const PatProgram &program) {
  for (const PatProgram &known : programs_) {
    // The first entry for a program number wins within one PAT version.
    if (known.program_number == program.program_number) return;
  }
  // Programs over the limit are left out of programs_, so complete() does not wait for them.
  if (programs_.size() >= kMaxTrackedPrograms) return;
  programs_.push_back(program);
  // Programs may share a PMT PID, so there is one assembler per PID, not per program.
  for (PidAssembler &entry : pmt_assemblers_) {
    if (entry.pid != program.pmt_pid) continue;
    // A PMT of this program may have come on the PID before it was listed.
    entry.assembler.ForgetRepeats();
    return;
  }
  pmt_assemblers_.push_back({program.pmt_pid});
}

bool ProgramTable::Listed(uint16_t program_number) const {
  return PmtPidOf(program_number).has_value();
}

std::optional<uint16_t> ProgramTable::PmtPidOf(uint16_t program_number) const {
  for (const PatProgram &program : programs_) {
    if (program.program_number == program_number) return program.pmt_pid;
  }
  return std::nullopt;
}

Pmt *ProgramTable::Find(uint16_t program_number) {
  // The cast is valid because this object is not const here; the lookup itself stays in FindPmt.
  return const_cast<Pmt *>(std::as_const(*this).FindPmt(program_number));
}

void ProgramTable::OnPmtSection(const uint8_t *section, size_t size) {
  std::optional<Pmt> pmt = ParsePmt(section, size);
  if (!pmt || !Listed(pmt->program_number)) return;
  // A copy that passes its CRC replaces one taken with a failed CRC, even at the same version.
  const Pmt *known = Find(pmt->program_number);
  // PMTs repeat; only a new version changes anything.
  if (known != nullptr && known->version == pmt->version && !known->crc_failed) return;
  TakePmt(std::move(*pmt));
}

void ProgramTable::OnFailedPmtSection(const uint8_t *section, size_t size) {
  std::optional<Pmt> pmt = ParsePmt(section, size);
  if (!pmt || !pmt->whole || !Listed(pmt->program_number)) return;
  // A failed copy never displaces a PMT already in force, not even one of an older version.
  if (Find(pmt->program_number) != nullptr) return;
  pmt->crc_failed = true;
  for (Pmt &candidate : failed_pmts_) {
    if (candidate.program_number != pmt->program_number) continue;
    // Only the latest failed copy is kept for comparison: of copies A, B, B the third is taken,
    // while A, B, A takes none.
    if (candidate.section == pmt->section) {
      TakePmt(std::move(*pmt));
    } else {
      candidate = std::move(*pmt);
    }
    return;
  }
  failed_pmts_.push_back(std::move(*pmt));
}

// Replaces in place so that pmts_ holds at most one entry per program.
void ProgramTable::TakePmt(Pmt &&pmt) {
  ++pmt_changes_;
  if (Pmt *known = Find(pmt.program_number)) {
    *known = std::move(pmt);
    return;
  }
  pmts_.push_back(std::move(pmt));
}

bool ProgramTable::complete() const {
  // A complete PAT that lists no programs counts as complete.
  if (!pat_complete_) return false;
  for (const PatProgram &program : programs_) {
    if (FindPmt(program.program_number) == nullptr) return false;
  }
  return true;
}

// The pointer leads into pmts_, so a later OnPacket may overwrite what it points to or leave it
// dangling.
const Pmt *ProgramTable::FindPmt(uint16_t program_number) const {
  for (const Pmt &pmt : pmts_) {
    if (pmt.program_number == program_number) return &pmt;
  }
  return nullptr;
}

std::string ProgramTable::FailedCrcWarning(uint16_t program_number) const {
  const Pmt *pmt = FindPmt(program_number);
  if (pmt == nullptr || !pmt->crc_failed) return {};
  return "the PMT on PID " + HexText(PmtPidOf(program_number).value_or(0)) +
         " fails its CRC in every copy; using a copy that parses whole";
}

}  // namespace vz::ts
