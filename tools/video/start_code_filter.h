// Copies a full packet payload and tells, in the same pass, whether a start
// code (00 00 01) lies wholly inside it. Coded pictures hold few, so most
// payloads need no closer look; those that share a start code with the
// payload before or after are caught by the scanner's carried zeros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "ts/ts_constants.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VZ_TS_X86_SIMD 1
#endif

namespace vz::ts {

inline constexpr size_t kFullPayloadSize = kTsPacketSize - kTsHeaderSize;
inline constexpr size_t kStartCodeSize = 3;  // 00 00 01

namespace start_code_filter_detail {

// The plain form, and the meaning of the others.
template <bool kCopy = true>
inline bool CopyFindPlain(const uint8_t *src, uint8_t *dst) {
  if constexpr (kCopy) std::memcpy(dst, src, kFullPayloadSize);
  for (size_t at = 0; at + kStartCodeSize <= kFullPayloadSize; ++at) {
    if (src[at] == 0 && src[at + 1] == 0 && src[at + 2] == 1) return true;
  }
  return false;
}

#ifdef VZ_TS_X86_SIMD
// With v, w, x loaded at k, k + 1 and k + 2, lane k holds a start code when
// v | w | (x ^ 1) is 0; the least of those lanes over the payload is 0 when
// one is, so that one compare tests them all. The last step overlaps the
// one before.
template <bool kCopy = true>
inline bool CopyFindSse2(const uint8_t *src, uint8_t *dst) {
  constexpr size_t kStep = 16;
  constexpr size_t kLast = kFullPayloadSize - kStep - 2;
  const __m128i one = _mm_set1_epi8(1);
  auto load = [src](size_t at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + at));
  };
  auto starts = [&](__m128i v, __m128i w, __m128i x) {
    return _mm_or_si128(_mm_or_si128(v, w), _mm_xor_si128(x, one));
  };
  // The last step first: it starts the least.
  const __m128i last = load(kLast);
  const __m128i last_x = load(kLast + 2);
  __m128i least = starts(last, load(kLast + 1), last_x);
  for (size_t at = 0; at < kLast; at += kStep) {
    const __m128i v = load(at);
    least = _mm_min_epu8(least, starts(v, load(at + 1), load(at + 2)));
    if constexpr (kCopy) _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + at), v);
  }
  if constexpr (kCopy) _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + kLast), last);
  if constexpr (kCopy) _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + kLast + 2), last_x);
  return _mm_movemask_epi8(_mm_cmpeq_epi8(least, _mm_setzero_si128())) != 0;
}

template <bool kCopy = true>
__attribute__((target("avx2"))) inline bool CopyFindAvx2(const uint8_t *src, uint8_t *dst) {
  constexpr size_t kStep = 32;
  constexpr size_t kLast = kFullPayloadSize - kStep - 2;
  const __m256i one = _mm256_set1_epi8(1);
  auto load = [src](size_t at) __attribute__((target("avx2"))) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + at));
  };
  auto starts = [&](__m256i v, __m256i w, __m256i x) __attribute__((target("avx2"))) {
    return _mm256_or_si256(_mm256_or_si256(v, w), _mm256_xor_si256(x, one));
  };
  // The last step first: it starts the least.
  const __m256i last = load(kLast);
  const __m256i last_x = load(kLast + 2);
  __m256i least = starts(last, load(kLast + 1), last_x);
  for (size_t at = 0; at < kLast; at += kStep) {
    const __m256i v = load(at);
    least = _mm256_min_epu8(least, starts(v, load(at + 1), load(at + 2)));
    if constexpr (kCopy) _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + at), v);
  }
  if constexpr (kCopy) _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + kLast), last);
  if constexpr (kCopy) _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + kLast + 2), last_x);
  return _mm256_movemask_epi8(_mm256_cmpeq_epi8(least, _mm256_setzero_si256())) != 0;
}

