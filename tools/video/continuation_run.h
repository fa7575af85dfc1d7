// Measures runs of packets that only carry a PES on: the bulk of a video
// PID's packets, which a parser can then pass over in one step instead of
// one packet at a time. A packet belongs to the run when
//   - its header is the one expected: sync byte, the PID, payload only, no
//     error, PES start or scrambling flag, the next continuity counter;
//   - no start code (00 00 01) begins in its payload or in the zero bytes
//     that ended the payload before.
// A quick test reads the payload as 16-bit words at even offsets: a
// 00 00 01 at any offset puts 00 00 or 00 01 into one of them. Only
// payloads it does not clear (about one in ten in coded video, which holds
// many zero bytes) get the exact test.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "ts/packet.h"
#include "ts/ts_constants.h"
#include "video/start_code_filter.h"

namespace vz::ts {

namespace continuation_run_detail {

inline constexpr size_t kPayloadSize = kTsPacketSize - kTsHeaderSize;
// The header as a little-endian 32-bit word: byte 0 in the low bits. The
// transport priority bit does not matter.
inline constexpr uint32_t kPriorityBit = 0x20;
inline constexpr uint32_t kHeaderMask = ~(kPriorityBit << 8);
inline constexpr int kCounterShift = 24;
inline constexpr uint32_t kCounterMask = uint32_t{kContinuityMask} << kCounterShift;
// A word at an even payload offset with this mask clear is 00 00 or 00 01
// (the byte at the even offset first).
inline constexpr uint16_t kWordMask = 0xFEFF;
// The payload's last word (bytes 182 and 183) with this mask clear ends in
// 00 or 01: 00 00 or 00 01 there, or a last zero byte that a start code in
// the next payload may begin with. One test for both, in the same masks.
inline constexpr uint16_t kLastWordMask = 0xFE00;

inline uint32_t LoadHeader(const uint8_t *packet) {
  uint32_t word = 0;
  std::memcpy(&word, packet, sizeof word);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  word = __builtin_bswap32(word);
#endif
  return word;
}

inline uint32_t ExpectedHeader(uint16_t pid, uint8_t counter) {
  const uint32_t byte1 = (pid >> 8) & kPidHighMask;
  const uint32_t byte2 = pid & 0xFF;
  const uint32_t byte3 = kPayloadBit | (counter & kContinuityMask);
  return kSyncByte | byte1 << 8 | byte2 << 16 | byte3 << kCounterShift;
}

// Whether a start code begins in the zeros that ended the payload before
// (00 00 | 01 or 00 | 00 01).
inline bool StartCodeSpans(int carried_zeros, const uint8_t *payload) {
  return (carried_zeros >= 2 && payload[0] == 1) ||
         (carried_zeros >= 1 && payload[0] == 0 && payload[1] == 1);
}
// Whether a start code begins in the last two bytes of a payload and ends
// in the next one; without a branch.
inline bool SpansIntoNext(const uint8_t *payload, const uint8_t *next) {
  const uint32_t window = uint32_t{payload[kPayloadSize - 2]} |
                          uint32_t{payload[kPayloadSize - 1]} << 8 | uint32_t{next[0]} << 16 |
                          uint32_t{next[1]} << 24;
  constexpr uint32_t kAtFirst = 0x00'01'00'00;   // 00 00 | 01
  constexpr uint32_t kAtSecond = 0x01'00'00'00;  // 00 | 00 01
  return ((window & 0x00'FF'FF'FF) == kAtFirst) | ((window & 0xFF'FF'FF'00) == kAtSecond);
}
// Zero bytes at the end of a payload, at most 2.
inline int TrailingZeros(const uint8_t *payload) {
  const int last = payload[kPayloadSize - 1] == 0 ? 1 : 0;
  return last + (last & (payload[kPayloadSize - 2] == 0 ? 1 : 0));
}

// Packets are looked at in blocks: first the quick test of every packet
// of the block, without a branch on its result, so that the loads of many
// packets are in flight at once; then the exact test of those it flagged,
// now in the first-level cache. A branch per packet on a result that is
// true for one payload in ten would throw those loads away each time.
inline constexpr size_t kBlockPackets = 64;

inline constexpr size_t kCounters = kContinuityMask + 1;
static_assert(kBlockPackets % kCounters == 0, "each block starts at the run's first counter");

// The headers a run expects, by packet number modulo 16.
struct ExpectedHeaders {
  explicit ExpectedHeaders(uint32_t header) {
    const uint32_t fixed = header & ~kCounterMask;
    const uint32_t first = (header & kCounterMask) >> kCounterShift;
    for (uint32_t k = 0; k < kCounters; ++k) {
      words[k] = fixed | ((first + k) & kContinuityMask) << kCounterShift;
    }
  }
  uint32_t words[kCounters];
};

// A form either tests each header in the loop over the payloads (this
// type), or brings a test of a block's headers that tells how many match.
struct HeadersInLoop {};

// The run's loop, with the tests of one instruction set: a quick one that
// clears most payloads (no start code, no zero byte at the end), and an
// exact one for the others.
template <class BlockHeaders, class NeedsCloserLook, class HoldsStartCode>
inline size_t CountRun(const uint8_t *first, size_t count, size_t stride, uint32_t header,
                       int carried_zeros, BlockHeaders matching_headers,
                       NeedsCloserLook needs_closer_look, HoldsStartCode holds_start_code) {
  const ExpectedHeaders expected(header);
  size_t taken = 0;
  while (taken < count) {
    const uint8_t *block = first + taken * stride;
    const size_t wanted = std::min(count - taken, kBlockPackets);
    size_t size = 0;
    uint64_t flagged = 0;
    if constexpr (std::is_same_v<BlockHeaders, HeadersInLoop>) {
      for (; size < wanted; ++size) {
        const uint8_t *packet = block + size * stride;
        if ((LoadHeader(packet) & kHeaderMask) != expected.words[size % kCounters]) break;
        flagged |= static_cast<uint64_t>(needs_closer_look(packet + kTsHeaderSize)) << size;
      }
    } else {
      size = matching_headers(block, wanted, stride, expected);
      for (size_t k = 0; k < size; ++k) {
        flagged |= static_cast<uint64_t>(needs_closer_look(block + k * stride + kTsHeaderSize))
                   << k;
      }
    }
    if (size == 0) break;
    if (carried_zeros != 0 && StartCodeSpans(carried_zeros, block + kTsHeaderSize)) return taken;
    // Where start codes end, as bits: no branch on what one payload holds,
    // which mispredicts for one flagged payload in six or so.
    uint64_t found = 0;
    while (flagged != 0) {
      const auto at = static_cast<size_t>(__builtin_ctzll(flagged));
      flagged &= flagged - 1;
      const uint8_t *payload = block + at * stride + kTsHeaderSize;
      const bool has_next = at + 1 < size;
      const uint8_t *next = has_next ? payload + stride : payload;  // only readable bytes
      const uint64_t spans = has_next & SpansIntoNext(payload, next);
      found |= (uint64_t{holds_start_code(payload)} | spans << 1) << at;
    }
    if (found != 0) return taken + static_cast<size_t>(__builtin_ctzll(found));
    // Only a flagged payload can end in a zero byte.
    carried_zeros = TrailingZeros(block + (size - 1) * stride + kTsHeaderSize);
    taken += size;
    if (size < wanted) break;
  }
  return taken;
}

// Portable: four words at a time, in a 64-bit integer.
inline bool NeedsCloserLookPlain(const uint8_t *payload) {
  constexpr uint64_t kMask = 0xFEFF'FEFF'FEFF'FEFFull;
  constexpr uint64_t kLastMask = uint64_t{kLastWordMask} << 48 | (kMask >> 16);
  constexpr uint64_t kLow = 0x0001'0001'0001'0001ull;
  constexpr uint64_t kHigh = 0x8000'8000'8000'8000ull;
  uint64_t found = 0;
  for (size_t at = 0; at < kPayloadSize; at += sizeof(uint64_t)) {
    uint64_t word = 0;
    std::memcpy(&word, payload + at, sizeof word);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    const uint64_t masked = word & (at + sizeof word == kPayloadSize ? kLastMask : kMask);
    found |= (masked - kLow) & ~masked & kHigh;  // a lane of masked is zero
  }
  return found != 0;
}
inline size_t CountPlain(const uint8_t *first, size_t count, size_t stride, uint32_t header,
                         int carried_zeros) {
  return CountRun(first, count, stride, header, carried_zeros, HeadersInLoop{},
                  NeedsCloserLookPlain, [](const uint8_t *payload) {
                    return start_code_filter_detail::CopyFindPlain<false>(payload, nullptr);
                  });
}

#ifdef VZ_TS_X86_SIMD
// Loads at 0, 16, ..., 160 and a last one at 168 (even, like all offsets).
inline bool NeedsCloserLookSse2(const uint8_t *payload) {
  constexpr size_t kStep = 16;
  const auto word = static_cast<short>(kWordMask);
  const __m128i mask = _mm_set1_epi16(word);
  const __m128i last_mask =
      _mm_set_epi16(static_cast<short>(kLastWordMask), word, word, word, word, word, word, word);
  const __m128i zero = _mm_setzero_si128();
  auto test = [&](size_t at, __m128i lanes) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(payload + at));
    return _mm_cmpeq_epi16(_mm_and_si128(bytes, lanes), zero);
  };
  __m128i found = test(kPayloadSize - kStep, last_mask);
  for (size_t at = 0; at + kStep < kPayloadSize; at += kStep)
    found = _mm_or_si128(found, test(at, mask));
  return _mm_movemask_epi8(found) != 0;
}
inline size_t CountSse2(const uint8_t *first, size_t count, size_t stride, uint32_t header,
                        int carried_zeros) {
  return CountRun(first, count, stride, header, carried_zeros, HeadersInLoop{}, NeedsCloserLookSse2,
                  [](const uint8_t *payload) {
                    return start_code_filter_detail::CopyFindSse2<false>(payload, nullptr);
                  });
}

