// The elementary-stream entries of a PMT section, where they sit in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vz::tool {

struct PmtEntry {
  uint8_t stream_type = 0;
  uint16_t pid = 0;
  size_t offset = 0;       // of stream_type in the section
  size_t descriptors = 0;  // offset of its descriptors
  size_t descriptors_size = 0;
};

// pmt: a whole section, CRC included. Entries that overrun it are left out.
std::vector<PmtEntry> PmtEntries(const std::vector<uint8_t> &pmt);

}  // namespace vz::tool
