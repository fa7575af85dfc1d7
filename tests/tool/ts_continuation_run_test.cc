// Runs of packets that only carry a PES on: where each instruction-set form
// ends the run, for every header field and every place a start code can be.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ts_builder.h"
#include "video/continuation_run.h"

namespace vz::ts::test {
namespace {

using continuation_run_detail::ExpectedHeader;
using Form = ContinuationRun::Form;

constexpr size_t kRunPackets = 40;
// Packet 17 should carry counter (9 + 17) % 16 = 10. A run that breaks there holds packets 0 to
// 16, so the expected count equals the index of the packet that broke it.
constexpr size_t kBreakAt = 17;
// From 9 the counters reach 15 at packet 6 and wrap to 0 at packet 7, so a whole run of 40 crosses
// the wrap three times, at packets 7, 23 and 39.
constexpr uint8_t kFirstCounter = 9;

// The tests loop over this list, so a form left out is simply not tested on that machine. The AVX2
// and AVX-512BW forms go in after a CPU check because running their instructions without support
// would kill the process.
std::vector<std::pair<std::string, Form>> Forms() {
  std::vector<std::pair<std::string, Form>> forms = {
      {"plain", continuation_run_detail::CountPlain}};
#ifdef VZ_TS_X86_SIMD
  forms.push_back({"sse2", continuation_run_detail::CountSse2});
  if (__builtin_cpu_supports("avx2")) forms.push_back({"avx2", continuation_run_detail::CountAvx2});
  if (__builtin_cpu_supports("avx512bw"))
    forms.push_back({"avx512", continuation_run_detail::CountAvx512});
#endif
  return forms;
}

// Payload bytes with no zero byte, hence no start code.
Bytes PlainPayload(size_t packet) {
  Bytes payload(kFullPayloadSize);
  // The set top bit rules out 0x01 as well as 0x00, so an untouched payload can neither start nor
  // finish a start code begun in its neighbour. The packet * 13 term makes neighbouring payloads
  // differ: byte 0 is 0x80 in packet 0 and 0x8D in packet 1.
  for (size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<uint8_t>(0x80 | ((i * 7 + packet * 13) & 0x7F));
  return payload;
}

// kRunPackets continuation packets of kVideoPid, packet_size bytes apart
// (M2TS: a 4-byte prefix before each).
struct PacketRun {
  explicit PacketRun(size_t packet_size = kTsPacketSize, size_t packets = kRunPackets)
      : stride(packet_size), count(packets) {
    const size_t prefix = packet_size - kTsPacketSize;
    for (size_t k = 0; k < packets; ++k) {
      bytes.insert(bytes.end(), prefix, 0xAB);
      const Bytes packet = MakePacket(kVideoPid, static_cast<uint8_t>((kFirstCounter + k) % 16),
                                      PlainPayload(k), {});
      bytes.insert(bytes.end(), packet.begin(), packet.end());
    }
    // Skipping the first prefix makes Packet(0) point at a header, and stepping by the stride then
    // lands on each later one. The buffer ends with the last packet's payload, with no bytes after
    // it.
    first = prefix;
  }
  uint8_t *Packet(size_t k) { return bytes.data() + first + k * stride; }
  uint8_t *Payload(size_t k) { return Packet(k) + kTsHeaderSize; }
  // Calls the form directly with the header expected of packet 0. carried_zeros stands for the
  // zero bytes that end the payload before the run, which the form can't see for itself.
  size_t Measure(Form form, int carried_zeros = 0) {
    return form(Packet(0), count, stride, ExpectedHeader(kVideoPid, kFirstCounter), carried_zeros);
  }

  Bytes bytes;
  size_t stride;
  size_t count;
  size_t first = 0;
};

TEST(ContinuationRunTest, AWholeRunOfEitherPacketSize) {
  for (const size_t packet_size : {kTsPacketSize, kM2tsPacketSize}) {
    for (const auto &[name, form] : Forms()) {
      PacketRun run(packet_size);
      EXPECT_EQ(run.Measure(form), kRunPackets) << name << " " << packet_size;
    }
  }
  PacketRun run;
  // The public class takes the PID and counter where the bare forms take a prepared header, so
  // this checks that path too, with whichever form the object uses here.
  const ContinuationRun chosen;
  EXPECT_EQ(chosen.Measure(run.Packet(0), kRunPackets, run.stride, kVideoPid, kFirstCounter, 0),
            kRunPackets);
  EXPECT_TRUE(ContinuationRun::Continues(run.Packet(0), kVideoPid, kFirstCounter));
  EXPECT_FALSE(ContinuationRun::Continues(run.Packet(0), kVideoPid, kFirstCounter + 1));
}

TEST(ContinuationRunTest, EachHeaderFieldEndsTheRunOrNot) {
  struct Case {
    const char *what;
    size_t byte;
    uint8_t set;  // bits or'd in
    uint8_t clear;
    bool ends;
  };
  // Each row changes one header byte of packet 17. Transport priority is the one change that must
  // be ignored, so comparing the four header bytes for plain equality would fail that row.
  const Case cases[] = {
      {"sync byte lost", 0, 0x00, 0xFF, true},
      {"transport error", 1, kTeiBit, 0, true},
      {"PES start", 1, kPusiBit, 0, true},
      {"transport priority", 1, 0x20, 0, false},
      {"other PID, high bits", 1, 0x02, 0, true},
      {"other PID, low bits", 2, 0x01, 0, true},
      {"scrambled", 3, 0x80, 0, true},
      {"adaptation field", 3, kAdaptationFieldBit, 0, true},
      {"no payload", 3, kAdaptationFieldBit, kPayloadBit, true},
      {"counter repeated", 3, 0, 0x0F, true},
  };
  for (const Case &c : cases) {
    for (const auto &[name, form] : Forms()) {
      PacketRun run;
      uint8_t &byte = run.Packet(kBreakAt)[c.byte];
      // A clear mask of 0x0F marks the counter row. Clearing alone would give counter 0; this
      // writes (9 + 17 - 1) % 16 = 9 instead, the counter of packet 16, to make a true repeat.
      if (c.byte == 3 && c.clear == 0x0F) {
        byte = static_cast<uint8_t>((byte & 0xF0) | ((kFirstCounter + kBreakAt - 1) % 16));
      } else {
        // Bits are cleared before others are set. For the row without payload this turns the
        // payload flag off and the adaptation flag on in one step.
        byte = static_cast<uint8_t>((byte & ~c.clear) | c.set);
      }
      EXPECT_EQ(run.Measure(form), c.ends ? kBreakAt : kRunPackets) << name << ": " << c.what;
    }
  }
}

TEST(ContinuationRunTest, AStartCodeAtAnyOffsetEndsTheRun) {
  for (const auto &[name, form] : Forms()) {
    // The last offset tried is 184 - 3 = 181, where the start code fills the final three bytes.
    // Codes split between two payloads have their own test.
    for (size_t at = 0; at + kStartCodeSize <= kFullPayloadSize; ++at) {
      PacketRun run;
      uint8_t *payload = run.Payload(kBreakAt);
      payload[at] = 0, payload[at + 1] = 0, payload[at + 2] = 1;
      EXPECT_EQ(run.Measure(form), kBreakAt) << name << " at " << at;
    }
  }
}

TEST(ContinuationRunTest, ZerosThatStartNoStartCodeDoNotEndIt) {
  // The quick test stops at each; the exact one clears them.
  const std::vector<Bytes> patterns = {{0x00, 0x01}, {0x00, 0x00, 0x03}, {0x00, 0x00, 0x00, 0x02}};
  for (const auto &[name, form] : Forms()) {
    for (const Bytes &pattern : patterns) {
      for (size_t at = 0; at + pattern.size() <= kFullPayloadSize; ++at) {
        PacketRun run;
        std::copy(pattern.begin(), pattern.end(), run.Payload(kBreakAt) + at);
        EXPECT_EQ(run.Measure(form), kRunPackets) << name << " at " << at;
      }
    }
  }
}

TEST(ContinuationRunTest, AStartCodeBegunInThePayloadBefore) {
  struct Case {
    const char *what;
    Bytes tail;  // the end of packet kBreakAt - 1
    Bytes head;  // the start of packet kBreakAt
    bool ends;
  };
  // The run ends at the packet that holds the 01, not at the one that holds the first zeros, so
  // packet 16 still counts. The 0x07 in some tails makes sure that just one zero is carried over.
  const Case cases[] = {
      {"00 00 | 01", {0x00, 0x00}, {0x01}, true},
      {"00 | 00 01", {0x07, 0x00}, {0x00, 0x01}, true},
      {"00 00 | 00 01", {0x00, 0x00}, {0x00, 0x01}, true},
      {"00 | 01", {0x07, 0x00}, {0x01}, false},
      {"00 00 | 02", {0x00, 0x00}, {0x02}, false},
      {"00 00 | 00 00 00", {0x00, 0x00}, {0x00, 0x00, 0x00}, false},
  };
  for (const Case &c : cases) {
    for (const auto &[name, form] : Forms()) {
      PacketRun run;
      // Tails are two bytes long and land at payload offsets 182 and 183, directly before the head
      // in stream order.
      std::copy(c.tail.begin(), c.tail.end(), run.Payload(kBreakAt - 1) + kFullPayloadSize - 2);
      std::copy(c.head.begin(), c.head.end(), run.Payload(kBreakAt));
      EXPECT_EQ(run.Measure(form), c.ends ? kBreakAt : kRunPackets) << name << ": " << c.what;
    }
  }
  // Zeros carried from before the run count too.
  for (const auto &[name, form] : Forms()) {
    PacketRun run;
    run.Payload(0)[0] = 0x01;
    // Two carried zeros and the leading 01 make a start code, so not even packet 0 counts. One
    // carried zero gives just 00 01, which is harmless.
    EXPECT_EQ(run.Measure(form, 2), 0u) << name;
    EXPECT_EQ(run.Measure(form, 1), kRunPackets) << name;
    EXPECT_EQ(run.Measure(form, 0), kRunPackets) << name;
  }
}

// Packets are tested in blocks: what ends a run, or carries zeros on,
// next to a block's edges, and a run across many blocks.
TEST(ContinuationRunTest, RunsAcrossBlocks) {
  constexpr size_t kLongRun = 200;
  struct Case {
    const char *what;
    Bytes tail;  // the end of packet `at` - 1
    Bytes head;  // the start of packet `at`
    bool ends;
  };
  const Case cases[] = {
      {"00 00 01 inside", {}, {0x07, 0x00, 0x00, 0x01}, true},
      {"00 00 | 01", {0x00, 0x00}, {0x01}, true},
      {"00 | 00 01", {0x07, 0x00}, {0x00, 0x01}, true},
      {"00 | 01", {0x07, 0x00}, {0x01}, false},
      {"00 00 | 02", {0x00, 0x00}, {0x02}, false},
  };
  for (const auto &[name, form] : Forms()) {
    // These sit on both sides of packets 64 and 128, at the start of the run and at its last
    // packet. The list starts at 1 because the tail is written into packet at - 1.
    for (const size_t at : {1, 2, 62, 63, 64, 65, 127, 128, 129, 199}) {
      for (const Case &c : cases) {
        PacketRun run(kTsPacketSize, kLongRun);
        std::copy(c.tail.begin(), c.tail.end(), run.Payload(at - 1) + kFullPayloadSize - 2);
        std::copy(c.head.begin(), c.head.end(), run.Payload(at));
        EXPECT_EQ(run.Measure(form), c.ends ? at : kLongRun)
            << name << ": " << c.what << " at " << at;
      }
      // A start code after a header that ends the run does not move its end.
      PacketRun run(kTsPacketSize, kLongRun);
      run.Packet(at)[1] |= kPusiBit;
      run.Payload(at)[0] = 0, run.Payload(at)[1] = 0, run.Payload(at)[2] = 1;
      // These zeros lie beyond the end of the run, and a form that examines a block at once may
      // still see them. The result must stay at the header that broke the run.
      if (at + 1 < kLongRun) run.Payload(at + 1)[0] = 0, run.Payload(at + 1)[1] = 0;
      EXPECT_EQ(run.Measure(form), at) << name << ": header at " << at;
    }
    // Every payload ends in zeros that the next one does not finish.
    PacketRun run(kTsPacketSize, kLongRun);
    for (size_t k = 0; k < kLongRun; ++k) {
      uint8_t *payload = run.Payload(k);
      payload[0] = 0x02, payload[kFullPayloadSize - 2] = 0, payload[kFullPayloadSize - 1] = 0;
    }
    EXPECT_EQ(run.Measure(form), kLongRun) << name;
    // Payload 149 ends in 00 00, so this 01 finishes a start code and packet 150 drops out,
    // leaving a count of 150.
    run.Payload(150)[0] = 0x01;
    EXPECT_EQ(run.Measure(form), 150u) << name;
  }
}

TEST(ContinuationRunTest, CountsAndCountersWrap) {
  for (const auto &[name, form] : Forms()) {
    PacketRun run;  // counters 9 .. 15, 0, 1, ...
    // The packets after the fifth would continue the run too, so a result of 5 shows that the form
    // respects the count it is given.
    EXPECT_EQ(form(run.Packet(0), 5, run.stride, ExpectedHeader(kVideoPid, kFirstCounter), 0), 5u)
        << name;
    EXPECT_EQ(form(run.Packet(0), 0, run.stride, ExpectedHeader(kVideoPid, kFirstCounter), 0), 0u)
        << name;
  }
  Bytes payload = PlainPayload(0);
  EXPECT_EQ(ContinuationRun::TrailingZeros(payload.data()), 0);
  payload[kFullPayloadSize - 1] = 0;
  EXPECT_EQ(ContinuationRun::TrailingZeros(payload.data()), 1);
  payload[kFullPayloadSize - 2] = 0;
  EXPECT_EQ(ContinuationRun::TrailingZeros(payload.data()), 2);
}

}  // namespace
}  // namespace vz::ts::test