// Loads at 0, 32, ..., 128 and a last one at 152.
__attribute__((target("avx2"))) inline bool NeedsCloserLookAvx2(const uint8_t *payload) {
  constexpr size_t kStep = 32;
  const auto word = static_cast<short>(kWordMask);
  const __m256i mask = _mm256_set1_epi16(word);
  const __m256i last_mask =
      _mm256_set_epi16(static_cast<short>(kLastWordMask), word, word, word, word, word, word, word,
                       word, word, word, word, word, word, word, word);
  const __m256i zero = _mm256_setzero_si256();
  auto test = [&](size_t at, __m256i lanes) __attribute__((target("avx2"))) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(payload + at));
    return _mm256_cmpeq_epi16(_mm256_and_si256(bytes, lanes), zero);
  };
  __m256i found = test(kPayloadSize - kStep, last_mask);
  for (size_t at = 0; at + kStep < kPayloadSize; at += kStep)
    found = _mm256_or_si256(found, test(at, mask));
  return !_mm256_testz_si256(found, found);
}
// flatten: the tests inline into the loop only here, where AVX2 is allowed.
__attribute__((target("avx2"), flatten)) inline size_t CountAvx2(const uint8_t *first, size_t count,
                                                                 size_t stride, uint32_t header,
                                                                 int carried_zeros) {
  return CountRun(
      first, count, stride, header, carried_zeros, HeadersInLoop{}, NeedsCloserLookAvx2,
      [](const uint8_t *payload) __attribute__((target("avx2"))) {
        return start_code_filter_detail::CopyFindAvx2<false>(payload, nullptr);
      });
}

