#pragma once
// The lookup tables and block checks of the vector UTF-8 check, shared by
// the check alone (utf8.cpp) and the one pass over each block (blocks.cpp).
// Only for x86, compiled for SSSE3 and AVX2 by function attributes.

#include <immintrin.h>

#include <cstdint>

namespace utf8_lookup {

// The check of 16 bytes against the 3 before them, after the lookup method
// of Keiser and Lemire ("Validating UTF-8 in less than one instruction per
// byte"): each pair of adjacent bytes is classified by three table lookups
// on its nibbles, whose bits name the errors that pair could be; a pair is
// wrong when all three agree on one. Third and fourth bytes of a sequence
// are checked by where the lead stands.
enum : uint8_t {
  kTooShort = 1 << 0,    // lead, then no continuation
  kTooLong = 1 << 1,     // ASCII, then a continuation
  kOverlong3 = 1 << 2,   // E0, then 80..9F
  kTooLarge = 1 << 3,    // F4, then 90..BF; or F5..FF
  kSurrogate = 1 << 4,   // ED, then A0..BF
  kOverlong2 = 1 << 5,   // C0 or C1
  kTooLarge1000 = 1 << 6,
  kOverlong4 = 1 << 6,   // F0, then 80..8F
  kTwoConts = 1 << 7,    // two continuations
  kCarry = kTooShort | kTooLong | kTwoConts,
};

// The three tables, indexed by a nibble.
inline constexpr char kAll = static_cast<char>(kCarry | kTooLarge | kTooLarge1000);
alignas(16) inline constexpr char kByte1High[16] = {
    kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
    static_cast<char>(kTwoConts), static_cast<char>(kTwoConts), static_cast<char>(kTwoConts),
    static_cast<char>(kTwoConts), kTooShort | kOverlong2, kTooShort, kTooShort | kOverlong3 | kSurrogate,
    kTooShort | kTooLarge | kTooLarge1000 | kOverlong4};
alignas(16) inline constexpr char kByte1Low[16] = {
    static_cast<char>(kCarry | kOverlong3 | kOverlong2 | kOverlong4), static_cast<char>(kCarry | kOverlong2),
    static_cast<char>(kCarry), static_cast<char>(kCarry), static_cast<char>(kCarry | kTooLarge), kAll, kAll, kAll,
    kAll, kAll, kAll, kAll, kAll, static_cast<char>(kCarry | kTooLarge | kTooLarge1000 | kSurrogate), kAll, kAll};
alignas(16) inline constexpr char kByte2High[16] = {
    kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
    static_cast<char>(kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4),
    static_cast<char>(kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge),
    static_cast<char>(kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge),
    static_cast<char>(kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge), kTooShort, kTooShort, kTooShort,
    kTooShort};
// A block may end inside a sequence where one of its last three bytes is
// above these.
inline constexpr char kLastLimits[3] = {static_cast<char>(0xF0 - 1), static_cast<char>(0xE0 - 1),
                                 static_cast<char>(0xC0 - 1)};

#ifndef SSSE3
#define SSSE3 __attribute__((target("ssse3")))
#endif

SSSE3 inline __m128i Table(const char* table) { return _mm_load_si128(reinterpret_cast<const __m128i*>(table)); }

SSSE3 inline __m128i HighNibbles(__m128i bytes) { return _mm_and_si128(_mm_srli_epi16(bytes, 4), _mm_set1_epi8(0x0F)); }

SSSE3 inline __m128i BlockErrors(__m128i input, __m128i previous) {
  const __m128i prev1 = _mm_alignr_epi8(input, previous, 15);
  const __m128i special = _mm_and_si128(
      _mm_and_si128(_mm_shuffle_epi8(Table(kByte1High), HighNibbles(prev1)),
                    _mm_shuffle_epi8(Table(kByte1Low), _mm_and_si128(prev1, _mm_set1_epi8(0x0F)))),
      _mm_shuffle_epi8(Table(kByte2High), HighNibbles(input)));
  // Where a three- or four-byte lead stands two or three bytes back, this
  // byte must be a continuation after a continuation, and only there.
  const __m128i prev2 = _mm_alignr_epi8(input, previous, 14);
  const __m128i prev3 = _mm_alignr_epi8(input, previous, 13);
  const __m128i third = _mm_subs_epu8(prev2, _mm_set1_epi8(static_cast<char>(0xE0 - 0x80)));
  const __m128i fourth = _mm_subs_epu8(prev3, _mm_set1_epi8(static_cast<char>(0xF0 - 0x80)));
  const __m128i must = _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(static_cast<char>(0x80)));
  return _mm_xor_si128(must, special);
}

SSSE3 inline __m128i Incomplete(__m128i input) {
  const __m128i limits = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, kLastLimits[0],
                                       kLastLimits[1], kLastLimits[2]);
  return _mm_subs_epu8(input, limits);
}

#ifndef AVX2
#define AVX2 __attribute__((target("avx2")))
#endif

AVX2 inline __m256i Table256(const char* table) {
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(table)));
}

AVX2 inline __m256i HighNibbles256(__m256i bytes) {
  return _mm256_and_si256(_mm256_srli_epi16(bytes, 4), _mm256_set1_epi8(0x0F));
}

// The same check on 32 bytes; the bytes before a lane come from across the
// lane boundary.
AVX2 inline __m256i BlockErrors256(__m256i input, __m256i previous) {
  const __m256i before = _mm256_permute2x128_si256(previous, input, 0x21);
  const __m256i prev1 = _mm256_alignr_epi8(input, before, 15);
  const __m256i special = _mm256_and_si256(
      _mm256_and_si256(_mm256_shuffle_epi8(Table256(kByte1High), HighNibbles256(prev1)),
                       _mm256_shuffle_epi8(Table256(kByte1Low), _mm256_and_si256(prev1, _mm256_set1_epi8(0x0F)))),
      _mm256_shuffle_epi8(Table256(kByte2High), HighNibbles256(input)));
  const __m256i prev2 = _mm256_alignr_epi8(input, before, 14);
  const __m256i prev3 = _mm256_alignr_epi8(input, before, 13);
  const __m256i third = _mm256_subs_epu8(prev2, _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
  const __m256i fourth = _mm256_subs_epu8(prev3, _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
  const __m256i must =
      _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
  return _mm256_xor_si256(must, special);
}

AVX2 inline __m256i Incomplete256(__m256i input) {
  const __m256i limits = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                          -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, kLastLimits[0],
                                          kLastLimits[1], kLastLimits[2]);
  return _mm256_subs_epu8(input, limits);
}

}  // namespace utf8_lookup
