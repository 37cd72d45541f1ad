// The strict UTF-8 check: every byte of a script passes through it, 32
// bytes a step with AVX2 or 16 with SSSE3 where the processor has them,
// beside the portable check they must agree with.

#include "scan/utf8.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#define LARKSPAN_X86 1
#include "scan/utf8_lookup.h"
#endif

namespace {

// Length of the sequence starting at s[i], or 0 when it is not well formed.
size_t SequenceLength(const unsigned char* s, size_t i, size_t n) {
  const unsigned char lead = s[i];
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i + k < n && s[i + k] >= lo && s[i + k] <= hi;
  };
  if (lead < 0x80) return 1;
  if (lead < 0xC2) return 0;
  if (lead < 0xE0) return cont(1) ? 2 : 0;
  if (lead < 0xF0) {
    const unsigned char lo = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = lead == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (lead < 0xF5) {
    const unsigned char lo = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = lead == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

}  // namespace

bool IsWellFormedUtf8Portable(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    // Most source text is ASCII: pass it eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, s + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    const size_t length = SequenceLength(s, i, n);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

#if defined(LARKSPAN_X86)

bool HasVectorUtf8() {
  static const bool has = __builtin_cpu_supports("ssse3");
  return has;
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

using namespace utf8_lookup;

SSSE3 bool IsWellFormedUtf8Vector(std::string_view text) {
  const char* s = text.data();
  const size_t n = text.size();
  __m128i error = _mm_setzero_si128();
  __m128i previous = _mm_setzero_si128();
  __m128i previousIncomplete = _mm_setzero_si128();
  auto load = [s](size_t at) SSSE3 { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at)); };
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m128i a = load(i), b = load(i + 16), c = load(i + 32), d = load(i + 48);
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) == 0) {
      // ASCII needs nothing but the check for a sequence cut off before it.
      error = _mm_or_si128(error, previousIncomplete);
      previousIncomplete = _mm_setzero_si128();
    } else {
      // Checked whole, with no test per block: cheaper than the branches.
      error = _mm_or_si128(error, _mm_or_si128(_mm_or_si128(BlockErrors(a, previous), BlockErrors(b, a)),
                                               _mm_or_si128(BlockErrors(c, b), BlockErrors(d, c))));
      previousIncomplete = Incomplete(d);
    }
    previous = d;
  }
  // The rest, 16 bytes at a time and the last ones padded with zeros: a
  // sequence cut short by the end of the text then shows as one followed by
  // ASCII.
  alignas(16) char tail[16];
  for (; i < n + 1; i += 16) {
    std::memset(tail, 0, sizeof tail);
    std::memcpy(tail, s + i, std::min<size_t>(16, n - i));
    const __m128i input = _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
    error = _mm_or_si128(error, BlockErrors(input, previous));
    previous = input;
  }
  return _mm_movemask_epi8(_mm_cmpeq_epi8(error, _mm_setzero_si128())) == 0xFFFF;
}

AVX2 bool IsWellFormedUtf8Avx2(std::string_view text) {
  const char* s = text.data();
  const size_t n = text.size();
  __m256i error = _mm256_setzero_si256();
  __m256i previous = _mm256_setzero_si256();
  __m256i previousIncomplete = _mm256_setzero_si256();
  auto load = [s](size_t at) AVX2 { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + at)); };
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m256i a = load(i), b = load(i + 32);
    if (_mm256_movemask_epi8(_mm256_or_si256(a, b)) == 0) {
      error = _mm256_or_si256(error, previousIncomplete);
      previousIncomplete = _mm256_setzero_si256();
    } else {
      error = _mm256_or_si256(error, _mm256_or_si256(BlockErrors256(a, previous), BlockErrors256(b, a)));
      previousIncomplete = Incomplete256(b);
    }
    previous = b;
  }
  alignas(32) char tail[32];
  for (; i < n + 1; i += 32) {
    std::memset(tail, 0, sizeof tail);
    std::memcpy(tail, s + i, std::min<size_t>(32, n - i));
    const __m256i input = _mm256_load_si256(reinterpret_cast<const __m256i*>(tail));
    error = _mm256_or_si256(error, BlockErrors256(input, previous));
    previous = input;
  }
  return _mm256_testz_si256(error, error);
}

#else

bool HasVectorUtf8() { return false; }
bool HasAvx2() { return false; }
bool IsWellFormedUtf8Vector(std::string_view text) { return IsWellFormedUtf8Portable(text); }
bool IsWellFormedUtf8Avx2(std::string_view text) { return IsWellFormedUtf8Portable(text); }

#endif

bool IsWellFormedUtf8(std::string_view Text) {
  if (HasAvx2()) return IsWellFormedUtf8Avx2(Text);
  return HasVectorUtf8() ? IsWellFormedUtf8Vector(Text) : IsWellFormedUtf8Portable(Text);
}
