#include "scan/blocks.h"

#include <algorithm>
#include <cstring>

#include "scan/utf8.h"

#if defined(__x86_64__) || defined(__i386__)
#define LARKSPAN_X86 1
#include "scan/utf8_lookup.h"
#endif

namespace {

// The pairs of a block from its masks of '<', '?' and '>'; next is the
// byte after it (0 past the end), for a pair that starts on its last byte.
void SetPairs(BlockMasks& m, uint64_t lt, uint64_t question, uint64_t gt, unsigned char next) {
  m.Opens = lt & ((question >> 1) | (uint64_t{next == '?'} << 63));
  m.Closes = question & ((gt >> 1) | (uint64_t{next == '>'} << 63));
}

// The bytes of block b, padded with zeros where the text ends inside it.
const char* BlockBytes(std::string_view text, size_t b, char (&padded)[64]) {
  const size_t base = b * 64;
  if (base + 64 <= text.size()) return text.data() + base;
  std::memset(padded, 0, sizeof padded);
  std::memcpy(padded, text.data() + base, text.size() - base);
  return padded;
}

unsigned char NextByte(std::string_view text, size_t b) {
  const size_t after = b * 64 + 64;
  return after < text.size() ? static_cast<unsigned char>(text[after]) : 0;
}

}  // namespace

void ClassifyBlocksPortable(std::string_view text, size_t first, size_t count, BlockMasks* out) {
  char padded[64];
  for (size_t k = 0; k < count; ++k) {
    const char* s = BlockBytes(text, first + k, padded);
    uint64_t lt = 0, question = 0, gt = 0, nonAscii = 0;
    for (int i = 0; i < 64; ++i) {
      const uint64_t bit = uint64_t{1} << i;
      if (s[i] == '<') lt |= bit;
      if (s[i] == '?') question |= bit;
      if (s[i] == '>') gt |= bit;
      if (static_cast<unsigned char>(s[i]) >= 0x80) nonAscii |= bit;
    }
    SetPairs(out[k], lt, question, gt, NextByte(text, first + k));
    out[k].NonAscii = nonAscii;
  }
}

#if defined(LARKSPAN_X86)

using namespace utf8_lookup;

namespace {

AVX2 inline uint64_t Bits(__m256i low, __m256i high) {
  return uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(low))} |
         uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(high))} << 32;
}

AVX2 inline uint64_t Equal(__m256i a, __m256i b, char c) {
  const __m256i byte = _mm256_set1_epi8(c);
  return Bits(_mm256_cmpeq_epi8(a, byte), _mm256_cmpeq_epi8(b, byte));
}

}  // namespace

AVX2 void ClassifyBlocksVector(std::string_view text, size_t first, size_t count, BlockMasks* out, Utf8Carry* carry) {
  __m256i previous = _mm256_setzero_si256(), previousIncomplete = previous, error = previous;
  if (carry) {
    previous = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(carry->Previous));
    previousIncomplete = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(carry->PreviousIncomplete));
    error = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(carry->Error));
  }
  char padded[64];
  for (size_t k = 0; k < count; ++k) {
    const size_t b = first + k;
    const char* s = BlockBytes(text, b, padded);
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 32));
    BlockMasks& m = out[k];
    const uint64_t question = Equal(a, c, '?');
    const unsigned char next = NextByte(text, b);
    if (question != 0 || next == '?')
      SetPairs(m, Equal(a, c, '<'), question, Equal(a, c, '>'), next);
    else
      m.Opens = m.Closes = 0;  // no "?" in the block or after it, as in most blocks of a page
    m.NonAscii = Bits(a, c);
    if (!carry) continue;
    // The UTF-8 check of the same two loads: ASCII needs nothing but the
    // check for a sequence cut off before it; zeros past the end show a
    // sequence cut short by the end as one followed by ASCII.
    if (m.NonAscii == 0) {
      error = _mm256_or_si256(error, previousIncomplete);
      previousIncomplete = _mm256_setzero_si256();
    } else {
      error = _mm256_or_si256(error, _mm256_or_si256(BlockErrors256(a, previous), BlockErrors256(c, a)));
      previousIncomplete = Incomplete256(c);
    }
    previous = c;
  }
  if (carry) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(carry->Previous), previous);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(carry->PreviousIncomplete), previousIncomplete);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(carry->Error), error);
  }
}

AVX2 bool Utf8CarryGood(const Utf8Carry& carry) {
  const __m256i error = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(carry.Error)),
                                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(carry.PreviousIncomplete)));
  return _mm256_testz_si256(error, error);
}

#else

void ClassifyBlocksVector(std::string_view text, size_t first, size_t count, BlockMasks* out, Utf8Carry*) {
  ClassifyBlocksPortable(text, first, count, out);
}
bool Utf8CarryGood(const Utf8Carry&) { return true; }

#endif

BlockClassifier::BlockClassifier(std::string_view text, bool checkUtf8, ScanMethod method)
    : text_(text),
      blocks_((text.size() + 63) / 64),
      checkUtf8_(checkUtf8),
      vector_(method == ScanMethod::Vector && HasAvx2()) {
  // Without AVX2 the UTF-8 check runs on its own, the fastest this
  // processor has, or the portable one when asked for.
  if (checkUtf8_ && !vector_)
    portableGood_ = method == ScanMethod::Vector ? IsWellFormedUtf8(text) : IsWellFormedUtf8Portable(text);
}

const BlockMasks& BlockClassifier::Fill(size_t b) {
  if (checkUtf8_ && vector_) {
    // Every block passes the UTF-8 check in turn, those passed over too.
    while (checked_ < blocks_ && checked_ <= b) {
      first_ = checked_;
      count_ = std::min(kChunkBlocks, blocks_ - first_);
      ClassifyBlocksVector(text_, first_, count_, masks_, &carry_);
      checked_ += count_;
    }
    if (b - first_ < count_) return masks_[b - first_];
  }
  // A look at blocks the check has passed already, or with no check.
  first_ = b;
  count_ = std::min(kChunkBlocks, blocks_ - b);
  if (vector_)
    ClassifyBlocksVector(text_, first_, count_, masks_, nullptr);
  else
    ClassifyBlocksPortable(text_, first_, count_, masks_);
  return masks_[0];
}

bool BlockClassifier::WellFormed() {
  if (!vector_) return portableGood_;
  if (checked_ < blocks_) Fill(blocks_ - 1);
  return Utf8CarryGood(carry_);
}
