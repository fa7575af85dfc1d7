// Copies a full packet payload and tells, in the same pass, whether a start
// code (00 00 01) lies wholly inside it. Coded pictures hold few, so most
// payloads need no closer look; those that share a start code with the
// payload before or after are caught by the scanner's carried zeros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ts_constants.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VZ_TS_X86_SIMD 1
#endif

namespace vz::ts {

inline constexpr size_t kFullPayloadSize = kTsPacketSize - kTsHeaderSize;
inline constexpr size_t kStartCodeSize = 3;

namespace start_code_filter_detail {

// The plain form, and the meaning of the others.
inline bool CopyFindPlain(const uint8_t *src, uint8_t *dst) {
  std::memcpy(dst, src, kFullPayloadSize);
  for (size_t at = 0; at + kStartCodeSize <= kFullPayloadSize; ++at) {
    if (src[at] == 0 && src[at + 1] == 0 && src[at + 2] == 1) return true;
  }
  return false;
}

#ifdef VZ_TS_X86_SIMD
// With v, w, x loaded at k, k + 1 and k + 2, lane k holds a start code when
// v | w is 0 and x is 1. The last step overlaps the one before.
inline bool CopyFindSse2(const uint8_t *src, uint8_t *dst) {
  constexpr size_t kStep = 16;
  constexpr size_t kLast = kFullPayloadSize - kStep - 2;
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi8(1);
  __m128i found = zero;
  auto load = [src](size_t at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + at));
  };
  auto test = [&](__m128i v, __m128i w, __m128i x) {
    found = _mm_or_si128(
        found, _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(v, w), zero), _mm_cmpeq_epi8(x, one)));
  };
  for (size_t at = 0; at < kLast; at += kStep) {
    const __m128i v = load(at);
    test(v, load(at + 1), load(at + 2));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + at), v);
  }
  const __m128i v = load(kLast);
  const __m128i x = load(kLast + 2);
  test(v, load(kLast + 1), x);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + kLast), v);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + kLast + 2), x);
  return _mm_movemask_epi8(found) != 0;
}

__attribute__((target("avx2"))) inline bool CopyFindAvx2(const uint8_t *src, uint8_t *dst) {
  constexpr size_t kStep = 32;
  constexpr size_t kLast = kFullPayloadSize - kStep - 2;
  const __m256i zero = _mm256_setzero_si256();
  const __m256i one = _mm256_set1_epi8(1);
  __m256i found = zero;
  auto load = [src](size_t at) __attribute__((target("avx2"))) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + at));
  };
  auto test = [&](__m256i v, __m256i w, __m256i x) __attribute__((target("avx2"))) {
    found = _mm256_or_si256(found, _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(v, w), zero),
                                                    _mm256_cmpeq_epi8(x, one)));
  };
  for (size_t at = 0; at < kLast; at += kStep) {
    const __m256i v = load(at);
    test(v, load(at + 1), load(at + 2));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + at), v);
  }
  const __m256i v = load(kLast);
  const __m256i x = load(kLast + 2);
  test(v, load(kLast + 1), x);
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + kLast), v);
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + kLast + 2), x);
  return _mm256_movemask_epi8(found) != 0;
}
#endif

}  // namespace start_code_filter_detail

class StartCodeFilter {
 public:
  StartCodeFilter() {
#ifdef VZ_TS_X86_SIMD
    avx2_ = __builtin_cpu_supports("avx2") != 0;
#endif
  }
  // Copies kFullPayloadSize bytes from src to dst; true when src holds a
  // whole start code.
  bool CopyFind(const uint8_t *src, uint8_t *dst) const {
#ifdef VZ_TS_X86_SIMD
    return avx2_ ? start_code_filter_detail::CopyFindAvx2(src, dst)
                 : start_code_filter_detail::CopyFindSse2(src, dst);
#else
    return start_code_filter_detail::CopyFindPlain(src, dst);
#endif
  }
  // Zero bytes at the end of a payload without a whole start code, which a
  // start code in the next payload may begin with (at most 2).
  static int TrailingZeros(const uint8_t *payload) {
    if (payload[kFullPayloadSize - 1] != 0) return 0;
    return payload[kFullPayloadSize - 2] == 0 ? 2 : 1;
  }

 private:
  bool avx2_ = false;
};

}  // namespace vz::ts
