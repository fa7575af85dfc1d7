// A PES whose bytes changed in size, put back into its transport packets:
// the packets keep their places, headers and PCRs; the end takes the
// difference.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "splice/pes_reflow.h"
#include "ts/packet.h"
#include "ts/ts_constants.h"

namespace vz::tool {
namespace {

using Packet = std::array<uint8_t, ts::kTsPacketSize>;
constexpr uint16_t kPid = 0x100;
// Room left after the header: 188 - 4 = 184 bytes, shared by the adaptation field and the payload.
constexpr size_t kBody = ts::kTsPacketSize - ts::kTsHeaderSize;
const std::array<uint8_t, 6> kPcr = {0x12, 0x34, 0x56, 0x78, 0x7E, 0x00};

// A packet of `payload` bytes (filled with `fill`), its adaptation field
// holding a PCR when asked, stuffed to fill the packet.
Packet MakePacket(bool first, size_t payload, bool pcr, uint8_t fill) {
  Packet packet{};
  packet[0] = ts::kSyncByte;
  packet[1] = static_cast<uint8_t>((first ? ts::kPusiBit : 0) | (kPid >> 8));
  packet[2] = static_cast<uint8_t>(kPid);
  // `payload` must not exceed kBody or this subtraction wraps. With a PCR it must be at most 176,
  // since the field then needs a length byte, a flags byte and six PCR bytes.
  const size_t field = kBody - payload;  // length byte included
  packet[3] = static_cast<uint8_t>(ts::kPayloadBit | (field > 0 ? ts::kAdaptationFieldBit : 0));
  if (field > 0) {
    // The length byte doesn't count itself, so a one-byte field is written as length 0 and has no
    // flags byte.
    packet[4] = static_cast<uint8_t>(field - 1);
    size_t at = 5;
    if (field > 1) packet[at++] = pcr ? 0x10 : 0x00;
    if (pcr) {
      std::memcpy(&packet[at], kPcr.data(), kPcr.size());
      at += kPcr.size();
    }
    // `4 + field` is the index where the payload starts. For a payload of 170 with a PCR, field is
    // 14 and at is 12, leaving 6 stuffing bytes; for a field of one byte the count is 0.
    std::memset(&packet[at], 0xFF, 4 + field - at);
  }
  std::memset(&packet[ts::kTsPacketSize - payload], fill, payload);
  return packet;
}

// Joins the payloads in stream order, the packets first and then `extra`, so the result can be
// compared with the PES. Packets without payload add nothing.
std::vector<uint8_t> Payloads(const std::vector<Packet> &packets,
                              const std::vector<uint8_t> &extra) {
  std::vector<uint8_t> bytes;
  auto add = [&](const uint8_t *packet) {
    const ts::PacketView view = ts::ParsePacket(packet);
    EXPECT_FALSE(view.malformed);
    EXPECT_EQ(view.pid, kPid);
    if (view.has_payload) bytes.insert(bytes.end(), view.payload, view.payload + view.payload_size);
  };
  for (const Packet &packet : packets) add(packet.data());
  // Steps by whole packets, so the size of `extra` must be a multiple of the packet size.
  for (size_t at = 0; at < extra.size(); at += ts::kTsPacketSize) add(extra.data() + at);
  return bytes;
}

TEST(PesReflow, TheEndTakesTheDifferenceAndEveryPacketKeepsItsPlace) {
  struct Case {
    const char *name;
    std::vector<size_t> payloads;  // of the packets as they were
    bool pcr_first;
    long change;  // bytes the PES gains (or loses)
    // Packets expected beyond the originals. With payloads 184 and 184 and a change of 200, the
    // 568 bytes overfill the two packets by 200, which takes 184 + 16, so two more.
    size_t extra_packets;
  };
  const std::vector<Case> cases = {
      {"same size", {170, 100}, true, 0, 0},
      {"grows into the stuffing", {184, 100}, false, 10, 0},
      {"grows into all the stuffing", {184, 100}, false, 84, 0},
      {"grows past the stuffing", {170, 100}, true, 90, 1},
      {"grows by more than a packet", {184, 184}, false, 200, 2},
      {"shrinks by one without a field", {184, 184}, false, -1, 0},
      {"shrinks by two without a field", {184, 184}, false, -2, 0},
      {"shrinks into the last packet", {170, 100}, true, -5, 0},
      {"shrinks past the last packet", {170, 100, 100}, true, -150, 0},
      {"a PES of one packet", {60}, true, 3, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Packet> packets;
    size_t size = 0;
    for (size_t i = 0; i < c.payloads.size(); ++i) {
      packets.push_back(MakePacket(i == 0, c.payloads[i], c.pcr_first && i == 0, 0));
      size += c.payloads[i];
    }
    std::vector<uint8_t> pes(static_cast<size_t>(static_cast<long>(size) + c.change));
    // The step of 7 repeats only after 256 bytes, so lost, repeated or swapped bytes show up
    // against the zero fill and each other.
    for (size_t i = 0; i < pes.size(); ++i) pes[i] = static_cast<uint8_t>(i * 7 + 1);
    std::vector<uint8_t *> pointers;
    // Taken only once `packets` is complete, because a later push_back could move the elements and
    // leave these pointers dangling.
    for (Packet &packet : packets) pointers.push_back(packet.data());
    // The packets are rewritten in place through the pointers; what they can't hold comes back as
    // whole packets.
    const std::vector<uint8_t> extra = ReflowPes(pointers, pes.data(), pes.size());

    EXPECT_EQ(extra.size(), c.extra_packets * ts::kTsPacketSize);
    EXPECT_EQ(Payloads(packets, extra), pes);
    EXPECT_NE(packets[0][1] & ts::kPusiBit, 0);
    for (size_t i = 1; i < packets.size(); ++i) EXPECT_EQ(packets[i][1] & ts::kPusiBit, 0);
    for (size_t at = 0; at < extra.size(); at += ts::kTsPacketSize) {
      EXPECT_EQ(extra[at + 1] & ts::kPusiBit, 0);
    }
    if (c.pcr_first) {
      EXPECT_EQ(packets[0][5] & 0x10, 0x10);
      EXPECT_EQ(std::memcmp(&packets[0][6], kPcr.data(), kPcr.size()), 0);
    }
    // Packets before the end keep their payload room.
    for (size_t i = 0; c.change >= 0 && i + 1 < packets.size(); ++i) {
      // Shrinking cases are left out because an earlier packet may have to give up payload: 370 -
      // 150 leaves 220 bytes, too few to fill the first two packets' 170 + 100.
      EXPECT_EQ(ts::ParsePacket(packets[i].data()).payload_size, c.payloads[i]) << "packet " << i;
    }
  }
}

TEST(PesReflow, APacketLeftWithoutPayloadKeepsItsPcr) {
  std::vector<Packet> packets = {MakePacket(true, 184, false, 0), MakePacket(false, 100, true, 0)};
  // All 150 bytes fit in the first packet's 184, so nothing is left for the second, which must
  // stay in place for its PCR.
  std::vector<uint8_t> pes(150, 0xAB);
  std::vector<uint8_t *> pointers = {packets[0].data(), packets[1].data()};
  EXPECT_TRUE(ReflowPes(pointers, pes.data(), pes.size()).empty());
  const ts::PacketView last = ts::ParsePacket(packets[1].data());
  EXPECT_FALSE(last.has_payload);
  EXPECT_FALSE(last.malformed);
  EXPECT_EQ(packets[1][4], kBody - 1);  // the field fills the packet
  EXPECT_EQ(packets[1][5] & 0x10, 0x10);
  EXPECT_EQ(std::memcmp(&packets[1][6], kPcr.data(), kPcr.size()), 0);
  EXPECT_EQ(Payloads(packets, {}), pes);
}

}  // namespace
}  // namespace vz::tool
