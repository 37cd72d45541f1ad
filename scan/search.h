#pragma once
// Finding bytes in a text many at a time: a two-byte sequence, or any byte
// of a small set. The scans move forward through one text and ask again and
// again; each finder compares a 64-byte block at once (16 bytes a step with
// SSE2) and keeps its hits as a bit mask, so close hits cost no new
// comparison. The portable versions give the same answers a byte at a time.

#include <cstddef>
#include <cstdint>
#include <string_view>

enum class ScanMethod { Vector, Portable };

// The hits of the 64-byte block compared last, kept between calls: most
// calls land in it.
struct BlockHits {
  // Starts as no block: 64 below zero, so that no position falls in it.
  size_t start = size_t{0} - 64;
  uint64_t hits = 0;  // bit i: a hit at start + i

  // The first hit at or after from in this block, or npos; from then moves
  // past the block if it was in it.
  size_t Next(size_t& from) const {
    if (from - start >= 64) return static_cast<size_t>(-1);
    const uint64_t rest = hits & (~uint64_t{0} << (from - start));
    if (rest) return start + static_cast<size_t>(__builtin_ctzll(rest));
    from = start + 64;
    return static_cast<size_t>(-1);
  }
};

// Finds first, second again and again in one text.
class PairFinder {
 public:
  PairFinder(std::string_view text, char first, char second, ScanMethod method = ScanMethod::Vector)
      : text_(text), first_(first), second_(second), portable_(method == ScanMethod::Portable) {}
  // The first position at or after from, or npos.
  size_t Next(size_t from) {
    const size_t hit = block_.Next(from);
    return hit != static_cast<size_t>(-1) ? hit : NextBlock(from);
  }

 private:
  size_t NextBlock(size_t from);

  std::string_view text_;
  char first_;
  char second_;
  bool portable_;
  BlockHits block_;  // where the pair stands
};

// Position of the first two-byte sequence first, second at or after from,
// or npos.
size_t FindPair(std::string_view text, size_t from, char first, char second);
size_t FindPairPortable(std::string_view text, size_t from, char first, char second);

// Finds any byte of a set again and again in one text, and where a pair is
// given, the positions where that two-byte sequence stands too. The set's
// bytes may share at most eight high nibbles (4 bits).
class ByteSetFinder {
 public:
  ByteSetFinder(std::string_view text, std::string_view set, ScanMethod method = ScanMethod::Vector,
                std::string_view pair = {});
  // The first position at or after from whose byte is in the set, or npos.
  size_t Next(size_t from) {
    const size_t hit = block_.Next(from);
    return hit != static_cast<size_t>(-1) ? hit : NextBlock(from);
  }

 private:
  size_t NextBlock(size_t from);
  uint64_t BlockMask(const char* block) const;

  std::string_view text_;
  bool vector_;
  bool hasPair_;
  char pair_[2];
  // A byte is in the set when the entries of its two nibbles share a bit:
  // one bit for each high nibble the set uses.
  alignas(16) uint8_t low_[16] = {};
  alignas(16) uint8_t high_[16] = {};
  bool member_[256] = {};
  BlockHits block_;  // where bytes of the set stand
};
