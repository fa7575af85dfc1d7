// A PES packet whose bytes changed in size, put back into the transport
// packets that carried it: every packet keeps its place, header and
// adaptation field (a PCR stays where it was), and only the end moves. The
// last packet's stuffing grows where the PES shrank (a packet left without
// payload keeps its adaptation field alone); what no longer fits goes into
// packets to be written right after the last one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vz::tool {

// packets: the PES's packets that carry payload, in order, kTsPacketSize
// writable bytes each; pes[0..size): its new bytes. Returns the packets to
// follow the last one (kTsPacketSize bytes each, of its PID, payload only
// but the last, stuffed; continuity counters are left to the writer).
std::vector<uint8_t> ReflowPes(const std::vector<uint8_t *> &packets, const uint8_t *pes,
                               size_t size);

}  // namespace vz::tool
