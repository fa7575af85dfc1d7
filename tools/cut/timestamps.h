// Moves the timestamps a cut carries over onto its own timeline: PES PTS and
// DTS fields and the PCR, in place, modulo their 33-bit range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vz::tool {

// pes: a PES packet's first `size` bytes. Adds delta to its PTS and DTS
// when their fields lie within those bytes; false when they do not.
bool ShiftPesTimestamps(uint8_t *pes, size_t size, uint64_t delta);
// Sets the DTS of a PES whose header (within `size` bytes) has one.
void SetPesDts(uint8_t *pes, size_t size, uint64_t dts);
// packet: 188 bytes from the sync byte. Adds delta (90 kHz) to the PCR base
// of its adaptation field, if it has one.
void ShiftPcr(uint8_t *packet, uint64_t delta);
// The 90 kHz base of the packet's PCR; nullopt when it carries none.
std::optional<uint64_t> PcrBase(const uint8_t *packet);
// out: 188 bytes. A packet of `pid` with only an adaptation field that
// carries source's PCR, for a PCR whose packet a cut drops.
void MakePcrPacket(const uint8_t *source, uint16_t pid, uint8_t *out);

}  // namespace vz::tool