// Sixteen headers at a time, gathered: cheaper here than sixteen loads
// and tests in the loop over the payloads.
__attribute__((target("avx512bw"))) inline size_t MatchingHeadersAvx512(
    const uint8_t *first, size_t count, size_t stride, const ExpectedHeaders &expected) {
  constexpr size_t kLanes = 16;
  static_assert(kLanes == kCounters, "one gather per table of expected headers");
  const __m512i offsets =
      _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                         _mm512_set1_epi32(static_cast<int>(stride)));
  const __m512i wanted = _mm512_loadu_si512(expected.words);
  const __m512i header_mask = _mm512_set1_epi32(static_cast<int>(kHeaderMask));
  for (size_t k = 0; k < count; k += kLanes) {
    const size_t left = count - k;
    const auto lanes =
        static_cast<__mmask16>(left >= kLanes ? 0xFFFFu : (1u << left) - 1);  // no reads beyond
    const __m512i headers =
        _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), lanes, offsets, first + k * stride, 1);
    const __mmask16 wrong =
        _mm512_mask_cmpneq_epi32_mask(lanes, _mm512_and_si512(headers, header_mask), wanted);
    if (wrong != 0) return k + static_cast<size_t>(__builtin_ctz(wrong));
  }
  return count;
}

// Loads at 0, 64 and 120; their masked words' least is zero when one is.
// One mask-register test per payload: those are the scarce ones here.
__attribute__((target("avx512bw"))) inline bool NeedsCloserLookAvx512(const uint8_t *payload) {
  constexpr size_t kStep = 64;
  constexpr size_t kLast = kPayloadSize - kStep;
  constexpr __mmask32 kLastWord = __mmask32{1} << 31;
  const __m512i mask = _mm512_set1_epi16(static_cast<short>(kWordMask));
  const __m512i last_mask =
      _mm512_mask_set1_epi16(mask, kLastWord, static_cast<short>(kLastWordMask));
  const __m512i first = _mm512_and_si512(_mm512_loadu_si512(payload), mask);
  const __m512i second = _mm512_and_si512(_mm512_loadu_si512(payload + kStep), mask);
  const __m512i last = _mm512_and_si512(_mm512_loadu_si512(payload + kLast), last_mask);
  const __m512i least = _mm512_min_epu16(_mm512_min_epu16(first, second), last);
  return _mm512_testn_epi16_mask(least, least) != 0;
}

