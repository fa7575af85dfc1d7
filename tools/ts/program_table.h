// Collects the PAT and the PMTs it names from packets, to learn which
// programs and elementary streams a transport stream carries.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ts/psi.h"
#include "ts/section_assembler.h"

namespace vz::ts {

// Programs beyond this many in a PAT are not followed.
inline constexpr size_t kMaxTrackedPrograms = 64;
inline constexpr size_t kMaxPatSections = 256;

class ProgramTable {
 public:
  // packet: 188 bytes from the sync byte.
  void OnPacket(const uint8_t *packet);

  bool has_pat() const { return pat_complete_; }
  uint16_t transport_stream_id() const { return transport_stream_id_; }
  // The PAT and the PMT of every program it lists are in.
  bool complete() const;
  // Programs in PAT order.
  const std::vector<PatProgram> &programs() const { return programs_; }
  // The PMT in force; one that failed its CRC only when no copy passed.
  const Pmt *FindPmt(uint16_t program_number) const;
  // The PMT PID of a program listed, or nullopt.
  std::optional<uint16_t> PmtPidOf(uint16_t program_number) const;
  // What a command says once when the program's PMT in force failed its
  // CRC in every copy; empty when it passed.
  std::string FailedCrcWarning(uint16_t program_number) const;
  // Counts the PMT sections taken that differ from what was known.
  uint64_t pmt_changes() const { return pmt_changes_; }
  // Counts the PAT sections taken that were not a repeat of the last one.
  uint64_t pat_sections_taken() const { return pat_sections_taken_; }

 private:
  struct PidAssembler {
    uint16_t pid = 0;
    SectionAssembler assembler{SectionAssembler::Repeats::kSkip};
  };

  void OnPatSection(const uint8_t *section, size_t size);
  void OnPmtSection(const uint8_t *section, size_t size);
  void OnFailedPmtSection(const uint8_t *section, size_t size);
  void TakePmt(Pmt &&pmt);
  bool Listed(uint16_t program_number) const;
  Pmt *Find(uint16_t program_number);
  void AddProgram(const PatProgram &program);

  // Taking a table again changes nothing: repeats are skipped.
  SectionAssembler pat_assembler_{SectionAssembler::Repeats::kSkip};
  bool have_pat_version_ = false;
  uint8_t pat_version_ = 0;
  uint8_t pat_last_section_ = 0;
  std::bitset<kMaxPatSections> pat_sections_;
  bool pat_complete_ = false;
  uint16_t transport_stream_id_ = 0;
  std::vector<PatProgram> programs_;
  std::vector<PidAssembler> pmt_assemblers_;
  std::vector<Pmt> pmts_;
  // Per program, the last PMT section that failed its CRC but parses whole:
  // taken once a second copy repeats it byte for byte, since a copy damaged
  // on the way is not repeated exactly.
  std::vector<Pmt> failed_pmts_;
  uint64_t pmt_changes_ = 0;
  uint64_t pat_sections_taken_ = 0;
};

}  // namespace vz::ts
