// Decoding of the two PSI tables the indexer needs: the PAT (programs and
// their PMT PIDs) and the PMT (a program's elementary streams). Input is a
// complete section whose CRC was checked; every length is checked again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vz::ts {

inline constexpr uint8_t kPatTableId = 0x00;
inline constexpr uint8_t kPmtTableId = 0x02;

struct PatProgram {
  uint16_t program_number = 0;
  uint16_t pmt_pid = 0;
};

struct Pat {
  uint8_t version = 0;
  uint8_t section_number = 0;
  uint8_t last_section_number = 0;
  std::vector<PatProgram> programs;  // the network entry (program 0) left out
};

struct PmtStream {
  uint8_t stream_type = 0;
  uint16_t pid = 0;
};

struct Pmt {
  uint16_t program_number = 0;
  uint8_t version = 0;
  uint16_t pcr_pid = 0;
  std::vector<PmtStream> streams;
};

// nullopt for a wrong table, a table not yet in force, or bad lengths.
std::optional<Pat> ParsePat(const uint8_t *section, size_t size);
std::optional<Pmt> ParsePmt(const uint8_t *section, size_t size);

}  // namespace vz::ts