// The exact test, on a payload the quick one has just brought into the
// first-level cache: loads at k, k + 1 and k + 2 for k = 0, 64 and 118; a
// start code at k when the first two are zero and the third is one; bytes
// combined as in start_code_filter.h, with one mask test.
__attribute__((target("avx512bw"))) inline bool HoldsStartCodeAvx512(const uint8_t *payload) {
  constexpr size_t kStep = 64;
  constexpr size_t kLast = kPayloadSize - kStep - 2;
  constexpr int kOrOfXor = 0xF6;  // a | (b ^ c)
  const __m512i one = _mm512_set1_epi8(1);
  auto starts = [ payload, one ](size_t k) __attribute__((target("avx512bw"))) {
    const __m512i either =
        _mm512_or_si512(_mm512_loadu_si512(payload + k), _mm512_loadu_si512(payload + k + 1));
    return _mm512_ternarylogic_epi32(either, _mm512_loadu_si512(payload + k + 2), one, kOrOfXor);
  };
  const __m512i least = _mm512_min_epu8(_mm512_min_epu8(starts(0), starts(kStep)), starts(kLast));
  return _mm512_testn_epi8_mask(least, least) != 0;
}

__attribute__((target("avx512bw"), flatten)) inline size_t CountAvx512(const uint8_t *first,
                                                                       size_t count, size_t stride,
                                                                       uint32_t header,
                                                                       int carried_zeros) {
  return CountRun(first, count, stride, header, carried_zeros, MatchingHeadersAvx512,
                  NeedsCloserLookAvx512, HoldsStartCodeAvx512);
}
#endif

}  // namespace continuation_run_detail

class ContinuationRun {
 public:
  // first points at the sync byte of a packet; count packets follow stride
  // bytes apart, each with kTsPacketSize readable bytes.
  using Form = size_t (*)(const uint8_t *first, size_t count, size_t stride, uint32_t header,
                          int carried_zeros);

  ContinuationRun() {
#ifdef VZ_TS_X86_SIMD
    if (__builtin_cpu_supports("avx512bw")) {
      form_ = continuation_run_detail::CountAvx512;
    } else if (__builtin_cpu_supports("avx2")) {
      form_ = continuation_run_detail::CountAvx2;
    } else {
      form_ = continuation_run_detail::CountSse2;
    }
#endif
  }

  // Whether the packet at `packet` has the header a run on `pid` expects
  // next: a quick look before Measure().
  static bool Continues(const uint8_t *packet, uint16_t pid, uint8_t counter) {
    using namespace continuation_run_detail;
    return (LoadHeader(packet) & kHeaderMask) == ExpectedHeader(pid, counter);
  }
  // How many of the count packets from first on, the first with continuity
  // counter `counter`, make the run; carried_zeros: the zero bytes (at most
  // 2) that ended the payload before the first.
  size_t Measure(const uint8_t *first, size_t count, size_t stride, uint16_t pid, uint8_t counter,
                 int carried_zeros) const {
    return form_(first, count, stride, continuation_run_detail::ExpectedHeader(pid, counter),
                 carried_zeros);
  }
  // Zero bytes at the end of a payload that a start code in the next one
  // may begin with (at most 2).
  static int TrailingZeros(const uint8_t *payload) {
    return continuation_run_detail::TrailingZeros(payload);
  }

 private:
  Form form_ = continuation_run_detail::CountPlain;
};

}  // namespace vz::ts
