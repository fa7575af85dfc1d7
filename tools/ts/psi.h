// Decoding of the two PSI tables the tools need: the PAT (programs and
// their PMT PIDs) and the PMT (a program's elementary streams). Input is a
// complete section; every length is checked again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vz::ts {

inline constexpr uint8_t kPatTableId = 0x00;
inline constexpr uint8_t kPmtTableId = 0x02;
// table_id, flags and section_length, then at most 1021 bytes.
inline constexpr size_t kSectionHeaderSize = 3;
inline constexpr size_t kMaxSectionLength = 1021;
inline constexpr size_t kMaxSectionSize = kSectionHeaderSize + kMaxSectionLength;
inline constexpr size_t kSectionCrcSize = 4;
inline constexpr size_t kPointerFieldSize = 1;
inline constexpr uint8_t kStuffingByte = 0xFF;
// The stream_type and PID fields that open each stream of a PMT.
inline constexpr size_t kPmtStreamHeaderSize = 5;

struct PatProgram {
  uint16_t program_number = 0;
  uint16_t pmt_pid = 0;
};

struct Pat {
  uint16_t transport_stream_id = 0;
  uint8_t version = 0;
  uint8_t section_number = 0;
  uint8_t last_section_number = 0;
  std::vector<PatProgram> programs;  // the network entry (program 0) left out
};

struct PmtStream {
  uint8_t stream_type = 0;
  uint16_t pid = 0;
  // Where the stream's entry (header, then descriptors) sits in the section.
  size_t entry_offset = 0;
  size_t entry_size = 0;
};

struct Pmt {
  uint16_t program_number = 0;
  uint8_t version = 0;
  uint16_t pcr_pid = 0;
  std::vector<PmtStream> streams;
  // Where the stream loop starts in the section (after program_info).
  size_t stream_loop_offset = 0;
  // The section's bytes, CRC included.
  std::vector<uint8_t> section;
  // Every stream entry fits the section exactly, up to its CRC.
  bool whole = false;
  // The section did not pass its CRC: taken only when no copy does.
  bool crc_failed = false;
};

// A section's size from its first kSectionHeaderSize bytes.
size_t SectionSize(const uint8_t *header);
// The payload of a packet that starts a payload unit: whether the section
// the pointer field points to ends inside it.
bool StartsWholeSection(const uint8_t *payload, size_t size);

// nullopt for a wrong table, a table not yet in force, or bad lengths.
std::optional<Pat> ParsePat(const uint8_t *section, size_t size);
std::optional<Pmt> ParsePmt(const uint8_t *section, size_t size);

// Whether a descriptor loop holds a descriptor with this tag.
bool HasDescriptor(const uint8_t *descriptors, size_t size, uint8_t tag);

}  // namespace vz::ts
