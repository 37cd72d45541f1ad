#include "scan/search.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

constexpr size_t npos = std::string_view::npos;

}  // namespace

size_t FindPairPortable(std::string_view text, size_t from, char first, char second) {
  const char* s = text.data();
  const size_t n = text.size();
  while (from + 1 < n) {
    const void* hit = std::memchr(s + from, first, n - 1 - from);
    if (!hit) return npos;
    from = static_cast<size_t>(static_cast<const char*>(hit) - s);
    if (s[from + 1] == second) return from;
    ++from;
  }
  return npos;
}

#if defined(__SSE2__)

namespace {

// Bit i set where first, second stands at s + i, for i in 0..63; reads 65
// bytes. The second byte is looked for first: in most blocks it is not
// there, and nothing else needs comparing.
uint64_t PairMask(const char* s, char first, char second) {
  const __m128i b = _mm_set1_epi8(second);
  __m128i next[4];
  __m128i seconds[4];
  for (int k = 0; k < 4; ++k) {
    next[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * k + 1));
    seconds[k] = _mm_cmpeq_epi8(next[k], b);
  }
  const __m128i any = _mm_or_si128(_mm_or_si128(seconds[0], seconds[1]), _mm_or_si128(seconds[2], seconds[3]));
  if (_mm_movemask_epi8(any) == 0) return 0;
  const __m128i a = _mm_set1_epi8(first);
  uint64_t mask = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * k));
    const auto bits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(here, a), seconds[k])));
    mask |= uint64_t{bits} << (16 * k);
  }
  return mask;
}

}  // namespace

// Blocks start at multiples of 64, so that a scan that leaves a block and
// comes back to it later finds it compared already.
size_t PairFinder::NextBlock(size_t from) {
  if (portable_) return FindPairPortable(text_, from, first_, second_);
  const size_t n = text_.size();
  for (size_t block = from; block + 65 <= n; block += 64) {
    const uint64_t hits = PairMask(text_.data() + block, first_, second_);
    if (hits == 0) {  // the common case
      from = block + 64;
      continue;
    }
    block_ = {block, hits};
    const size_t hit = block_.Next(from);
    if (hit != npos) return hit;
  }
  return FindPairPortable(text_, from, first_, second_);
}

#else

size_t PairFinder::NextBlock(size_t from) { return FindPairPortable(text_, from, first_, second_); }

#endif

size_t FindPair(std::string_view text, size_t from, char first, char second) {
  return PairFinder(text, first, second).Next(from);
}

#if defined(__x86_64__) || defined(__i386__)

// Whether this processor runs the vector byte set search (SSSE3).
static bool HasVectorByteSearch() {
  static const bool has = __builtin_cpu_supports("ssse3");
  return has;
}

// Each 16 bytes classified by two table lookups on their nibbles, after
// the way SIMD JSON parsers find their structural characters; the pair
// compared as it stands at each byte and the next. Reads 65 bytes.
__attribute__((target("ssse3"))) uint64_t ByteSetFinder::BlockMask(const char* block) const {
  const __m128i low = _mm_load_si128(reinterpret_cast<const __m128i*>(low_));
  const __m128i high = _mm_load_si128(reinterpret_cast<const __m128i*>(high_));
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const __m128i first = _mm_set1_epi8(pair_[0]);
  const __m128i second = _mm_set1_epi8(pair_[1]);
  uint64_t mask = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * k));
    const __m128i classes = _mm_and_si128(_mm_shuffle_epi8(low, _mm_and_si128(bytes, nibble)),
                                          _mm_shuffle_epi8(high, _mm_and_si128(_mm_srli_epi16(bytes, 4), nibble)));
    __m128i hits = _mm_xor_si128(_mm_cmpeq_epi8(classes, _mm_setzero_si128()), _mm_set1_epi8(-1));
    if (hasPair_) {
      const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * k + 1));
      hits = _mm_or_si128(hits, _mm_and_si128(_mm_cmpeq_epi8(bytes, first), _mm_cmpeq_epi8(next, second)));
    }
    mask |= uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(hits))} << (16 * k);
  }
  return mask;
}

#else

static bool HasVectorByteSearch() { return false; }

uint64_t ByteSetFinder::BlockMask(const char*) const { return 0; }

#endif

ByteSetFinder::ByteSetFinder(std::string_view text, std::string_view set, ScanMethod method, std::string_view pair)
    : text_(text), vector_(method == ScanMethod::Vector && HasVectorByteSearch()), hasPair_(pair.size() == 2) {
  pair_[0] = hasPair_ ? pair[0] : '\0';
  pair_[1] = hasPair_ ? pair[1] : '\0';
  int bits = 0;
  for (char c : set) {
    const auto byte = static_cast<unsigned char>(c);
    member_[byte] = true;
    if (high_[byte >> 4] == 0) high_[byte >> 4] = static_cast<uint8_t>(1u << bits++);
    low_[byte & 0x0F] |= high_[byte >> 4];
  }
}

size_t ByteSetFinder::NextBlock(size_t from) {
  const char* s = text_.data();
  const size_t n = text_.size();
  if (vector_) {
    for (size_t block = from; block + 65 <= n; block += 64) {
      const uint64_t hits = BlockMask(s + block);
      if (hits == 0) {
        from = block + 64;
        continue;
      }
      block_ = {block, hits};
      const size_t hit = block_.Next(from);
      if (hit != npos) return hit;
    }
  }
  for (; from < n; ++from) {
    if (member_[static_cast<unsigned char>(s[from])]) return from;
    if (hasPair_ && s[from] == pair_[0] && from + 1 < n && s[from + 1] == pair_[1]) return from;
  }
  return npos;
}