// Masks of the three 64-byte loads (bytes 0-63, 64-127, 120-183): a bit
// is a 01 byte with two zero bytes before it.
template <bool kCopy = true>
__attribute__((target("avx512bw"))) inline bool CopyFindAvx512(const uint8_t *src, uint8_t *dst) {
  constexpr size_t kSecond = 64;
  constexpr size_t kThird = kFullPayloadSize - 64;  // 120: overlaps the second
  constexpr int kLastBit = 63;
  constexpr int kThirdCarry = static_cast<int>(kThird - kSecond) - 1;  // bit of byte 119
  const __m512i zero = _mm512_setzero_si512();
  const __m512i one = _mm512_set1_epi8(1);
  const __m512i a = _mm512_loadu_si512(src);
  const __m512i b = _mm512_loadu_si512(src + kSecond);
  const __m512i c = _mm512_loadu_si512(src + kThird);
  if constexpr (kCopy) _mm512_storeu_si512(dst, a);
  if constexpr (kCopy) _mm512_storeu_si512(dst + kSecond, b);
  if constexpr (kCopy) _mm512_storeu_si512(dst + kThird, c);
  const uint64_t za = _mm512_cmpeq_epi8_mask(a, zero);
  const uint64_t zb = _mm512_cmpeq_epi8_mask(b, zero);
  const uint64_t zc = _mm512_cmpeq_epi8_mask(c, zero);
  const uint64_t ha = _mm512_cmpeq_epi8_mask(a, one) & (za << 1) & (za << 2);
  const uint64_t hb = _mm512_cmpeq_epi8_mask(b, one) & ((zb << 1) | (za >> kLastBit)) &
                      ((zb << 2) | (za >> (kLastBit - 1)));
  const uint64_t hc = _mm512_cmpeq_epi8_mask(c, one) & ((zc << 1) | ((zb >> kThirdCarry) & 1)) &
                      ((zc << 2) | ((zb >> (kThirdCarry - 1)) & 3));
  return (ha | hb | hc) != 0;
}
#endif

}  // namespace start_code_filter_detail

class StartCodeFilter {
 public:
  StartCodeFilter() {
#ifdef VZ_TS_X86_SIMD
    avx512_ = __builtin_cpu_supports("avx512bw") != 0;
    avx2_ = __builtin_cpu_supports("avx2") != 0;
#endif
  }
  // Copies kFullPayloadSize bytes from src to dst; true when src holds a
  // whole start code.
  bool CopyFind(const uint8_t *src, uint8_t *dst) const { return Run<true>(src, dst); }
  // The same without the copy.
  bool Find(const uint8_t *src) const { return Run<false>(src, nullptr); }
  // Zero bytes at the end of a payload without a whole start code, which a
  // start code in the next payload may begin with (at most 2).
  static int TrailingZeros(const uint8_t *payload) {
    if (payload[kFullPayloadSize - 1] != 0) return 0;
    return payload[kFullPayloadSize - 2] == 0 ? 2 : 1;
  }

 private:
  template <bool kCopy>
  bool Run(const uint8_t *src, uint8_t *dst) const {
#ifdef VZ_TS_X86_SIMD
    if (avx512_) return start_code_filter_detail::CopyFindAvx512<kCopy>(src, dst);
    if (avx2_) return start_code_filter_detail::CopyFindAvx2<kCopy>(src, dst);
    return start_code_filter_detail::CopyFindSse2<kCopy>(src, dst);
#else
    return start_code_filter_detail::CopyFindPlain<kCopy>(src, dst);
#endif
  }

  bool avx512_ = false;
  bool avx2_ = false;
};

// Hands visit(at) each start code at es[at] (with at least one byte after
// it) in order, until visit returns an offset. Blocks of a payload's size
// in which the filter sees no whole start code are passed over at once;
// they overlap by two bytes, so a code across their seam is in the next.
template <class Visit>
std::optional<size_t> VisitStartCodes(const uint8_t *es, size_t size, Visit &&visit) {
  const StartCodeFilter filter;
  constexpr size_t kBlockStep = kFullPayloadSize - (kStartCodeSize - 1);
  size_t at = 0;
  while (at + kStartCodeSize < size) {
    const bool whole_block = size - at >= kFullPayloadSize;
    if (whole_block && !filter.Find(es + at)) {
      at += kBlockStep;
      continue;
    }
    const size_t last = size - kStartCodeSize;  // a byte must follow
    const size_t end = whole_block && at + kBlockStep < last ? at + kBlockStep : last;
    while (at < end) {
      if (es[at] != 0 || es[at + 1] != 0 || es[at + 2] != 1) {
        ++at;
        continue;
      }
      if (const std::optional<size_t> found = visit(at)) return found;
      at += kStartCodeSize;
    }
  }
  return std::nullopt;
}

}  // namespace vz::ts
