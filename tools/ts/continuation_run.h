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
// many zero bytes) are searched byte by byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "packet.h"
#include "start_code_filter.h"
#include "ts_constants.h"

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
// Zero bytes at the end of a payload, at most 2.
inline int TrailingZeros(const uint8_t *payload) {
  const int last = payload[kPayloadSize - 1] == 0 ? 1 : 0;
  return last + (last & (payload[kPayloadSize - 2] == 0 ? 1 : 0));
}

// The run's loop, with the tests of one instruction set: a quick one that
// clears most payloads (no start code, no zero byte at the end), and an
// exact one for the others.
template <class NeedsCloserLook, class HoldsStartCode>
inline size_t CountRun(const uint8_t *first, size_t count, size_t stride, uint32_t header,
                       int carried_zeros, NeedsCloserLook needs_closer_look,
                       HoldsStartCode holds_start_code) {
  const uint32_t fixed = header & ~kCounterMask;
  const size_t first_counter = (header & kCounterMask) >> kCounterShift;
  size_t taken = 0;
  for (const uint8_t *packet = first; taken < count; ++taken, packet += stride) {
    // From the packet number, so that packets do not wait on each other.
    const auto counter = static_cast<uint32_t>((first_counter + taken) & kContinuityMask);
    if ((LoadHeader(packet) & kHeaderMask) != (fixed | counter << kCounterShift)) break;
    const uint8_t *payload = packet + kTsHeaderSize;
    // Or, not ||: one branch, rarely taken.
    if (needs_closer_look(payload) | (carried_zeros != 0)) [[unlikely]] {
      if (StartCodeSpans(carried_zeros, payload) || holds_start_code(payload)) break;
      carried_zeros = TrailingZeros(payload);
    }
  }
  return taken;
}

// Portable: four words at a time, in a 64-bit integer.
inline bool MayHoldStartCodePlain(const uint8_t *payload) {
  constexpr uint64_t kMask = 0xFEFF'FEFF'FEFF'FEFFull;
  constexpr uint64_t kLow = 0x0001'0001'0001'0001ull;
  constexpr uint64_t kHigh = 0x8000'8000'8000'8000ull;
  uint64_t found = 0;
  for (size_t at = 0; at < kPayloadSize; at += sizeof(uint64_t)) {
    uint64_t word = 0;
    std::memcpy(&word, payload + at, sizeof word);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    const uint64_t masked = word & kMask;
    found |= (masked - kLow) & ~masked & kHigh;  // a lane of masked is zero
  }
  return found != 0;
}
inline size_t CountPlain(const uint8_t *first, size_t count, size_t stride, uint32_t header,
                         int carried_zeros) {
  return CountRun(
      first, count, stride, header, carried_zeros,
      [](const uint8_t *payload) {
        return MayHoldStartCodePlain(payload) | (payload[kPayloadSize - 1] == 0);
      },
      [](const uint8_t *payload) {
        return start_code_filter_detail::CopyFindPlain<false>(payload, nullptr);
      });
}

#ifdef VZ_TS_X86_SIMD
// Loads at 0, 16, ..., 160 and a last one at 168 (even, like all offsets).
inline bool MayHoldStartCodeSse2(const uint8_t *payload) {
  constexpr size_t kStep = 16;
  const __m128i mask = _mm_set1_epi16(static_cast<short>(kWordMask));
  const __m128i zero = _mm_setzero_si128();
  auto test = [&](size_t at) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(payload + at));
    return _mm_cmpeq_epi16(_mm_and_si128(bytes, mask), zero);
  };
  __m128i found = test(kPayloadSize - kStep);
  for (size_t at = 0; at + kStep < kPayloadSize; at += kStep) found = _mm_or_si128(found, test(at));
  return _mm_movemask_epi8(found) != 0;
}
inline size_t CountSse2(const uint8_t *first, size_t count, size_t stride, uint32_t header,
                        int carried_zeros) {
  return CountRun(
      first, count, stride, header, carried_zeros,
      [](const uint8_t *payload) {
        return MayHoldStartCodeSse2(payload) | (payload[kPayloadSize - 1] == 0);
      },
      [](const uint8_t *payload) {
        return start_code_filter_detail::CopyFindSse2<false>(payload, nullptr);
      });
}

// Loads at 0, 32, ..., 128 and a last one at 152.
__attribute__((target("avx2"))) inline bool MayHoldStartCodeAvx2(const uint8_t *payload) {
  constexpr size_t kStep = 32;
  const __m256i mask = _mm256_set1_epi16(static_cast<short>(kWordMask));
  const __m256i zero = _mm256_setzero_si256();
  auto test = [&](size_t at) __attribute__((target("avx2"))) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(payload + at));
    return _mm256_cmpeq_epi16(_mm256_and_si256(bytes, mask), zero);
  };
  __m256i found = test(kPayloadSize - kStep);
  for (size_t at = 0; at + kStep < kPayloadSize; at += kStep)
    found = _mm256_or_si256(found, test(at));
  return !_mm256_testz_si256(found, found);
}
// flatten: the tests inline into the loop only here, where AVX2 is allowed.
__attribute__((target("avx2"), flatten)) inline size_t CountAvx2(const uint8_t *first, size_t count,
                                                                 size_t stride, uint32_t header,
                                                                 int carried_zeros) {
  return CountRun(
      first, count, stride, header, carried_zeros,
      [](const uint8_t *payload) __attribute__((target("avx2"))) {
        return MayHoldStartCodeAvx2(payload) | (payload[kPayloadSize - 1] == 0);
      },
      [](const uint8_t *payload) __attribute__((target("avx2"))) {
        return start_code_filter_detail::CopyFindAvx2<false>(payload, nullptr);
      });
}

// Loads at 0, 64 and 120; the last byte's zero test in the same masks.
__attribute__((target("avx512bw"))) inline bool NeedsCloserLookAvx512(const uint8_t *payload) {
  constexpr size_t kStep = 64;
  constexpr size_t kLast = kPayloadSize - kStep;
  const __m512i mask = _mm512_set1_epi16(static_cast<short>(kWordMask));
  const __m512i first = _mm512_loadu_si512(payload);
  const __m512i second = _mm512_loadu_si512(payload + kStep);
  const __m512i last = _mm512_loadu_si512(payload + kLast);
  // The last byte is the high one of the last word in `last`.
  constexpr __mmask32 kLastWord = __mmask32{1} << 31;
  const __m512i high_byte = _mm512_set1_epi16(static_cast<short>(0xFF00));
  const __mmask32 last_zero = _mm512_mask_testn_epi16_mask(kLastWord, last, high_byte);
  const __mmask32 words =
      _kor_mask32(_mm512_testn_epi16_mask(first, mask), _mm512_testn_epi16_mask(second, mask));
  return !_kortestz_mask32_u8(_kor_mask32(words, _mm512_testn_epi16_mask(last, mask)), last_zero);
}
__attribute__((target("avx512bw"), flatten)) inline size_t CountAvx512(const uint8_t *first,
                                                                       size_t count, size_t stride,
                                                                       uint32_t header,
                                                                       int carried_zeros) {
  return CountRun(
      first, count, stride, header, carried_zeros, NeedsCloserLookAvx512,
      [](const uint8_t *payload) __attribute__((target("avx512bw"))) {
        return start_code_filter_detail::CopyFindAvx512<false>(payload, nullptr);
      });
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
