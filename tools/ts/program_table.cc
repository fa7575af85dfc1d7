#include "ts/program_table.h"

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
  assembler->Push(view.payload, view.payload_size, view.payload_unit_start,
                  [this, is_pat](const uint8_t *section, size_t size) {
                    if (is_pat) {
                      OnPatSection(section, size);
                    } else {
                      OnPmtSection(section, size);
                    }
                  });
}

void ProgramTable::OnPatSection(const uint8_t *section, size_t size) {
  const std::optional<Pat> pat = ParsePat(section, size);
  if (!pat) return;
  if (have_pat_version_ && pat->version != pat_version_) {
    // A new PAT replaces the old one whole.
    programs_.clear();
    pmt_assemblers_.clear();
    pmts_.clear();
    pat_sections_.reset();
    pat_complete_ = false;
  }
  have_pat_version_ = true;
  pat_version_ = pat->version;
  pat_last_section_ = pat->last_section_number;
  pat_sections_.set(pat->section_number);
  for (const PatProgram &program : pat->programs) AddProgram(program);
  bool all = true;
  for (size_t number = 0; number <= pat_last_section_; ++number)
    all = all && pat_sections_.test(number);
  pat_complete_ = all;
}

void ProgramTable::AddProgram(const PatProgram &program) {
  for (const PatProgram &known : programs_) {
    if (known.program_number == program.program_number) return;
  }
  if (programs_.size() >= kMaxTrackedPrograms) return;
  programs_.push_back(program);
  for (const PidAssembler &entry : pmt_assemblers_) {
    if (entry.pid == program.pmt_pid) return;
  }
  pmt_assemblers_.push_back({program.pmt_pid, SectionAssembler{}});
}

void ProgramTable::OnPmtSection(const uint8_t *section, size_t size) {
  std::optional<Pmt> pmt = ParsePmt(section, size);
  if (!pmt) return;
  bool listed = false;
  for (const PatProgram &program : programs_)
    listed = listed || program.program_number == pmt->program_number;
  if (!listed) return;
  for (Pmt &known : pmts_) {
    if (known.program_number == pmt->program_number) {
      // PMTs repeat; only a new version changes anything.
      if (known.version == pmt->version) return;
      known = std::move(*pmt);
      ++pmt_changes_;
      return;
    }
  }
  pmts_.push_back(std::move(*pmt));
  ++pmt_changes_;
}

bool ProgramTable::complete() const {
  if (!pat_complete_) return false;
  for (const PatProgram &program : programs_) {
    if (FindPmt(program.program_number) == nullptr) return false;
  }
  return true;
}

const Pmt *ProgramTable::FindPmt(uint16_t program_number) const {
  for (const Pmt &pmt : pmts_) {
    if (pmt.program_number == program_number) return &pmt;
  }
  return nullptr;
}

}  // namespace vz::ts
